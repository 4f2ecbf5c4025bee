#pragma once
// Quad geometry: every draw of a picture is one quad of four vertices whose positions carry the
// fill-mode scale and whose texture coordinates carry rotation, flip and crop.
//
// Positions are normalised device coordinates (x right, y up). Texture coordinates put (0, 0) at
// the picture's top-left corner (its first row) and (1, 1) at its bottom-right corner.

#include <cstdint>

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Video/TRVVideoBasic/Common/TRVVideoRenderFrame.h"

struct TRVVertexScale {
    double x = 1;
    double y = 1;
};

// The fill-mode scale of the quad for the frame's size and fill mode in the view: (1, 1) for
// stretch, for a view whose width and height are both 0, and for a frame or view without a
// usable size.
TRVVertexScale TRVGetGlobalVertexData(const TRVVideoRenderFrame& frame, CGRect viewBounds);

// Exact comparison of the four components (a NaN makes them unequal).
bool TRVViewBoundsIsEqual(CGRect a, CGRect b);

// The 16 floats (x, y, u, v for bottom-left, bottom-right, top-right, top-left: a triangle fan)
// that TRVSetVertexData writes, for the whole picture. False (nothing written) for a flip mode
// other than 0, 1 or 2; a rotation other than 90, 180 or 270 counts as 0.
bool TRVComputeVertexData(const TRVVideoRenderFrame& frame, CGRect viewBounds, float vertexData[16]);
// Writes TRVComputeVertexData's quad into the first 64 bytes of the bound GL array buffer.
void TRVSetVertexData(const TRVVideoRenderFrame& frame, CGRect viewBounds);

// Interleaved x, y, u, v for bottom-left, bottom-right, top-left, top-right (a triangle strip),
// cut to the crop rectangle. Nothing is written for a rotation other than 0, 90, 180, 270 or a
// flip other than 0, 1, 2. The fill argument is not read: the fill mode is the frame's.
void TRVRenderVertexData(int32_t cropX, int32_t cropY, int32_t cropWidth, int32_t cropHeight, uint32_t bufferWidth,
                         uint32_t bufferHeight, TRVVideoRotation rotation, TRVVideoFlipMode flip, TRVFillModeType fill,
                         CGRect viewBounds, const TRVVideoRenderFrame& frame, float vertexData[16]);

// Positions (always written) and texture coordinates (only for valid rotation and flip) of the
// same strip, in two arrays; the processing head's variant draws the picture upside down
// relative to the display table (its framebuffers keep the top row first).
void TRVMPGetVertexTextureData(int32_t cropX, int32_t cropY, int32_t cropWidth, int32_t cropHeight,
                               uint32_t bufferWidth, uint32_t bufferHeight, TRVVideoRotation rotation,
                               TRVVideoFlipMode flip, TRVFillModeType fill, CGRect viewBounds,
                               const TRVVideoRenderFrame& frame, float positions[8], float textureCoordinates[8]);
void TRVRenderGetVertexTextureData(int32_t cropX, int32_t cropY, int32_t cropWidth, int32_t cropHeight,
                                   uint32_t bufferWidth, uint32_t bufferHeight, TRVVideoRotation rotation,
                                   TRVVideoFlipMode flip, TRVFillModeType fill, CGRect viewBounds,
                                   const TRVVideoRenderFrame& frame, float positions[8],
                                   float textureCoordinates[8]);
