#pragma once
// The CPU Metal implementation: the subset of Metal that the video processing and display use.
//
// - One device (MTLCreateSystemDefaultDevice) with command queues. A queue executes its
//   committed command buffers one after another, in commit order, on a worker of its own (a
//   serial dispatch queue); after a buffer's commands have run, its status is Completed and its
//   completed handlers run there, in the order they were added; then waitUntilCompleted returns.
// - Textures (MTLTexture.h), buffers, sampler states.
// - Render passes over one colour attachment (load action clear or load, store): each draw of
//   a triangle strip or list is rasterised on the CPU, row by row, with pixel centres sampled,
//   attributes interpolated linearly (position w is 1 in every function here), clipped to the
//   viewport and the attachment, and blended with the pipeline's blend factors (one and
//   one-minus-source-alpha; blending off writes the source). Large draws are split into row
//   bands run on the global dispatch queue.
// - Blits: texture to texture copies.
// - Shader libraries of named C++ functions. A vertex function turns a vertex index into a clip
//   position and a texture coordinate; a fragment function colours a run of pixels of one row
//   (texture coordinate at the first pixel and its step per pixel), so no call is made per
//   pixel. A function declares its arguments, and for a fragment buffer the uniform structure's
//   members (name, byte offset, data type): this is what pipeline reflection reports.
// - A gate for tests: while a device's completions are held, no command buffer of it executes or
//   completes; committing still works.
//
// Errors of the GPU itself do not happen here; a command buffer always completes.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/NSError.h"
#include "Platform/Metal/MTLTexture.h"

class MTLDevice;
class MTLCommandQueue;
class MTLCommandBuffer;

enum MTLResourceOptions : uint64_t {
    MTLResourceCPUCacheModeDefaultCache = 0,
    MTLResourceCPUCacheModeWriteCombined = 1,
};

enum MTLLoadAction : uint64_t { MTLLoadActionDontCare = 0, MTLLoadActionLoad = 1, MTLLoadActionClear = 2 };
enum MTLStoreAction : uint64_t { MTLStoreActionDontCare = 0, MTLStoreActionStore = 1 };
enum MTLPrimitiveType : uint64_t {
    MTLPrimitiveTypePoint = 0,
    MTLPrimitiveTypeLine = 1,
    MTLPrimitiveTypeLineStrip = 2,
    MTLPrimitiveTypeTriangle = 3,
    MTLPrimitiveTypeTriangleStrip = 4,
};
enum MTLWinding : uint64_t { MTLWindingClockwise = 0, MTLWindingCounterClockwise = 1 };
enum MTLSamplerMinMagFilter : uint64_t { MTLSamplerMinMagFilterNearest = 0, MTLSamplerMinMagFilterLinear = 1 };
enum MTLSamplerMipFilter : uint64_t {
    MTLSamplerMipFilterNotMipmapped = 0,
    MTLSamplerMipFilterNearest = 1,
    MTLSamplerMipFilterLinear = 2,
};
enum MTLSamplerAddressMode : uint64_t { MTLSamplerAddressModeClampToEdge = 0 };
enum MTLBlendFactor : uint64_t {
    MTLBlendFactorZero = 0,
    MTLBlendFactorOne = 1,
    MTLBlendFactorSourceAlpha = 4,
    MTLBlendFactorOneMinusSourceAlpha = 5,
};
enum MTLBlendOperation : uint64_t { MTLBlendOperationAdd = 0 };
enum MTLCommandBufferStatus : uint64_t {
    MTLCommandBufferStatusNotEnqueued = 0,
    MTLCommandBufferStatusEnqueued = 1,
    MTLCommandBufferStatusCommitted = 2,
    MTLCommandBufferStatusScheduled = 3,
    MTLCommandBufferStatusCompleted = 4,
    MTLCommandBufferStatusError = 5,
};
enum MTLDataType : uint64_t {
    MTLDataTypeNone = 0,
    MTLDataTypeStruct = 1,
    MTLDataTypeArray = 2,
    MTLDataTypeFloat = 3,
    MTLDataTypeFloat2 = 4,
    MTLDataTypeFloat3 = 5,
    MTLDataTypeFloat4 = 6,
    MTLDataTypeFloat2x2 = 7,
    MTLDataTypeFloat2x3 = 8,
    MTLDataTypeFloat2x4 = 9,
    MTLDataTypeFloat3x2 = 10,
    MTLDataTypeFloat3x3 = 11,
    MTLDataTypeFloat3x4 = 12,
    MTLDataTypeFloat4x2 = 13,
    MTLDataTypeFloat4x3 = 14,
    MTLDataTypeFloat4x4 = 15,
};
enum MTLArgumentType : uint64_t { MTLArgumentTypeBuffer = 0, MTLArgumentTypeTexture = 2, MTLArgumentTypeSampler = 3 };
enum MTLFunctionType : uint64_t { MTLFunctionTypeVertex = 1, MTLFunctionTypeFragment = 2 };
enum MTLPipelineOption : uint64_t {
    MTLPipelineOptionNone = 0,
    MTLPipelineOptionArgumentInfo = 1,
    MTLPipelineOptionBufferTypeInfo = 2,
};

