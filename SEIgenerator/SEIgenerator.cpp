/*
 * Builds length-prefixed H.264 SEI units. generateSEI writes the NAL header, the payload type and
 * size bytes, and the UUID chosen by SEIUUID. It then writes either the Base64 text from
 * base64Encode or the input escaped by insertEmulationPreventionBytes, and the stop byte. Last, it
 * fills in the 4-byte big-endian length it left room for at the front.
 */
#include "SEIgenerator/SEIgenerator.h"

#include "SEIgenerator/base64.h"

#include <cstddef>

namespace {

constexpr std::array<std::array<uint8_t, 16>, kSEIUUIDCount> kUUIDs = {{
    {0xdc, 0x45, 0xe9, 0xbd, 0xe6, 0xd9, 0x48, 0xb7, 0x96, 0x2c, 0xd8, 0x20, 0xd9, 0x23, 0xee, 0xdd},
    {0xdc, 0x45, 0xe9, 0xbd, 0xe6, 0xd9, 0x48, 0xb7, 0x96, 0x2c, 0xd8, 0x20, 0xd9, 0x23, 0xee, 0xde},
    {0xdc, 0x45, 0xe9, 0xbd, 0xe6, 0xd9, 0x48, 0xb7, 0x96, 0x2c, 0xd8, 0x20, 0xd9, 0x23, 0xee, 0xdf},
    {0xdc, 0x45, 0xe9, 0xbd, 0xe6, 0xd9, 0x48, 0xb7, 0x96, 0x2c, 0xd8, 0x20, 0xd9, 0x23, 0xee, 0xe0},
    {0xdc, 0x45, 0xe9, 0xbd, 0xe6, 0xd9, 0x48, 0xb7, 0x96, 0x2c, 0xd8, 0x20, 0xd9, 0x23, 0xee, 0xe1},
}};

constexpr uint8_t kNalSEI = 0x06;             // nal_ref_idc 0, type 6
constexpr uint8_t kUserDataUnregistered = 0x05;
constexpr uint8_t kTrailingBits = 0x80;       // RBSP stop bit and alignment

}  // namespace

// An index outside 0 to kSEIUUIDCount − 1 selects entry 0 instead of reading past the table.
const std::array<uint8_t, 16>& SEIUUID(int index) {
    return kUUIDs[index >= 0 && index < kSEIUUIDCount ? static_cast<std::size_t>(index) : 0];
}

int insertEmulationPreventionBytes(unsigned char* out, unsigned char* in, int length) {
    if (!out || !in || length < 1) return 0;
    int written = 0;
    int zeros = 0;
    for (int i = 0; i < length; ++i) {
        const unsigned char byte = in[i];
        // After two zero bytes, any byte of 0x03 or less gets a 0x03 in front of it and the zero
        // count starts over; for example 00 00 01 becomes 00 00 03 01, and 00 00 00 00 becomes 00
        // 00 03 00 00.
        if (zeros == 2 && byte <= 0x03) {
            out[written++] = 0x03;
            zeros = 0;
        }
        out[written++] = byte;
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return written;
}

int generateSEI(unsigned char* out, unsigned char* payload, int length, int base64Mode, int uuidIndex) {
    if (!out || !payload || length < 1) return 0;
    // Base64 mode carries the text and its NUL; the size counts the payload before escaping.
    const int payloadSize = 16 + (base64Mode ? base64EncodedLength(length) + 1 : length);

    // The first 4 bytes are skipped here and filled with the unit length once the end is known.
    unsigned char* p = out + 4;
    *p++ = kNalSEI;
    *p++ = kUserDataUnregistered;
    // The size is written as one 0xFF per full 255, then the remainder: a payload size of 300
    // gives FF 2D (255 + 45).
    for (int rest = payloadSize; rest >= 255; rest -= 255) *p++ = 0xFF;
    *p++ = static_cast<unsigned char>(payloadSize % 255);
    const auto& uuid = SEIUUID(uuidIndex);
    for (uint8_t b : uuid) *p++ = b;
    if (base64Mode) {
        p += base64Encode(p, payload, length) + 1;  // the encoder wrote the NUL
    } else {
        p += insertEmulationPreventionBytes(p, payload, length);
    }
    *p++ = kTrailingBits;

    // The length leaves out the 4 prefix bytes; the return value adds them back.
    const uint32_t unitLength = static_cast<uint32_t>(p - out - 4);
    out[0] = static_cast<unsigned char>(unitLength >> 24);
    out[1] = static_cast<unsigned char>(unitLength >> 16);
    out[2] = static_cast<unsigned char>(unitLength >> 8);
    out[3] = static_cast<unsigned char>(unitLength);
    return static_cast<int>(unitLength) + 4;
}
