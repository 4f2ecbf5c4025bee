// Sample buffers through the video pipeline manager, the send loop and the push engine to nginx,
// for the hardware encoder (with and without B-frames), OpenH264 and an application's encoder
// plug-in; the recording is read back with ffprobe and decoded with ffmpeg.

#include <gtest/gtest.h>

#include <future>
#include <thread>

extern "C" {
#include <x264.h>
}

#include "LiveStreaming/src/nMediaLiveStreaming.h"
#include "QZCommon/QZVideoParaCtxConfiguration.h"
#include "TRVAVCoder/TRVVideoCoder/TRVPlginManager.h"
#include "TRVCoder/TRVAVBaseTimer.h"
#include "TRVCoder/TRVAVSendManager.h"
#include "TRVCoder/TRVVideoCESManager.h"
#include "VideoPushConfig.h"
#include "tests/support/h264/TestPictures.h"
#include "tests/support/rtmp/Ffprobe.h"
#include "tests/support/rtmp/RtmpTestServer.h"
#include "tests/support/EventWait.h"
#include "tests/support/WallClock.h"

namespace {

using namespace std::chrono_literals;

// Paired with the 50 ms pacing in the feed loop, frame i goes in at i × 50 ms, so the last of the
// 40 goes in at 1950 ms.
constexpr int kFrames = 40;  // two seconds at the configured 20 fps
constexpr int kWidth = 360;  // preset 3, portrait
constexpr int kHeight = 640;

// An application's own H.264 encoder (x264, Baseline), registered as the plug-in.
class X264Plugin : public TRVEncoderPlginDelegate {
public:
    // The encoder is opened lazily on the first frame, so a plug-in that never received a frame
    // has nothing to close.
    ~X264Plugin() override {
        if (encoder_) x264_encoder_close(encoder_);
    }
    void setDelegate(std::weak_ptr<TRVVideoEncoderPlginDelegate> delegate) override { delegate_ = std::move(delegate); }
    // Only this copy is read when the encoder opens, so the frame rate, GOP size and bitrate must
    // be set before the first frame arrives.
    int32_t setupVideoParaCtx(const std::shared_ptr<TRVVideoEncodeParam>& param) override {
        param_ = *param;
        return 0;
    }
    // Null frames are dropped. The encoder opens once, at the first frame, with that frame's size.
    // If opening fails, the frame is lost and the next frame tries again.
    void encodeFrame(const std::shared_ptr<TRVI420Frame>& frame, uint64_t timeStamp, bool keyFrame) override {
        if (!frame) return;
        if (!encoder_ && !open(frame->width(), frame->height())) return;
        x264_picture_t in;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_I420;
        in.img.i_plane = 3;
        // The planes point into the frame's own memory with its strides; x264 reads them only
        // during the encode call below.
        for (uint32_t i = 0; i < 3; ++i) {
            in.img.plane[i] = frame->dataOfPlane(i);
            in.img.i_stride[i] = static_cast<int>(frame->strideOfPlane(i));
        }
        in.i_pts = static_cast<int64_t>(timeStamp);
        // A requested key frame is forced to be an IDR; otherwise x264 places key frames itself,
        // at most gopSize apart.
        in.i_type = keyFrame ? X264_TYPE_IDR : X264_TYPE_AUTO;
        x264_picture_t out;
        x264_nal_t* nals = nullptr;
        int count = 0;
        const int size = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
        // Zero means x264 has nothing to output for this call, and a negative value is an error;
        // either way nothing reaches the delegate.
        if (size <= 0) return;
        auto encoded = std::make_shared<TRVVideoFrame>();
        // Length-prefixed from x264; the pipeline's frames carry 4-byte start codes.
        for (int i = 0; i < count; ++i) {
            // With b_annexb off, each payload starts with a 4-byte length. For example, a 10-byte
            // payload becomes 00 00 00 01 plus its last 6 bytes. Units with no body after the
            // prefix are skipped, and so are SEI units.
            if (nals[i].i_type == NAL_SEI || nals[i].i_payload <= 4) continue;
            encoded->data.insert(encoded->data.end(), {0, 0, 0, 1});
            encoded->data.insert(encoded->data.end(), nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
        }
        // The stamp and key flag come from the output picture rather than the input, so they
        // describe the picture that was actually emitted.
        encoded->timestamp = static_cast<uint64_t>(out.i_pts);
        encoded->isKeyFrame = out.b_keyframe;
        encoded->width = frame->width();
        encoded->height = frame->height();
        // The delegate is held weakly: once the pipeline has released it, encoded frames are
        // dropped.
        if (auto d = delegate_.lock()) d->videoEncodeFrame(encoded);
    }
    // Rate changes are ignored; the bitrate stays at what was configured when the encoder opened.
    void setVideoRate(uint32_t, uint32_t) override {}
    bool resetCompressionSession() override { return true; }
    void setVideoEncodeParam(const std::shared_ptr<TRVVideoEncodeParam>& param) override { param_ = *param; }

private:
    bool open(int width, int height) {
        x264_param_t p;
        // The zerolatency tune turns off lookahead and B-frames, so output is not reordered.
        x264_param_default_preset(&p, "veryfast", "zerolatency");
        p.i_log_level = X264_LOG_NONE;
        p.i_width = width;
        p.i_height = height;
        p.i_fps_num = static_cast<uint32_t>(param_.maxFramerate);
        p.i_fps_den = 1;
        p.i_keyint_max = static_cast<int>(param_.gopSize);
        p.rc.i_rc_method = X264_RC_ABR;
        // maxBitrate is divided by 1000 because x264 takes kbit/s; for example, 800000 becomes
        // 800.
        p.rc.i_bitrate = static_cast<int>(param_.maxBitrate / 1000);
        // SPS and PPS are repeated before every key frame, so each IDR carries the parameter sets
        // the muxer needs.
        p.b_repeat_headers = 1;
        p.b_annexb = 0;
        // The Baseline profile is what makes ffprobe report "Constrained Baseline" for the plug-in
        // case.
        x264_param_apply_profile(&p, "baseline");
        encoder_ = x264_encoder_open(&p);
        x264_param_cleanup(&p);
        return encoder_ != nullptr;
    }
    std::weak_ptr<TRVVideoEncoderPlginDelegate> delegate_;
    TRVVideoEncodeParam param_;
    x264_t* encoder_ = nullptr;
};

// Both hardware paths ask for the hardware encoder; they differ only in isUseHwBFrame.
enum class Path { Hardware, HardwareBFrames, Software, Plugin };

// name becomes the test-name suffix and part of the stream name; profile is the value ffprobe must
// report.
struct PathCase {
    Path path;
    const char* name;
    const char* profile;
};

// Lets gtest print a failing case by its name.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

// Hands the stop call a completion callback that fulfils a promise, and returns false if the
// callback has not run within 10 s.
template <typename Stop>
bool stopAndWait(Stop stop) {
    std::promise<void> done;
    stop([&] { done.set_value(); });
    return done.get_future().wait_for(10s) == std::future_status::ready;
}

class PipelineVideoE2E : public ::testing::TestWithParam<PathCase> {};

TEST_P(PipelineVideoE2E, SampleBuffersAreRecordedAsDecodableH264OfTheConfiguredSizeAndRate) {
    const PathCase c = GetParam();
    // Returns empty when the nginx fixture is not reachable.
    const auto server = trv::test::RtmpTestServer::fromFixture();
    ASSERT_TRUE(server) << "the nginx_rtmp fixture is not running";
    // A unique name keeps recordings from different cases and runs apart.
    const std::string stream = trv::test::UniqueStreamName(std::string("pipeline_video_") + c.name);

    std::unique_ptr<IMediaLiveStream> engine;
    ASSERT_EQ(CreateMediaLiveStream(engine, [](int, const std::string&) {}, nullptr), QZ_OK);
    std::string peer;
    ASSERT_EQ(engine->InitOutMedia(server->publishUrl(stream).c_str(), QZ_OUT_FMT_RTMP, QZ_HAVE_VIDEO,
                                   QosControlMessage{}, &peer),
              QZ_OK);

    // The singleton is reset so that a plug-in registered by the plug-in case does not carry over
    // into later cases.
    TRVPlginManager::destoryInstance();
    if (c.path == Path::Plugin)
        TRVPlginManager::sharedManager()->registerH264EncodePlgin([] { return std::make_shared<X264Plugin>(); });
    auto config = QZVideoParaCtxConfiguration::defaultVideoConfiguration(3);
    config->isUseHwBFrame = c.path == Path::HardwareBFrames;
    const bool hardware = c.path == Path::Hardware || c.path == Path::HardwareBFrames;

    // The send manager is also recreated for each case, so no queue is left over from an earlier
    // run.
    TRVAVSendManager::destoryInstance();
    auto sender = TRVAVSendManager::shareInstance();
    auto timer = TRVAVBaseTimer::shareInstance();
    auto manager = TRVVideoCESManager::initWithVideoConfiguration(config, hardware);
    ASSERT_TRUE(manager);
    // Confirms that the manager actually chose the encoder family the case asks for.
    ASSERT_EQ(manager->isUseHwEncoder(), hardware);
    std::promise<void> live;
    manager->setStartHandler([&] { live.set_value(); });

    // The timer starts before the manager and the sender, because the capture stamps are read from
    // it.
    timer->startLiving();
    manager->startVideoLiveStream(engine.get());
    sender->startAVLiveStream(engine.get(), trv::test::MakeVideoPushConfig());
    // Fed at the pace of capture: the stamps come from the capture clock.
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
        // Sleeping until an absolute deadline keeps late wake-ups from accumulating, so the feed
        // holds 20 fps overall.
        std::this_thread::sleep_until(begin + i * 50ms);
        manager->captureSampleBuffer(
            trv::test::MakeTestSampleBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, kWidth, kHeight, i, 0));
    }
    ASSERT_EQ(live.get_future().wait_for(trv::test::eventWait(5s)), std::future_status::ready) << "the engine never went live";

