#pragma once
// A listening TCP socket on 127.0.0.1 with an ephemeral port, closed with the object: something to
// connect to, and (once closed) a port that refuses.

#include <cstdint>

namespace trv::test {

class LoopbackListener {
public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    void close();
    // 0 when the socket could not be opened.
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

} // namespace trv::test