struct MTLClearColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
};
inline MTLClearColor MTLClearColorMake(double red, double green, double blue, double alpha) {
    return MTLClearColor{red, green, blue, alpha};
}

struct MTLViewport {
    double originX = 0;
    double originY = 0;
    double width = 0;
    double height = 0;
    double znear = 0;
    double zfar = 1;
};

inline constexpr size_t kMTLMaxBufferArguments = 8;
inline constexpr size_t kMTLMaxTextureArguments = 8;
inline constexpr size_t kMTLMaxSamplerArguments = 4;

// Memory shared by the CPU and the command queue's worker.
class MTLBuffer {
public:
    explicit MTLBuffer(size_t length) : bytes_(length, 0) {}
    MTLBuffer(const void* bytes, size_t length);
    void* contents() { return bytes_.data(); }
    const void* contents() const { return bytes_.data(); }
    size_t length() const { return bytes_.size(); }
    const std::string& label() const { return label_; }
    void setLabel(std::string label) { label_ = std::move(label); }

private:
    std::vector<uint8_t> bytes_;
    std::string label_;
};

struct MTLSamplerDescriptor {
    MTLSamplerMinMagFilter minFilter = MTLSamplerMinMagFilterNearest;
    MTLSamplerMinMagFilter magFilter = MTLSamplerMinMagFilterNearest;
    MTLSamplerMipFilter mipFilter = MTLSamplerMipFilterNotMipmapped;
    MTLSamplerAddressMode rAddressMode = MTLSamplerAddressModeClampToEdge;
    MTLSamplerAddressMode sAddressMode = MTLSamplerAddressModeClampToEdge;
    MTLSamplerAddressMode tAddressMode = MTLSamplerAddressModeClampToEdge;
};

class MTLSamplerState {
public:
    explicit MTLSamplerState(const MTLSamplerDescriptor& descriptor) : descriptor_(descriptor) {}
    // Linear when the magnifying filter is (the quads here never minify by more than a texel).
    bool isLinear() const { return descriptor_.magFilter == MTLSamplerMinMagFilterLinear; }
    const MTLSamplerDescriptor& descriptor() const { return descriptor_; }

private:
    MTLSamplerDescriptor descriptor_;
};

// ---- shader functions ----

// What a vertex function reads: the vertex buffers bound for the draw.
struct MTLVertexStage {
    const MTLBuffer* buffers[kMTLMaxBufferArguments] = {};
    size_t offsets[kMTLMaxBufferArguments] = {};
    // Floats at `index` of buffer `buffer` from its offset; null past the buffer's end.
    const float* floats(size_t buffer, size_t index, size_t count) const;
};

struct MTLVertexOut {
    float position[4] = {0, 0, 0, 1};
    float texCoord[2] = {0, 0};
};

// What a fragment function reads: the textures, samplers and buffers bound for the draw.
struct MTLFragmentStage {
    const MTLTexture* textures[kMTLMaxTextureArguments] = {};
    const MTLSamplerState* samplers[kMTLMaxSamplerArguments] = {};
    const MTLBuffer* buffers[kMTLMaxBufferArguments] = {};
    size_t offsets[kMTLMaxBufferArguments] = {};
    // The bytes of buffer `index` from its offset (null when none is bound), and their count.
    const uint8_t* bufferBytes(size_t index, size_t* length) const;
};

// One run of `count` pixels of a row: the texture coordinate at the first pixel's centre and
// its step per pixel. The function writes count x (r, g, b, a) floats in 0...1 to `rgba` and
// answers false; or, when `bgra` is given (the pass writes a BGRA8 target without blending),
// it may write the span's final BGRA8 bytes there itself and answer true (a plain copy or
// conversion that needs no per-pixel arithmetic of ours).
struct MTLFragmentSpan {
    int count = 0;
    float u = 0;
    float v = 0;
    float du = 0;
    float dv = 0;
    float* rgba = nullptr;
    uint8_t* bgra = nullptr;
};

