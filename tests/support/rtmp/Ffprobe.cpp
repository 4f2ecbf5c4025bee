/*
 * Runs ffprobe and ffmpeg through RunProcess and turns their output into plain structs. Ffprobe
 * parses stream and packet lists from ffprobe's JSON, FfprobeStreamDurations reads only per-stream
 * durations, and FfmpegDecodeErrors returns the stderr of a full decode to a null sink.
 * Mp4TopLevelBoxes reads the file itself, walking box headers without any tool.
 */
#include "tests/support/rtmp/Ffprobe.h"

#include "tests/support/rtmp/ProcessRunner.h"

#include <nlohmann/json.hpp>

#include <fstream>

namespace trv::test {

namespace {

// Accepts integers and numeric strings, since ffprobe's JSON writes some numbers, such as
// sample_rate, as strings. A missing key or any other type gives 0.
int intOf(const nlohmann::json& j, const char* key)
{
    if (!j.contains(key))
        return 0;
    const auto& v = j[key];
    if (v.is_number_integer())
        return v.get<int>();
    if (v.is_string())
        return std::atoi(v.get<std::string>().c_str());
    return 0;
}

// INT64_MIN marks a missing or unreadable stamp, which keeps a packet without a pts apart from one
// at pts 0.
int64_t int64Of(const nlohmann::json& j, const char* key)
{
    if (!j.contains(key))
        return INT64_MIN;
    const auto& v = j[key];
    if (v.is_number_integer())
        return v.get<int64_t>();
    if (v.is_string())
        return std::atoll(v.get<std::string>().c_str());
    return INT64_MIN;
}

std::string textOf(const nlohmann::json& j, const char* key)
{
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

} // namespace

// Returns the first stream of that type in ffprobe's order, or nullptr when there is none.
const ProbeStream* ProbeResult::stream(const std::string& codecType) const
{
    for (const auto& s : streams)
        if (s.codecType == codecType)
            return &s;
    return nullptr;
}

// Copies the matching packets in file order.
std::vector<ProbePacket> ProbeResult::packetsOf(int streamIndex) const
{
    std::vector<ProbePacket> out;
    for (const auto& p : packets)
        if (p.streamIndex == streamIndex)
            out.push_back(p);
    return out;
}

ProbeResult Ffprobe(const std::string& path)
{
    ProbeResult result;
    const auto run = RunProcess({"ffprobe", "-v", "error", "-print_format", "json", "-show_streams", "-show_packets",
                                 path},
                                std::chrono::seconds(60));
    // A run that could not start, timed out or was killed also lands here, since its exitCode is
    // -1.
    if (run.exitCode != 0) {
        result.error = "ffprobe failed: " + run.err;
        return result;
    }
    // Parsing and the typed reads can throw; in either case ok stays false and error describes the
    // failure.
    try {
        const auto json = nlohmann::json::parse(run.out);
        for (const auto& s : json.value("streams", nlohmann::json::array())) {
            ProbeStream stream;
            stream.index = intOf(s, "index");
            stream.codecType = textOf(s, "codec_type");
            stream.codecName = textOf(s, "codec_name");
            stream.profile = textOf(s, "profile");
            stream.width = intOf(s, "width");
            stream.height = intOf(s, "height");
            stream.sampleRate = intOf(s, "sample_rate");
            stream.channels = intOf(s, "channels");
            result.streams.push_back(stream);
        }
        for (const auto& p : json.value("packets", nlohmann::json::array())) {
            ProbePacket packet;
            packet.streamIndex = intOf(p, "stream_index");
            packet.pts = int64Of(p, "pts");
            packet.dts = int64Of(p, "dts");
            packet.size = intOf(p, "size");
            // ffprobe's flags string contains K for a key packet.
            packet.key = textOf(p, "flags").find('K') != std::string::npos;
            result.packets.push_back(packet);
        }
        result.ok = true;
        // ok together with a non-empty error means ffprobe exited with 0 but still reported
        // problems on stderr.
        result.error = run.err;
    } catch (const std::exception& e) {
        result.error = std::string("ffprobe output unreadable: ") + e.what();
    }
    return result;
}

std::string FfmpegDecodeErrors(const std::string& path)
{
    // The decoded pictures keep the stream's own millisecond time base: at the default (the
    // nominal frame rate) two pictures less than a frame interval apart, as capture jitter gives,
    // would round onto one slot and read as an error. Equal or falling stamps are still reported.
    const auto run = RunProcess({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-enc_time_base", "-1", "-f", "null", "-"},
                                std::chrono::seconds(60));
    // A non-zero exit with silent stderr, such as a kill on timeout, still yields a non-empty
    // string, so callers never mistake it for a clean decode.
    if (run.exitCode != 0 && run.err.empty())
        return "ffmpeg exited with " + std::to_string(run.exitCode);
    return run.err;
}

std::map<std::string, double> FfprobeStreamDurations(const std::string& path)
{
    const auto run = RunProcess({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,duration", "-of", "json",
                                 path},
                                std::chrono::seconds(30));
    std::map<std::string, double> out;
    // The non-throwing parse returns a discarded value on bad input, which is not an object, so
    // unreadable output gives an empty map.
    const auto answer = nlohmann::json::parse(run.out, nullptr, false);
    if (run.exitCode != 0 || !answer.is_object())
        return out;
    for (const auto& stream : answer.value("streams", nlohmann::json::array()))
        out[stream.value("codec_type", "")] = std::atof(stream.value("duration", "0").c_str());
    return out;
}

// Each header is a 32-bit big-endian size and a 4-character type; size 1 means a 64-bit size
// follows. Example: size 0x18 with type ftyp skips 16 more bytes to the next box. The name is
// recorded before the size is checked, so a size-0 box (one running to end of file) or a broken
// one is still listed last.
std::vector<std::string> Mp4TopLevelBoxes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> boxes;
    unsigned char header[16];
    while (in.read(reinterpret_cast<char*>(header), 8)) {
        uint64_t size = (uint64_t{header[0]} << 24) | (uint64_t{header[1]} << 16) | (uint64_t{header[2]} << 8) | header[3];
        boxes.emplace_back(reinterpret_cast<const char*>(header + 4), 4);
        uint64_t headerSize = 8;
        if (size == 1) {
            if (!in.read(reinterpret_cast<char*>(header + 8), 8))
                break;
            size = 0;
            for (int i = 8; i < 16; ++i)
                size = (size << 8) | header[i];
            headerSize = 16;
        }
        if (size < headerSize)
            break;  // a box to the end of the file, or a broken one
        // Seeking past the end makes the next read fail, which ends the loop.
        in.seekg(static_cast<std::streamoff>(size - headerSize), std::ios::cur);
    }
    return boxes;
}

} // namespace trv::test
