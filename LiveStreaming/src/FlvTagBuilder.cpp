/*
 * Builds the pieces of FLV tags into buffers the caller supplies and sizes. The onMetaData script
 * body is AMF-encoded through librtmp. The 11-byte tag header, the AVC decoder configuration
 * record and the AAC sequence header are written byte by byte. A coded video body copies Annex B
 * units and swaps each start code for a big-endian length, followed by SEI units built by
 * generateSEI into a reusable vector.
 */
#include "LiveStreaming/src/FlvTagBuilder.h"

#include "LiveStreaming/src/nMediaCommon.h"
#include "SEIgenerator/SEIgenerator.h"

#include <librtmp/amf.h>

#include <cstring>

namespace {

// Points at the caller's text without copying, so the text must outlive the AVal.
AVal aval(const char* text)
{
    return AVal{const_cast<char*>(text), static_cast<int>(std::strlen(text))};
}

} // namespace

void FlvTagBuilder::writeBE32(uint8_t* out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

void FlvTagBuilder::writeBE24(uint8_t* out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value >> 16);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value);
}

// Each librtmp encoder answers null once it would pass `end`; the lambdas stop at the first null,
// and the final check turns any overflow into a 0 result.
size_t FlvTagBuilder::metadataBody(uint8_t* out, size_t capacity, const FlvMetadataFields& f)
{
    char* const begin = reinterpret_cast<char*>(out);
    char* const end = begin + capacity;
    char* p = begin;
    const AVal onMetaData = aval("onMetaData");
    p = AMF_EncodeString(p, end, &onMetaData);
    if (!p || p >= end)
        return 0;
    *p++ = AMF_ECMA_ARRAY;
    if (f.hasVideo || f.hasAudio) {
        // Matches the entries written below: video alone is duration, four video fields and
        // filesize (6); audio alone adds five audio fields instead (7); both give 1+4+5+1 = 11.
        const int count = (f.hasVideo && f.hasAudio) ? 11 : (f.hasVideo ? 6 : 7);
        p = AMF_EncodeInt32(p, end, count);
        if (!p)
            return 0;
    }
    auto number = [&](const char* name, double value) {
        if (!p)
            return;
        const AVal key = aval(name);
        p = AMF_EncodeNamedNumber(p, end, &key, value);
    };
    auto boolean = [&](const char* name, bool value) {
        if (!p)
            return;
        const AVal key = aval(name);
        p = AMF_EncodeNamedBoolean(p, end, &key, value ? 1 : 0);
    };
    number("duration", 0.0);
    if (f.hasVideo) {
        number("width", f.width);
        number("height", f.height);
        // Integer division happens before the conversion, so 1,500,000 bit/s is stored as 1464.
        number("videodatarate", static_cast<double>(f.videoBitrate / 1024));
        number("videocodecid", 7.0);
    }
    if (f.hasAudio) {
        number("audiodatarate", static_cast<double>(f.audioBitrate / 1024));
        number("audiosamplerate", f.sampleRate);
        number("audiosamplesize", f.sampleFormat ? 16.0 : 8.0);
        boolean("stereo", f.channels != 1);
        number("audiocodecid", 10.0);
    }
    number("filesize", 0.0);
    // An empty name (two zero bytes) followed by the object-end marker closes the ECMA array.
    if (!p || end - p < 3)
        return 0;
    *p++ = 0;
    *p++ = 0;
    *p++ = AMF_OBJECT_END;
    return static_cast<size_t>(p - begin);
}

void FlvTagBuilder::tagHeader(uint8_t* out, uint8_t type, uint32_t dataSize, uint32_t timestamp)
{
    out[0] = type;
    writeBE24(out + 1, dataSize);
    // The timestamp is split as FLV expects: 0x01234567 becomes 23 45 67, then 01 as the extended
    // byte.
    writeBE24(out + 4, timestamp & 0xFFFFFF);
    out[7] = static_cast<uint8_t>(timestamp >> 24);
    out[8] = out[9] = out[10] = 0;
}

