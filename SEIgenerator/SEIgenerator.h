#pragma once
// H.264 SEI units of the user-data-unregistered kind (payload type 5) carrying a text under one
// of five 16-byte UUIDs, each unit preceded by its 4-byte big-endian length.

#include <array>
#include <cstdint>

constexpr int kSEIUUIDCount = 5;
constexpr int kSEIUUIDTimestamp = 0;  // the timestamp text
constexpr int kSEIUUIDCustom = 1;     // the custom-data text

// The UUID of an index; an index outside 0 to 4 uses index 0.
const std::array<uint8_t, 16>& SEIUUID(int index);

// Builds one unit into out. Base64 mode (nonzero): the payload is the Base64 text of the input
// and its NUL. Other mode: the input itself with emulation prevention. Answers the bytes
// written, 0 when out or payload is null or length is below 1. out must hold
// SEIUnitMaxBytes(length) bytes.
int generateSEI(unsigned char* out, unsigned char* payload, int length, int base64Mode, int uuidIndex);

// Copies in to out inserting 0x03 wherever two zero bytes would be followed by a byte of 0x03
// or less; answers the bytes written (at most length × 3 ÷ 2 + 1).
int insertEmulationPreventionBytes(unsigned char* out, unsigned char* in, int length);

// Room generateSEI needs for an input of length bytes, in either mode.
constexpr int SEIUnitMaxBytes(int length) {
    const int body = (length < 1 ? 0 : length) * 3 / 2 + 2 + (length + 2) / 3 * 4 + 16;
    return 4 + 2 + body / 255 + 1 + body + 1;
}
