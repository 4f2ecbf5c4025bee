// Local MP4 recording: real files read back with ffprobe and decoded with ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <future>
#include <random>
#include <vector>

#include "Platform/CoreMedia/CMFormatDescription.h"
#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "Platform/CoreVideo/CVPixelBuffer.h"
#include "TRVBasicModuleFramework/TRVMp4Recorder.h"
#include "tests/support/rtmp/Ffprobe.h"
#include "tests/support/rtmp/ProcessRunner.h"
#include "tests/support/rtmp/SmallDisk.h"

using namespace std::chrono_literals;

namespace {

// Makes a unique folder under the system temp folder and removes it and its contents on
// destruction. The error_code overload keeps the destructor from throwing.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mp4rec-XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Builds a sample buffer around a new pixel buffer of the given format. The buffer is filled with
// a pattern that changes with n and stamped at n*1000/fps ms; for n=7 at 20 fps that is 350/1000
// s. Returns nullptr if any creation step fails.
CMSampleBufferRef frame(OSType format, int width, int height, int64_t n, int fps) {
    CVPixelBufferRef buffer;
    if (CVPixelBufferCreate(width, height, format, nullptr, &buffer) != kCVReturnSuccess) return nullptr;
    CVPixelBufferLockBaseAddress(buffer, 0);
    if (CVPixelBufferIsPlanar(buffer)) {
        for (size_t plane = 0; plane < CVPixelBufferGetPlaneCount(buffer); ++plane) {
            auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, plane));
            const size_t stride = CVPixelBufferGetBytesPerRowOfPlane(buffer, plane);
            for (size_t y = 0; y < CVPixelBufferGetHeightOfPlane(buffer, plane); ++y) {
                // Writes every byte of the stride, padding included. The uint8_t cast wraps x + y
                // + 3n modulo 256.
                for (size_t x = 0; x < stride; ++x) base[y * stride + x] = static_cast<uint8_t>(x + y + n * 3);
            }
        }
    } else {
        auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
        const size_t stride = CVPixelBufferGetBytesPerRow(buffer);
        for (int y = 0; y < height; ++y) {
            for (size_t x = 0; x < stride; ++x) base[y * stride + x] = static_cast<uint8_t>(x * 2 + y + n);
        }
    }
    CVPixelBufferUnlockBaseAddress(buffer, 0);
    CMVideoFormatDescriptionRef description;
    if (CMVideoFormatDescriptionCreateForImageBuffer(buffer, &description) != noErr) return nullptr;
    // The fields are duration, presentation time and decode time; only the presentation time is
    // set.
    CMSampleTimingInfo timing{kCMTimeInvalid, CMTimeMake(n * 1000 / fps, 1000), kCMTimeInvalid};
    CMSampleBufferRef sample;
    if (CMSampleBufferCreateReadyWithImageBuffer(buffer, description, &timing, &sample) != noErr) return nullptr;
    return sample;
}

// Describes packed 16-bit signed mono PCM: 2 bytes per frame and per packet, one frame per packet.
AudioStreamBasicDescription pcm(double rate) {
    AudioStreamBasicDescription d;
    d.mSampleRate = rate;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    d.mBytesPerPacket = d.mBytesPerFrame = 2;
    d.mFramesPerPacket = 1;
    d.mChannelsPerFrame = 1;
    d.mBitsPerChannel = 16;
    return d;
}

// One second of media: 20 frames and 44100 samples of a tone.
void feedOneSecond(TRVMp4Recorder& recorder, OSType format, int width, int height) {
    constexpr int kFps = 20;
    std::vector<int16_t> block(1024);
    int64_t sample = 0;
    for (int n = 0; n < kFps; ++n) {
        recorder.record(frame(format, width, height, n, kFps), true);
        // Audio is sent in 1024-sample blocks until it reaches 2205 samples per frame fed. Blocks
        // overshoot, so the second ends with 44 blocks, 45056 samples, about 1.02 s.
        while (sample < static_cast<int64_t>(n + 1) * 44100 / kFps) {
            // A 440 Hz sine at amplitude 6000 of the 32767 range.
            for (auto& s : block) s = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * static_cast<double>(sample++) / 44100));
            // One mono buffer holding 2048 bytes, two per sample.
            AudioBufferList list{AudioBuffer{1, static_cast<UInt32>(block.size() * 2), block.data()}};
            recorder.recordAudioBufferList(list, static_cast<uint32_t>(block.size()), pcm(44100));
        }
    }
}

