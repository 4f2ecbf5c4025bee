/*
 * Masks a push address in one pass over string views. The query and fragment are cut off first,
 * the authority loses everything before its last '@', and the last non-empty path segment becomes
 * "***" when an earlier segment exists. Separators stay in place.
 */
#include "QZCommon/BaseUtil/QZUrlMask.h"

#include <string_view>

namespace {
constexpr std::string_view kMask = "***";
}

std::string QZMaskPushUrl(const std::string& url) {
    std::string_view rest(url);
    std::string out;
    out.reserve(url.size() + 8);

    // Query and fragment go whole.
    std::string_view tail;
    if (auto q = rest.find_first_of("?#"); q != std::string_view::npos) {
        tail = rest.substr(q);
        rest = rest.substr(0, q);
    }

    // scheme://[user[:password]@]host[:port]
    if (auto s = rest.find("://"); s != std::string_view::npos) {
        out.append(rest.substr(0, s + 3));
        rest = rest.substr(s + 3);
        auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            out.append(kMask);
            // Keeps the '@' and the host, so "u:p@h" becomes "***@h".
            authority = authority.substr(at);
        }
        out.append(authority);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }

    // Path: the last non-empty segment is the stream name when an application segment precedes it.
    size_t end = rest.size();
    while (end > 0 && rest[end - 1] == '/') --end;
    size_t start = rest.rfind('/', end == 0 ? 0 : end - 1);
    // For "/live/abc", start is 5 and "/live" holds a non-slash, so "abc" is masked; "/abc" alone
    // has no application segment and is left as is.
    bool hasApp = start != std::string_view::npos && rest.substr(0, start).find_first_not_of('/') != std::string_view::npos;
    if (end > 0 && hasApp) {
        out.append(rest.substr(0, start + 1));
        out.append(kMask);
        out.append(rest.substr(end));
    } else {
        out.append(rest);
    }

    if (!tail.empty()) {
        out += tail[0];
        // A bare "?" or "#" stays without a mask.
        if (tail.size() > 1) out.append(kMask);
    }
    return out;
}
