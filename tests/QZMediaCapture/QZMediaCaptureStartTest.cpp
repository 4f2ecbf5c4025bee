// The start road's refusals and failures, and the calls that need a live push, against local
// ports that refuse or never answer.
#include <gtest/gtest.h>

#include "QZCommon/DataStore/QZDataSetting.h"
#include "QZCommon/QZMediaCaptureUtils.h"
#include "QZMediaCapture/QZMediaCaptureImpl.h"
#include "QZMediaCapture/TRVLiveStreaming.h"
#include "tests/support/capture/CaptureTestSupport.h"
#include "tests/support/http/RecordingHttpServer.h"

using namespace trv::capturetest;

namespace {

// Every capture a test makes is kept in captures_ so TearDown can call unInitLiveStream on each
// one, even after the test has dropped its own pointer. log_ lives for the whole test, so its
// checks see every line the starts write.
class QZMediaCaptureStart : public ::testing::Test {
protected:
    // With no configuration given, an audio-only one from makeConfiguration is used. A null result
    // is returned as it is and never stored, so TearDown meets only real objects.
    std::shared_ptr<QZMediaCapture> make(const std::optional<std::string>& url,
                                         std::shared_ptr<QZLiveStreamingParaCtxConfiguration> config = nullptr) {
        auto capture = QZMediaCapture::initLiveStream(url, config ? config : makeConfiguration(QZ_HAVE_AUDIO));
        if (capture) captures_.push_back(capture);
        return capture;
    }
    void TearDown() override {
        for (const auto& capture : captures_) capture->unInitLiveStream();
    }
    TempDocuments documents_;
    LogCapture log_;
    std::vector<std::shared_ptr<QZMediaCapture>> captures_;
};

// Every refusal checked through here carries the capture error domain with code 0. The ASSERT only
// leaves this helper, so the calling test goes on after a missing error.
void expectError(const NSErrorPtr& error, const std::string& message) {
    ASSERT_TRUE(error) << "expected: " << message;
    EXPECT_EQ(error->domain, QZMediaCaptureErrorDomain);
    EXPECT_EQ(error->code, 0);
    EXPECT_EQ(error->localizedDescription(), message);
}

// Every failed start gives the start semaphore back: an immediate second start fails for its own
// reason, not with "直播尚未真正结束" after waiting for the first.
TEST_F(QZMediaCaptureStart, FailedStartsLeaveNothingBehind) {
    trvtest::RefusingPort closed;
    struct Case {
        std::optional<std::string> url;
        QZOutputFormatType format;
        std::string message;
        std::string line;
    };
    // The third URL holds a stream name and a query. Its expected log line stops at "/live/", and
    // the loop after the cases checks that neither part reached any log line.
    const std::vector<Case> cases = {
        {std::nullopt, QZ_OUT_FMT_RTMP, "URL地址为空", "URL地址为空,创建直播推流失败"},
        {"rtmp://127.0.0.1:" + std::to_string(closed.port()) + "/live/flv", QZ_OUT_FMT_FLV,
         "推流协议参数不合法,仅支持RTMP推流", "推流协议参数不合法,仅支持RTMP推流"},
        {"rtmp://127.0.0.1:" + std::to_string(closed.port()) + "/live/secretstream?token=abc", QZ_OUT_FMT_RTMP,
         "连接不上服务器", "连接地址失败：rtmp://127.0.0.1:" + std::to_string(closed.port()) + "/live/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto config = makeConfiguration(QZ_HAVE_AUDIO);
        config->eOutFormatType = c.format;
        auto capture = make(c.url, config);
        ASSERT_TRUE(capture);
        // Starting twice shows that the first failure gave back what the start holds: the second
        // call fails at once with the same message.
        expectError(startPush(*capture), c.message);
        expectError(startPush(*capture), c.message);
        EXPECT_TRUE(log_.contains(c.line));
        EXPECT_FALSE(capture->checkIsLiving());
    }
    for (const auto& line : log_.lines()) {
        EXPECT_EQ(line.find("secretstream"), std::string::npos) << "stream name in the log: " << line;
        EXPECT_EQ(line.find("token=abc"), std::string::npos) << "query in the log: " << line;
    }
}

// A private deployment dispatches nothing, so nothing arms the log upload: an armed tag would make
// the next push of any application sharing the data folder upload this one's logs.
TEST_F(QZMediaCaptureStart, PrivateDeploymentLeavesTheLogUploadTagAlone) {
    trvtest::RefusingPort closed;
    // A cleared tag (0) and an already set one (2) must both come out unchanged.
    for (const int64_t stored : {int64_t{0}, int64_t{2}}) {
        QZDataSetting::setUploadLogTag(stored);
        auto config = makeConfiguration(QZ_HAVE_AUDIO);
        // Asking for the log upload in the configuration is not enough to touch the stored tag.
        config->uploadLog = true;
        auto capture = make("rtmp://127.0.0.1:" + std::to_string(closed.port()) + "/live/private", config);
        ASSERT_TRUE(capture);
        expectError(startPush(*capture), "连接不上服务器");
        EXPECT_EQ(QZDataSetting::uploadLogTag(), stored);
    }
}

TEST_F(QZMediaCaptureStart, ServerThatNeverAcceptsFailsAfterTwoSeconds) {
    trvtest::StallingPort stalling;
    ASSERT_TRUE(stalling.ready());
    auto capture = make("rtmp://127.0.0.1:" + std::to_string(stalling.port()) + "/live/stalled");
    ASSERT_TRUE(capture);
    // The message is the same as for a refused port; only the log line tells the connect time-out
    // apart.
    expectError(startPush(*capture), "连接不上服务器");
    EXPECT_TRUE(log_.contains("连接超时，连接地址失败："));
}

TEST_F(QZMediaCaptureStart, CallsThatNeedALivePushRefuse) {
    // Nothing is started on this capture, so every call below meets an idle push. QZ_HAVE_AV lets
    // the video pause be tried.
    auto capture = make("rtmp://127.0.0.1:1/live/idle", makeConfiguration(QZ_HAVE_AV));
    ASSERT_TRUE(capture);
    expectError(stopPush(*capture), "直播已经结束，或者直播没有开始");
    EXPECT_FALSE(capture->pauseAudioLiveStream());
    EXPECT_FALSE(capture->resumeAudioLiveStream());
    // pauseVideoLiveStream returns nothing, so its refusal shows only as bsContent staying 0 and
    // as the log line.
    capture->pauseVideoLiveStream();
    EXPECT_EQ(QZMediaCaptureImpl::of(capture)->bsContent(), 0u);
    EXPECT_TRUE(log_.contains("不在直播状态中....."));

    // An empty object fails the length and range check with code 1 before any live check. A valid
    // content then fails with code 0 because no session exists yet.
    auto empty = std::make_shared<QZCustomDataObject>();
    auto error = capture->sendCustomData(empty);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 1);
    EXPECT_EQ(error->localizedDescription(), "参数长度和值域校验失败");
    auto valid = std::make_shared<QZCustomDataObject>();
    valid->sendConetnt = "hello";
    error = capture->sendCustomData(valid);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 0);
    EXPECT_EQ(error->localizedDescription(), "直播未开始，无法获取sessionid");
}

