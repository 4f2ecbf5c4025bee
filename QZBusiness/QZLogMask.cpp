/*
 * Copies the text into a new string. Wherever an rtmp, rtmps or rtmpt address starts, in any
 * letter case, the run up to the next ending character is replaced by what QZMaskPushUrl returns
 * for it.
 */
#include "QZBusiness/QZLogMask.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "QZCommon/BaseUtil/QZUrlMask.h"

namespace {

bool startsWithIgnoringCase(const std::string& text, size_t at, const char* prefix) {
    size_t n = std::strlen(prefix);
    // Only the text is lowercased, so the prefix must be given in lowercase. If fewer characters
    // remain than the prefix holds, the check fails before any read past the end.
    if (text.size() - at < n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != prefix[i]) return false;
    }
    return true;
}

// Where an address embedded in a text ends: white space, quotes, JSON and list punctuation.
bool endsAddress(char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || std::strchr("\"'<>,;{}[]()\\|^`", c) != nullptr;
}

}  // namespace

std::string QZMaskPushUrlsInText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (startsWithIgnoringCase(text, i, "rtmp://") || startsWithIgnoringCase(text, i, "rtmps://") ||
            startsWithIgnoringCase(text, i, "rtmpt://")) {
            size_t end = i;
            while (end < text.size() && !endsAddress(text[end])) ++end;
            out += QZMaskPushUrl(text.substr(i, end - i));
            i = end;
        } else {
            out += text[i++];
        }
    }
    return out;
}