using MTLVertexFunctionBody = MTLVertexOut (*)(const MTLVertexStage& stage, uint32_t vertexId);
using MTLFragmentFunctionBody = bool (*)(const MTLFragmentStage& stage, const MTLFragmentSpan& span);

// A member of a uniform structure as reflection reports it.
struct MTLStructMemberInfo {
    std::string name;
    uint64_t offset = 0;
    MTLDataType dataType = MTLDataTypeNone;
};

// An argument of a function: a buffer (with the members of its structure when it is one), a
// texture or a sampler, at its index.
struct MTLArgument {
    std::string name;
    MTLArgumentType type = MTLArgumentTypeBuffer;
    uint64_t index = 0;
    MTLDataType bufferDataType = MTLDataTypeNone;
    std::vector<MTLStructMemberInfo> bufferStructMembers;
};

class MTLFunction {
public:
    static std::shared_ptr<MTLFunction> vertexFunction(std::string name, MTLVertexFunctionBody body,
                                                       std::vector<MTLArgument> arguments = {});
    static std::shared_ptr<MTLFunction> fragmentFunction(std::string name, MTLFragmentFunctionBody body,
                                                         std::vector<MTLArgument> arguments = {});

    const std::string& name() const { return name_; }
    MTLFunctionType functionType() const { return type_; }
    MTLVertexFunctionBody vertexBody() const { return vertex_; }
    MTLFragmentFunctionBody fragmentBody() const { return fragment_; }
    const std::vector<MTLArgument>& arguments() const { return arguments_; }

private:
    std::string name_;
    MTLFunctionType type_ = MTLFunctionTypeVertex;
    MTLVertexFunctionBody vertex_ = nullptr;
    MTLFragmentFunctionBody fragment_ = nullptr;
    std::vector<MTLArgument> arguments_;
};

class MTLLibrary {
public:
    MTLLibrary(std::string label, std::vector<std::shared_ptr<MTLFunction>> functions);
    // Null when the library holds no function of that name.
    std::shared_ptr<MTLFunction> newFunctionWithName(const std::string& name) const;
    std::vector<std::string> functionNames() const;
    const std::string& label() const { return label_; }

private:
    std::string label_;
    std::map<std::string, std::shared_ptr<MTLFunction>> functions_;
};

// ---- pipelines ----

struct MTLRenderPipelineColorAttachmentDescriptor {
    MTLPixelFormat pixelFormat = MTLPixelFormatInvalid;
    bool blendingEnabled = false;
    MTLBlendOperation rgbBlendOperation = MTLBlendOperationAdd;
    MTLBlendOperation alphaBlendOperation = MTLBlendOperationAdd;
    MTLBlendFactor sourceRGBBlendFactor = MTLBlendFactorOne;
    MTLBlendFactor sourceAlphaBlendFactor = MTLBlendFactorOne;
    MTLBlendFactor destinationRGBBlendFactor = MTLBlendFactorZero;
    MTLBlendFactor destinationAlphaBlendFactor = MTLBlendFactorZero;
};

struct MTLRenderPipelineDescriptor {
    std::string label;
    std::shared_ptr<MTLFunction> vertexFunction;
    std::shared_ptr<MTLFunction> fragmentFunction;
    MTLRenderPipelineColorAttachmentDescriptor colorAttachments[1];
    MTLPixelFormat depthAttachmentPixelFormat = MTLPixelFormatInvalid;
    uint64_t rasterSampleCount = 1;
};

struct MTLRenderPipelineReflection {
    std::vector<MTLArgument> vertexArguments;
    std::vector<MTLArgument> fragmentArguments;
};

class MTLRenderPipelineState {
public:
    explicit MTLRenderPipelineState(const MTLRenderPipelineDescriptor& descriptor) : descriptor_(descriptor) {}
    const std::string& label() const { return descriptor_.label; }
    const MTLRenderPipelineDescriptor& descriptor() const { return descriptor_; }

private:
    MTLRenderPipelineDescriptor descriptor_;
};

// ---- passes and encoders ----

