#pragma once
// Encoded test media made at test time with ffmpeg: H.264 access units in Annex B form with 4-byte
// start codes (parameter sets before every key frame, no B-frames), and raw AAC-LC frames
// (44100 Hz, mono) without ADTS headers, each with its timestamp in milliseconds.

#include <cstdint>
#include <string>
#include <vector>

namespace trv::test {

struct EncodedVideoFrame {
    std::vector<uint8_t> data;
    bool keyFrame = false;
    int64_t timestamp = 0;
};

struct EncodedAudioFrame {
    std::vector<uint8_t> data;
    int64_t timestamp = 0;
};

struct EncodedClip {
    int width = 0;
    int height = 0;
    int fps = 0;
    std::vector<EncodedVideoFrame> video;
    std::vector<EncodedAudioFrame> audio;
    std::string h264Path;  // the Annex B file ffmpeg wrote
    std::string aacPath;   // the ADTS file ffmpeg wrote
    std::string error;

    // Builds (once per process and size) a clip of the given length; error is set on failure.
    static const EncodedClip& get(int width, int height, int fps, double seconds);
};

// Splits an Annex B stream (3- or 4-byte start codes) into NAL units.
std::vector<std::vector<uint8_t>> SplitAnnexBUnits(const std::vector<uint8_t>& stream);

} // namespace trv::test
