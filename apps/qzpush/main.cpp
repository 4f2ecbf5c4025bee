// qzpush, the sample application: builds a push configuration from the command line and checks it.

#include <iostream>
#include <memory>
#include <variant>

#include "QZCommon/QZSwitchClassify.h"
#include "QZMediaCapture/QZLiveStreamingParaCtxConfiguration.h"
#include "apps/qzpush/QZPushOptions.h"

namespace {

enum ExitCode : int { kExitOk = 0, kExitInvalidConfiguration = 1, kExitUsage = 2 };

std::shared_ptr<QZLiveStreamingParaCtxConfiguration> buildConfiguration(const QZPushOptions& options) {
    auto config = QZLiveStreamingParaCtxConfiguration::defaultLiveStreamingConfiguration();
    config->sQZVideoParaCtx = QZVideoParaCtxConfiguration::defaultVideoConfiguration(options.preset);
    if (options.fps) config->sQZVideoParaCtx->fps = *options.fps;
    if (options.bitrate) config->sQZVideoParaCtx->bitrate = *options.bitrate;
    if (options.streamType) config->eOutStreamType = static_cast<QZOutputStreamType>(*options.streamType);
    if (options.sampleRate) config->sQZAudioParaCtx->samplerate = *options.sampleRate;
    return config;
}

} // namespace

int main(int argc, char** argv) {
    auto parsed = parseQZPushOptions(argc, argv);
    if (const auto* error = std::get_if<std::string>(&parsed)) {
        std::cerr << "qzpush: " << *error << "\n";
        return kExitUsage;
    }
    const auto& options = std::get<QZPushOptions>(parsed);
    if (options.help) {
        printQZPushUsage(std::cout);
        return kExitOk;
    }

    const auto config = buildConfiguration(options);
    const auto classify = QZSwitchClassify::shareInstance();
    if (const auto failure = classify->firstInvalidParameter(*config)) {
        std::cerr << *failure << "\n";
        return kExitInvalidConfiguration;
    }
    std::cout << classify->configurationLog(*config) << "\n";
    return kExitOk;
}
