/*
 * Implements the CPU objects behind the Metal interface: buffers and stage accessors, functions
 * and libraries, encoders, command buffers, queues and the device. Encoders never touch pixels
 * when called. They snapshot their bound state into closures and append them to a command buffer
 * through encode. commit marks the buffer Committed and hands it to its queue's dispatch worker,
 * or runs it inline when the queue is gone. There execute runs the closures in order, then the
 * completed handlers, then wakes waitUntilCompleted. The device gate lets holdCompletions stop
 * each enqueued buffer before it executes until releaseCompletions.
 */
#include "Platform/Metal/Metal.h"

#include <algorithm>
#include <cstring>

#include "Platform/CoreFoundation/Immortal.h"
#include "Platform/Metal/MTLRasterizer.h"

// ---- buffers and stages ----

MTLBuffer::MTLBuffer(const void* bytes, size_t length) : bytes_(length, 0) {
    // A null source or zero length leaves the buffer zero-filled; length alone sets its size.
    if (bytes && length) std::memcpy(bytes_.data(), bytes, length);
}

const float* MTLVertexStage::floats(size_t buffer, size_t index, size_t count) const {
    if (buffer >= kMTLMaxBufferArguments || !buffers[buffer]) return nullptr;
    // index counts floats from the bound offset: offset 16 with index 4 starts at byte 32. The
    // whole run of count floats must fit inside the buffer, else the result is null.
    const size_t begin = offsets[buffer] + index * sizeof(float);
    if (begin + count * sizeof(float) > buffers[buffer]->length()) return nullptr;
    return reinterpret_cast<const float*>(static_cast<const uint8_t*>(buffers[buffer]->contents()) + begin);
}

const uint8_t* MTLFragmentStage::bufferBytes(size_t index, size_t* length) const {
    if (length) *length = 0;
    // An offset equal to the length is accepted and gives a pointer with length 0; a larger offset
    // gives null.
    if (index >= kMTLMaxBufferArguments || !buffers[index] || offsets[index] > buffers[index]->length()) return nullptr;
    if (length) *length = buffers[index]->length() - offsets[index];
    return static_cast<const uint8_t*>(buffers[index]->contents()) + offsets[index];
}

MTLVertexOut MTLPassthroughVertex(const MTLVertexStage& stage, uint32_t vertexId) {
    MTLVertexOut out;
    // Each vertex is four consecutive floats, so vertex 2 reads floats 8...11 of buffer 0. A
    // vertex past the buffer's end returns out as constructed.
    const float* v = stage.floats(0, static_cast<size_t>(vertexId) * 4, 4);
    if (!v) return out;
    out.position[0] = v[0];
    out.position[1] = v[1];
    out.texCoord[0] = v[2];
    out.texCoord[1] = v[3];
    return out;
}

// ---- functions and libraries ----

std::shared_ptr<MTLFunction> MTLFunction::vertexFunction(std::string name, MTLVertexFunctionBody body,
                                                         std::vector<MTLArgument> arguments) {
    auto f = std::make_shared<MTLFunction>();
    f->name_ = std::move(name);
    f->type_ = MTLFunctionTypeVertex;
    f->vertex_ = body;
    f->arguments_ = std::move(arguments);
    return f;
}

std::shared_ptr<MTLFunction> MTLFunction::fragmentFunction(std::string name, MTLFragmentFunctionBody body,
                                                           std::vector<MTLArgument> arguments) {
    auto f = std::make_shared<MTLFunction>();
    f->name_ = std::move(name);
    f->type_ = MTLFunctionTypeFragment;
    f->fragment_ = body;
    f->arguments_ = std::move(arguments);
    return f;
}

MTLLibrary::MTLLibrary(std::string label, std::vector<std::shared_ptr<MTLFunction>> functions)
    : label_(std::move(label)) {
    for (auto& f : functions) {
        // Functions are keyed by name, so a later function with the same name replaces an earlier
        // one; null entries are skipped.
        if (f) functions_[f->name()] = std::move(f);
    }
}

std::shared_ptr<MTLFunction> MTLLibrary::newFunctionWithName(const std::string& name) const {
    auto it = functions_.find(name);
    return it == functions_.end() ? nullptr : it->second;
}

