#pragma once
// The stills both filter roads are tried on (a face-like picture, colour bars, a noisy patch) and
// one frame through a processor's camera to its render sink.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <mutex>
#include <vector>

#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVGIVideoProcessor.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUVideoUtil.h"
#include "tests/support/video/VideoTestPictures.h"

namespace roadtest {

using trvtest::YUV;

class Receiver : public TRVGIVideoProcessorRenderDelegate {
public:
    void didOutputGPUImageVideoRenderPixelBuffer(const CVPixelBufferRef& buffer, CMTime) override {
        std::lock_guard lock(mutex);
        last = trvtest::toRGBA(buffer);  // copied: the sink's pool lends a few buffers only
        ++count;
    }
    std::mutex mutex;
    std::vector<uint8_t> last;
    int count = 0;
};

inline YUV yuvOf(double r, double g, double b) {
    const double y = 0.299 * r + 0.587 * g + 0.114 * b;
    auto byte = [](double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
    return YUV{byte(y), byte((b - y) * 0.564 + 128), byte((r - y) * 0.713 + 128)};
}

inline uint32_t hash(int x, int y) {
    uint32_t h = static_cast<uint32_t>(x) * 374761393u + static_cast<uint32_t>(y) * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return h ^ (h >> 16);
}

constexpr int kWidth = 96, kHeight = 128;

// A face-like picture: a skin-toned radial gradient with fine noise, two dark eyes and a mouth.
inline YUV face(int x, int y) {
    const double dx = (x - kWidth / 2.0) / kWidth, dy = (y - kHeight / 2.0) / kHeight;
    const double fall = std::clamp(1.0 - 2.2 * std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
    const double noise = static_cast<double>(hash(x, y) % 13) - 6.0;
    double r = 90 + 140 * fall + noise, g = 55 + 105 * fall + noise, b = 40 + 85 * fall + noise;
    const bool eye = std::abs(std::abs(x - kWidth / 2) - 16) < 5 && std::abs(y - kHeight / 2 + 14) < 4;
    const bool mouth = std::abs(x - kWidth / 2) < 18 && std::abs(y - kHeight / 2 - 24) < 3;
    if (eye || mouth) r = 60, g = 30, b = 30;
    return yuvOf(r, g, b);
}

inline YUV bars(int x, int) {
    static const double colours[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                         {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};
    const auto* c = colours[x * 8 / kWidth];
    return yuvOf(c[0], c[1], c[2]);
}

inline YUV noisy(int x, int y) {
    const uint32_t h = hash(x, y);
    return YUV{static_cast<uint8_t>(h & 0xff), static_cast<uint8_t>(96 + ((h >> 8) & 63)),
               static_cast<uint8_t>(96 + ((h >> 16) & 63))};
}

// One frame through the processor's camera; the render sink's RGBA bytes.
inline std::vector<uint8_t> filtered(const TRVGIVideoProcessorPtr& processor, Receiver& receiver,
                                     const CVPixelBufferRef& buffer) {
    CMSampleBufferRef sample;
    CreateSampleBuffer(buffer, &sample, CMSampleTimingInfo{CMTimeMake(1, 30), CMTimeMake(1, 30), kCMTimeInvalid});
    std::promise<void> done;
    const int before = receiver.count;
    EXPECT_EQ(processor->videoCamera()->processVideoSampleBuffer(sample, [&] { done.set_value(); }), 0);
    done.get_future().wait();
    std::lock_guard lock(receiver.mutex);
    EXPECT_EQ(receiver.count, before + 1);
    return receiver.last;
}

// A bi-planar still (full range unless asked) through the processor's camera.
inline std::vector<uint8_t> filtered(const TRVGIVideoProcessorPtr& processor, Receiver& receiver,
                                     const trvtest::YUVPicture& picture, int width = kWidth, int height = kHeight,
                                     OSType format = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange) {
    return filtered(processor, receiver, trvtest::makeYUVBuffer(format, width, height, picture));
}

}  // namespace roadtest