struct MTLRenderPassColorAttachmentDescriptor {
    std::shared_ptr<MTLTexture> texture;
    MTLLoadAction loadAction = MTLLoadActionDontCare;
    MTLStoreAction storeAction = MTLStoreActionDontCare;
    MTLClearColor clearColor;
};

struct MTLRenderPassDescriptor {
    MTLRenderPassColorAttachmentDescriptor colorAttachments[1];
    static std::shared_ptr<MTLRenderPassDescriptor> renderPassDescriptor() {
        return std::make_shared<MTLRenderPassDescriptor>();
    }
};

// Records into its command buffer; the commands run when the buffer executes. Encoding after
// endEncoding, or into a committed buffer, records nothing.
class MTLRenderCommandEncoder {
public:
    MTLRenderCommandEncoder(std::shared_ptr<MTLCommandBuffer> commandBuffer, const MTLRenderPassDescriptor& pass);

    void setLabel(std::string label) { label_ = std::move(label); }
    const std::string& label() const { return label_; }
    void pushDebugGroup(const std::string& name) { debugGroups_.push_back(name); }
    void popDebugGroup() {
        if (!debugGroups_.empty()) debugGroups_.pop_back();
    }
    void setRenderPipelineState(std::shared_ptr<MTLRenderPipelineState> state) { state_ = std::move(state); }
    void setFrontFacingWinding(MTLWinding winding) { winding_ = winding; }
    void setViewport(MTLViewport viewport) { viewport_ = viewport; }
    void setVertexBuffer(std::shared_ptr<MTLBuffer> buffer, size_t offset, size_t index);
    void setVertexBytes(const void* bytes, size_t length, size_t index);
    void setFragmentBuffer(std::shared_ptr<MTLBuffer> buffer, size_t offset, size_t index);
    void setFragmentBytes(const void* bytes, size_t length, size_t index);
    void setFragmentTexture(std::shared_ptr<MTLTexture> texture, size_t index);
    void setFragmentSamplerState(std::shared_ptr<MTLSamplerState> sampler, size_t index);
    void drawPrimitives(MTLPrimitiveType type, size_t vertexStart, size_t vertexCount, size_t instanceCount = 1);
    void endEncoding();

private:
    std::weak_ptr<MTLCommandBuffer> commandBuffer_;
    std::shared_ptr<MTLTexture> target_;
    std::string label_;
    std::vector<std::string> debugGroups_;
    std::shared_ptr<MTLRenderPipelineState> state_;
    MTLWinding winding_ = MTLWindingClockwise;
    MTLViewport viewport_;
    std::shared_ptr<MTLBuffer> vertexBuffers_[kMTLMaxBufferArguments];
    size_t vertexOffsets_[kMTLMaxBufferArguments] = {};
    std::shared_ptr<MTLBuffer> fragmentBuffers_[kMTLMaxBufferArguments];
    size_t fragmentOffsets_[kMTLMaxBufferArguments] = {};
    std::shared_ptr<MTLTexture> fragmentTextures_[kMTLMaxTextureArguments];
    std::shared_ptr<MTLSamplerState> samplers_[kMTLMaxSamplerArguments];
    bool ended_ = false;
};

class MTLBlitCommandEncoder {
public:
    explicit MTLBlitCommandEncoder(std::shared_ptr<MTLCommandBuffer> commandBuffer);
    void setLabel(std::string label) { label_ = std::move(label); }
    // Copies the region of the source into the destination at the origin (same pixel format);
    // the part that does not fit the destination is cut off.
    void copyFromTexture(std::shared_ptr<MTLTexture> source, size_t sourceSlice, size_t sourceLevel,
                         MTLOrigin sourceOrigin, MTLSize sourceSize, std::shared_ptr<MTLTexture> destination,
                         size_t destinationSlice, size_t destinationLevel, MTLOrigin destinationOrigin);
    // Fills the texture's lower levels from level 0 (nothing for a texture of one level).
    void generateMipmapsForTexture(const std::shared_ptr<MTLTexture>& texture);
    void endEncoding() { ended_ = true; }

private:
    std::weak_ptr<MTLCommandBuffer> commandBuffer_;
    std::string label_;
    bool ended_ = false;
};

using MTLCommandBufferHandler = std::function<void(MTLCommandBuffer& commandBuffer)>;

class MTLCommandBuffer : public std::enable_shared_from_this<MTLCommandBuffer> {
public:
    ~MTLCommandBuffer();
    MTLCommandBuffer(const MTLCommandBuffer&) = delete;
    MTLCommandBuffer& operator=(const MTLCommandBuffer&) = delete;

