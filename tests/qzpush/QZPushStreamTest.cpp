// What qzpush's options put into the stream, read back from the nginx fixture's recording: the
// custom data in the SEI units, a 16:9 input file in the portrait preset without squashing, the
// watermark in the stream and in the preview picture it writes, and the speed test's measurement.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "SEIgenerator/base64.h"
#include "tests/qzpush/QZPushEnvironment.h"
#include "tests/support/rtmp/EncodedClip.h"
#include "tests/support/EventWait.h"
#include "tests/support/rtmp/Ffprobe.h"
#include "tests/support/rtmp/ProcessRunner.h"
#include "tests/support/rtmp/RtmpTestServer.h"

namespace {

using trv::test::RtmpTestServer;
using namespace std::chrono_literals;

class QZPushStream : public ::testing::Test {
protected:
    void SetUp() override {
        auto found = RtmpTestServer::fromFixture();
        ASSERT_TRUE(found) << "nginx fixture not running";
        server_ = *found;
        folder_ = std::filesystem::temp_directory_path() / trv::test::UniqueStreamName("qzpush-stream");
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    // Runs a 3 s push to the fixture and waits for the recording; the process result.
    trv::test::ProcessResult push(const std::string& stream, std::vector<std::string> extra) {
        std::vector<std::string> argv{QZPUSH_BINARY, "--url", server_->publishUrl(stream), "--server-record-dir",
                                      server_->recordDir(), "--duration", "3", "--preset", "0", "--encoder", "sw"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        trv::test::UseQzpushEnvironment();
        // A safety bound above the sum of qzpush's own bounded waits (going live 30 s, the stop 10 s,
        // reading the recording back 60 s): a loaded 2-core machine took over 60 s for this push.
        auto run = trv::test::RunProcess(argv, trv::test::eventWait(150s));
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_TRUE(server_->waitForRecording(stream, 10s));
        // A push that ended normally leaves no log file behind.
        const std::string marker = "qzpush: library log in ";
        const auto at = run.out.find(marker);
        EXPECT_NE(at, std::string::npos) << run.out;
        if (at != std::string::npos) {
            const auto start = at + marker.size();
            EXPECT_FALSE(std::filesystem::exists(run.out.substr(start, run.out.find('\n', start) - start)));
        }
        return run;
    }

    std::optional<RtmpTestServer> server_;
    std::filesystem::path folder_;
};

// Where to seek for a picture of a recording: its middle video packet (FLV stamps are milliseconds).
// The video of a push that draws may start seconds after its audio on a slow machine, and a short
// push then holds little video past its first second.
std::string middleVideoSeek(const std::string& recording) {
    const auto probe = trv::test::Ffprobe(recording);
    const auto* video = probe.ok ? probe.stream("video") : nullptr;
    const auto packets = video ? probe.packetsOf(video->index) : std::vector<trv::test::ProbePacket>{};
    if (packets.empty()) return "1";
    return std::to_string(static_cast<double>(packets[packets.size() / 2].pts) / 1000.0);
}

// The texts the SEI units of the recorded video carry (their Base64 payload decoded).
std::vector<std::string> seiTexts(const std::string& recording) {
    const auto annexB = trv::test::RunProcess({"ffmpeg", "-v", "error", "-i", recording, "-map", "0:v", "-c", "copy",
                                               "-bsf:v", "h264_mp4toannexb", "-f", "h264", "-"},
                                              30s);
    std::vector<std::string> texts;
    const std::vector<uint8_t> bytes(annexB.out.begin(), annexB.out.end());
    for (const auto& unit : trv::test::SplitAnnexBUnits(bytes)) {
        if (unit.size() < 3 || (unit[0] & 0x1F) != 6 || unit[1] != 5) continue;
        size_t pos = 2;
        size_t size = 0;
        while (pos < unit.size() && unit[pos] == 0xFF) size += unit[pos++];
        if (pos >= unit.size()) continue;
        size += unit[pos++];
        pos += 16;  // the UUID
        if (size < 16 || pos + size - 16 > unit.size()) continue;
        std::vector<unsigned char> text(unit.begin() + static_cast<long>(pos),
                                        unit.begin() + static_cast<long>(pos + size - 16));
        while (!text.empty() && text.back() == 0) text.pop_back();
        std::vector<unsigned char> decoded(text.size() + 4);
        const int n = base64Decode(decoded.data(), text.data(), static_cast<int>(text.size()), 0);
        if (n > 0) texts.emplace_back(decoded.begin(), decoded.begin() + n);
    }
    return texts;
}

TEST_F(QZPushStream, CustomDataReachesTheStream) {
    const std::string stream = trv::test::UniqueStreamName("qzcustom");
    const auto run = push(stream, {"--custom-data", "hello-qzpush"});
    EXPECT_EQ(run.out.find("custom data refused"), std::string::npos) << run.err;
    // The item's content travels Base64-encoded inside the SEI text.
    std::string content = "hello-qzpush";
    std::vector<unsigned char> encoded(static_cast<size_t>(base64EncodedLength(static_cast<int>(content.size()))) + 1);
    const int n = base64Encode(encoded.data(), reinterpret_cast<unsigned char*>(content.data()),
                               static_cast<int>(content.size()));
    const std::string needle = "\"c\": \"" + std::string(encoded.begin(), encoded.begin() + n) + "\"";
    const auto texts = seiTexts(server_->recordPath(stream));
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                            [&](const std::string& t) { return t.find(needle) != std::string::npos; }))
        << texts.size() << " SEI texts, none with " << needle;
}

// The bright square in the middle of a 16:9 clip stays square in the 198x352 push (the picture is
// cut to the push's aspect ratio, as the video module's aspect-fill mode does).
TEST_F(QZPushStream, WideInputKeepsItsAspectRatioInThePortraitPreset) {
    const std::string clip = (folder_ / "wide.mp4").string();
    const auto made = trv::test::RunProcess(
        {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
         "color=black:size=640x360:rate=20,drawbox=x=230:y=90:w=180:h=180:color=white:t=fill", "-t", "2", "-c:v",
         "libx264", "-pix_fmt", "yuv420p", clip},
        60s);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string stream = trv::test::UniqueStreamName("qzwide");
    const auto run = push(stream, {"--input", clip, "--stream-type", "1"});
    EXPECT_NE(run.out.find("video: h264"), std::string::npos) << run.out;

    const auto frame = trv::test::RunProcess({"ffmpeg", "-v", "error", "-ss", middleVideoSeek(server_->recordPath(stream)),
                                              "-i", server_->recordPath(stream),
                                              "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"},
                                             30s);
    constexpr int kWidth = 198;
    constexpr int kHeight = 352;
    ASSERT_EQ(frame.out.size(), static_cast<size_t>(kWidth * kHeight)) << frame.err;
    int left = kWidth, right = -1, top = kHeight, bottom = -1;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            if (static_cast<uint8_t>(frame.out[static_cast<size_t>(y * kWidth + x)]) < 128) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    ASSERT_GE(right, left) << "no bright square in the picture";
    const double width = right - left + 1;
    const double height = bottom - top + 1;
    EXPECT_NEAR(width / height, 1.0, 0.15) << width << "x" << height;
    EXPECT_NEAR(height, 176, 12);
}

// With --orientation landscape a 16:9 clip is pushed whole at 352x198: white blocks in its
// top-left and bottom-right corners reach the pushed picture's corners (the portrait preset keeps
// only the clip's middle, without either block).
TEST_F(QZPushStream, LandscapeOrientationPushesAWideInputWhole) {
    const std::string clip = (folder_ / "corners.mp4").string();
    const auto made = trv::test::RunProcess(
        {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
         "color=black:size=640x360:rate=20,drawbox=x=0:y=0:w=64:h=64:color=white:t=fill,"
         "drawbox=x=576:y=296:w=64:h=64:color=white:t=fill",
         "-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", clip},
        60s);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    struct Case {
        const char* orientation;
        int width, height;
        bool corners;
    };
    for (const Case c : {Case{"landscape", 352, 198, true}, Case{"portrait", 198, 352, false}}) {
        SCOPED_TRACE(c.orientation);
        const std::string stream = trv::test::UniqueStreamName("qzorient");
        push(stream, {"--input", clip, "--stream-type", "1", "--orientation", c.orientation});
        const auto frame = trv::test::RunProcess({"ffmpeg", "-v", "error", "-ss", middleVideoSeek(server_->recordPath(stream)),
                                              "-i", server_->recordPath(stream),
                                                  "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"},
                                                 30s);
        ASSERT_EQ(frame.out.size(), static_cast<size_t>(c.width * c.height)) << frame.err;
        const auto at = [&](int x, int y) { return static_cast<uint8_t>(frame.out[static_cast<size_t>(y * c.width + x)]); };
        int brightCorners = 0;
        for (const auto& [x, y] : {std::pair{8, 8}, std::pair{c.width - 9, c.height - 9}}) brightCorners += at(x, y) > 128;
        EXPECT_EQ(brightCorners, c.corners ? 2 : 0);
        EXPECT_LT(at(c.width / 2, c.height / 2), 64);
    }
}

bool isMagenta(const std::array<int, 3>& rgb) { return rgb[0] > 200 && rgb[1] < 60 && rgb[2] > 200; }

// Row y of a picture file (the first frame after the seek of a recording; the video of a push
// that draws may start a second after its audio): the mark covers
// [from, to), and beyond it magenta is no wider than one of the moving test picture's bars (a
// magenta bar passes by now and then).
void expectMarkInRow(const std::string& path, int y, const std::vector<std::string>& seek, int from, int to,
                     int bar) {
    std::vector<std::string> argv{"ffmpeg", "-v", "error"};
    argv.insert(argv.end(), seek.begin(), seek.end());
    const std::string crop = "format=rgb24,crop=iw:1:0:" + std::to_string(y);
    argv.insert(argv.end(), {"-i", path, "-frames:v", "1", "-vf", crop, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    const auto run = trv::test::RunProcess(argv, 30s);
    std::vector<bool> row;
    for (size_t i = 0; i + 2 < run.out.size(); i += 3)
        row.push_back(isMagenta({static_cast<uint8_t>(run.out[i]), static_cast<uint8_t>(run.out[i + 1]),
                                 static_cast<uint8_t>(run.out[i + 2])}));
    ASSERT_GT(static_cast<int>(row.size()), to + bar) << path << ": " << run.err;
    for (int x = from; x < to; ++x) EXPECT_TRUE(row[static_cast<size_t>(x)]) << path << " x=" << x;
    int beyond = 0;
    for (size_t x = static_cast<size_t>(to) + 2; x < row.size(); ++x) beyond += row[x] ? 1 : 0;
    EXPECT_LE(beyond, bar + 2) << path;
}

// A magenta 48 x 32 watermark at (16, 16) of the 198x352 push, and at half that in the preview
// picture, which is the preview's own size (half the push).
TEST_F(QZPushStream, WatermarkShowsInTheStreamAndThePreviewPicture) {
    const std::string mark = (folder_ / "mark.png").string();
    const auto made = trv::test::RunProcess(
        {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=magenta:size=48x32", "-frames:v", "1", mark}, 30s);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string preview = (folder_ / "preview.png").string();
    const std::string stream = trv::test::UniqueStreamName("qzmark");
    const auto run = push(stream, {"--watermark", mark, "--preview-png", preview});
    const std::string recording = server_->recordPath(stream);
    // The bars are an eighth of the width: 24 pixels in the push, 12 in the preview.
    expectMarkInRow(recording, 32, {"-sseof", "-1"}, 18, 62, 24);
    ASSERT_TRUE(std::filesystem::exists(preview)) << run.out;
    expectMarkInRow(preview, 16, {}, 9, 31, 12);
}

// The dispatch gives nothing here, so the speed test's one candidate is the address itself, its
// host resolved: the local server, which it measures before the push goes there.
TEST_F(QZPushStream, SpeedTestMeasuresTheResolvedAddressBeforeThePush) {
    const std::string stream = trv::test::UniqueStreamName("qzspeed");
    std::string url = server_->publishUrl(stream);
    const auto host = url.find("127.0.0.1");
    ASSERT_NE(host, std::string::npos);
    url.replace(host, std::string("127.0.0.1").size(), "localhost");
    std::vector<std::string> argv{QZPUSH_BINARY, "--url", url, "--duration", "2", "--preset", "0", "--encoder", "sw",
                                  "--speed-test"};
    trv::test::UseQzpushEnvironment();
    const auto run = trv::test::RunProcess(argv, trv::test::eventWait(90s));
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::string measured = "qzpush: speed: rtmp://127.0.0.1:";
    const auto at = run.out.find(measured);
    ASSERT_NE(at, std::string::npos) << run.out;
    const auto line = run.out.substr(at, run.out.find('\n', at) - at);
    EXPECT_NE(line.find(" Kb/s"), std::string::npos) << line;
    EXPECT_LT(at, run.out.find("qzpush: live")) << "measured before the push";
    EXPECT_TRUE(server_->waitForRecording(stream, 10s));
}

} // namespace
