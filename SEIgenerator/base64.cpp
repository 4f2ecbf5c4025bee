/*
 * Converts to and from Base64. Encoding is handed to OpenSSL's EVP_EncodeBlock. Decoding is done
 * here: each character is mapped through sextet, and each group of four is packed into three
 * bytes.
 */
#include "SEIgenerator/base64.h"

#include <openssl/evp.h>

int base64Encode(unsigned char* out, unsigned char* in, int length) {
    if (!out || !in || length < 1) return 0;
    return EVP_EncodeBlock(out, in, length);
}

namespace {

// Alphabet value of a character, -1 outside it.
int sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

int base64Decode(unsigned char* out, unsigned char* in, int length, int strict) {
    if (!out || !in || length < 4 || length % 4 != 0) return 0;
    int padding = 0;
    // Only the last two characters can count as padding; an "=" anywhere else is outside the
    // alphabet, so strict mode refuses it and other mode reads it as 0.
    if (in[length - 1] == '=') ++padding;
    if (padding == 1 && in[length - 2] == '=') ++padding;
    const int textLength = length - padding;
    if (strict) {
        for (int i = 0; i < textLength; ++i) {
            if (sextet(in[i]) < 0) return 0;
        }
    }
    // Example: "TWE=" has length 4 and one "=", so 4 × 3 ÷ 4 − 1 = 2 bytes are written; the inner
    // loop stops writing once that count is reached.
    const int decoded = length * 3 / 4 - padding;
    int written = 0;
    for (int i = 0; i < length; i += 4) {
        unsigned group = 0;
        for (int k = 0; k < 4; ++k) {
            const int value = i + k < textLength ? sextet(in[i + k]) : 0;
            group = (group << 6) | static_cast<unsigned>(value < 0 ? 0 : value);
        }
        for (int k = 2; k >= 0 && written < decoded; --k) {
            out[written++] = static_cast<unsigned char>(group >> (8 * k));
        }
    }
    return decoded;
}
