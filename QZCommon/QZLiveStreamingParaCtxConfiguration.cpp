/*
 * Builds the default push configuration, giving it fresh default audio and video
 * sub-configurations of its own.
 */
#include "QZCommon/QZLiveStreamingParaCtxConfiguration.h"

std::shared_ptr<QZLiveStreamingParaCtxConfiguration>
QZLiveStreamingParaCtxConfiguration::defaultLiveStreamingConfiguration() {
    auto config = std::make_shared<QZLiveStreamingParaCtxConfiguration>();
    // QZ_HRD_AV (3) makes both encoders hardware ones and is the largest value the parameter check
    // allows.
    config->eHaraWareEncType = QZ_HRD_AV;
    config->eOutStreamType = QZ_HAVE_AV;
    config->eOutFormatType = QZ_OUT_FMT_RTMP;
    config->sQZAudioParaCtx = QZAudioParaCtxConfiguration::defaultAudioConfiguration();
    config->sQZVideoParaCtx = QZVideoParaCtxConfiguration::defaultVideoConfiguration(3);
    config->uploadLog = true;
    config->syncTimestamp = false;
    config->syncTimestampBaseline = true;
    config->streamTimestampPassthrough = false;
    // Leaving this false keeps dispatch, reports and log upload in use.
    config->privateConfig = false;
    return config;
}
