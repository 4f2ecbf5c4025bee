#pragma once
// FLV tag bodies shared by the RTMP sender and the FLV file muxer: the "onMetaData" script data,
// the AVC and AAC sequence headers and the coded video body with its SEI units.

#include <cstddef>
#include <cstdint>
#include <vector>

struct FlvMetadataFields {
    bool hasVideo = false;
    bool hasAudio = false;
    int32_t width = 0;
    int32_t height = 0;
    int32_t videoBitrate = 0;  // bit/s
    int32_t audioBitrate = 0;  // bit/s
    int32_t sampleRate = 0;
    int32_t sampleFormat = 0;  // nonzero: 16-bit samples
    int32_t channels = 0;
};

class FlvTagBuilder {
public:
    static constexpr size_t kMetadataBodyCapacity = 512;
    static constexpr size_t kTagHeaderSize = 11;
    static constexpr size_t kVideoBodyHeaderSize = 5;

    // "onMetaData" and its ECMA array; answers the body length (0 when it does not fit).
    static size_t metadataBody(uint8_t* out, size_t capacity, const FlvMetadataFields& fields);

    // 11-byte FLV tag header: type, data size, timestamp (low 24 bits, then high 8), stream id 0.
    static void tagHeader(uint8_t* out, uint8_t type, uint32_t dataSize, uint32_t timestamp);

    static size_t avcSequenceHeaderSize(uint32_t spsLength, uint32_t ppsLength) { return 16u + spsLength + ppsLength; }
    // AVCDecoderConfigurationRecord in a key-frame video body; out holds avcSequenceHeaderSize bytes.
    static size_t avcSequenceHeader(uint8_t* out, const uint8_t* sps, uint32_t spsLength, const uint8_t* pps,
                                    uint32_t ppsLength);

    // Size of a coded video body for the units from `units` (the 4-byte start code of the first slice)
    // to the end, plus the SEI units.
    static size_t videoBodySize(size_t unitBytes, size_t seiBytes) { return kVideoBodyHeaderSize + unitBytes + seiBytes; }
    // Writes 0x17/0x27, 0x01, the 24-bit cts and every unit with a 4-byte length in place of its start
    // code, then the SEI units as built. Answers the body size.
    static size_t videoBody(uint8_t* out, bool keyFrame, int64_t cts, const uint8_t* units, size_t unitBytes,
                            const uint8_t* sei, size_t seiBytes);

    // The SEI units a video body carries: the timestamp text, then the custom text (either may be
    // null), each with its terminating zero. `buffer` grows as needed and is reused across frames;
    // answers the bytes used at its start.
    static size_t seiUnits(std::vector<uint8_t>& buffer, const char* timestampText, const char* customText);

    // Four bytes: tag byte, 0x00, and the two AudioSpecificConfig bytes.
    static size_t aacSequenceHeader(uint8_t* out, uint8_t tagByte, uint8_t profile, uint8_t samplingIndex,
                                    uint8_t channels);

    static void writeBE32(uint8_t* out, uint32_t value);
    static void writeBE24(uint8_t* out, uint32_t value);
};
