#pragma once
// One candidate upload path of a speed test and one measurement of it.

#include <cstdint>
#include <optional>
#include <string>

struct TRVSpeed {
    std::string url;
    std::string type = "unknown";     // CDN type name
    std::string method = "gslb";      // how the address was found: "gslb", "dns" or "ngb"
    std::optional<std::string> region;
};

struct TRVSpeedMeasurement {
    TRVSpeed speed;
    uint64_t uploadSize = 0;  // KiB the peer acknowledged
    float uploadTime = 0;     // seconds
    float uploadSpeed = 0;    // KiB per second
};