TEST_F(QZMediaCaptureStart, ExternalPcmHooksAndFrameCounts) {
    auto capture = make("rtmp://127.0.0.1:1/live/pcm");
    ASSERT_TRUE(capture);
    // 256 mono 16-bit samples, so the buffer holds 512 bytes and the hook is given 256 frames.
    std::vector<int16_t> samples(256, 1000);
    AudioBufferList list{AudioBuffer{1, static_cast<UInt32>(samples.size() * 2), samples.data()}};
    // Without a hook the captured count passes unchanged.
    EXPECT_EQ(QZMediaCaptureImpl::of(capture)->onAudioModuleCaptured(list, 256), 256u);
    uint32_t seen = 0;
    capture->setExternalCaptureAudioRawData([&seen](AudioBufferList& buffers, uint32_t frames) {
        seen = frames;
        static_cast<int16_t*>(buffers.mBuffers[0].mData)[0] = 7;  // the hook may change the samples
    });
    EXPECT_EQ(QZMediaCaptureImpl::of(capture)->onAudioModuleCaptured(list, 256), 256u);
    EXPECT_EQ(seen, 256u);
    // The change shows up in samples because the list's buffer points into that vector, not into a
    // copy.
    EXPECT_EQ(samples[0], 7);

    // Both -1 and 2^32 are outside the accepted frame range, so each logs the refusal once, two
    // lines in all.
    capture->externalInputAudioBufferList(list, -1);
    capture->externalInputAudioBufferList(list, int64_t{1} << 32);
    EXPECT_EQ(log_.count("外部音频帧数不合法"), 2u);
    // An empty list and a buffer with no data carry no expectation; these calls only have to
    // return.
    AudioBufferList nothing;
    capture->externalInputAudioBufferList(nothing, 0);
    AudioBufferList noData{AudioBuffer{1, 512, nullptr}};
    capture->externalInputAudioBufferList(noData, 256);
}

TEST_F(QZMediaCaptureStart, MusicNeedsTheAudioModule) {
    auto capture = make("rtmp://127.0.0.1:1/live/music");
    ASSERT_TRUE(capture);
    // An empty path is refused with its own log line. A path to no file is refused too, and the
    // play controls fail while nothing plays.
    EXPECT_FALSE(capture->startPlayMusic("", true));
    EXPECT_TRUE(log_.contains("音乐播放文件地址为空"));
    EXPECT_FALSE(capture->startPlayMusic("/no/such/song.mp3", false));
    EXPECT_FALSE(capture->stopPlayMusic());
    EXPECT_FALSE(capture->pausePlayMusic());
    EXPECT_FALSE(capture->resumePlayMusic());
    // Without the audio module the mix intensity is not applied, so its log line never appears.
    capture->setMixIntensity(5);
    EXPECT_FALSE(log_.contains("---设置混音强度"));
}

} // namespace
