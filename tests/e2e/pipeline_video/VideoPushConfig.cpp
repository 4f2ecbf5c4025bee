/*
 * Builds the default live-streaming configuration with its output limited to video only, for the
 * send loop.
 */
#include "VideoPushConfig.h"

#include "QZCommon/QZLiveStreamingParaCtxConfiguration.h"

namespace trv::test {

std::shared_ptr<QZLiveStreamingParaCtxConfiguration> MakeVideoPushConfig() {
    auto config = QZLiveStreamingParaCtxConfiguration::defaultLiveStreamingConfiguration();
    config->eOutStreamType = QZ_HAVE_VIDEO;
    return config;
}

}  // namespace trv::test
