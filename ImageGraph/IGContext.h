#pragma once
// The image graph's one shared GL context and its one serial processing queue.
//
// Every node of the graph makes, draws and releases its GL objects on the processing queue with
// this context current. The queue functions run the block inline when the caller is already on
// the queue, so a frame travels the whole graph synchronously inside one block.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Platform/CoreVideo/CVOpenGLESTextureCache.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/OpenGLES/EAGLContext.h"

class IGProgram;
class IGFramebufferCache;

class IGContext {
public:
    // The process-wide context (never destroyed: queues may still use it at exit).
    static IGContext& sharedImageProcessingContext();
    static const dispatch_queue_t& sharedContextQueue();
    // Whether the shared GL context has been made (asking does not make it).
    static bool sharedContextExists();

    // Makes the GL context current on the calling thread (the processing queue's), making it on
    // the first call: a graph that never draws (the CPU filter road) loads no GL driver.
    void useAsCurrentContext();
    // The GL context, made on first use (null when none can be made).
    std::shared_ptr<EAGLContext> context();
    const dispatch_queue_t& contextQueue() const { return queue_; }
    IGFramebufferCache& framebufferCache() { return *framebufferCache_; }
    // Planes of pixel buffers become textures through the Core Video texture cache.
    static bool supportsFastTextureUpload() { return true; }
    const CVOpenGLESTextureCacheRef& coreVideoTextureCache();

    // The program for this pair of shader texts, compiled once and shared; its link state is
    // the caller's to check (IGProgram::initialized).
    std::shared_ptr<IGProgram> programForShaders(const std::string& vertexShader, const std::string& fragmentShader);
    // Forgets the cached programs (programs still held by filters live on with them).
    void clearProgramCache();
    size_t cachedProgramCount() const;
    // Whether the current context's GL lists the extension (a whole name of its list; processing queue).
    static bool deviceSupportsExtension(std::string_view name);
    // Makes the context current and the program the one in use.
    void setContextShaderProgram(const std::shared_ptr<IGProgram>& program);

private:
    IGContext();

    dispatch_queue_t queue_;
    std::once_flag contextOnce_;
    std::shared_ptr<EAGLContext> context_;  // written once under contextOnce_
    std::unique_ptr<IGFramebufferCache> framebufferCache_;
    CVOpenGLESTextureCacheRef textureCache_;
    mutable std::mutex programMutex_;
    std::map<std::string, std::shared_ptr<IGProgram>> programs_;
};

// Queue helpers: inline when already on the target queue. Once the process has begun to exit, blocks
// are skipped (EGL is torn down in its own exit handler); exit waits for the block in progress.
void runSynchronouslyOnVideoProcessingQueue(const dispatch_block_t& block);
void runAsynchronouslyOnVideoProcessingQueue(dispatch_block_t block);
void runSynchronouslyOnContextQueue(IGContext& context, const dispatch_block_t& block);
void runAsynchronouslyOnContextQueue(IGContext& context, dispatch_block_t block);