    // The manager stops first so nothing new is queued; only then is the sender drained and
    // stopped.
    ASSERT_TRUE(stopAndWait([&](auto done) { manager->stopVideoLiveStream(done); }));
    // The send loop works off what is queued (bounded wait; nothing signals an empty queue).
    for (int i = 0; i < 500 && sender->getVideoBufferQueueCount() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sender->getVideoBufferQueueCount(), 0);
    ASSERT_TRUE(stopAndWait([&](auto done) { sender->stopAVLiveStream(done); }));
    timer->stopLiving();
    engine->UnitOutMedia();
    DestroyMediaLiveStream(engine);
    manager.reset();
    TRVAVSendManager::destoryInstance();

    // The recording is read only after nginx has finished writing it.
    ASSERT_TRUE(server->waitForRecording(stream, 15s));
    const std::string path = server->recordPath(stream);
    const auto probe = trv::test::Ffprobe(path);
    ASSERT_TRUE(probe.ok) << probe.error;
    // The push is configured as video only, so no audio stream may appear.
    EXPECT_EQ(probe.stream("audio"), nullptr);
    const auto* video = probe.stream("video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->codecName, "h264");
    EXPECT_EQ(video->profile, c.profile);
    EXPECT_EQ(video->width, kWidth);
    EXPECT_EQ(video->height, kHeight);

    // Frames the encoder cannot keep up with are dropped: how many depends on the machine's speed.
    const auto packets = probe.packetsOf(video->index);
    // The floor starts from 34, which allows six of the 40 frames to be dropped.
    EXPECT_GE(packets.size(), trv::test::countOverTime(kFrames - 6));
    EXPECT_LE(packets.size(), size_t(kFrames));
    ASSERT_FALSE(packets.empty());
    // The first packet must be a key frame, or a decoder has nowhere to start.
    EXPECT_TRUE(packets.front().key);
    EXPECT_GE(packets.front().dts, 0);
    // DTS must never go back, even with B-frames, where only the presentation order differs.
    for (size_t i = 1; i < packets.size(); ++i) EXPECT_GE(packets[i].dts, packets[i - 1].dts) << "packet " << i;
    if (trv::test::ratesAreMeaningful()) {
        ASSERT_GE(packets.size(), 2u);
        const double spanMs = static_cast<double>(packets.back().dts - packets.front().dts);
        // For example, 38 packets spanning 1850 ms give 37 × 1000 / 1850 = 20.0 fps; the check
        // accepts 17 to 23.
        const double fps = (packets.size() - 1) * 1000.0 / spanMs;
        EXPECT_NEAR(fps, 20.0, 3.0);
    }
    // An empty string means ffmpeg reported no decode errors.
    EXPECT_EQ(trv::test::FfmpegDecodeErrors(path), "");
}

// There are four cases: plain hardware and the plug-in are expected to be Constrained Baseline,
// while hardware with B-frames and OpenH264 are expected to be High. Each case's name also becomes
// its test name.
INSTANTIATE_TEST_SUITE_P(Paths, PipelineVideoE2E,
                         ::testing::Values(PathCase{Path::Hardware, "hardware", "Constrained Baseline"},
                                           PathCase{Path::HardwareBFrames, "hardware_bframes", "High"},
                                           PathCase{Path::Software, "openh264", "High"},
                                           PathCase{Path::Plugin, "plugin", "Constrained Baseline"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