// A picture of noise: the encoder cannot squeeze it, so the file grows at the bit rate.
CMSampleBufferRef noiseFrame(int width, int height, int64_t n, int fps, std::mt19937& random) {
    // Starts from a planar frame and overwrites every plane, row padding included, with generator
    // bytes. The fixed seed below makes the noise the same on each run.
    CMSampleBufferRef sample = frame(kCVPixelFormatType_420YpCbCr8Planar, width, height, n, fps);
    if (!sample) return nullptr;
    const CVImageBufferRef image = CMSampleBufferGetImageBuffer(sample);
    CVPixelBufferLockBaseAddress(image, 0);
    for (size_t plane = 0; plane < CVPixelBufferGetPlaneCount(image); ++plane) {
        auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(image, plane));
        const size_t bytes = CVPixelBufferGetBytesPerRowOfPlane(image, plane) * CVPixelBufferGetHeightOfPlane(image, plane);
        for (size_t i = 0; i < bytes; ++i) base[i] = static_cast<uint8_t>(random());
    }
    CVPixelBufferUnlockBaseAddress(image, 0);
    return sample;
}

struct ModeCase {
    const char* name;
    int32_t mode;
    OSType format;
    bool video;
    bool audio;
};

// gtest calls this to print a parameter, so failures name the case instead of dumping its bytes.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class RecordModes : public ::testing::TestWithParam<ModeCase> {};

// Each record mode yields exactly its tracks; video is scaled to the recording's size whatever
// the source format and size; both tracks last the second that was fed and decode cleanly.
TEST_P(RecordModes, FileHoldsTheTracksTheModeNames) {
    const ModeCase c = GetParam();
    TempFolder folder;
    const std::string path = folder.file("clip.mp4");
    auto param = std::make_shared<TRVMp4RecorderParam>();
    // The sources are fed at 640x360, so every video case also checks that frames are scaled to
    // 320x180.
    param->setVideoDimens(320, 180);
    param->setVideoBitrate(300000);
    param->setVideoFrameInterval(15);
    param->setMode(3);
    TRVMp4Recorder recorder;
    ASSERT_TRUE(recorder.startRecordMp4("file://" + path, param, c.mode, nullptr));
    EXPECT_TRUE(recorder.isRecording());
    feedOneSecond(recorder, c.format, 640, 360);
    recorder.stopRecording();
    EXPECT_FALSE(recorder.isRecording());

    const auto probe = trv::test::Ffprobe(path);
    ASSERT_TRUE(probe.ok) << probe.error;
    const auto* video = probe.stream("video");
    const auto* audio = probe.stream("audio");
    ASSERT_EQ(video != nullptr, c.video);
    ASSERT_EQ(audio != nullptr, c.audio);
    const auto seconds = trv::test::FfprobeStreamDurations(path);
    if (video) {
        EXPECT_EQ(video->codecName, "h264");
        EXPECT_EQ(video->width, 320);
        EXPECT_EQ(video->height, 180);
        // Twenty packets, one for each frame fed.
        EXPECT_EQ(probe.packetsOf(video->index).size(), 20u);
        EXPECT_NEAR(seconds.at("video"), 1.0, 0.15);
    }
    if (audio) {
        EXPECT_EQ(audio->codecName, "aac");
        EXPECT_EQ(audio->sampleRate, 44100);
        EXPECT_NEAR(seconds.at("audio"), 1.0, 0.1);
    }
    // An empty string means ffmpeg decoded the whole file without reporting an error.
    EXPECT_EQ(trv::test::FfmpegDecodeErrors(path), "");
    // Written in fragments (a crash loses only the last), still one file of the name asked for.
    const auto boxes = trv::test::Mp4TopLevelBoxes(path);
    ASSERT_FALSE(boxes.empty());
    // ftyp comes first, and a moof box shows the file was written as fragments.
    EXPECT_EQ(boxes.front(), "ftyp");
    EXPECT_NE(std::find(boxes.begin(), boxes.end(), "moof"), boxes.end());
}

