#pragma once
// Reads H.264 back in tests: splits access units into NAL units, tells the profile from the SPS,
// converts length-prefixed samples to Annex B, and decodes with libavcodec.

#include <cstdint>
#include <memory>
#include <vector>

namespace trv::test {

struct NalUnit {
    int type = 0;
    std::vector<uint8_t> bytes;  // without start code
};

// NAL units of an Annex B access unit (3- or 4-byte start codes).
std::vector<NalUnit> SplitAnnexB(const std::vector<uint8_t>& data);
// NAL units of a sample whose units carry 4-byte big-endian length prefixes; empty when a length
// runs past the end.
std::vector<NalUnit> SplitLengthPrefixed(const uint8_t* data, size_t size);
// Annex B with 4-byte start codes.
std::vector<uint8_t> ToAnnexB(const std::vector<NalUnit>& units);
// profile_idc of the first SPS in the units, or -1.
int SpsProfile(const std::vector<NalUnit>& units);

class H264TestDecoder {
public:
    H264TestDecoder();
    ~H264TestDecoder();
    H264TestDecoder(const H264TestDecoder&) = delete;
    H264TestDecoder& operator=(const H264TestDecoder&) = delete;

    // Decodes one Annex B access unit; false when the decoder refused it.
    bool decode(const std::vector<uint8_t>& annexB);
    // Drains the decoder.
    void flush();

    int framesDecoded() const { return frames_; }
    int errors() const { return errors_; }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    void receive();
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int frames_ = 0;
    int errors_ = 0;
    int width_ = 0;
    int height_ = 0;
};

} // namespace trv::test
