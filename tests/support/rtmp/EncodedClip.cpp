/*
 * Produces a short encoded test clip. ffmpeg writes an H.264 Annex B file and an ADTS AAC file
 * once per size, rate and duration into a shared cache folder. The video is then regrouped into
 * timestamped access units and the audio into raw AAC frames. get keeps one clip per argument set
 * for the life of the process, and the map owns each clip, so returned references stay valid.
 * Failures are reported in clip.error rather than thrown.
 */
#include "tests/support/rtmp/EncodedClip.h"

#include "tests/support/rtmp/ProcessRunner.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace trv::test {

namespace {

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void appendNal(std::vector<uint8_t>& out, const std::vector<uint8_t>& nal)
{
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
}

// Opens a new access unit at an SEI, SPS, PPS or delimiter, or at a slice that begins a picture,
// but only once a slice has been gathered, so parameter sets ahead of a picture stay with it.
void buildVideo(EncodedClip& clip, const std::vector<uint8_t>& stream)
{
    std::vector<std::vector<uint8_t>> units;  // the access unit being gathered
    std::vector<uint8_t> sps, pps;
    bool hasSlice = false;
    int index = 0;
    auto finish = [&] {
        if (!hasSlice)
            return;
        EncodedVideoFrame frame;
        for (const auto& u : units)
            frame.keyFrame = frame.keyFrame || (u[0] & 0x1F) == 5;
        // Parameter sets in front of every key frame, as the system's encoders give them.
        if (frame.keyFrame) {
            appendNal(frame.data, sps);
            appendNal(frame.data, pps);
        }
        // Stored SPS, PPS and delimiters are dropped, leaving SEI and slices, so each key frame
        // carries one copy of the remembered parameter sets.
        for (const auto& u : units) {
            const int t = u[0] & 0x1F;
            if (t != 7 && t != 8 && t != 9)
                appendNal(frame.data, u);
        }
        // Integer milliseconds from the frame index: at 30 fps, frame 7 gets 7000 / 30 = 233.
        frame.timestamp = static_cast<int64_t>(index) * 1000 / clip.fps;
        ++index;
        clip.video.push_back(std::move(frame));
        units.clear();
        hasSlice = false;
    };
    for (const auto& nal : SplitAnnexBUnits(stream)) {
        if (nal.empty())
            continue;
        const int type = nal[0] & 0x1F;
        // A set top bit in the byte after the header is the Exp-Golomb codeword 1, meaning
        // first_mb_in_slice is 0, so the slice starts a new picture.
        const bool firstSlice = (type == 1 || type == 5) && nal.size() > 1 && (nal[1] & 0x80);
        if (hasSlice && (firstSlice || type == 6 || type == 7 || type == 8 || type == 9))
            finish();
        if (type == 7)
            sps = nal;
        if (type == 8)
            pps = nal;
        units.push_back(nal);
        if (type == 1 || type == 5)
            hasSlice = true;
    }
    finish();
}

void buildAudio(EncodedClip& clip, const std::vector<uint8_t>& stream)
{
    size_t pos = 0;
    int64_t index = 0;
    while (pos + 7 <= stream.size()) {
        const uint8_t* h = stream.data() + pos;
        if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0)
            break;
        // The lowest bit of byte 1 is protection_absent: when it is set the header is 7 bytes, and
        // when it is clear a 2-byte CRC follows.
        const size_t headerSize = (h[1] & 0x01) ? 7 : 9;
        // The 13-bit frame length includes the header: bytes 3 to 5 of 0x00, 0x2E, 0x60 give 46 *
        // 8 + 3 = 371.
        const size_t frameLength = ((size_t{h[3]} & 3) << 11) | (size_t{h[4]} << 3) | (h[5] >> 5);
        if (frameLength < headerSize || pos + frameLength > stream.size())
            break;
        EncodedAudioFrame frame;
        frame.data.assign(h + headerSize, h + frameLength);
        // Each AAC frame is 1024 samples at 44100 Hz, so frame 3 gets 3072000 / 44100 = 69 ms.
        frame.timestamp = index * 1024 * 1000 / 44100;
        ++index;
        clip.audio.push_back(std::move(frame));
        pos += frameLength;
    }
}

} // namespace

