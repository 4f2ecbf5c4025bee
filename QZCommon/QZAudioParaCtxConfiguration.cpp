/*
 * Builds the default audio configuration. Its four numbers are exactly the ones
 * QZSwitchClassify::firstInvalidParameter accepts, with microphone capture and voice
 * pre-processing on.
 */
#include "QZCommon/QZAudioParaCtxConfiguration.h"

std::shared_ptr<QZAudioParaCtxConfiguration> QZAudioParaCtxConfiguration::defaultAudioConfiguration() {
    auto config = std::make_shared<QZAudioParaCtxConfiguration>();
    config->samplerate = 44100;
    config->numOfChannels = 1;
    config->frameSize = 2048;
    config->bitrate = 64000;
    config->isUseExternalCapture = false;
    config->isUseAudioPreProcess = true;
    return config;
}
