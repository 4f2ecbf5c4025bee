#pragma once
// A TCP relay on a loopback port in front of a server: it forwards both directions unchanged and
// records the bytes each client sent, so tests can read exactly what went on the wire.

#include "Platform/Dispatch/Dispatch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace trv::test {

class TcpRelay {
public:
    struct Options {
        // Receive buffer of the client side (bytes, 0 for the system's): a small one keeps what a
        // relay that stops reading can swallow close to what a congested path would.
        int clientReceiveBuffer = 0;
    };
    static std::unique_ptr<TcpRelay> start(int upstreamPort, Options options);
    static std::unique_ptr<TcpRelay> start(int upstreamPort) { return start(upstreamPort, Options{}); }
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    int port() const { return port_; }
    size_t connectionCount() const;
    std::vector<uint8_t> clientBytes(size_t connection = 0) const;
    // When the client's bytes came: (bytes received so far, time) after each read.
    using Arrival = std::pair<size_t, std::chrono::steady_clock::time_point>;
    std::vector<Arrival> clientArrivals(size_t connection = 0) const;
    // Waits until the client side of the connection has closed.
    bool waitForClientClose(size_t connection, std::chrono::milliseconds timeout) const;
    // Stops (or resumes) reading from the clients, as a link whose packets no longer get through.
    void setClientReading(bool reading) { clientReading_ = reading; }

private:
    TcpRelay() = default;
    struct Connection {
        int client = -1;
        int upstream = -1;
        bool clientOpen = true;
        bool upstreamOpen = true;
        std::vector<uint8_t> fromClient;
        std::vector<Arrival> arrivals;
    };
    void loop();
    void stop();

    int listenFd_ = -1;
    int wakeFd_ = -1;
    int port_ = 0;
    int upstreamPort_ = 0;
    std::atomic<bool> clientReading_{true};
    dispatch_queue_t queue_;
    dispatch_semaphore_t finished_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::unique_ptr<Connection>> connections_;
};

// Opens a listening TCP socket on 127.0.0.1 with an ephemeral port; -1 on failure.
int ListenLoopback(int* port);

// Sends all of data on a socket (retrying after signals, no SIGPIPE); false once the peer is gone.
bool SendAll(int fd, const uint8_t* data, size_t size);

} // namespace trv::test
