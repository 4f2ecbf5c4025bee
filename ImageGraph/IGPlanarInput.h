#pragma once
// A consumer that can take a bi-planar YUV frame as its planes and convert it inside its own first
// pass, saving the source's conversion draw. The source asks before each frame; a consumer that
// declines (or any other kind of target) gets the converted picture as usual.

#include <GLES2/gl2.h>

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/CoreMedia/CMTime.h"

struct IGPlanarFrame {
    GLuint luminance = 0;    // full size, one channel
    GLuint chrominance = 0;  // half size, U and V as luminance and alpha
    const float* conversion = nullptr;  // nine floats, column order: RGB = M x (Y, U - 0.5, V - 0.5)
    bool fullRange = true;
    CGSize size{};
};

class IGPlanarInput {
public:
    virtual ~IGPlanarInput() = default;
    // True when the next frame of this range may come as planes (processing queue; may compile).
    virtual bool takesPlanarFrames(bool fullRange) = 0;
    // Draws the frame from its planes (valid during the call only) and hands the result on.
    virtual void newPlanarFrameReadyAtTime(const IGPlanarFrame& frame, CMTime frameTime, int textureIndex) = 0;
};
