#pragma once
// GL and EGL work against process exit.
//
// EGL tears its driver state down in its own exit handler, while detached queue threads may still
// be drawing or releasing GL objects. The gate's exit handler is registered once EGL is initialised,
// so it runs before EGL's: it waits (bounded) for the work in progress and closes. From then on no
// EGL call made through EAGLContext starts, and gated blocks are skipped: their GL objects die with
// the process.

#include <functional>

class EAGLExitGate {
public:
    // Held for one piece of GL work. Refused (false) once exit has begun, except on a thread that
    // already holds a pass while the gate waits for it (what a block in progress runs inline).
    class Pass {
    public:
        Pass();
        ~Pass();
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        explicit operator bool() const { return entered_; }

    private:
        bool entered_;
    };

    // Runs `work` under a pass. Refused work is kept, never destroyed: destroying it could release
    // GL objects after EGL is gone.
    static void run(std::function<void()>& work);
    // `work` wrapped for a queue: it runs as run() does.
    static std::function<void()> gated(std::function<void()> work);

    // Whether exit has begun (the gate is closed).
    static bool closed();

    // Registers the exit handler; called right after EGL is initialised (EAGLContext does).
    static void armAfterEGL();
};
