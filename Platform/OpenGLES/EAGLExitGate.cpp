#include "Platform/OpenGLES/EAGLExitGate.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

class Gate {
public:
    static Gate& instance() {
        static Gate* const gate = new Gate();  // outlives every static destructor
        return *gate;
    }

    bool enter() {
        std::lock_guard lock(mutex_);
        // The exiting thread itself passes no more once the gate is closed: what it runs next are
        // exit handlers and static destructors, some after EGL's handler.
        if (closed_ && (heldHere_ == 0 || closer_)) return false;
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

    // Bounded: work stuck for good must not hang the exit as well. Passes the exiting thread holds
    // (exit() called from gated work) are not waited for.
    void close() {
        std::unique_lock lock(mutex_);
        closed_ = true;
        closer_ = true;
        drained_.wait_for(lock, std::chrono::seconds(5), [this] { return active_ == heldHere_; });
    }

    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    void park(std::function<void()>&& work) {
        std::lock_guard lock(mutex_);
        parked_.push_back(std::move(work));
    }

private:
    std::mutex mutex_;
    std::condition_variable drained_;
    bool closed_ = false;
    int active_ = 0;
    std::vector<std::function<void()>> parked_;
    static thread_local int heldHere_;
    static thread_local bool closer_;
};

thread_local int Gate::heldHere_ = 0;
thread_local bool Gate::closer_ = false;

}  // namespace

EAGLExitGate::Pass::Pass() : entered_(Gate::instance().enter()) {}

EAGLExitGate::Pass::~Pass() {
    if (entered_) Gate::instance().leave();
}

void EAGLExitGate::run(std::function<void()>& work) {
    Pass pass;
    if (pass) {
        work();
    } else {
        Gate::instance().park(std::move(work));
    }
}

std::function<void()> EAGLExitGate::gated(std::function<void()> work) {
    return [work = std::move(work)]() mutable { run(work); };
}

bool EAGLExitGate::closed() { return Gate::instance().closed(); }

void EAGLExitGate::armAfterEGL() {
    static const bool armed = [] {
        Gate::instance();
        std::atexit([] { Gate::instance().close(); });
        return true;
    }();
    (void)armed;
}