    const std::string& label() const { return label_; }
    void setLabel(std::string label) { label_ = std::move(label); }
    std::shared_ptr<MTLCommandQueue> commandQueue() const { return queue_.lock(); }
    MTLCommandBufferStatus status() const { return status_.load(); }

    std::shared_ptr<MTLRenderCommandEncoder> renderCommandEncoderWithDescriptor(const MTLRenderPassDescriptor& pass);
    std::shared_ptr<MTLBlitCommandEncoder> blitCommandEncoder();
    // Run after the buffer's commands, in the order added. Adding after commit does nothing.
    void addCompletedHandler(MTLCommandBufferHandler handler);
    // Queues the buffer behind those committed before it; a second commit does nothing.
    void commit();
    // Returns once the buffer has completed and its handlers have run (at once when it was
    // never committed).
    void waitUntilCompleted();

    // The encoders' way in: a command run on the worker.
    void encode(std::function<void()> command);

private:
    friend class MTLCommandQueue;
    struct Key {};

public:
    MTLCommandBuffer(Key, std::shared_ptr<MTLCommandQueue> queue);

private:
    void execute();

    std::weak_ptr<MTLCommandQueue> queue_;
    std::string label_;
    std::atomic<MTLCommandBufferStatus> status_{MTLCommandBufferStatusNotEnqueued};
    std::mutex mutex_;
    std::condition_variable completed_;
    std::vector<std::function<void()>> commands_;
    std::vector<MTLCommandBufferHandler> handlers_;
    bool finished_ = false;  // handlers have run
};

class MTLCommandQueue : public std::enable_shared_from_this<MTLCommandQueue> {
public:
    std::shared_ptr<MTLDevice> device() const { return device_.lock(); }
    const std::string& label() const { return label_; }
    void setLabel(std::string label) { label_ = std::move(label); }
    std::shared_ptr<MTLCommandBuffer> commandBuffer();

private:
    friend class MTLDevice;
    friend class MTLCommandBuffer;
    struct Key {};

public:
    MTLCommandQueue(Key, std::shared_ptr<MTLDevice> device);

private:
    void enqueue(std::shared_ptr<MTLCommandBuffer> buffer);

    std::weak_ptr<MTLDevice> device_;
    std::string label_;
    dispatch_queue_t worker_;
};

class MTLDevice : public std::enable_shared_from_this<MTLDevice> {
public:
    const std::string& name() const { return name_; }

    std::shared_ptr<MTLCommandQueue> newCommandQueue();
    // Null for a format not held here or a size of 0.
    std::shared_ptr<MTLTexture> newTextureWithDescriptor(const MTLTextureDescriptor& descriptor);
    std::shared_ptr<MTLBuffer> newBufferWithLength(size_t length, uint64_t options);
    std::shared_ptr<MTLBuffer> newBufferWithBytes(const void* bytes, size_t length, uint64_t options);
    std::shared_ptr<MTLSamplerState> newSamplerStateWithDescriptor(const MTLSamplerDescriptor& descriptor);
    // Null with *error set (error may be null) when a function is missing, a function has the
    // wrong type, or colour attachment 0 has no format this implementation renders into.
    std::shared_ptr<MTLRenderPipelineState> newRenderPipelineStateWithDescriptor(
        const MTLRenderPipelineDescriptor& descriptor, NSErrorPtr* error);
    // The same, and with MTLPipelineOptionArgumentInfo the functions' declared arguments in
    // *reflection (may be null).
    std::shared_ptr<MTLRenderPipelineState> newRenderPipelineStateWithDescriptor(
        const MTLRenderPipelineDescriptor& descriptor, uint64_t options, MTLRenderPipelineReflection* reflection,
        NSErrorPtr* error);

    // The gate: while held, command buffers of this device wait before executing.
    void holdCompletions();
    void releaseCompletions();
    // Called by a queue's worker before a buffer executes.
    void passGate();

private:
    struct Key {};
    friend std::shared_ptr<MTLDevice> MTLCreateSystemDefaultDevice();

public:
    explicit MTLDevice(Key) {}

private:
    std::string name_ = "CPU Metal";
    std::mutex gateMutex_;
    std::condition_variable gateChanged_;
    bool held_ = false;
};

// The one device of the process (never destroyed).
std::shared_ptr<MTLDevice> MTLCreateSystemDefaultDevice();
