#pragma once
// Reads a media file back with ffprobe (streams and packets, parsed from its JSON) and decodes
// it fully with ffmpeg to collect decoding errors.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace trv::test {

struct ProbeStream {
    int index = -1;
    std::string codecType;
    std::string codecName;
    std::string profile;
    int width = 0;
    int height = 0;
    int sampleRate = 0;
    int channels = 0;
};

struct ProbePacket {
    int streamIndex = -1;
    int64_t pts = 0;
    int64_t dts = 0;
    int size = 0;
    bool key = false;
};

struct ProbeResult {
    bool ok = false;
    std::string error;
    std::vector<ProbeStream> streams;
    std::vector<ProbePacket> packets;

    const ProbeStream* stream(const std::string& codecType) const;
    std::vector<ProbePacket> packetsOf(int streamIndex) const;
};

ProbeResult Ffprobe(const std::string& path);

// ffmpeg -v error decoding the whole file: its error output ("" when it decodes cleanly).
std::string FfmpegDecodeErrors(const std::string& path);

// Seconds of each stream by codec type ("video", "audio") as ffprobe reads them; empty when it
// cannot read the file.
std::map<std::string, double> FfprobeStreamDurations(const std::string& path);

// The names of an MP4 file's top-level boxes, in order ("ftyp", "moov", "moof", "mdat" ...).
std::vector<std::string> Mp4TopLevelBoxes(const std::string& path);

} // namespace trv::test
