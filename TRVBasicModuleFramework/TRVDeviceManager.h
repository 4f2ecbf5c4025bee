#pragma once
// Device figures read from /proc and /sys: network type, device id and model, CPU and memory.

#include <cstdint>
#include <string>

enum TRVNetworkIntType : int {
    TRVNetworkTypeNone = 0,
    TRVNetworkTypeWiFi = 1,
    TRVNetworkTypeEthernet = 6,
};

class TRVDeviceManager {
public:
    // True for an IPv4 or IPv6 address literal.
    static bool isIPAddress(const std::string& text);

    // Connected network kind: 0 none, 1 Wi-Fi, 6 wired (or other up link).
    static int getNetworkIntType();
    // "NONE", "WIFI" or "ETHERNET".
    static std::string getNetworkType();
    // Carrier name; there is none on this platform, so always empty.
    static std::string getOperators();

    // Stable id of this machine, an app-specific hash of the machine id (never the raw id).
    static std::string getDeviceID();
    // The machine's product name, or "Linux".
    static std::string getDeviceMode();

    static int getCpuNumber();
    // CPU use since the previous call, in percent (of one core for the app, of all cores for the
    // device); the first call answers 0. Never waits.
    static double getAppCpuUsage();
    static double getDeviceCpuUsage();

    static int64_t getAppResidentMemory();       // MB
    static uint64_t getDeviceAvailableMemory();  // MB
    static int64_t getDevicePhysicalMemory();    // MB
};
