/*
 * Checks the byte layout of the SEI units that generateSEI wraps around a text: a four-byte
 * big-endian length, bytes 0x06 and 0x05, a payload size coded in steps of 255, a 16-byte
 * identifier chosen by index, then the payload and a final 0x80. In mode 1 the payload is Base64
 * followed by a zero byte; in mode 0 it is the raw bytes with emulation prevention applied. The
 * escaping, the Base64 encoder and the decoder are also tested on their own. Most cases go through
 * build, which sizes the output with SEIUnitMaxBytes and trims it to the returned length.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SEIgenerator/SEIgenerator.h"
#include "SEIgenerator/base64.h"

namespace {

using Bytes = std::vector<uint8_t>;

// withNul appends a zero byte that counts as input, and a non-positive return leaves an empty
// result, which the tests' emptiness checks catch.
Bytes build(const std::string& text, bool withNul, int mode, int uuidIndex) {
    Bytes in(text.begin(), text.end());
    if (withNul) in.push_back(0);
    // Prefilled with 0xEE, so any byte the generator leaves unwritten stands out.
    Bytes out(static_cast<size_t>(SEIUnitMaxBytes(static_cast<int>(in.size()))), 0xEE);
    const int n = generateSEI(out.data(), in.data(), static_cast<int>(in.size()), mode, uuidIndex);
    out.resize(static_cast<size_t>(n > 0 ? n : 0));
    return out;
}

// Identifier for index 0; per the next test, indices 1 to 4 change only its last byte, to 0xde
// through 0xe1.
const Bytes kUUID0 = {0xdc, 0x45, 0xe9, 0xbd, 0xe6, 0xd9, 0x48, 0xb7, 0x96, 0x2c, 0xd8, 0x20, 0xd9, 0x23, 0xee, 0xdd};

}  // namespace

TEST(SEIgenerator, TimestampUnitHasTheExactLayout) {
    // "timestamp=1234" and its NUL: 15 bytes, Base64 20 characters, payload 21, size 37.
    const Bytes unit = build("timestamp=1234", true, 1, 0);
    // Length 0x29 = 41 covers the 45 − 4 bytes after it, and size 0x25 = 37 = 16 identifier bytes
    // + 20 Base64 characters + 1 zero byte.
    Bytes expected = {0x00, 0x00, 0x00, 0x29, 0x06, 0x05, 0x25};
    expected.insert(expected.end(), kUUID0.begin(), kUUID0.end());
    const std::string b64 = "dGltZXN0YW1wPTEyMzQA";
    expected.insert(expected.end(), b64.begin(), b64.end());
    // The zero byte counted in the size comes after the Base64 text, and 0x80 ends the unit.
    expected.push_back(0x00);
    expected.push_back(0x80);
    ASSERT_EQ(unit.size(), 45u);
    EXPECT_EQ(unit, expected);
}

// Indices 5, −1 and 1000 lie outside 0 to 4 and get index 0's identifier.
TEST(SEIgenerator, UUIDsByIndexWithOutOfRangeFallingBackToZero) {
    const struct {
        int index;
        uint8_t last;
    } cases[] = {{0, 0xdd}, {1, 0xde}, {2, 0xdf}, {3, 0xe0}, {4, 0xe1}, {5, 0xdd}, {-1, 0xdd}, {1000, 0xdd}};
    for (const auto& c : cases) {
        const Bytes unit = build("x", false, 1, c.index);
        // A one-byte input keeps the size in one byte at offset 6, so the identifier occupies
        // bytes 7 to 22.
        ASSERT_GE(unit.size(), 7u + 16u);
        Bytes uuid(unit.begin() + 7, unit.begin() + 23);
        Bytes want = kUUID0;
        want[15] = c.last;
        EXPECT_EQ(uuid, want) << "index " << c.index;
    }
}

TEST(SEIgenerator, PayloadSizeCodingAcrossThe255Boundary) {
    // Base64 mode: size = 16 + 4⌈n/3⌉ + 1; raw mode: size = 16 + n.
    const struct {
        int length;
        int mode;
        Bytes sizeBytes;
    } cases[] = {
        {239, 0, {0xFF, 0x00}},        // exactly 255
        {238, 0, {0xFE}},              // 254
        {240, 0, {0xFF, 0x01}},        // 256
        {600, 0, {0xFF, 0xFF, 0x6A}},  // 616 = 2 × 255 + 106
        {178, 1, {0xFF, 0x02}},        // 16 + 240 + 1 = 257
        {177, 1, {0xFD}},              // 16 + 236 + 1 = 253
    };
    for (const auto& c : cases) {
        const Bytes unit = build(std::string(static_cast<size_t>(c.length), 'a'), false, c.mode, 0);
        ASSERT_FALSE(unit.empty());
        // Size bytes start at offset 6, after the four length bytes, 0x06 and 0x05. Each 0xFF adds
        // 255 and the final byte adds itself, so 616 = 255 + 255 + 106 is coded FF FF 6A.
        Bytes coded(unit.begin() + 6, unit.begin() + 6 + static_cast<long>(c.sizeBytes.size()));
        EXPECT_EQ(coded, c.sizeBytes) << "length " << c.length << " mode " << c.mode;
        // The 4-byte length covers everything after it and the unit ends with the stop bit.
        const uint32_t declared = (uint32_t{unit[0]} << 24) | (uint32_t{unit[1]} << 16) | (uint32_t{unit[2]} << 8) | unit[3];
        EXPECT_EQ(declared, unit.size() - 4);
        EXPECT_EQ(unit.back(), 0x80);
    }
}

TEST(SEIgenerator, Base64UnitsNeverNeedEmulationPrevention) {
    std::string text;
    for (int n = 1; n <= 700; ++n) {
        text.push_back(static_cast<char>(n % 256));  // every byte value, zeros included
        const Bytes unit = build(text, false, 1, n % 5);
        // The scan starts at offset 4, past the length prefix whose high bytes are zero for short
        // units; Base64 characters are never zero, so any such run could come only from the header
        // bytes.
        for (size_t i = 4; i + 2 < unit.size(); ++i) {
            ASSERT_FALSE(unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] <= 3) << "length " << n << " at " << i;
        }
    }
}

// Payload 00 00 01 7A gains one 0x03, giving 4 length + 0x06 + 0x05 + size + 16 + 5 payload + 0x80
// = 29 bytes in raw mode, with no zero byte after the payload.
TEST(SEIgenerator, RawModeEscapesThePayloadButCountsItUnescaped) {
    const Bytes payload = {0x00, 0x00, 0x01, 0x7A};
    Bytes in = payload;
    Bytes out(static_cast<size_t>(SEIUnitMaxBytes(4)));
    const int n = generateSEI(out.data(), in.data(), 4, 0, 1);
    out.resize(static_cast<size_t>(n));
    ASSERT_EQ(n, 4 + 1 + 1 + 1 + 16 + 5 + 1);
    // The size counts the payload before escaping: 16 + 4, not 16 + 5.
    EXPECT_EQ(out[6], 16 + 4);
    EXPECT_EQ(Bytes(out.begin() + 23, out.begin() + 28), (Bytes{0x00, 0x00, 0x03, 0x01, 0x7A}));
}

// Null pointers and zero or negative lengths make each function return 0 without writing.
TEST(SEIgenerator, RefusesMissingOrEmptyInput) {
    unsigned char out[64];
    unsigned char in[4] = {'a', 'b', 'c', 0};
    EXPECT_EQ(generateSEI(nullptr, in, 4, 1, 0), 0);
    EXPECT_EQ(generateSEI(out, nullptr, 4, 1, 0), 0);
    EXPECT_EQ(generateSEI(out, in, 0, 1, 0), 0);
    EXPECT_EQ(generateSEI(out, in, -3, 1, 0), 0);
    EXPECT_EQ(insertEmulationPreventionBytes(out, nullptr, 3), 0);
    EXPECT_EQ(base64Encode(out, in, 0), 0);
    EXPECT_EQ(base64Encode(nullptr, in, 3), 0);
}

// After two zero bytes, a byte from 0x00 to 0x03 gets 0x03 in front of it, while 0x04 does not.
// The five-zero case shows the zero count restarts after each insertion (00 00 03 00, then 00 03
// 00), and two zeros at the very end stay unescaped.
TEST(SEIgenerator, EmulationPreventionTable) {
    const struct {
        Bytes in;
        Bytes out;
    } cases[] = {
        {{0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00}},
        {{0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x01}},
        {{0x00, 0x00, 0x03}, {0x00, 0x00, 0x03, 0x03}},
        {{0x00, 0x00, 0x04}, {0x00, 0x00, 0x04}},
        {{0x00, 0x01, 0x00, 0x02}, {0x00, 0x01, 0x00, 0x02}},
        {{0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00}},
        {{0x00, 0x00}, {0x00, 0x00}},
    };
    for (const auto& c : cases) {
        Bytes in = c.in;
        // One insertion per three input bytes at most, so twice the input plus one is ample.
        Bytes out(in.size() * 2 + 1);
        const int n = insertEmulationPreventionBytes(out.data(), in.data(), static_cast<int>(in.size()));
        out.resize(static_cast<size_t>(n));
        EXPECT_EQ(out, c.out);
    }
}

TEST(SEIgenerator, Base64EncodeAndDecode) {
    const struct {
        Bytes plain;
        std::string encoded;
    } cases[] = {{{'f'}, "Zg=="},
                 {{'f', 'o'}, "Zm8="},
                 {{'f', 'o', 'o'}, "Zm9v"},
                 {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
                 {{0xff, 0xfe, 0x00}, "//4A"}};
    for (const auto& c : cases) {
        Bytes in = c.plain;
        // One byte beyond the encoded length, prefilled with 0xEE, so the check after the text
        // finds a zero byte only if the encoder wrote one.
        Bytes out(static_cast<size_t>(base64EncodedLength(static_cast<int>(in.size()))) + 1, 0xEE);
        const int n = base64Encode(out.data(), in.data(), static_cast<int>(in.size()));
        EXPECT_EQ(std::string(out.begin(), out.begin() + n), c.encoded);
        EXPECT_EQ(out[static_cast<size_t>(n)], 0) << "terminating NUL";

        Bytes text(c.encoded.begin(), c.encoded.end());
        Bytes back(text.size());
        // Strict decoding returns the byte count without padding, e.g. "Zg==" gives 1.
        const int m = base64Decode(back.data(), text.data(), static_cast<int>(text.size()), 1);
        ASSERT_EQ(m, static_cast<int>(in.size()));
        EXPECT_EQ(Bytes(back.begin(), back.begin() + m), in);
    }
}

// A length that is not a multiple of 4 is refused in both modes; a character outside the alphabet
// is refused when strict and tolerated otherwise, where four characters still give 3 bytes.
TEST(SEIgenerator, Base64DecodeRefusals) {
    std::vector<unsigned char> out(16);
    auto decode = [&](const std::string& s, int strict) {
        std::vector<unsigned char> in(s.begin(), s.end());
        return base64Decode(out.data(), in.data(), static_cast<int>(in.size()), strict);
    };
    EXPECT_EQ(decode("Zm9", 1), 0);      // not a multiple of 4
    EXPECT_EQ(decode("Zm9vY", 0), 0);
    EXPECT_EQ(decode("Zm*v", 1), 0);     // outside the alphabet
    EXPECT_EQ(decode("Zm*v", 0), 3);     // tolerated when not strict
    EXPECT_EQ(decode("Zg==", 1), 1);
}
