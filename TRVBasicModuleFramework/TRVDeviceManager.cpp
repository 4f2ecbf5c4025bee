/*
 * Answers device questions from Linux kernel files and system calls. Each reader opens its file
 * afresh on every call, and a missing or unreadable file leads to a fallback value (empty, zero or
 * a default) rather than an error. The device id is worked out once and kept for the life of the
 * process. The two CPU readers keep their previous sample in function-local statics under their
 * own mutex, so each figure covers the time since the previous call of that method, from any
 * thread.
 */
#include "TRVBasicModuleFramework/TRVDeviceManager.h"

#include "Platform/CoreFoundation/Immortal.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <nettle/sha2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace fs = std::filesystem;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// Returns the file's first line with trailing blanks and line ends cut, and leading spaces or tabs
// cut. A missing or blank file gives an empty string, and "  up\n" gives "up".
std::string readFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (in) std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r' || line.back() == '\t')) {
        line.pop_back();
    }
    size_t start = line.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : line.substr(start);
}

std::string sha256Hex(const std::string& data) {
    // nettle, not OpenSSL: no process-wide state that an exit handler frees under a queue thread.
    uint8_t digest[SHA256_DIGEST_SIZE];
    const unsigned int length = SHA256_DIGEST_SIZE;
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
    sha256_digest(&ctx, SHA256_DIGEST_SIZE, digest);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 15]);
    }
    return text;
}

bool interfaceIsUp(const fs::path& dir) {
    std::string state = readFirstLine((dir / "operstate").string());
    if (state == "up") return true;
    // Some drivers never report an operational state; a carrier means the link works.
    return state == "unknown" && readFirstLine((dir / "carrier").string()) == "1";
}

// utime + stime of this process, in clock ticks.
bool readProcessTicks(uint64_t& ticks) {
    std::ifstream in("/proc/self/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold spaces or ')', so the fields are split after
    // the last ')'.
    auto close = all.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(all.substr(close + 1));
    std::string field;
    uint64_t utime = 0, stime = 0;
    // After the command name: state is field 3, utime 14 and stime 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (index == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    // Fails when the file ends before field 15.
    if (!fields) return false;
    ticks = utime + stime;
    return true;
}

// Only the aggregate first line is read, and idle counts idle plus iowait. For example, user 100,
// system 50, idle 800, iowait 50 and the rest 0 give a total of 1000 and an idle of 850.
bool readSystemTicks(uint64_t& total, uint64_t& idle) {
    std::ifstream in("/proc/stat");
    std::string label;
    if (!(in >> label) || label != "cpu") return false;
    uint64_t values[8] = {};
    for (auto& v : values) {
        if (!(in >> v)) return false;
    }
    total = 0;
    for (auto v : values) total += v;  // user nice system idle iowait irq softirq steal
    idle = values[3] + values[4];
    return true;
}

uint64_t meminfoKiB(const std::string& key) {
    std::ifstream in("/proc/meminfo");
    std::string name;
    uint64_t value = 0;
    std::string unit;
    // Each line is a name, a number and a unit; the rest of the line is skipped so the next read
    // starts on a new name. A key that is absent gives 0.
    while (in >> name >> value) {
        std::getline(in, unit);
        if (name == key + ":") return value;
    }
    return 0;
}

}  // namespace

