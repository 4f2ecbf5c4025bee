/*
 * Blocks SIGPIPE for the calling thread. On leaving, it discards a SIGPIPE only if that signal
 * became pending during the scope, then restores the caller's mask.
 */
#include "LiveStreaming/src/SigPipeScope.h"

#include <pthread.h>

#include <ctime>

SigPipeScope::SigPipeScope()
{
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &previousMask_);
}

SigPipeScope::~SigPipeScope()
{
    if (!pendingBefore_) {
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGPIPE);
            timespec zero{};
            // A zero wait takes the pending signal without blocking, so restoring the mask does
            // not deliver it.
            sigtimedwait(&set, nullptr, &zero);
        }
    }
    pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}