std::vector<std::string> MTLLibrary::functionNames() const {
    std::vector<std::string> names;
    for (const auto& [name, f] : functions_) names.push_back(name);
    return names;
}

// ---- encoders ----

MTLRenderCommandEncoder::MTLRenderCommandEncoder(std::shared_ptr<MTLCommandBuffer> commandBuffer,
                                                 const MTLRenderPassDescriptor& pass)
    : commandBuffer_(commandBuffer), target_(pass.colorAttachments[0].texture) {
    // The viewport starts as the whole colour attachment; with no texture it keeps its default.
    if (target_) {
        viewport_.width = static_cast<double>(target_->width());
        viewport_.height = static_cast<double>(target_->height());
    }
    const auto& attachment = pass.colorAttachments[0];
    // The clear is encoded at construction, so on the worker it runs before any draw this encoder
    // encodes later. The closure holds the target, keeping it alive until then.
    if (commandBuffer && target_ && attachment.loadAction == MTLLoadActionClear) {
        commandBuffer->encode([target = target_, color = attachment.clearColor] { MTLClearTexture(*target, color); });
    }
}

void MTLRenderCommandEncoder::setVertexBuffer(std::shared_ptr<MTLBuffer> buffer, size_t offset, size_t index) {
    // An out-of-range slot is ignored, and the binding it would have replaced stays.
    if (index >= kMTLMaxBufferArguments) return;
    vertexBuffers_[index] = std::move(buffer);
    vertexOffsets_[index] = offset;
}

void MTLRenderCommandEncoder::setVertexBytes(const void* bytes, size_t length, size_t index) {
    // The bytes are copied into a new buffer now, so the caller may reuse its memory as soon as
    // the call returns.
    setVertexBuffer(std::make_shared<MTLBuffer>(bytes, length), 0, index);
}

void MTLRenderCommandEncoder::setFragmentBuffer(std::shared_ptr<MTLBuffer> buffer, size_t offset, size_t index) {
    if (index >= kMTLMaxBufferArguments) return;
    fragmentBuffers_[index] = std::move(buffer);
    fragmentOffsets_[index] = offset;
}

void MTLRenderCommandEncoder::setFragmentBytes(const void* bytes, size_t length, size_t index) {
    setFragmentBuffer(std::make_shared<MTLBuffer>(bytes, length), 0, index);
}

void MTLRenderCommandEncoder::setFragmentTexture(std::shared_ptr<MTLTexture> texture, size_t index) {
    if (index < kMTLMaxTextureArguments) fragmentTextures_[index] = std::move(texture);
}

void MTLRenderCommandEncoder::setFragmentSamplerState(std::shared_ptr<MTLSamplerState> sampler, size_t index) {
    if (index < kMTLMaxSamplerArguments) samplers_[index] = std::move(sampler);
}

void MTLRenderCommandEncoder::drawPrimitives(MTLPrimitiveType type, size_t vertexStart, size_t vertexCount,
                                             size_t instanceCount) {
    // The command buffer is held weakly; once it is gone, draws are dropped. Nothing is encoded
    // after endEncoding, without a pipeline or target, or for zero instances; any other instance
    // count draws once.
    auto buffer = commandBuffer_.lock();
    if (ended_ || !buffer || !state_ || !target_ || instanceCount == 0) return;
    // The bindings are copied into a shared MTLDrawCall, so later set calls do not change this
    // draw. Its shared pointers keep the bound objects alive until the worker runs it.
    auto draw = std::make_shared<MTLDrawCall>();
    draw->state = state_;
    draw->target = target_;
    draw->viewport = viewport_;
    for (size_t i = 0; i < kMTLMaxBufferArguments; ++i) {
        draw->vertexBuffers[i] = vertexBuffers_[i];
        draw->vertexOffsets[i] = vertexOffsets_[i];
        draw->fragmentBuffers[i] = fragmentBuffers_[i];
        draw->fragmentOffsets[i] = fragmentOffsets_[i];
    }
    for (size_t i = 0; i < kMTLMaxTextureArguments; ++i) draw->fragmentTextures[i] = fragmentTextures_[i];
    for (size_t i = 0; i < kMTLMaxSamplerArguments; ++i) draw->samplers[i] = samplers_[i];
    draw->primitive = type;
    draw->vertexStart = vertexStart;
    draw->vertexCount = vertexCount;
    buffer->encode([draw] { MTLRasterize(*draw); });
}

