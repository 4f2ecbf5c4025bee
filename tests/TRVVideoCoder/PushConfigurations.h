#pragma once
// Push configurations for the tests, made in a unit of their own: the configuration header and the
// engine's types header both declare the output enumerations.

#include <memory>

class QZLiveStreamingParaCtxConfiguration;

namespace trv::test {

// The default push configuration with only video.
std::shared_ptr<QZLiveStreamingParaCtxConfiguration> MakeVideoOnlyPush();

}  // namespace trv::test
