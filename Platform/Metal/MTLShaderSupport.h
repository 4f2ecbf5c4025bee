#pragma once
// What the C++ shader functions of a library use: sampling a texture along a span of pixels,
// with clamp-to-edge addressing and nearest or linear filtering. A sample answers
// (r, g, b, a) floats in 0...1: R8 gives (r, 0, 0, 1), RG8 (r, g, 0, 1), RGBA8 and BGRA8 their
// colour.

#include "Platform/Metal/Metal.h"

// Samples `texture` at the span's texture coordinates into out (span.count x 4 floats). A null
// texture samples as (0, 0, 0, 0). Linear sampling that lands on texel centres with whole-texel
// steps reads the texels directly.
void MTLSampleSpan(const MTLTexture* texture, bool linear, const MTLFragmentSpan& span, float* out);

// When linear (or nearest) sampling of the span reads whole texels along one row of the texture,
// one texel per pixel: that row's first texel (x, y) and the step (+1 or -1). False otherwise,
// or when a texel of the span would lie outside the texture.
bool MTLSpanReadsTexelRow(const MTLTexture& texture, const MTLFragmentSpan& span, long* x, long* y, long* step);

// The vertex function of the quads here: vertex `vertexId` of buffer 0 as (x, y, u, v) floats,
// out as clip position (x, y, 0, 1) and texture coordinate (u, v).
MTLVertexOut MTLPassthroughVertex(const MTLVertexStage& stage, uint32_t vertexId);
