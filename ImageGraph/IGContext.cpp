/*
 * Holds the image graph's process-wide OpenGL ES context, its serial processing queue, a
 * framebuffer cache and a cache of compiled programs keyed by shader source. The context is made
 * lazily on first use, ES3 first and ES2 as fallback. The run helpers put blocks on the context
 * queue, executing them inline when already on it, and pass every block through the exit gate.
 * Program entries are removed under programMutex_ and destroyed on the queue with the context
 * current.
 */
#include "ImageGraph/IGContext.h"

#include <atomic>

#include "ImageGraph/IGFramebufferCache.h"
#include "ImageGraph/IGProgram.h"
#include "Platform/OpenGLES/EAGLExitGate.h"
#include "Platform/Foundation/NSLog.h"

namespace {
std::atomic<bool> sharedContextMade{false};

// Blocks on the context queue pass the GL exit gate: none starts once the process has begun to exit.
void runGated(const dispatch_block_t& block) {
    if (EAGLExitGate::Pass pass{}) block();
}

}  // namespace

IGContext& IGContext::sharedImageProcessingContext() {
    static IGContext* const shared = new IGContext();  // lives until exit, see header
    return *shared;
}

bool IGContext::sharedContextExists() { return sharedContextMade.load(); }

const dispatch_queue_t& IGContext::sharedContextQueue() { return sharedImageProcessingContext().contextQueue(); }

IGContext::IGContext()
    : queue_(dispatch_queue_create("com.zembrix.imagegraph.processing")),
      framebufferCache_(std::make_unique<IGFramebufferCache>(*this)) {}

std::shared_ptr<EAGLContext> IGContext::context() {
    std::call_once(contextOnce_, [this] {
        context_ = EAGLContext::create(kEAGLRenderingAPIOpenGLES3);
        if (!context_) context_ = EAGLContext::create(kEAGLRenderingAPIOpenGLES2);
        if (!context_) NSLog("image graph: no OpenGL ES context can be made");
        // Set even when both attempts fail, so sharedContextExists reports that creation ran, not
        // that it succeeded.
        sharedContextMade.store(true);
    });
    return context_;
}

bool IGContext::deviceSupportsExtension(std::string_view name) {
    const auto* list = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    if (!list || name.empty()) return false;
    std::string_view rest(list);
    while (!rest.empty()) {
        const size_t end = rest.find(' ');
        // Compares whole space-separated tokens, so a name that is only a prefix of a listed
        // extension does not match; substr with npos takes the last token.
        if (rest.substr(0, end) == name) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

void IGContext::useAsCurrentContext() {
    const auto made = context();
    if (made && EAGLContext::currentContext() != made) EAGLContext::setCurrentContext(made);
}

const CVOpenGLESTextureCacheRef& IGContext::coreVideoTextureCache() {
    // While textureCache_ is still null, each call tries to create it again.
    if (!textureCache_ && context()) {
        if (CVOpenGLESTextureCacheCreate(nullptr, context_, nullptr, &textureCache_) != kCVReturnSuccess) {
            NSLog("image graph: no texture cache");
        }
    }
    return textureCache_;
}

std::shared_ptr<IGProgram> IGContext::programForShaders(const std::string& vertexShader,
                                                        const std::string& fragmentShader) {
    // The full sources form the key, so identical shader pairs share one program.
    const std::string key = "V: " + vertexShader + " - F: " + fragmentShader;
    // The lock is held across construction, so two threads asking for the same pair cannot both
    // build it.
    std::lock_guard lock(programMutex_);
    auto it = programs_.find(key);
    if (it != programs_.end()) return it->second;
    auto program = std::make_shared<IGProgram>(vertexShader, fragmentShader);
    programs_.emplace(key, program);
    return program;
}

void IGContext::clearProgramCache() {
    std::map<std::string, std::shared_ptr<IGProgram>> doomed;
    {
        std::lock_guard lock(programMutex_);
        // Swapping leaves the map empty for new lookups at once; callers still holding a program
        // keep it alive past the clear.
        doomed.swap(programs_);
    }
    // Programs are deleted on the queue, with the context current.
    runSynchronouslyOnContextQueue(*this, [&] {
        useAsCurrentContext();
        glUseProgram(0);
        doomed.clear();
    });
}

size_t IGContext::cachedProgramCount() const {
    std::lock_guard lock(programMutex_);
    return programs_.size();
}

void IGContext::setContextShaderProgram(const std::shared_ptr<IGProgram>& program) {
    useAsCurrentContext();
    if (program) program->use();
}

void runSynchronouslyOnContextQueue(IGContext& context, const dispatch_block_t& block) {
    const auto& queue = context.contextQueue();
    // Running inline avoids a dispatch_sync onto the serial queue already running, which would
    // deadlock.
    if (queue->isCurrent()) {
        runGated(block);
    } else {
        dispatch_sync(queue, [&block] { runGated(block); });
    }
}

void runAsynchronouslyOnContextQueue(IGContext& context, dispatch_block_t block) {
    const auto& queue = context.contextQueue();
    // When already on the queue, the block runs at once, before this call returns.
    if (queue->isCurrent()) {
        EAGLExitGate::run(block);
    } else {
        dispatch_async(queue, EAGLExitGate::gated(std::move(block)));
    }
}

void runSynchronouslyOnVideoProcessingQueue(const dispatch_block_t& block) {
    runSynchronouslyOnContextQueue(IGContext::sharedImageProcessingContext(), block);
}

void runAsynchronouslyOnVideoProcessingQueue(dispatch_block_t block) {
    runAsynchronouslyOnContextQueue(IGContext::sharedImageProcessingContext(), std::move(block));
}
