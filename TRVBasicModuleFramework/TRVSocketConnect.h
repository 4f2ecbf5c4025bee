#pragma once
// Test connection to an RTMP server: a TCP connect to the address's host and port within a bounded
// time; nothing is sent.
//
// Some servers accept a single connection (a listener such as `ffmpeg -listen 1`): a test that
// connected and closed again would use it up. So the connection a successful test made is held
// for kHoldTime, and the push's own connect to the same address takes it over instead of
// dialling again; a held connection nobody takes is closed when its time is up.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Foundation/NSError.h"

// Domain of name-resolution failures: the code is getaddrinfo's EAI_* value.
inline constexpr const char* TRVNetDBErrorDomain = "TRVNetDBErrorDomain";

class TRVSocketConnect {
public:
    struct Endpoint {
        std::string host;  // without brackets for IPv6
        uint16_t port = 0;
    };

    static constexpr std::chrono::milliseconds kDefaultTimeout{3000};
    static constexpr uint16_t kDefaultRtmpPort = 1935;
    static constexpr std::chrono::milliseconds kHoldTime{10000};

    TRVSocketConnect() = default;

    // Blocks until the connection was made or failed (at most kDefaultTimeout); true when it was
    // made (or a held connection to the address is still open). The connection is held for a push.
    bool connectToServer(const std::string& url);
    // Why the last connectToServer failed (NSPOSIXErrorDomain; a name that did not resolve is
    // EHOSTUNREACH with a TRVNetDBErrorDomain cause); null after a success.
    std::shared_ptr<const NSError> lastError() const { return lastError_; }

    // Takes over a held connection to exactly this address: its blocking descriptor, now the
    // caller's to close, or -1 when none is held or the held one has closed.
    static int takeHeldConnection(const sockaddr* address, socklen_t length);

    // Host and port of "rtmp://host[:port]/..." ("[v6]" hosts in brackets; port 1935 when absent).
    static std::optional<Endpoint> parseServerAddress(const std::string& url);
    // Connects to every address of `host` in turn until one answers or the time is up. Answers the
    // milliseconds the successful connect took, or none with the reason in `error`.
    static std::optional<double> connectToHost(const std::string& host, uint16_t port,
                                               std::chrono::milliseconds timeout, std::string* error = nullptr);

private:
    std::shared_ptr<const NSError> lastError_;
};
