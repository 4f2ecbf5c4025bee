/*
 * Builds texture handles for GL or Metal and derives the quad corner coordinates and aspect ratio
 * that downstream steps draw with.
 */
#include "Video/TRVVideoMProcessor/Base/Operation/TRVTexture.h"

#include "Video/TRVVideoMProcessor/Base/Operation/TRVImageOrientationUtil.h"

TRVTexture TRVTexture::initWithFarmeBuffer(GLuint frameBuffer, GLuint texture, CGSize size, CMTime frameTime,
                                           std::shared_ptr<void> hold) {
    // Only the GL fields and frame time are set; orientation stays 0 and the Metal texture stays
    // null.
    TRVTexture t;
    t.glFrameBuffer_ = frameBuffer;
    t.glTexture_ = texture;
    t.glSize_ = size;
    t.frameTime_ = frameTime;
    t.hold_ = std::move(hold);
    return t;
}

TRVTexture TRVTexture::initWithOrientation(int64_t orientation, std::shared_ptr<MTLTexture> texture,
                                           CMTime frameTime) {
    TRVTexture t;
    t.orientation_ = orientation;
    t.texture_ = std::move(texture);
    t.frameTime_ = frameTime;
    return t;
}

void TRVTexture::textureCoordinates(int64_t targetOrientation, bool normalized, float value[8]) const {
    // rotationNeeded returns 0 for a source orientation outside 0 to 3, which gives the identity
    // row.
    const int64_t rotation = TRVImageOrientationUtil::rotationNeeded(orientation_, targetOrientation);
    float W = 1.0f;
    float H = 1.0f;
    if (!normalized) {
        // Without a Metal texture, pixel mode has W and H of 0, so every coordinate comes out 0.
        W = texture_ ? static_cast<float>(texture_->width()) : 0.0f;
        H = texture_ ? static_cast<float>(texture_->height()) : 0.0f;
    }
    // Row index is the rotation code; row 0 lists (0,0), (W,0), (0,H), (W,H) as unrotated x,y
    // corners.
    const float table[8][8] = {
        {0, 0, W, 0, 0, H, W, H},  // 0
        {0, H, 0, 0, W, H, W, 0},  // 1
        {W, 0, W, H, 0, 0, 0, H},  // 2
        {W, H, 0, H, W, 0, 0, 0},  // 3
        {W, 0, 0, 0, W, H, 0, H},  // 4
        {0, H, W, H, 0, 0, W, 0},  // 5
        {0, 0, 0, H, W, 0, W, H},  // 6
        {W, H, W, 0, 0, H, 0, 0},  // 7
    };
    // Out-of-range rotations fall back to row 0.
    const auto row = (rotation >= 0 && rotation < 8) ? rotation : 0;
    for (int i = 0; i < 8; ++i) value[i] = table[row][i];
}

float TRVTexture::aspectRatio(int64_t /*orientation*/) const {
    if (!texture_ || texture_->width() == 0) return 0.0f;
    // Example: a 1920-wide, 1080-high texture gives 0.5625.
    return static_cast<float>(texture_->height()) / static_cast<float>(texture_->width());
}
