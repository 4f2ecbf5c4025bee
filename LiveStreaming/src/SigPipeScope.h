#pragma once
// Keeps SIGPIPE from the calling thread while library code that writes with plain send() runs
// (the library's handshake), and swallows a SIGPIPE raised in that time. Our own writes pass
// MSG_NOSIGNAL instead.

#include <signal.h>

class SigPipeScope {
public:
    SigPipeScope();
    ~SigPipeScope();
    SigPipeScope(const SigPipeScope&) = delete;
    SigPipeScope& operator=(const SigPipeScope&) = delete;

private:
    sigset_t previousMask_{};
    bool pendingBefore_ = false;
};