void MTLRenderCommandEncoder::endEncoding() { ended_ = true; }

MTLBlitCommandEncoder::MTLBlitCommandEncoder(std::shared_ptr<MTLCommandBuffer> commandBuffer)
    : commandBuffer_(std::move(commandBuffer)) {}

void MTLBlitCommandEncoder::generateMipmapsForTexture(const std::shared_ptr<MTLTexture>& texture) {
    auto buffer = commandBuffer_.lock();
    // A texture with a single level has nothing to generate, so nothing is encoded.
    if (ended_ || !buffer || !texture || texture->mipmapLevelCount() < 2) return;
    buffer->encode([texture] { texture->generateMipmaps(); });
}

void MTLBlitCommandEncoder::copyFromTexture(std::shared_ptr<MTLTexture> source, size_t, size_t sourceLevel,
                                            MTLOrigin sourceOrigin, MTLSize sourceSize,
                                            std::shared_ptr<MTLTexture> destination, size_t, size_t destinationLevel,
                                            MTLOrigin destinationOrigin) {
    auto buffer = commandBuffer_.lock();
    // Only level 0 of each texture is copied, and the unnamed slice arguments are ignored.
    if (ended_ || !buffer || !source || !destination || sourceLevel != 0 || destinationLevel != 0) return;
    // Textures with different pixel sizes encode nothing.
    if (source->bytesPerPixel() != destination->bytesPerPixel()) return;
    buffer->encode([source, destination, sourceOrigin, sourceSize, destinationOrigin] {
        // Bounds are checked when the command runs, against the sizes at that moment; an origin
        // outside either texture drops the whole copy.
        if (sourceOrigin.x >= source->width() || sourceOrigin.y >= source->height() ||
            destinationOrigin.x >= destination->width() || destinationOrigin.y >= destination->height()) {
            return;
        }
        // The copy is cut to the smaller room left in source and destination. Copying 100 texels
        // from x = 50 of a 120-wide source to x = 0 of a 64-wide target gives min(100, 70, 64) =
        // 64 texels per row.
        const size_t w = std::min({sourceSize.width, source->width() - sourceOrigin.x,
                                   destination->width() - destinationOrigin.x});
        const size_t h = std::min({sourceSize.height, source->height() - sourceOrigin.y,
                                   destination->height() - destinationOrigin.y});
        const size_t bpp = source->bytesPerPixel();
        // Among the held formats, equal pixel sizes with different formats can only be RGBA8
        // against BGRA8, since R8 and RG8 differ in size.
        const bool swizzle = source->pixelFormat() != destination->pixelFormat();
        for (size_t row = 0; row < h; ++row) {
            const uint8_t* s = source->rowData(sourceOrigin.y + row) + sourceOrigin.x * bpp;
            uint8_t* d = destination->rowData(destinationOrigin.y + row) + destinationOrigin.x * bpp;
            if (!swizzle) {
                std::memcpy(d, s, w * bpp);
                continue;
            }
            // RGBA <-> BGRA: the colour stays, the byte order changes.
            for (size_t x = 0; x < w; ++x) {
                d[4 * x] = s[4 * x + 2];
                d[4 * x + 1] = s[4 * x + 1];
                d[4 * x + 2] = s[4 * x];
                d[4 * x + 3] = s[4 * x + 3];
            }
        }
    });
}

// ---- command buffers and queues ----

MTLCommandBuffer::MTLCommandBuffer(Key, std::shared_ptr<MTLCommandQueue> queue) : queue_(std::move(queue)) {}

MTLCommandBuffer::~MTLCommandBuffer() = default;

std::shared_ptr<MTLRenderCommandEncoder> MTLCommandBuffer::renderCommandEncoderWithDescriptor(
    const MTLRenderPassDescriptor& pass) {
    // Encoders can only be made before commit; after it the result is null.
    if (status_.load() != MTLCommandBufferStatusNotEnqueued) return nullptr;
    return std::make_shared<MTLRenderCommandEncoder>(shared_from_this(), pass);
}

