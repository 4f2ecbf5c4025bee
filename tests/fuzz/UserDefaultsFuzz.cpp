// A user-defaults file's bytes, read by NSUserDefaults as it reads the file from disk, and every
// top-level value read back through each typed getter. The bytes are handed over directly: a
// file written and read back for every input would cost more than the parse.

#include "Platform/Foundation/NSUserDefaults.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The texts between quotes, as keys to ask for: most are the file's own keys. A key written with
// escapes is not found, which is asked for as well.
std::vector<std::string> quotedTexts(std::string_view text, size_t most) {
    std::vector<std::string> found;
    size_t at = 0;
    while (found.size() < most) {
        const size_t open = text.find('"', at);
        if (open == std::string_view::npos) break;
        const size_t close = text.find('"', open + 1);
        if (close == std::string_view::npos) break;
        found.emplace_back(text.substr(open + 1, close - open - 1));
        at = close + 1;
    }
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    NSUserDefaults defaults("/nonexistent/UserDefaults.json", std::span<const uint8_t>(data, size));
    std::vector<std::string> keys{"", "missing", "QZDeviceID", "k"};
    for (auto& key : quotedTexts(std::string_view(reinterpret_cast<const char*>(data), size), 28))
        keys.push_back(std::move(key));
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
