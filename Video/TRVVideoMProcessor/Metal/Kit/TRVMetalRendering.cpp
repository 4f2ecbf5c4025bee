/*
 * Builds render pipelines together with their reflected fragment-uniform layout, and encodes the
 * kit's passes: a quad draw over input textures, a clear, and a YUV conversion. metalRender and
 * clear encode into the caller's command buffer and leave committing to the caller.
 * convertYUVToRGB makes and commits a command buffer of its own. Positions are a fixed four-vertex
 * strip and every input gets the same full-texture coordinates, so no pass crops, rotates or
 * mirrors.
 */
#include "Video/TRVVideoMProcessor/Metal/Kit/TRVMetalRendering.h"

#include <algorithm>
#include <vector>

#include "Platform/Foundation/NSLog.h"
#include "Video/TRVVideoBasic/Base/Metal/TRVMetalDevice.h"

// Drawn as a triangle strip, these four corners form two triangles that cover all of clip space.
const float TRVMetalRendering::standardImageVertices[8] = {-1, 1, 1, 1, -1, -1, 1, -1};

namespace {
// Metal's texture origin is the top-left, so these corners match the vertex order and keep the top
// row at the top.
const float kTextureCoordinates[8] = {0, 0, 1, 0, 0, 1, 1, 1};
}  // namespace

TRVRenderPipelineState TRVMetalRendering::generateRenderPipelineState(const TRVMetalRenderingDevice& device,
                                                                      const std::string& vertexFunctionName,
                                                                      const std::string& fragmentFunctionName,
                                                                      const std::string& operationName) {
    TRVRenderPipelineState result;
    // Without a library both functions stay null, and the code takes the error path.
    const auto& library = device.defaultLibrary();
    MTLRenderPipelineDescriptor descriptor;
    descriptor.label = operationName;
    descriptor.vertexFunction = library ? library->newFunctionWithName(vertexFunctionName) : nullptr;
    descriptor.fragmentFunction = library ? library->newFunctionWithName(fragmentFunctionName) : nullptr;
    // Every output texture drawn with this pipeline must be BGRA8Unorm.
    descriptor.colorAttachments[0].pixelFormat = MTLPixelFormatBGRA8Unorm;
    descriptor.depthAttachmentPixelFormat = MTLPixelFormatInvalid;
    descriptor.rasterSampleCount = 1;
    MTLRenderPipelineReflection reflection;
    NSErrorPtr error;
    // A missing function gets a made-up error. With no device, the error stays empty and the log
    // message ends with an empty string.
    if (!descriptor.vertexFunction || !descriptor.fragmentFunction) {
        error = NSError::make("MTLLibraryErrorDomain", 5, "Function not found in the library");
    } else if (device.device()) {
        // These options ask for reflection, which is what provides the fragment arguments'
        // bufferStructMembers.
        result.pipelineState = device.device()->newRenderPipelineStateWithDescriptor(
            descriptor, MTLPipelineOptionArgumentInfo | MTLPipelineOptionBufferTypeInfo, &reflection, &error);
    }
    // On failure the result has no state and no members.
    if (!result.pipelineState) {
        NSLog("Metal: Failed to create pipeline state. %s", error ? error->localizedDescription().c_str() : "");
        return result;
    }
    // Only struct buffers contribute members. Numbering restarts at 0 for each such argument, and
    // a repeated name keeps the last entry.
    for (const auto& argument : reflection.fragmentArguments) {
        if (argument.type != MTLArgumentTypeBuffer || argument.bufferDataType != MTLDataTypeStruct) continue;
        // Members numbered in order of their offsets: the number says which uniform, the offset
        // where it sits.
        auto members = argument.bufferStructMembers;
        // For example, b at byte 16 and a at byte 0 become a = 0 and b = 1. The stable sort keeps
        // declared order for equal offsets.
        std::stable_sort(members.begin(), members.end(),
                         [](const MTLStructMemberInfo& a, const MTLStructMemberInfo& b) { return a.offset < b.offset; });
        for (size_t i = 0; i < members.size(); ++i) {
            result.structMembers.members[members[i].name] =
                TRVStructMember{static_cast<int64_t>(i), members[i].offset, members[i].dataType};
        }
    }
    return result;
}

