#pragma once
// Bounds a blocking exchange on an RTMP socket: when the time budget runs out the socket is shut
// down, so that any read or write the library is blocked in returns at once. Per-read time-outs
// alone cannot bound an exchange with a peer that trickles bytes or keeps talking.

#include <chrono>
#include <memory>

class RTMPExchangeDeadline {
public:
    // Arms the deadline for the socket (nothing is armed for a negative descriptor).
    RTMPExchangeDeadline(int socketFd, std::chrono::milliseconds budget);
    ~RTMPExchangeDeadline();
    RTMPExchangeDeadline(const RTMPExchangeDeadline&) = delete;
    RTMPExchangeDeadline& operator=(const RTMPExchangeDeadline&) = delete;

    bool expired() const;
    std::chrono::milliseconds remaining() const;
    // The TCP state of the socket (linux/tcp.h TCP_*), also after the library closed its own
    // descriptor; -1 when unknown.
    int tcpState() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::chrono::steady_clock::time_point deadline_;
};
