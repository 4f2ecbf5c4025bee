#pragma once
// A scripted RTMP peer on a loopback port for the failure cases a real server does not produce on
// demand: it performs the handshake and answers connect and createStream, then behaves as told at
// the publish command.

#include "Platform/Dispatch/Dispatch.h"
#include "tests/support/rtmp/RtmpChunkParser.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace trv::test {

class FakeRtmpServer {
public:
    enum class Mode {
        Accept,          // publish start, then read everything
        RefusePublish,   // NetStream.Publish.BadName, then close
        NoPublishStart,  // stay silent after the publish command
        Chatty,          // never start the publish; send pings every 20 ms instead
        CloseAfterMedia, // publish start, close after closeAfterMedia media messages
        SlowReader,      // publish start, then read only bytesPerSecond
        StopReading,     // publish start, then read nothing more
        GarbageHandshake,     // answer C0 C1 with a web server's refusal and close
        CloseAfterHandshake,  // close once the handshake is done
        RefuseConnect,        // "_error" NetConnection.Connect.Rejected for connect, connection kept
        HugeChunkSize,        // Set Chunk Size 2^31 (beyond the 31 bits allowed) before the connect answer
        WrongVersion,         // S0 version 99 and an S2 that does not echo C1, then answers as Accept does
        HugeMessage,          // announce a 16 MiB message at connect, send a little of it, stay silent
    };
    struct Options {
        Mode mode = Mode::Accept;
        size_t closeAfterMedia = 0;
        size_t bytesPerSecond = 0;
    };

    static std::unique_ptr<FakeRtmpServer> start(Options options);
    ~FakeRtmpServer();
    FakeRtmpServer(const FakeRtmpServer&) = delete;
    FakeRtmpServer& operator=(const FakeRtmpServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& stream = "stream") const;
    std::vector<RtmpMessage> messages() const;
    size_t mediaMessages() const;
    size_t connections() const;
    bool waitForMediaMessages(size_t count, std::chrono::milliseconds timeout) const;
    bool waitForConnectionEnd(size_t connections, std::chrono::milliseconds timeout) const;

private:
    FakeRtmpServer() = default;
    void serve();
    void handle(int fd);
    void waitForWake() const;  // until the server is destroyed

    Options options_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    int port_ = 0;
    dispatch_queue_t queue_;
    dispatch_semaphore_t finished_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RtmpMessage> messages_;
    size_t media_ = 0;
    size_t connections_ = 0;
    size_t ended_ = 0;
};

} // namespace trv::test
