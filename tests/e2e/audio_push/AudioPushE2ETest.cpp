// The default audio configuration captures the microphone and mixes background music into the
// sent audio: what the server records carries both.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Platform/AudioToolbox/AudioDevice.h"
#include "TRVCoder/TRVMonitorDataTransfer.h"
#include "QZMediaCapture/TRVLiveStreaming.h"
#include "tests/support/capture/CaptureTestSupport.h"
#include "tests/support/rtmp/Ffprobe.h"
#include "tests/support/rtmp/ProcessRunner.h"
#include "tests/support/rtmp/RtmpTestServer.h"

using namespace trv::capturetest;
using trv::test::RtmpTestServer;

namespace {

// Share of the signal's energy at one frequency (Goertzel against the total).
double ToneShare(const std::vector<int16_t>& s, double frequency, double rate) {
    const double coeff = 2.0 * std::cos(2.0 * M_PI * frequency / rate);
    double s1 = 0, s2 = 0, total = 0;
    for (const int16_t v : s) {
        const double s0 = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
        total += static_cast<double>(v) * v;
    }
    if (total <= 0) return 0;
    return 2.0 * (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (static_cast<double>(s.size()) * total);
}

class AudioPush : public ::testing::Test {
protected:
    void SetUp() override {
        auto found = RtmpTestServer::fromFixture();
        ASSERT_TRUE(found) << "nginx fixture not running";
        server_ = *found;
        device_->setSource(VirtualAudioDevice::toneSource(300, 1500));
        AudioDevice::setCurrentDevice(device_);
    }
    void TearDown() override { AudioDevice::setCurrentDevice(nullptr); }
    TempDocuments documents_;
    std::optional<RtmpTestServer> server_;
    std::shared_ptr<VirtualAudioDevice> device_ = VirtualAudioDevice::make();
};

TEST_F(AudioPush, MicrophoneAndMusicAreRecorded) {
    const std::string musicFile = (documents_.path() / "music.m4a").string();
    ASSERT_EQ(trv::test::RunProcess({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "sine=frequency=1000:sample_rate=48000:duration=2", "-ac", "2", musicFile},
                                    30s)
                  .exitCode,
              0);
    const std::string stream = trv::test::UniqueStreamName("audio_module");
    auto config = makeConfiguration(QZ_HAVE_AUDIO);
    config->sQZAudioParaCtx->isUseExternalCapture = false;  // the default: the microphone
    auto capture = QZMediaCapture::initLiveStream(server_->publishUrl(stream), config);
    ASSERT_TRUE(capture);
    EXPECT_EQ(device_->openCaptureStreams(), 1);
    EXPECT_EQ(device_->openPlaybackStreams(), 1);

    ASSERT_EQ(startPush(*capture), nullptr);
    ASSERT_TRUE(capture->startPlayMusic(musicFile, true));
    capture->setMixIntensity(10);
    // Six seconds of the live push, on the push's own statistics.
    auto statistics = std::make_shared<Awaited<std::shared_ptr<const QZStatisticsObject>>>();
    capture->setOnStatisticInfoGot([statistics](const std::shared_ptr<const QZStatisticsObject>& s) { statistics->set(s); });
    ASSERT_TRUE(statistics->wait(20s, 6));
    EXPECT_GT(statistics->value()->audioSendBitRate, 0u);
    EXPECT_TRUE(capture->stopPlayMusic());
    EXPECT_EQ(stopPush(*capture), nullptr);
    capture->unInitLiveStream();
    // The release of the push ends on its own queue; the module goes with it.
    for (int i = 0; i < 500 && device_->openCaptureStreams() != 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(device_->openCaptureStreams(), 0) << "the module is freed with the capture object";

    ASSERT_TRUE(server_->waitForRecording(stream, 10s));
    const std::string recording = server_->recordPath(stream);
    const auto probe = trv::test::Ffprobe(recording);
    ASSERT_TRUE(probe.ok) << probe.error;
    const auto* audio = probe.stream("audio");
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->codecName, "aac");
    EXPECT_EQ(audio->sampleRate, 44100);
    EXPECT_GT(probe.packetsOf(audio->index).size(), 100u);

    const std::string pcm = (documents_.path() / "recording.raw").string();
    ASSERT_EQ(trv::test::RunProcess({"ffmpeg", "-v", "error", "-y", "-i", recording, "-f", "s16le", "-ac", "1", "-ar",
                                     "44100", pcm},
                                    30s)
                  .exitCode,
              0);
    std::vector<int16_t> decoded(std::filesystem::file_size(pcm) / 2);
    {
        std::ifstream raw(pcm, std::ios::binary);
        raw.read(reinterpret_cast<char*>(decoded.data()), static_cast<std::streamsize>(decoded.size() * 2));
    }
    ASSERT_GT(decoded.size(), 44100u * 4);
    // A second of the push where the music plays: its tone and the microphone's are both there.
    // The second is looked for (half-second steps) rather than taken at a fixed place: on a
    // loaded machine the music's decoding can fall behind the device's clock for a while, and the
    // mixer then has only the microphone to send.
    double music = 0;
    double microphone = 0;
    for (size_t start = 0; start + 44100 <= decoded.size(); start += 44100 / 2) {
        const std::vector<int16_t> window(decoded.begin() + static_cast<std::ptrdiff_t>(start),
                                          decoded.begin() + static_cast<std::ptrdiff_t>(start + 44100));
        const double share = ToneShare(window, 1000, 44100);
        if (share > music) {
            music = share;
            microphone = ToneShare(window, 300, 44100);
        }
    }
    EXPECT_GT(music, 0.3) << "music " << music << " microphone " << microphone;
    EXPECT_GT(microphone, 0.01) << "music " << music << " microphone " << microphone;
}

} // namespace

namespace {

class NoDataDelegate : public QZAudioCaptureDelegate {
public:
    void QZavAudioSession_20s_NoData() override { noData.set(true); }
    Awaited<bool> noData;
};

// Twenty seconds without captured audio: the capture object's watchdog resets the capture and
// tells the application; capture goes on afterwards.
TEST_F(AudioPush, WatchdogResetsTheMicrophone) {
    LogCapture log;
    auto capture = QZMediaCapture::initLiveStream(server_->publishUrl("watchdog"), [] {
        auto config = makeConfiguration(QZ_HAVE_AUDIO);
        config->sQZAudioParaCtx->isUseExternalCapture = false;
        return config;
    }());
    ASSERT_TRUE(capture);
    auto delegate = std::make_shared<NoDataDelegate>();
    capture->setAudioCaptureDelegate(delegate);
    const auto monitor = TRVMonitorDataTransfer::shareInstance();
    monitor->monitorDataInit();
    for (int second = 0; second < 20; ++second) monitor->monitorData();
    EXPECT_TRUE(delegate->noData.wait(5s));
    EXPECT_TRUE(log.contains("触发音频采集监控回调时,重置音频设备"));
    EXPECT_EQ(device_->openCaptureStreams(), 1) << "the capture unit was closed and opened again";
    monitor->monitorDataUnInit();
    capture->unInitLiveStream();
}

} // namespace
