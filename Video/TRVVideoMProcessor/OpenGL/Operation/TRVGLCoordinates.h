#pragma once
// Constant quads of the GL processing steps: four x, y pairs in triangle-strip order
// (bottom-left, bottom-right, top-left, top-right).

namespace TRVGLCoordinates {

// The whole viewport.
inline constexpr float vertexCoordinates[8] = {-1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f};
// A straight copy: texture row 0 lands on framebuffer row 0, so the picture keeps its top row
// first (the name is historical).
inline constexpr float textureCoordinates_Rotation180[8] = {0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f};
// The same, mirrored left to right.
inline constexpr float textureCoordinates_Rotation180_Mirrored[8] = {1.0f, 0.0f, 0.0f, 0.0f,
                                                                     1.0f, 1.0f, 0.0f, 1.0f};

}  // namespace TRVGLCoordinates
