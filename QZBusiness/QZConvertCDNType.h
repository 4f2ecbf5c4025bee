#pragma once
// Translation of CDN type names: GSLB answer name → CDN type number → name reported to the
// statistics service.

#include <cstdint>
#include <string>

class QZConvertCDNType {
public:
    // "zembrix" 0, "CNC" 1, "CNC_resolved" 2, "dnion" 3, "dnion_resolved" 4, anything else 5.
    static uint64_t GSLBToSDK(const std::string& gslbType);
    // 0 "zembrix", 1 and 2 "ws", 3 and 4 "dnlive", anything above "unknown".
    static std::string SDKToServer(uint64_t sdkType);
};