bool TRVDeviceManager::isIPAddress(const std::string& text) {
    unsigned char buffer[sizeof(struct in6_addr)];
    // The buffer fits an IPv6 address, so it is large enough for either family.
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

int TRVDeviceManager::getNetworkIntType() {
    bool wired = false;
    std::error_code ec;
    // A listing error ends the scan with what was found so far. An up wireless interface wins at
    // once; otherwise any up interface other than loopback counts as wired.
    for (fs::directory_iterator it("/sys/class/net", ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path dir = it->path();
        if (dir.filename() == "lo" || !interfaceIsUp(dir)) continue;
        std::error_code wirelessError;
        if (fs::exists(dir / "wireless", wirelessError) || fs::exists(dir / "phy80211", wirelessError)) {
            return TRVNetworkTypeWiFi;
        }
        wired = true;
    }
    return wired ? TRVNetworkTypeEthernet : TRVNetworkTypeNone;
}

std::string TRVDeviceManager::getNetworkType() {
    switch (getNetworkIntType()) {
        case TRVNetworkTypeWiFi: return "WIFI";
        case TRVNetworkTypeEthernet: return "ETHERNET";
        default: return "NONE";
    }
}

std::string TRVDeviceManager::getOperators() {
    return {};
}

std::string TRVDeviceManager::getDeviceID() {
    // Never destroyed: report queues may still ask for it while the process exits.
    static const Immortal<std::string> id([] {
        // Tries the systemd machine id, then the D-Bus copy, then the host name. The first 32 hex
        // characters (128 bits) of the salted SHA-256 become the id.
        std::string machine = readFirstLine("/etc/machine-id");
        if (machine.empty()) machine = readFirstLine("/var/lib/dbus/machine-id");
        if (machine.empty()) {
            char host[256] = {};
            if (gethostname(host, sizeof host - 1) == 0) machine = std::string("host:") + host;
        }
        if (machine.empty()) machine = "unknown-machine";
        // Hashed with our own key so the system-wide machine id is never handed out.
        return sha256Hex("TRVBasicModuleFramework.deviceID:" + machine).substr(0, 32);
    }());
    return *id;
}

std::string TRVDeviceManager::getDeviceMode() {
    std::string model = readFirstLine("/sys/devices/virtual/dmi/id/product_name");
    return model.empty() ? std::string("Linux") : model;
}

int TRVDeviceManager::getCpuNumber() {
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<int>(count) : 1;
}

double TRVDeviceManager::getAppCpuUsage() {
    static std::mutex mutex;
    static bool havePrevious = false;
    static uint64_t previousTicks = 0;
    static std::chrono::steady_clock::time_point previousTime;

    uint64_t ticks = 0;
    // A failed read answers 0 and leaves the previous sample in place.
    if (!readProcessTicks(ticks)) return 0;
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    double usage = 0;
    if (havePrevious) {
        double seconds = std::chrono::duration<double>(now - previousTime).count();
        long hz = sysconf(_SC_CLK_TCK);
        // The result is in per cent of one core, so several busy threads can exceed 100: 150 ticks
        // over 1 second at 100 ticks per second give 150. A counter that went backwards gives 0.
        if (seconds > 0 && hz > 0 && ticks >= previousTicks) {
            usage = static_cast<double>(ticks - previousTicks) / static_cast<double>(hz) / seconds * 100.0;
        }
    }
    havePrevious = true;
    previousTicks = ticks;
    previousTime = now;
    return usage;
}

double TRVDeviceManager::getDeviceCpuUsage() {
    static std::mutex mutex;
    static bool havePrevious = false;
    static uint64_t previousTotal = 0, previousIdle = 0;

    uint64_t total = 0, idle = 0;
    if (!readSystemTicks(total, idle)) return 0;
    std::lock_guard<std::mutex> lock(mutex);
    double usage = 0;
    // The share of non-idle ticks across all cores: a total delta of 400 with an idle delta of 300
    // gives 25. A total that did not grow, or an idle count that shrank, gives 0.
    if (havePrevious && total > previousTotal && idle >= previousIdle) {
        uint64_t totalDelta = total - previousTotal;
        uint64_t idleDelta = idle - previousIdle;
        usage = idleDelta >= totalDelta ? 0.0
                                        : static_cast<double>(totalDelta - idleDelta) / static_cast<double>(totalDelta) * 100.0;
    }
    havePrevious = true;
    previousTotal = total;
    previousIdle = idle;
    return usage;
}

int64_t TRVDeviceManager::getAppResidentMemory() {
    std::ifstream in("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    if (!(in >> size >> resident)) return 0;
    long page = sysconf(_SC_PAGESIZE);
    // Resident pages times the page size (4096 if unknown), in MiB: 25600 pages of 4096 bytes give
    // 100.
    return static_cast<int64_t>(static_cast<double>(resident) * static_cast<double>(page > 0 ? page : 4096) / kMiB);
}

uint64_t TRVDeviceManager::getDeviceAvailableMemory() {
    // Uses MemAvailable when the kernel reports it, else MemFree. The kibibytes are divided by
    // 1024 and truncated to MiB.
    uint64_t kib = meminfoKiB("MemAvailable");
    if (kib == 0) kib = meminfoKiB("MemFree");
    return kib / 1024;
}

int64_t TRVDeviceManager::getDevicePhysicalMemory() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    // Physical pages times page size, in MiB, falling back to MemTotal when sysconf cannot tell.
    if (pages > 0 && page > 0) return static_cast<int64_t>(static_cast<double>(pages) * static_cast<double>(page) / kMiB);
    return static_cast<int64_t>(meminfoKiB("MemTotal") / 1024);
}
