#pragma once
// The process-wide services a push runs on (send manager, base timer, SEI manager, pipeline
// monitor, the error block) carry one push at a time. The capture object whose push holds them
// claims them from its start until its push has been released; another capture object can
// neither start meanwhile nor reset them when it ends.

#include <mutex>

class QZLivePushClaim {
public:
    // True when `owner` holds the claim now (it was free or already its own).
    static bool claim(const void* owner);
    // Gives the claim up if `owner` holds it.
    static void release(const void* owner);
    // True while a capture object other than `owner` holds the claim.
    static bool heldByOther(const void* owner);

private:
    static std::mutex& mutex();
    static const void*& holder();
};
