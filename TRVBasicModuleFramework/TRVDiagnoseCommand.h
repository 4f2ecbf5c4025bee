#pragma once
// One entry of a diagnosis answer's "cmds", read into a probe the diagnoser knows how to run.
// Only these kinds exist: ping, traceroute, tcp (connect), dns (lookup) and continuous_ping.
// An entry is either an object
//     {"type": "ping", "host": "example.com", "count": 4}
//     {"type": "tcp", "url": "rtmp://example.com:1935/live"}
// (the target under "host", "ip", "domain", "target" or "url"; "port" and "count" optional), or a
// command text of the same meaning: "ping -c 4 example.com", "traceroute example.com",
// "nslookup example.com", "tcp example.com 1935", "ping -t example.com" (continuous).
// Targets must be host names or address literals; every other entry is refused, never run.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

enum class TRVDiagnoseKind { Ping, Traceroute, TcpConnect, DnsLookup, ContinuousPing };

struct TRVDiagnoseCommand {
    static constexpr int kDefaultPingCount = 4;
    static constexpr int kMaximumPingCount = 10;
    static constexpr int kDefaultRounds = 5;
    static constexpr int kMaximumRounds = 30;
    static constexpr uint16_t kDefaultPort = 1935;

    TRVDiagnoseKind kind = TRVDiagnoseKind::Ping;
    std::string host;
    uint16_t port = kDefaultPort;
    int count = kDefaultPingCount;   // pings per run
    int rounds = kDefaultRounds;     // runs of a continuous ping
    nlohmann::json source;           // the entry as received

    // The command, or none with the reason in `error`.
    static std::optional<TRVDiagnoseCommand> parse(const nlohmann::json& entry, std::string* error);
    // True for a host name (letters, digits, inner hyphens, dot-separated) or an IP literal.
    static bool isValidTarget(const std::string& host);
    static const char* kindName(TRVDiagnoseKind kind);
    // The command as an object that parse() reads back (what the continuous-ping callback gets).
    nlohmann::json toJson() const;
};