std::shared_ptr<MTLBlitCommandEncoder> MTLCommandBuffer::blitCommandEncoder() {
    if (status_.load() != MTLCommandBufferStatusNotEnqueued) return nullptr;
    return std::make_shared<MTLBlitCommandEncoder>(shared_from_this());
}

void MTLCommandBuffer::encode(std::function<void()> command) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Commands arriving after commit are dropped under the same mutex commit takes, so each
    // command is either in the list that execute swaps out or not kept at all.
    if (status_.load() != MTLCommandBufferStatusNotEnqueued) return;
    commands_.push_back(std::move(command));
}

void MTLCommandBuffer::addCompletedHandler(MTLCommandBufferHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Handlers added after commit, and empty handlers, are ignored, so each kept handler runs once
    // in execute.
    if (status_.load() != MTLCommandBufferStatusNotEnqueued || !handler) return;
    handlers_.push_back(std::move(handler));
}

void MTLCommandBuffer::commit() {
    // The status changes under the mutex, but the mutex is released before enqueueing or
    // executing, because execute locks the same mutex.
    auto queue = queue_.lock();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_.load() != MTLCommandBufferStatusNotEnqueued) return;
        // A second commit finds the status already changed and returns, so a buffer runs at most
        // once.
        status_.store(MTLCommandBufferStatusCommitted);
    }
    if (queue) {
        queue->enqueue(shared_from_this());
    } else {
        // With no queue left, the buffer runs on the committing thread, handlers included, before
        // commit returns.
        execute();
    }
}

void MTLCommandBuffer::execute() {
    std::vector<std::function<void()>> commands;
    std::vector<MTLCommandBufferHandler> handlers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_.store(MTLCommandBufferStatusScheduled);
        // The lists are swapped out under the lock and run outside it, so a command or handler may
        // call encode or addCompletedHandler without deadlock. Such calls are then dropped,
        // because the status is no longer NotEnqueued.
        commands.swap(commands_);
        handlers.swap(handlers_);
    }
    for (auto& command : commands) command();
    // The resources the commands held go before the handlers run, as they would on the GPU.
    commands.clear();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_.store(MTLCommandBufferStatusCompleted);
    }
    for (auto& handler : handlers) handler(*this);
    // Handlers are released before finished_ is set, so whatever they captured is gone when
    // waitUntilCompleted returns.
    handlers.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    completed_.notify_all();
}

void MTLCommandBuffer::waitUntilCompleted() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waiting on a buffer that was never committed returns at once instead of blocking forever.
    if (status_.load() == MTLCommandBufferStatusNotEnqueued) return;
    // Completed is set before the handlers run; finished after them.
    completed_.wait(lock, [&] { return finished_; });
}

MTLCommandQueue::MTLCommandQueue(Key, std::shared_ptr<MTLDevice> device)
    : device_(std::move(device)), worker_(dispatch_queue_create("com.zembrix.metal.commandQueue")) {}

std::shared_ptr<MTLCommandBuffer> MTLCommandQueue::commandBuffer() {
    return std::make_shared<MTLCommandBuffer>(MTLCommandBuffer::Key{}, shared_from_this());
}

void MTLCommandQueue::enqueue(std::shared_ptr<MTLCommandBuffer> buffer) {
    // The closure keeps the buffer alive until it has run and holds the device only weakly.
    dispatch_async(worker_, [buffer = std::move(buffer), device = device_] {
        // With the device gone there is no gate, and the buffer executes at once.
        if (auto d = device.lock()) d->passGate();
        buffer->execute();
    });
}

// ---- device ----

std::shared_ptr<MTLCommandQueue> MTLDevice::newCommandQueue() {
    return std::make_shared<MTLCommandQueue>(MTLCommandQueue::Key{}, shared_from_this());
}

std::shared_ptr<MTLTexture> MTLDevice::newTextureWithDescriptor(const MTLTextureDescriptor& descriptor) {
    // Null for a descriptor that MTLTexture::make refuses.
    return MTLTexture::make(descriptor);
}

std::shared_ptr<MTLBuffer> MTLDevice::newBufferWithLength(size_t length, uint64_t) {
    // The options argument is ignored.
    return std::make_shared<MTLBuffer>(length);
}

