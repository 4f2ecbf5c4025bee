#pragma once
// Test ends for image graphs: a source that sends RGBA pictures at a given time, and a consumer
// that reads back every frame it receives, pixel by pixel.

#include <cstdint>
#include <mutex>
#include <vector>

#include "ImageGraph/IGOutput.h"

namespace igtest {

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;  // tight rows, first row first
    const uint8_t* at(int x, int y) const { return rgba.data() + (static_cast<size_t>(y) * width + x) * 4; }
};

// A picture of one colour, and one of varied colours (every channel covers its range).
Picture solid(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255);
Picture gradient(int width, int height);

class FrameSource : public IGOutput {
public:
    // Uploads the picture into a framebuffer of the cache and hands it to the targets at the time.
    void send(const Picture& picture, CMTime time);
};

class Capture : public IGInput {
public:
    void newFrameReadyAtTime(CMTime frameTime, int textureIndex) override;
    void setInputFramebuffer(const IGFramebufferPtr& framebuffer, int textureIndex) override;
    int nextAvailableTextureIndex() const override { return 0; }
    void setInputSize(CGSize size, int) override { size_ = size; }

    int frames() const;
    Picture last() const;
    CMTime lastTime() const;

private:
    mutable std::mutex mutex_;
    IGFramebufferPtr framebuffer_;
    CGSize size_{};
    int frames_ = 0;
    Picture last_;
    CMTime lastTime_ = kCMTimeInvalid;
};

// Largest channel difference between two pictures of one size (255 when the sizes differ).
int maxDifference(const Picture& a, const Picture& b, bool withAlpha = false);

}  // namespace igtest
