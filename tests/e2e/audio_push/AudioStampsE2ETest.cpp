// A minute of audio and video, read back from the server's recording: the audio stamps advance
// by one AAC frame (23.2 ms at 44.1 kHz, 23 or 24 once rounded to the millisecond) save where the
// log names a re-anchor, the tags arrive in stamp order (ffmpeg reports no falling stamps, the
// writer raises none), and the audio stamps keep within a video frame of the capture clock that
// stamps the video.
// Once with the microphone (the virtual device) and background music, once with PCM the
// application hands over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "Platform/AudioToolbox/AudioDevice.h"
#include "QZMediaCapture/TRVLiveStreaming.h"
#include "tests/support/capture/CaptureTestSupport.h"
#include "tests/support/rtmp/Ffprobe.h"
#include "tests/support/rtmp/ProcessRunner.h"
#include "tests/support/rtmp/RtmpTestServer.h"

using namespace trv::capturetest;
using trv::test::RtmpTestServer;

namespace {

constexpr int kSeconds = 60;
constexpr int kFps = 20;
constexpr int64_t kVideoFrameMs = 1000 / kFps;

class AudioStamps : public ::testing::Test {
protected:
    void SetUp() override {
        auto found = RtmpTestServer::fromFixture();
        ASSERT_TRUE(found) << "nginx fixture not running";
        server_ = *found;
        device_->setSource(VirtualAudioDevice::toneSource(300, 1500));
        AudioDevice::setCurrentDevice(device_);
    }
    void TearDown() override { AudioDevice::setCurrentDevice(nullptr); }

    // Pushes for kSeconds with the feeder's video (and its PCM when `externalPcm`), and checks
    // the recording.
    void pushAndCheck(bool externalPcm, const std::string& musicFile) {
        const std::string stream = trv::test::UniqueStreamName(externalPcm ? "stamps_pcm" : "stamps_mic");
        auto config = makeConfiguration(QZ_HAVE_AV, QZ_HRD_NO);
        config->sQZAudioParaCtx->isUseExternalCapture = externalPcm;
        const auto [width, height] = pushedSize(*config);
        LogCapture log;
        auto capture = QZMediaCapture::initLiveStream(server_->publishUrl(stream), config);
        ASSERT_TRUE(capture);
        auto statistics = std::make_shared<Awaited<std::shared_ptr<const QZStatisticsObject>>>();
        capture->setOnStatisticInfoGot(
            [statistics](const std::shared_ptr<const QZStatisticsObject>& s) { statistics->set(s); });
        MediaFeeder feeder(capture, true, externalPcm, width, height, kFps);
        ASSERT_EQ(startPush(*capture), nullptr);
        if (!musicFile.empty()) {
            ASSERT_TRUE(capture->startPlayMusic(musicFile, true));
            capture->setMixIntensity(10);
        }
        // Statistics come once a second from going live.
        ASSERT_TRUE(statistics->wait(std::chrono::seconds(kSeconds + 30), kSeconds));
        if (!musicFile.empty()) {
            EXPECT_TRUE(capture->stopPlayMusic());
        }
        EXPECT_EQ(stopPush(*capture), nullptr);
        feeder.stop();
        capture->unInitLiveStream();
        ASSERT_TRUE(log.waitFor("RTMPSendImpl -> timestamps raised to the last sent one", 10s));
        const size_t reanchors = log.count("audio stamps re-anchored");

        ASSERT_TRUE(server_->waitForRecording(stream, 10s));
        const std::string recording = server_->recordPath(stream);
        const auto probe = trv::test::Ffprobe(recording);
        ASSERT_TRUE(probe.ok) << probe.error;
        const auto* audio = probe.stream("audio");
        const auto* video = probe.stream("video");
        ASSERT_TRUE(audio && video);
        ASSERT_EQ(audio->sampleRate, 44100);

        const auto audioPackets = probe.packetsOf(audio->index);
        const auto videoPackets = probe.packetsOf(video->index);
        ASSERT_GT(audioPackets.size(), static_cast<size_t>((kSeconds - 5) * 43));
        ASSERT_GT(videoPackets.size(), static_cast<size_t>((kSeconds - 5) * kFps / 2));
        std::ostringstream offBeat;
        size_t offBeatCount = 0;
        for (size_t i = 1; i < audioPackets.size(); ++i) {
            const int64_t delta = audioPackets[i].dts - audioPackets[i - 1].dts;
            if (delta >= 22 && delta <= 24) continue;
            if (++offBeatCount <= 10) offBeat << " [" << i << "] " << delta;
        }
        EXPECT_LE(offBeatCount, reanchors) << "audio deltas off the frame duration:" << offBeat.str();

        // Written in stamp order: no tag of either medium earlier than the one before it.
        int64_t last = 0;
        size_t falling = 0;
        for (const auto& packet : probe.packets) {
            if (packet.dts < last) ++falling;
            last = std::max(last, packet.dts);
        }
        EXPECT_EQ(falling, 0u);
        EXPECT_TRUE(log.contains("RTMPSendImpl -> timestamps raised to the last sent one: 0"));
        // The plain decode names no audio stamp; its video complaints at the nominal frame rate (jittered
        // pictures rounded onto one slot) are left out: decoded in the stream's own time base, nothing.
        // The message numbers ffmpeg's output streams: the video first, then the audio, whatever the
        // order of the streams in the recording.
        const auto decode = trv::test::RunProcess({"ffmpeg", "-nostdin", "-v", "error", "-i", recording, "-f", "null", "-"},
                                                  60s);
        EXPECT_EQ(decode.err.find("non monotonically increasing dts to muxer in stream 1:"), std::string::npos)
            << decode.err.substr(0, 2000);
        EXPECT_EQ(trv::test::FfmpegDecodeErrors(recording), "");

        // Video is stamped with the capture clock on arrival; the audio stamps stay within a video
        // frame of that clock (jitter removed), outside a re-anchor.
        std::vector<std::string> figures;
        for (const auto& line : log.lines())
            if (line.find("audio stamps of the push: ") != std::string::npos) figures.push_back(line);
        ASSERT_EQ(figures.size(), 1u);
        long long reanchorCount = -1, lagLow = 0, lagHigh = 0;
        ASSERT_EQ(std::sscanf(figures[0].substr(figures[0].find("audio stamps of the push: ")).c_str(),
                              "audio stamps of the push: %lld re-anchors, behind the capture clock by %lld to %lld ms",
                              &reanchorCount, &lagLow, &lagHigh),
                  3)
            << figures[0];
        EXPECT_EQ(static_cast<size_t>(reanchorCount), reanchors);
        EXPECT_LE(std::abs(lagLow), kVideoFrameMs) << figures[0];
        EXPECT_LE(std::abs(lagHigh), kVideoFrameMs) << figures[0];
    }

    TempDocuments documents_;
    std::optional<RtmpTestServer> server_;
    std::shared_ptr<VirtualAudioDevice> device_ = VirtualAudioDevice::make();
};

TEST_F(AudioStamps, MicrophoneAndMusicAdvanceByTheFrameDuration) {
    const std::string musicFile = (documents_.path() / "music.m4a").string();
    ASSERT_EQ(trv::test::RunProcess({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "sine=frequency=1000:sample_rate=48000:duration=3", "-ac", "2", musicFile},
                                    30s)
                  .exitCode,
              0);
    pushAndCheck(false, musicFile);
}

TEST_F(AudioStamps, ExternalPcmAdvancesByTheFrameDuration) { pushAndCheck(true, ""); }

}  // namespace
