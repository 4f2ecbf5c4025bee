/*
 * Text helpers built on byte-by-byte scans. MD5 hashes the text with nettle and prints the digest
 * as lowercase hex. URLEncode writes every byte outside the unreserved set as an uppercase %XX
 * escape. URLDecode undoes the escapes and then runs a strict UTF-8 check on the whole result, so
 * a decoded string is either valid UTF-8 or rejected.
 */
#include "QZCommon/BaseUtil/NSString+QZUtil.h"

#include <nettle/md5.h>

#include <cstring>

namespace {

// Gives the value of one hex digit in either case, or -1, which URLDecode treats as a malformed
// escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Rejects stray continuation bytes, cut-off sequences and overlong forms: C0 80 decodes to 0,
// which is below the two-byte minimum of 0x80. It also rejects the surrogates D800 to DFFF and
// code points past 10FFFF.
bool isValidUTF8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

}  // namespace

namespace QZUtil {

std::optional<std::string> MD5(const std::string& text) {
    if (text.empty()) return std::nullopt;
    // nettle keeps no process-wide state: digests on queue threads stay sound while the process
    // exits (OpenSSL's digests look up providers that its exit handler frees).
    uint8_t digest[MD5_DIGEST_SIZE];
    const unsigned int length = MD5_DIGEST_SIZE;
    md5_ctx ctx;
    md5_init(&ctx);
    // Hashes only up to the first NUL, so a text that begins with NUL gets the digest of no bytes
    // rather than nullopt.
    md5_update(&ctx, std::strlen(text.c_str()), reinterpret_cast<const uint8_t*>(text.c_str()));
    md5_digest(&ctx, MD5_DIGEST_SIZE, digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

std::string URLEncode(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::optional<std::string> URLDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // An escape needs two characters after the '%', so "%4" or a trailing "%" fails the whole
        // decode.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // A '+' is copied as it is, not turned into a space, and "%00" puts a NUL byte inside the
        // result.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    if (!isValidUTF8(out)) return std::nullopt;
    return out;
}

}  // namespace QZUtil