// The cases cover NV12 full range with both tracks, audio alone, BGRA through the non-planar
// branch of frame, and planar I420 with three planes. The lambda turns each case's name into its
// test name.
INSTANTIATE_TEST_SUITE_P(Mp4, RecordModes,
                         ::testing::Values(ModeCase{"AudioVideoNV12", TRVMp4RecordModeAudioVideo,
                                                    kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, true, true},
                                           ModeCase{"AudioOnly", TRVMp4RecordModeAudioOnly,
                                                    kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, false, true},
                                           ModeCase{"VideoOnlyBGRA", TRVMp4RecordModeVideoOnly, kCVPixelFormatType_32BGRA,
                                                    true, false},
                                           ModeCase{"AudioVideoI420", TRVMp4RecordModeAudioVideo,
                                                    kCVPixelFormatType_420YpCbCr8Planar, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TRVMp4Recorder, RefusesWhatItCannotRecord) {
    TempFolder folder;
    auto param = std::make_shared<TRVMp4RecorderParam>();
    param->setVideoDimens(320, 180);
    param->setVideoBitrate(300000);
    TRVMp4Recorder recorder;
    // 5 is not one of the record modes.
    EXPECT_FALSE(recorder.startRecordMp4(folder.file("a.mp4"), param, 5, nullptr)) << "unknown mode";
    EXPECT_FALSE(recorder.startRecordMp4(folder.file("a.mp4"), nullptr, 0, nullptr)) << "no parameters";
    EXPECT_FALSE(recorder.startRecordMp4(folder.file("missing/a.mp4"), param, 0, nullptr)) << "no such folder";
    EXPECT_FALSE(recorder.startRecordMp4("", param, 0, nullptr));
    auto odd = std::make_shared<TRVMp4RecorderParam>(*param);
    // An odd width is refused when video is recorded.
    odd->setVideoDimens(321, 180);
    EXPECT_FALSE(recorder.startRecordMp4(folder.file("a.mp4"), odd, 0, nullptr));
    // Audio alone needs no picture size.
    EXPECT_TRUE(recorder.startRecordMp4(folder.file("b.mp4"), odd, TRVMp4RecordModeAudioOnly, nullptr));
    // A second start while one recording runs fails and creates no file.
    EXPECT_FALSE(recorder.startRecordMp4(folder.file("c.mp4"), param, 0, nullptr)) << "one recording at a time";
    recorder.stopRecording();
    recorder.stopRecording();  // a second stop does nothing
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_TRUE(std::filesystem::exists(folder.file("b.mp4")));
    EXPECT_FALSE(std::filesystem::exists(folder.file("c.mp4")));
}

// A disk that fills up: the error block hears it while the recording runs, with the errno beneath
// it and the file named, and what was written before plays.
TEST(TRVMp4Recorder, FullDiskReachesTheErrorBlockWhenItHappens) {
    // A 300 KiB volume; the test is skipped where one cannot be mounted.
    trv::test::SmallDisk disk(300 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "no small disk to fill: " << disk.error();
    const std::string path = disk.file("full.mp4");
    auto param = std::make_shared<TRVMp4RecorderParam>();
    param->setVideoDimens(320, 180);
    param->setVideoBitrate(1000000);
    param->setVideoFrameInterval(15);
    std::promise<NSErrorPtr> failed;
    auto heard = failed.get_future();
    TRVMp4Recorder recorder;
    ASSERT_TRUE(recorder.startRecordMp4(path, param, TRVMp4RecordModeVideoOnly,
                                        [&failed](const NSErrorPtr& error) { failed.set_value(error); }));
    // At 1 Mbit/s of noise 300 KiB last about 2.5 s: up to 30 s are fed, a second at a time.
    constexpr int kFps = 20;
    std::mt19937 random(7);
    // Feeding stops at the first reported error or after 600 frames, 30 seconds' worth.
    for (int64_t n = 0; n < 30 * kFps && heard.wait_for(0s) != std::future_status::ready; ++n) {
        recorder.record(noiseFrame(320, 180, n, kFps, random), true);
        // After each second of frames, waits up to 500 ms so the writer can reach the full disk
        // and report it before more is fed.
        if (n % kFps == kFps - 1) heard.wait_for(500ms);
    }
    ASSERT_EQ(heard.wait_for(10s), std::future_status::ready) << "the full disk was not reported while recording";
    const NSErrorPtr error = heard.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, TRVMp4RecorderErrorDomain);
    // The description must name the file that could not be written.
    EXPECT_NE(error->localizedDescription().find(path), std::string::npos) << error->localizedDescription();
    ASSERT_TRUE(error->underlyingError);
    EXPECT_EQ(error->underlyingError->domain, NSPOSIXErrorDomain);
    EXPECT_EQ(error->underlyingError->code, ENOSPC);
    recorder.stopRecording();

    const auto seconds = trv::test::FfprobeStreamDurations(path);
    ASSERT_TRUE(seconds.count("video")) << "what was written before the disk filled does not play";
    // At least a second of video must play from what reached the disk before it filled.
    EXPECT_GE(seconds.at("video"), 1.0);
}

TEST(TRVMp4Recorder, DroppingTheRecorderFinishesTheFile) {
    TempFolder folder;
    const std::string path = folder.file("dropped.mp4");
    auto param = std::make_shared<TRVMp4RecorderParam>();
    param->setVideoDimens(160, 90);
    {
        TRVMp4Recorder recorder;
        ASSERT_TRUE(recorder.startRecordMp4(path, param, TRVMp4RecordModeAudioVideo, nullptr));
        feedOneSecond(recorder, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 160, 90);
    }
    const auto probe = trv::test::Ffprobe(path);
    ASSERT_TRUE(probe.ok) << probe.error;
    EXPECT_TRUE(probe.stream("video"));
    EXPECT_TRUE(probe.stream("audio"));
}

} // namespace
