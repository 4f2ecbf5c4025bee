#pragma once
// The video-only push configuration, made in a unit of its own: the configuration header and the
// engine's types header cannot share one translation unit.

#include <memory>

class QZLiveStreamingParaCtxConfiguration;

namespace trv::test {

std::shared_ptr<QZLiveStreamingParaCtxConfiguration> MakeVideoPushConfig();

}  // namespace trv::test
