// Local MP4 recording through the capture object, without a push: the recording's size, the
// restart on a frame-size change and the names of the files that continue a recording.
#include <gtest/gtest.h>

#include <fstream>

#include "QZCommon/QZSwitchClassify.h"
#include "QZMediaCapture/QZMediaCaptureImpl.h"
#include "QZMediaCapture/TRVLiveStreaming.h"
#include "tests/support/capture/CaptureTestSupport.h"
#include "tests/support/rtmp/Ffprobe.h"

using namespace trv::capturetest;

namespace {

// Each test starts with an AV object built by makeConfiguration(QZ_HAVE_AV, QZ_HRD_AV, 3). Frames
// are fed by hand and no push is started, and TearDown takes the object down.
class QZMediaCaptureRecord : public ::testing::Test {
protected:
    void SetUp() override {
        config_ = makeConfiguration(QZ_HAVE_AV, QZ_HRD_AV, 3);
        capture_ = QZMediaCapture::initLiveStream("rtmp://127.0.0.1:1/live/record", config_);
        ASSERT_TRUE(capture_);
    }
    void TearDown() override {
        if (capture_) capture_->unInitLiveStream();
    }
    // Turns a quality level into the frame size the classifier gives for the configured
    // orientation and render mode. Expected sizes therefore follow the configuration rather than
    // fixed numbers.
    CGSize levelSize(int32_t level) const {
        const auto& video = *config_->sQZVideoParaCtx;
        return QZSwitchClassify::videoStreamingQualityConvertSize(level, video.interfaceOrientation,
                                                                  video.videoRenderMode);
    }
    // Frames of the encode branch as the video module hands them over, with the matching PCM.
    void feed(CGSize size, int frames) {
        // Each step sends one video frame whose timestamp is frame_ × 50 ms, so frame 4 is at 200
        // ms, plus 2205 samples of value 500. frame_ carries on across calls, so timestamps never
        // go back when the size changes.
        for (int i = 0; i < frames; ++i, ++frame_) {
            QZMediaCaptureImpl::of(capture_)->didOutputVideoModuleEncodeSampleBuffer(makeTestFrame(static_cast<int>(size.width),
                                                                           static_cast<int>(size.height), frame_,
                                                                           CMTimeMake(frame_ * 50, 1000)));
            std::vector<int16_t> pcm(2205, 500);
            // One single-channel buffer whose byte size is twice the int16_t sample count; the
            // sample count goes in as the second argument.
            AudioBufferList list{AudioBuffer{1, static_cast<UInt32>(pcm.size() * 2), pcm.data()}};
            capture_->externalInputAudioBufferList(list, static_cast<int64_t>(pcm.size()));
        }
    }
    std::string file(const std::string& name) const { return (documents_.path() / name).string(); }

    TempDocuments documents_;
    LogCapture log_;
    std::shared_ptr<QZLiveStreamingParaCtxConfiguration> config_;
    std::shared_ptr<QZMediaCapture> capture_;
    int64_t frame_ = 0;
};

// Probes the file and checks the video stream's width and height. By default it also requires an
// audio stream.
void expectVideoSize(const std::string& path, CGSize size, bool audio = true) {
    const auto probe = trv::test::Ffprobe(path);
    ASSERT_TRUE(probe.ok) << path << ": " << probe.error;
    const auto* video = probe.stream("video");
    ASSERT_TRUE(video) << path;
    EXPECT_EQ(video->width, static_cast<int>(size.width)) << path;
    EXPECT_EQ(video->height, static_cast<int>(size.height)) << path;
    EXPECT_EQ(probe.stream("audio") != nullptr, audio) << path;
}

// Only one recording runs at a time: a second start fails and creates no file. A change of both
// sides restarts into the next free name, clip(1).mp4. An existing clip(2).mp4 is skipped and left
// intact, so the third part goes to clip(3).mp4. A frame with only its height changed causes no
// restart, and one start line is logged per file, three in all.
TEST_F(QZMediaCaptureRecord, SizeChangeContinuesInTheNextFreeName) {
    const CGSize high = levelSize(2);
    const CGSize medium = levelSize(1);
    const CGSize low = levelSize(0);
    ASSERT_TRUE(capture_->startRecord(file("clip.mp4"), 2));
    EXPECT_FALSE(capture_->startRecord(file("other.mp4"), 2)) << "one recording at a time";
    feed(high, 8);
    // Only one side changes: no restart.
    feed(CGSize{high.width, medium.height}, 1);
    feed(medium, 8);
    // A file of an earlier recording holds the next name: it is kept, the recording skips it.
    { std::ofstream(file("clip(2).mp4")) << "earlier"; }
    feed(low, 8);
    // The second stop fails because nothing is recording any more.
    EXPECT_TRUE(capture_->stopRecord());
    EXPECT_FALSE(capture_->stopRecord());

    expectVideoSize(file("clip.mp4"), high);
    expectVideoSize(file("clip(1).mp4"), medium);
    expectVideoSize(file("clip(3).mp4"), low);
    std::ifstream earlier(file("clip(2).mp4"));
    std::string text;
    earlier >> text;
    EXPECT_EQ(text, "earlier");
    EXPECT_FALSE(std::filesystem::exists(file("other.mp4")));
    EXPECT_TRUE(log_.contains("录制中切换分辨率:(" + std::to_string(static_cast<int>(medium.width)) + "," +
                              std::to_string(static_cast<int>(medium.height)) + ")"));
    EXPECT_EQ(log_.count("---开始本地录制---"), 3u);
}

// The push is at level 2. A record quality of 5 is lowered to level 2, while 0 is kept at level 0.
// After the frames drop to level 1, the continuation file holds level 1 in both cases. A path
// without extension gets (1) appended directly.
TEST_F(QZMediaCaptureRecord, RecordingIsNeverLargerThanThePush) {
    struct Case {
        int32_t quality;
        int32_t expectedLevel;
        std::string name;
    };
    // The push is at level 2; a path without extension continues without one.
    for (const Case& c : {Case{5, 2, "above"}, Case{0, 0, "below"}}) {
        SCOPED_TRACE(c.name);
        // Both cases reuse one object; the stop at the end of each case lets the next start.
        ASSERT_TRUE(capture_->startRecord(file(c.name), c.quality));
        feed(levelSize(2), 6);
        feed(levelSize(1), 6);
        ASSERT_TRUE(capture_->stopRecord());
        expectVideoSize(file(c.name), levelSize(c.expectedLevel));
        expectVideoSize(file(c.name + "(1)"), levelSize(1));
    }
}

// Rebuilds the object as audio-only. The fed video frames are ignored, so the file has an audio
// stream and no video stream.
TEST_F(QZMediaCaptureRecord, AudioOnlyObjectRecordsAudioAlone) {
    capture_->unInitLiveStream();
    config_ = makeConfiguration(QZ_HAVE_AUDIO);
    capture_ = QZMediaCapture::initLiveStream("rtmp://127.0.0.1:1/live/record", config_);
    ASSERT_TRUE(capture_);
    ASSERT_TRUE(capture_->startRecord(file("voice.mp4"), 2));
    feed(levelSize(2), 10);  // frames of an audio-only object are never read
    ASSERT_TRUE(capture_->stopRecord());
    const auto probe = trv::test::Ffprobe(file("voice.mp4"));
    ASSERT_TRUE(probe.ok) << probe.error;
    EXPECT_TRUE(probe.stream("audio"));
    EXPECT_FALSE(probe.stream("video"));
}

} // namespace