// Scans for 00 00 01 and trims zeros just before each start code from the previous unit, so 4-byte
// start codes leave nothing behind. Bytes before the first start code are dropped, and the last
// unit runs untrimmed to the end.
std::vector<std::vector<uint8_t>> SplitAnnexBUnits(const std::vector<uint8_t>& s)
{
    std::vector<std::vector<uint8_t>> nals;
    size_t i = 0;
    size_t start = std::string::npos;
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && s[end - 1] == 0)
                    --end;
                nals.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(start), s.begin() + static_cast<std::ptrdiff_t>(end));
            }
            i += 3;
            start = i;
            continue;
        }
        ++i;
    }
    if (start != std::string::npos && start < s.size())
        nals.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(start), s.end());
    return nals;
}

const EncodedClip& EncodedClip::get(int width, int height, int fps, double seconds)
{
    // The mutex is held through the ffmpeg runs, so concurrent calls for any size wait for one
    // build.
    static std::mutex mutex;
    static std::map<std::tuple<int, int, int, double>, std::unique_ptr<EncodedClip>> clips;
    std::lock_guard<std::mutex> lock(mutex);
    auto& slot = clips[{width, height, fps, seconds}];
    if (slot)
        return *slot;
    // The slot is filled before the build, so a clip that fails keeps its error and later calls
    // return it without retrying.
    slot = std::make_unique<EncodedClip>();
    EncodedClip& clip = *slot;
    clip.width = width;
    clip.height = height;
    clip.fps = fps;
    // Made once per build and size: later test processes read the same files.
    const std::string key = std::to_string(width) + "x" + std::to_string(height) + "-" + std::to_string(fps) + "-" +
                            std::to_string(static_cast<int>(seconds * 1000));
    const std::filesystem::path cache(TRV_TEST_CLIP_CACHE);
    const auto dir = cache / key;
    if (!std::filesystem::exists(dir / "complete")) {
        std::error_code ec;
        std::filesystem::create_directories(cache, ec);
        // A scratch folder per process id keeps concurrent test processes out of each other's
        // files.
        const auto scratch = cache / (key + ".tmp." + std::to_string(getpid()));
        std::filesystem::create_directories(scratch, ec);
        const std::string h264 = (scratch / "clip.h264").string();
        const std::string aac = (scratch / "clip.aac").string();
        const std::string duration = std::to_string(seconds);
        // No B-frames, a key frame every fps frames, and repeated headers give the in-order
        // stream, with parameter sets before key frames, that buildVideo expects.
        const auto video = RunProcess({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                       "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                                           ":rate=" + std::to_string(fps),
                                       "-t", duration, "-c:v", "libx264", "-preset", "ultrafast", "-tune",
                                       "zerolatency", "-bf", "0", "-g", std::to_string(fps), "-pix_fmt", "yuv420p",
                                       "-x264-params", "repeat-headers=1", "-f", "h264", h264},
                                      std::chrono::seconds(120));
        const auto audio = RunProcess({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                       "sine=frequency=440:sample_rate=44100", "-t", duration, "-c:a", "aac", "-b:a",
                                       "64k", "-ac", "1", "-f", "adts", aac},
                                      std::chrono::seconds(120));
        if (video.exitCode != 0 || audio.exitCode != 0) {
            clip.error = "ffmpeg failed: " + video.err + audio.err;
            std::filesystem::remove_all(scratch, ec);
            return clip;
        }
        // The marker is written before the rename, so the final folder never appears without it.
        std::ofstream(scratch / "complete") << "ok\n";
        std::filesystem::rename(scratch, dir, ec);
        if (ec && !std::filesystem::exists(dir / "complete")) {  // a leftover of an interrupted run
            std::filesystem::remove_all(dir, ec);
            std::filesystem::rename(scratch, dir, ec);
        }
        if (ec)  // another process got there first
            std::filesystem::remove_all(scratch, ec);
    }
    clip.h264Path = (dir / "clip.h264").string();
    clip.aacPath = (dir / "clip.aac").string();
    buildVideo(clip, readFile(clip.h264Path));
    buildAudio(clip, readFile(clip.aacPath));
    if (clip.video.empty() || clip.audio.empty())
        clip.error = "no frames in the encoded clip";
    return clip;
}

} // namespace trv::test
