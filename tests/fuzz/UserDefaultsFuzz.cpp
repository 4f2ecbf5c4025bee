// A user-defaults file as found on disk, read by NSUserDefaults, and every top-level value read
// back through each typed getter. The file lives in memory (a memfd named by its /proc path).

#include "Platform/Foundation/NSUserDefaults.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int fd = memfd_create("defaults", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::vector<std::string> keys{"", "missing", "QZDeviceID", "k"};
    const auto doc = nlohmann::json::parse(data, data + size, nullptr, false);
    if (doc.is_object()) {
        for (const auto& item : doc.items()) {
            if (keys.size() >= 32)
                break;
            keys.push_back(item.key());
        }
    }
    NSUserDefaults defaults(path);
    for (const auto& key : keys) {
        defaults.objectForKey(key);
        defaults.stringForKey(key);
        defaults.integerForKey(key);
        defaults.doubleForKey(key);
        defaults.boolForKey(key);
        defaults.dataForKey(key);
    }
    return 0;
}
