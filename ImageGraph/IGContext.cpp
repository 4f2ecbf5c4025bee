#include "ImageGraph/IGContext.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>

#include "ImageGraph/IGFramebufferCache.h"
#include "ImageGraph/IGProgram.h"
#include "Platform/Foundation/NSLog.h"

namespace {
std::atomic<bool> sharedContextMade{false};

// Work on the context queue against process exit. The queue's thread is detached and may still be
// drawing or releasing GL objects when exit() runs EGL's own exit handler, which destroys the
// driver's state under it. An exit handler registered after EGL's (so it runs first) waits for the
// block in progress and closes the gate; blocks that come later are skipped: their GL objects die
// with the process.
class ExitGate {
public:
    static ExitGate& instance() {
        static ExitGate* const gate = new ExitGate();  // outlives every static destructor
        return *gate;
    }

    // A block in progress finishes whole: what it runs inline still passes.
    bool enter() {
        std::lock_guard lock(mutex_);
        if (closed_ && heldHere_ == 0) return false;
        ++active_;
        ++heldHere_;
        return true;
    }

    void leave() {
        std::lock_guard lock(mutex_);
        --active_;
        --heldHere_;
        if (active_ == 0) drained_.notify_all();
    }

    // Bounded: a block stuck for good must not hang the exit as well.
    void close() {
        std::unique_lock lock(mutex_);
        closed_ = true;
        drained_.wait_for(lock, std::chrono::seconds(5), [this] { return active_ == heldHere_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable drained_;
    bool closed_ = false;
    int active_ = 0;
    // Blocks the calling thread is inside (exit() called from a block must not wait for itself).
    static thread_local int heldHere_;
};

thread_local int ExitGate::heldHere_ = 0;

void runThroughExitGate(const dispatch_block_t& block) {
    auto& gate = ExitGate::instance();
    if (!gate.enter()) return;
    struct Leave {
        ExitGate& gate;
        ~Leave() { gate.leave(); }
    } leave{gate};
    block();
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
      framebufferCache_(std::make_unique<IGFramebufferCache>(*this)) {
    // Blocks on the queue are gated against exit from the start; the gate is closed again once
    // the GL context exists (see context()).
    closeExitGateAtExit();
}

void IGContext::closeExitGateAtExit() {
    ExitGate::instance();
    std::atexit([] { ExitGate::instance().close(); });
}

std::shared_ptr<EAGLContext> IGContext::context() {
    std::call_once(contextOnce_, [this] {
        context_ = EAGLContext::create(kEAGLRenderingAPIOpenGLES3);
        if (!context_) context_ = EAGLContext::create(kEAGLRenderingAPIOpenGLES2);
        if (!context_) NSLog("image graph: no OpenGL ES context can be made");
        // After the context, hence after EGL registered its own exit handler: this one runs before it.
        closeExitGateAtExit();
        sharedContextMade.store(true);
    });
    return context_;
}

void IGContext::useAsCurrentContext() {
    const auto made = context();
    if (made && EAGLContext::currentContext() != made) EAGLContext::setCurrentContext(made);
}

const CVOpenGLESTextureCacheRef& IGContext::coreVideoTextureCache() {
    if (!textureCache_ && context()) {
        if (CVOpenGLESTextureCacheCreate(nullptr, context_, nullptr, &textureCache_) != kCVReturnSuccess) {
            NSLog("image graph: no texture cache");
        }
    }
    return textureCache_;
}

std::shared_ptr<IGProgram> IGContext::programForShaders(const std::string& vertexShader,
                                                        const std::string& fragmentShader) {
    const std::string key = "V: " + vertexShader + " - F: " + fragmentShader;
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
    if (queue->isCurrent()) {
        runThroughExitGate(block);
    } else {
        dispatch_sync(queue, [&block] { runThroughExitGate(block); });
    }
}

void runAsynchronouslyOnContextQueue(IGContext& context, dispatch_block_t block) {
    const auto& queue = context.contextQueue();
    if (queue->isCurrent()) {
        runThroughExitGate(block);
    } else {
        dispatch_async(queue, [block = std::move(block)] { runThroughExitGate(block); });
    }
}

void runSynchronouslyOnVideoProcessingQueue(const dispatch_block_t& block) {
    runSynchronouslyOnContextQueue(IGContext::sharedImageProcessingContext(), block);
}

void runAsynchronouslyOnVideoProcessingQueue(dispatch_block_t block) {
    runAsynchronouslyOnContextQueue(IGContext::sharedImageProcessingContext(), std::move(block));
}
