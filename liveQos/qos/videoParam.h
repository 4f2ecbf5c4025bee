#pragma once
// Turns a bitrate decision of the QoS controller into a frame rate and a picture scale relative
// to the push's initial size: seven resolution levels, a start bitrate per level and frame rate,
// and per encode mode a table of bitrate bands. Decisions compare the new bitrate with the
// lowest bitrate of the last two minutes and with the average of the last 100 decisions, and
// limit how often the picture may shrink or grow.

#include <array>
#include <cstdint>

#include "liveQos/qos/SimpleMinHeapLive.h"

class VideoParam {
public:
    static constexpr int kLevelCount = 7;
    static constexpr int kFpsLevelCount = 6;
    static constexpr int kBandRows = 25;
    static constexpr uint32_t kHeapCapacity = 2400;
    static constexpr uint32_t kAverageCount = 100;
    static constexpr uint32_t kMinBitrateWindowMs = 120000;

    struct Band {
        uint32_t minKbps;
        uint32_t maxKbps;  // exclusive; 0 ends a block
        int level;
        uint32_t fps;
    };

    // Picture area of each level in units of 256000 pixels.
    static const std::array<float, kLevelCount> TABLE_RES_LEVEL;
    // Start bitrate (kbit/s) by level and frame-rate column (5, 10, 15, 20, 25, 30 fps).
    static const std::array<std::array<uint32_t, kFpsLevelCount>, kLevelCount> TABLE_INIT_BITRATE;
    // Bitrate bands: encode mode 1 block, then encode mode 2 block.
    static const std::array<std::array<Band, kBandRows>, 2> TABLE_BEST_RATE;

    VideoParam();

    void initResAndFps(uint32_t width, uint32_t height, uint32_t frameRate);
    void setVideoQoSPara(int unused, int encodeMode, int encoder);
    void setMinZoomTime(uint32_t zoomInMs, uint32_t zoomOutMs);

    int getResLevel(uint32_t width, uint32_t height) const;
    // kbit/s; 0 (with a line on the standard error stream) when an argument is 0.
    uint32_t getBitrate(uint32_t width, uint32_t height, uint32_t frameRate) const;
    int getFpsLevel(uint32_t frameRate) const;

    // bitrate in kbit/s (1024 bits), rtt and now in ms. Writes the frame rate and the scale of
    // the picture relative to the initial size (at most 1.0).
    void getResAndFps(uint32_t bitrate, uint32_t rtt, uint32_t now, uint32_t curWidth, uint32_t curHeight,
                      unsigned* fps, float* scale);

    uint32_t periodMinBitrate(uint32_t bitrate, uint32_t now, uint32_t window);
    int32_t periodAverageBitrate(uint32_t bitrate);
    void searchResTable(uint32_t bitrate, int* level, unsigned* fps, int referenceLevel) const;
    uint32_t smoothBitrate(uint32_t bitrate, uint32_t now);

    int encodeMode() const { return encodeMode_; }
    int encoder() const { return encoder_; }
    int initLevel() const { return initLevel_; }
    int currentLevel() const { return currentLevel_; }
    uint32_t maxFrameRate() const { return maxFrameRate_; }
    uint32_t lastLevelChangeTime() const { return lastLevelChangeTime_; }

private:
    int constant_ = 0;
    int encodeMode_ = 1;
    int encoder_ = 1;
    int initLevel_ = 0;
    int currentLevel_ = 0;
    uint32_t maxFrameRate_ = 0;
    uint32_t zoomInTime_ = 5000;
    uint32_t zoomOutTime_ = 5000;
    uint32_t lastLevelChangeTime_ = 0;
    float bitrateDivisor_ = 1.0f;
    SimpleMinHeapLive minHeap_{kHeapCapacity};
    std::array<int32_t, kAverageCount> ring_{};
    uint32_t ringCount_ = 0;
    uint32_t ringPos_ = 0;
    int64_t ringSum_ = 0;
    uint32_t smoothTime_ = 0;
    uint32_t smoothValue_ = 0;
};
