#pragma once
// The texture handle that travels through the processing graph: either a GL framebuffer and
// texture with their size, or a Metal texture. A small value, copied freely.
//
// A GL handle may carry a hold: while anyone keeps a copy of it, the step that drew the texture
// draws no later frame into it. A receiver that reads the texture after the hand-over (the
// preview) keeps the hold for as long as it may read.

#include <GLES3/gl3.h>

#include <cstdint>
#include <memory>

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/CoreMedia/CMTime.h"
#include "Platform/Metal/MTLTexture.h"

class MTLCommandBuffer;

class TRVTexture {
public:
    TRVTexture() = default;
    // A GL handle; orientation 0.
    static TRVTexture initWithFarmeBuffer(GLuint frameBuffer, GLuint texture, CGSize size, CMTime frameTime,
                                          std::shared_ptr<void> hold = nullptr);
    // A Metal handle over an existing texture.
    static TRVTexture initWithOrientation(int64_t orientation, std::shared_ptr<MTLTexture> texture,
                                          CMTime frameTime);
    // A Metal handle over an existing texture, with the command buffer its work goes into.
    static TRVTexture initWithOrientation(int64_t orientation, std::shared_ptr<MTLTexture> texture, CMTime frameTime,
                                          std::shared_ptr<MTLCommandBuffer> commandBuffer);
    // A Metal handle over a new BGRA8 texture of the size made on the shared Metal device
    // (shader-read and render-target); no texture for a size of 0.
    static TRVTexture initWithOrientation(int64_t orientation, size_t width, size_t height, CMTime frameTime,
                                          std::shared_ptr<MTLCommandBuffer> commandBuffer);

    GLuint glFrameBuffer() const { return glFrameBuffer_; }
    void setGlFrameBuffer(GLuint name) { glFrameBuffer_ = name; }
    GLuint glTexture() const { return glTexture_; }
    void setGlTexture(GLuint name) { glTexture_ = name; }
    int64_t orientation() const { return orientation_; }
    void setOrientation(int64_t orientation) { orientation_ = orientation; }
    const std::shared_ptr<MTLTexture>& texture() const { return texture_; }
    void setTexture(std::shared_ptr<MTLTexture> texture) { texture_ = std::move(texture); }
    const std::shared_ptr<MTLCommandBuffer>& commandBuffer() const { return commandBuffer_; }
    void setCommandBuffer(std::shared_ptr<MTLCommandBuffer> commandBuffer) { commandBuffer_ = std::move(commandBuffer); }
    CGSize glSize() const { return glSize_; }
    void setGlSize(CGSize size) { glSize_ = size; }
    CMTime frameTime() const { return frameTime_; }
    void setFrameTime(CMTime time) { frameTime_ = time; }
    const std::shared_ptr<void>& hold() const { return hold_; }
    void setHold(std::shared_ptr<void> hold) { hold_ = std::move(hold); }

    // The four corner coordinates (x, y pairs) that turn this handle's orientation into the
    // target orientation; normalised, or in pixels of the Metal texture.
    void textureCoordinates(int64_t targetOrientation, bool normalized, float value[8]) const;
    // Height / width of the Metal texture (0 without one); the orientation is not read.
    float aspectRatio(int64_t orientation) const;

private:
    GLuint glFrameBuffer_ = 0;
    GLuint glTexture_ = 0;
    int64_t orientation_ = 0;
    std::shared_ptr<MTLTexture> texture_;
    std::shared_ptr<MTLCommandBuffer> commandBuffer_;
    CGSize glSize_{};
    CMTime frameTime_{};
    std::shared_ptr<void> hold_;
};
