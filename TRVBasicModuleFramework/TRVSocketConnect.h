#pragma once
// Test connection to an RTMP server: a TCP connect to the address's host and port within a bounded
// time; nothing is sent.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

class TRVSocketConnect {
public:
    struct Endpoint {
        std::string host;  // without brackets for IPv6
        uint16_t port = 0;
    };

    static constexpr std::chrono::milliseconds kDefaultTimeout{3000};
    static constexpr uint16_t kDefaultRtmpPort = 1935;

    TRVSocketConnect() = default;

    // Blocks until the connection was made or failed (at most kDefaultTimeout); true when it was made.
    bool connectToServer(const std::string& url);

    // Host and port of "rtmp://host[:port]/..." ("[v6]" hosts in brackets; port 1935 when absent).
    static std::optional<Endpoint> parseServerAddress(const std::string& url);
    // Connects to every address of `host` in turn until one answers or the time is up. Answers the
    // milliseconds the successful connect took, or none with the reason in `error`.
    static std::optional<double> connectToHost(const std::string& host, uint16_t port,
                                               std::chrono::milliseconds timeout, std::string* error = nullptr);
};
