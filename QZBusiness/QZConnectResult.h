#pragma once
// One candidate origin server of a test run.

#include <cstdint>
#include <memory>
#include <string>

class QZConnectResult {
public:
    int64_t index = 0;        // position in the server list, from 1
    std::string url;          // the server's push address
    int64_t priority = 0;     // from the dispatch answer; 10 for a server entry without one
    std::string cdnType;      // the CDN type name the entry carries
    float connectTime = 0;    // milliseconds of the test; 0 until measured
};
using QZConnectResultPtr = std::shared_ptr<QZConnectResult>;
