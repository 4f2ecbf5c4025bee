/*
 * Builds the default live-streaming push configuration with its output stream limited to video,
 * for the encoder tests.
 */
#include "PushConfigurations.h"

#include "QZCommon/QZLiveStreamingParaCtxConfiguration.h"

namespace trv::test {

std::shared_ptr<QZLiveStreamingParaCtxConfiguration> MakeVideoOnlyPush() {
    auto push = QZLiveStreamingParaCtxConfiguration::defaultLiveStreamingConfiguration();
    push->eOutStreamType = QZ_HAVE_VIDEO;
    return push;
}

}  // namespace trv::test
