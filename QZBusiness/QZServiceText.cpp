/*
 * Stateless text and JSON helpers for the service requests. They pretty-print request bodies,
 * split URLs into authority and host, and read JSON values leniently as integers or non-empty
 * texts. They also check an answer's bytes for nesting depth and UTF-8 before parsing,
 * percent-escape text, and format errors and times for logs. host builds on authority and
 * prettyJSONData on prettyJSON; the rest stand alone.
 */
#include "QZBusiness/QZServiceText.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace QZServiceText {

std::string prettyJSON(const nlohmann::json& object) {
    return object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<uint8_t> prettyJSONData(const nlohmann::json& object) {
    std::string text = prettyJSON(object);
    return {text.begin(), text.end()};
}

bool hasControlCharacters(const std::string& text) {
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

std::optional<std::string> authority(const std::string& url) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos) return std::nullopt;
    size_t start = scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string part = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto at = part.rfind('@');
    if (at != std::string::npos) part = part.substr(at + 1);
    if (part.empty()) return std::nullopt;
    return part;
}

std::optional<std::string> host(const std::string& url) {
    auto part = authority(url);
    if (!part) return std::nullopt;
    std::string h = *part;
    // A bracketed IPv6 literal keeps what lies between the brackets, so "[::1]:80" gives "::1".
    // Otherwise everything from the first colon, the port, is cut off.
    if (!h.empty() && h.front() == '[') {
        auto close = h.find(']');
        if (close == std::string::npos) return std::nullopt;
        h = h.substr(1, close - 1);
    } else {
        auto colon = h.find(':');
        if (colon != std::string::npos) h = h.substr(0, colon);
    }
    if (h.empty()) return std::nullopt;
    return h;
}

int64_t integerValue(const nlohmann::json& value) {
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_unsigned()) return static_cast<int64_t>(value.get<uint64_t>());
    if (value.is_number_float()) {
        double d = value.get<double>();
        // NaN (the only value unequal to itself) and values beyond about ±9.2e18, which int64_t
        // cannot hold, read as 0.
        if (!(d == d) || d >= 9.2e18 || d <= -9.2e18) return 0;
        return static_cast<int64_t>(d);
    }
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        // strtoll skips leading blanks and reads the leading integer, so "42abc" gives 42 and
        // "abc" gives 0.
        return std::strtoll(text.c_str(), nullptr, 10);
    }
    return 0;
}

std::optional<std::string> nonEmptyString(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
}

bool jsonNestsDeeperThan(std::string_view text, size_t limit) {
    size_t depth = 0;
    bool inText = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inText) {
            // A backslash inside a text skips the escaped character, so an escaped quote does not
            // end the text.
            if (c == '\\') ++i;
            else if (c == '"') inText = false;
        } else if (c == '"') {
            inText = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

bool isValidUTF8(const std::vector<uint8_t>& bytes) {
    size_t i = 0;
    const size_t n = bytes.size();
    while (i < n) {
        uint8_t c = bytes[i];
        size_t extra = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The sequence's last byte, at i + extra, must lie inside the data.
        if (i + extra >= n) return false;
        for (size_t k = 1; k <= extra; ++k) {
            uint8_t d = bytes[i + k];
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Rejects overlong forms, values above U+10FFFF and UTF-16 surrogates. For example, C0 80
        // decodes to 0, which is below 0x80, so it fails.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

std::string trimWhitespaceAndNewlines(const std::string& text) {
    const char* blanks = " \t\n\r\v\f";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    auto last = text.find_last_not_of(blanks);
    // last exists because first was found, so the length is at least 1.
    return text.substr(first, last - first + 1);
}

std::string addingPercentEscapes(const std::string& text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || std::strchr("\"%<>\\^`{|}", c) != nullptr) {
            out += '%';
            // Writes the high nibble, then the low one, so a space becomes %20.
            out += kHex[u >> 4];
            out += kHex[u & 0x0f];
        } else {
            out += c;
        }
    }
    return out;
}

std::string describe(const NSErrorPtr& error) {
    if (!error) return "(null)";
    return "Error Domain=" + error->domain + " Code=" + std::to_string(error->code) + " \"" +
           error->localizedDescription() + "\"";
}

std::string millisecondsSince1970Text() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace QZServiceText
