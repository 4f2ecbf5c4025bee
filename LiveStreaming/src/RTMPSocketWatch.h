#pragma once
// A second descriptor of the push socket for the threads that must not wait behind a write: the
// statistics read the connection figures through it, and a stop cuts a blocked write short by
// shutting the socket down. The send path's lock is never taken; the watch has its own.

#include "liveQos/qos/mem_video_qos.h"

#include <mutex>

class RTMPSocketWatch {
public:
    RTMPSocketWatch() = default;
    ~RTMPSocketWatch();
    RTMPSocketWatch(const RTMPSocketWatch&) = delete;
    RTMPSocketWatch& operator=(const RTMPSocketWatch&) = delete;

    // Watches the connected socket (a previous one is let go); nothing for a negative descriptor.
    void watch(int socketFd);
    // Lets the socket go: once the sender has closed its descriptor too, the connection ends.
    void release();
    // The connection figures; false when nothing is watched or they cannot be read.
    bool readSockInfo(MemVideoQosSockInfo* info) const;
    // Shuts the socket down both ways: a write blocked on it returns at once.
    void interrupt() const;

private:
    mutable std::mutex mutex_;
    int fd_ = -1;
};