void TRVMetalRendering::metalRender(const std::shared_ptr<MTLCommandBuffer>& commandBuffer,
                                    const std::shared_ptr<MTLRenderPipelineState>& pipelineState,
                                    TRVShaderUniformSettings& uniformSettings,
                                    const std::map<int64_t, TRVTexture>& inputTextures, bool, const float*,
                                    const TRVTexture& outputTexture, int64_t) {
    // Returns with nothing encoded when any of the three is missing.
    if (!commandBuffer || !pipelineState || !outputTexture.texture()) return;
    // Buffers come from the shared device, whatever device the command buffer belongs to.
    auto device = TRVMetalDevice::sharedMetalDevice().metalDevice()->device();
    // Each pass allocates a new vertex buffer.
    auto vertices = device->newBufferWithBytes(standardImageVertices, sizeof standardImageVertices,
                                               MTLResourceCPUCacheModeDefaultCache);
    vertices->setLabel("Vertices");
    MTLRenderPassDescriptor pass;
    pass.colorAttachments[0].texture = outputTexture.texture();
    // The output is cleared to opaque black before the draw.
    pass.colorAttachments[0].loadAction = MTLLoadActionClear;
    pass.colorAttachments[0].clearColor = MTLClearColorMake(0, 0, 0, 1);
    pass.colorAttachments[0].storeAction = MTLStoreActionStore;
    auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(pass);
    if (!encoder) return;
    encoder->setFrontFacingWinding(MTLWindingCounterClockwise);
    encoder->setRenderPipelineState(pipelineState);
    encoder->setVertexBuffer(vertices, 0, 0);
    for (const auto& [index, token] : inputTextures) {
        // Vertex slot 0 holds positions, so input k uses slot k + 1. A negative index, or one
        // whose slot would reach kMTLMaxBufferArguments, is skipped, and its texture is not bound
        // either.
        if (index < 0 || static_cast<size_t>(index) + 1 >= kMTLMaxBufferArguments) continue;
        auto coordinates = device->newBufferWithBytes(kTextureCoordinates, sizeof kTextureCoordinates,
                                                      MTLResourceCPUCacheModeDefaultCache);
        coordinates->setLabel("TextureCoordinates");
        encoder->setVertexBuffer(coordinates, 0, static_cast<size_t>(index) + 1);
        encoder->setFragmentTexture(token.texture(), static_cast<size_t>(index));
    }
    // Waits for every queued uniform write, then binds the block as fragment buffer 1.
    uniformSettings.restoreShaderSettings(*encoder);
    encoder->drawPrimitives(MTLPrimitiveTypeTriangleStrip, 0, 4, 1);
    encoder->endEncoding();
}

void TRVMetalRendering::clear(const std::shared_ptr<MTLCommandBuffer>& commandBuffer, TRVColor color,
                              const TRVTexture& texture) {
    if (!commandBuffer || !texture.texture()) return;
    MTLRenderPassDescriptor pass;
    pass.colorAttachments[0].texture = texture.texture();
    pass.colorAttachments[0].loadAction = MTLLoadActionClear;
    pass.colorAttachments[0].clearColor = MTLClearColorMake(color.red, color.green, color.blue, color.alpha);
    pass.colorAttachments[0].storeAction = MTLStoreActionStore;
    // No draw is encoded; ending the encoder at once leaves only the load action's clear.
    if (auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(pass)) encoder->endEncoding();
}

void TRVMetalRendering::convertYUVToRGB(const std::shared_ptr<MTLRenderPipelineState>& pipelineState,
                                        const TRVStructMembers& lookupTable, const TRVTexture& luminanceTexture,
                                        const TRVTexture& chrominanceTexture,
                                        const TRVTexture* secondChrominanceTexture, const TRVTexture& resultTexture,
                                        const TRVMatrix3x3* colorConversionMatrix) {
    // Each conversion gets a new uniform store; its queued matrix write is drained by
    // restoreShaderSettings inside metalRender.
    auto uniforms = TRVShaderUniformSettings::initWithUniformLookupTable(lookupTable);
    // A null matrix writes nothing, so the uniform stays at zero.
    uniforms->setMatrix3x3(colorConversionMatrix, "colorConversionMatrix");
    auto commandBuffer = TRVMetalDevice::sharedMetalDevice().metalDevice()->commandQueue()->commandBuffer();
    std::map<int64_t, TRVTexture> inputs{{0, luminanceTexture}, {1, chrominanceTexture}};
    if (secondChrominanceTexture) inputs[2] = *secondChrominanceTexture;
    metalRender(commandBuffer, pipelineState, *uniforms, inputs, true, standardImageVertices, resultTexture,
                resultTexture.orientation());
    // Committed but not waited for, so the result is only ready once the GPU finishes this buffer.
    commandBuffer->commit();
}