// Five body-header bytes (key frame, AVC, sequence header, zero cts), then version 1, profile,
// compatibility and level from sps[1..3], 0xFF for 4-byte lengths and 0xE1 for one SPS; with the
// SPS length, the PPS count and the PPS length that makes the 16 fixed bytes of
// avcSequenceHeaderSize.
size_t FlvTagBuilder::avcSequenceHeader(uint8_t* out, const uint8_t* sps, uint32_t spsLength, const uint8_t* pps,
                                        uint32_t ppsLength)
{
    uint8_t* p = out;
    *p++ = 0x17;
    *p++ = 0x00;
    *p++ = 0x00;
    *p++ = 0x00;
    *p++ = 0x00;
    *p++ = 0x01;
    *p++ = spsLength > 1 ? sps[1] : 0;
    *p++ = spsLength > 2 ? sps[2] : 0;
    *p++ = spsLength > 3 ? sps[3] : 0;
    *p++ = 0xFF;
    *p++ = 0xE1;
    *p++ = static_cast<uint8_t>(spsLength >> 8);
    *p++ = static_cast<uint8_t>(spsLength);
    if (spsLength)
        std::memcpy(p, sps, spsLength);
    p += spsLength;
    *p++ = 0x01;
    *p++ = static_cast<uint8_t>(ppsLength >> 8);
    *p++ = static_cast<uint8_t>(ppsLength);
    if (ppsLength)
        std::memcpy(p, pps, ppsLength);
    p += ppsLength;
    return static_cast<size_t>(p - out);
}

size_t FlvTagBuilder::videoBody(uint8_t* out, bool keyFrame, int64_t cts, const uint8_t* units, size_t unitBytes,
                                const uint8_t* sei, size_t seiBytes)
{
    out[0] = keyFrame ? 0x17 : 0x27;
    out[1] = 0x01;
    writeBE24(out + 2, static_cast<uint32_t>(cts) & 0xFFFFFF);
    // The units are copied first; the length fields are then patched into the copy, at the same
    // offsets the start codes have in `units`.
    uint8_t* dst = out + kVideoBodyHeaderSize;
    std::memcpy(dst, units, unitBytes);
    // Every unit of the region begins behind a 4-byte start code: put its length there instead.
    uint32_t length = 0;
    const uint8_t* cursor = units;
    while (const uint8_t* nal = get_nal(&length, &cursor, units, static_cast<uint32_t>(unitBytes)))
        writeBE32(dst + (nal - units) - 4, length);
    if (seiBytes)
        std::memcpy(dst + unitBytes, sei, seiBytes);
    return kVideoBodyHeaderSize + unitBytes + seiBytes;
}

size_t FlvTagBuilder::aacSequenceHeader(uint8_t* out, uint8_t tagByte, uint8_t profile, uint8_t samplingIndex,
                                        uint8_t channels)
{
    out[0] = tagByte;
    out[1] = 0x00;
    // AudioSpecificConfig bit packing: for profile 1, sampling index 4 and 2 channels this gives
    // 0x12 then 0x10.
    out[2] = static_cast<uint8_t>(((profile + 1) << 3) | (samplingIndex >> 1));
    out[3] = static_cast<uint8_t>(((samplingIndex & 1) << 7) | (channels << 3));
    return 4;
}

size_t FlvTagBuilder::seiUnits(std::vector<uint8_t>& buffer, const char* timestampText, const char* customText)
{
    const int timestampLength = timestampText ? static_cast<int>(std::strlen(timestampText)) + 1 : 0;
    const int customLength = customText ? static_cast<int>(std::strlen(customText)) + 1 : 0;
    // Each length counts the terminating zero, and the buffer is sized for the worst case of both
    // units. The second unit can therefore be written right behind the first; the buffer only
    // grows.
    const size_t needed = (timestampText ? static_cast<size_t>(SEIUnitMaxBytes(timestampLength)) : 0) +
                          (customText ? static_cast<size_t>(SEIUnitMaxBytes(customLength)) : 0);
    if (buffer.size() < needed)
        buffer.resize(needed);
    size_t used = 0;
    if (timestampText) {
        used += static_cast<size_t>(generateSEI(buffer.data(),
                                                reinterpret_cast<unsigned char*>(const_cast<char*>(timestampText)),
                                                timestampLength, 1, kSEIUUIDTimestamp));
    }
    if (customText) {
        used += static_cast<size_t>(generateSEI(buffer.data() + used,
                                                reinterpret_cast<unsigned char*>(const_cast<char*>(customText)),
                                                customLength, 1, kSEIUUIDCustom));
    }
    // The bytes actually written, which may be fewer than the buffer holds.
    return used;
}
