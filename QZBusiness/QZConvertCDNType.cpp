/*
 * Maps GSLB type names to numbers by exact, case-sensitive match, and numbers to reporting names.
 * Any unlisted name becomes 5, which SDKToServer then reports as "unknown".
 */
#include "QZBusiness/QZConvertCDNType.h"

uint64_t QZConvertCDNType::GSLBToSDK(const std::string& gslbType) {
    if (gslbType == "zembrix") return 0;
    if (gslbType == "CNC") return 1;
    if (gslbType == "CNC_resolved") return 2;
    if (gslbType == "dnion") return 3;
    if (gslbType == "dnion_resolved") return 4;
    return 5;
}

std::string QZConvertCDNType::SDKToServer(uint64_t sdkType) {
    switch (sdkType) {
        case 0: return "zembrix";
        case 1:
        case 2: return "ws";
        case 3:
        case 4: return "dnlive";
        default: return "unknown";
    }
}
