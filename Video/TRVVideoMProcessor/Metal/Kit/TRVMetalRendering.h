#pragma once
// The generic Metal operation kit's passes: a pipeline built together with its fragment
// uniforms (names, numbers, offsets and types, from reflection), one render pass over several
// input textures into an output, a clear, and a YUV-to-RGB conversion with a colour matrix.
//
// Every pass draws the standard quad (vertex buffer 0: top-left, top-right, bottom-left,
// bottom-right as (x, y) floats) and samples each input k over its whole texture with its top
// row at the top (vertex buffer k + 1: texture coordinates, fragment texture k).

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Platform/Metal/Metal.h"
#include "Video/TRVVideoBasic/Base/Metal/TRVMetalRenderingDevice.h"
#include "Video/TRVVideoMProcessor/Base/Operation/TRVTexture.h"
#include "Video/TRVVideoMProcessor/Metal/Kit/TRVMetalRenderingTypes.h"
#include "Video/TRVVideoMProcessor/Metal/Kit/TRVShaderUniformSettings.h"

class TRVMetalRendering {
public:
    static const float standardImageVertices[8];

    // Without a state ("Metal: Failed to create pipeline state. %@" logged) when it cannot be
    // made; the members are those of the fragment function's uniform structure.
    static TRVRenderPipelineState generateRenderPipelineState(const TRVMetalRenderingDevice& device,
                                                              const std::string& vertexFunctionName,
                                                              const std::string& fragmentFunctionName,
                                                              const std::string& operationName);
    // Encodes one pass into the command buffer. Output textures come from the handle; the
    // normalised flag, vertices and orientation are not read.
    static void metalRender(const std::shared_ptr<MTLCommandBuffer>& commandBuffer,
                            const std::shared_ptr<MTLRenderPipelineState>& pipelineState,
                            TRVShaderUniformSettings& uniformSettings, const std::map<int64_t, TRVTexture>& inputTextures,
                            bool useNormalizedTextureCoordinates, const float* imageVertices,
                            const TRVTexture& outputTexture, int64_t outputOrientation);
    static void clear(const std::shared_ptr<MTLCommandBuffer>& commandBuffer, TRVColor color, const TRVTexture& texture);
    // Converts in a command buffer of its own (committed, not waited for); inputs 0 and 1, and 2
    // when a second chrominance texture is given.
    static void convertYUVToRGB(const std::shared_ptr<MTLRenderPipelineState>& pipelineState,
                                const TRVStructMembers& lookupTable, const TRVTexture& luminanceTexture,
                                const TRVTexture& chrominanceTexture, const TRVTexture* secondChrominanceTexture,
                                const TRVTexture& resultTexture, const TRVMatrix3x3* colorConversionMatrix);
};
