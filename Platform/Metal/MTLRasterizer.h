#pragma once
// The CPU rasteriser behind render command encoders (internal to the Metal stand-in).

#include <memory>

#include "Platform/Metal/Metal.h"

struct MTLDrawCall {
    std::shared_ptr<MTLRenderPipelineState> state;
    std::shared_ptr<MTLTexture> target;
    MTLViewport viewport;
    std::shared_ptr<MTLBuffer> vertexBuffers[kMTLMaxBufferArguments];
    size_t vertexOffsets[kMTLMaxBufferArguments] = {};
    std::shared_ptr<MTLBuffer> fragmentBuffers[kMTLMaxBufferArguments];
    size_t fragmentOffsets[kMTLMaxBufferArguments] = {};
    std::shared_ptr<MTLTexture> fragmentTextures[kMTLMaxTextureArguments];
    std::shared_ptr<MTLSamplerState> samplers[kMTLMaxSamplerArguments];
    MTLPrimitiveType primitive = MTLPrimitiveTypeTriangleStrip;
    size_t vertexStart = 0;
    size_t vertexCount = 0;
};

// Fills the texture with the colour (rounded to its 8-bit format).
void MTLClearTexture(MTLTexture& texture, const MTLClearColor& color);
// Runs the draw on the calling thread (row bands of large draws on the global queue).
void MTLRasterize(const MTLDrawCall& draw);