std::shared_ptr<MTLBuffer> MTLDevice::newBufferWithBytes(const void* bytes, size_t length, uint64_t) {
    return std::make_shared<MTLBuffer>(bytes, length);
}

std::shared_ptr<MTLSamplerState> MTLDevice::newSamplerStateWithDescriptor(const MTLSamplerDescriptor& descriptor) {
    return std::make_shared<MTLSamplerState>(descriptor);
}

std::shared_ptr<MTLRenderPipelineState> MTLDevice::newRenderPipelineStateWithDescriptor(
    const MTLRenderPipelineDescriptor& descriptor, NSErrorPtr* error) {
    return newRenderPipelineStateWithDescriptor(descriptor, MTLPipelineOptionNone, nullptr, error);
}

std::shared_ptr<MTLRenderPipelineState> MTLDevice::newRenderPipelineStateWithDescriptor(
    const MTLRenderPipelineDescriptor& descriptor, uint64_t options, MTLRenderPipelineReflection* reflection,
    NSErrorPtr* error) {
    // Each failure returns null and, when error is given, sets a CompilerError with code 1 and the
    // reason.
    auto fail = [&](const std::string& text) -> std::shared_ptr<MTLRenderPipelineState> {
        if (error) *error = NSError::make("CompilerError", 1, text);
        return nullptr;
    };
    if (!descriptor.vertexFunction) return fail("Vertex function is not set");
    if (descriptor.vertexFunction->functionType() != MTLFunctionTypeVertex || !descriptor.vertexFunction->vertexBody()) {
        return fail("Vertex function " + descriptor.vertexFunction->name() + " is not a vertex function");
    }
    // A missing fragment function is allowed; a set one must be a fragment function with a body.
    if (descriptor.fragmentFunction && (descriptor.fragmentFunction->functionType() != MTLFunctionTypeFragment ||
                                        !descriptor.fragmentFunction->fragmentBody())) {
        return fail("Fragment function " + descriptor.fragmentFunction->name() + " is not a fragment function");
    }
    const MTLPixelFormat format = descriptor.colorAttachments[0].pixelFormat;
    // Only the two 4-byte colour formats are renderable; R8 and RG8 targets are refused.
    if (format != MTLPixelFormatBGRA8Unorm && format != MTLPixelFormatRGBA8Unorm) {
        return fail("Colour attachment 0 has no renderable pixel format");
    }
    // Reflection is filled only when MTLPipelineOptionArgumentInfo is set. Without
    // MTLPipelineOptionBufferTypeInfo, only the fragment arguments lose their struct member lists.
    if (reflection && (options & MTLPipelineOptionArgumentInfo)) {
        reflection->vertexArguments = descriptor.vertexFunction->arguments();
        reflection->fragmentArguments =
            descriptor.fragmentFunction ? descriptor.fragmentFunction->arguments() : std::vector<MTLArgument>{};
        if (!(options & MTLPipelineOptionBufferTypeInfo)) {
            for (auto& a : reflection->fragmentArguments) a.bufferStructMembers.clear();
        }
    }
    return std::make_shared<MTLRenderPipelineState>(descriptor);
}

void MTLDevice::holdCompletions() {
    std::lock_guard<std::mutex> lock(gateMutex_);
    // While held, each buffer reaching passGate on a worker waits before executing; buffers
    // already executing run on.
    held_ = true;
}

void MTLDevice::releaseCompletions() {
    std::lock_guard<std::mutex> lock(gateMutex_);
    held_ = false;
    // Wakes every worker waiting in passGate so that held buffers execute.
    gateChanged_.notify_all();
}

void MTLDevice::passGate() {
    std::unique_lock<std::mutex> lock(gateMutex_);
    // The predicate returns at once when not held and guards against spurious wakeups.
    gateChanged_.wait(lock, [&] { return !held_; });
}

std::shared_ptr<MTLDevice> MTLCreateSystemDefaultDevice() {
    // Never destroyed: command queues may still run while the process exits.
    static const Immortal<std::shared_ptr<MTLDevice>> device(std::make_shared<MTLDevice>(MTLDevice::Key{}));
    return *device;
}
