/*
 * Tests the file-backed video inputs and the input mix manager against real files written to a
 * scratch directory. Each test builds an input through makeInput with a receiver that records
 * every delivered sample and the dispatch queue label it arrived on. It then drives
 * startCaptureWithFilePath through startAndWait and polls the input's status with waitForStatus.
 * The cases cover reading sizes from YUV file names, start error codes, pacing and content of YUV
 * playback, restarting after a stop, movie looping, refusing files with no pictures, and switching
 * inputs in the mix manager.
 */
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoCameraInput.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoExternalInput.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoFileInput.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoInputMixManager.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoInputYUVConverter.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoYuvFileInput.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleDefine.h"

#include <sys/stat.h>

#include <future>
#include <thread>

#include "tests/TRVVideoModule/TRVVideoModuleTestSupport.h"

namespace {

using namespace std::chrono_literals;
using trvtest::FrameRecorder;
using trvtest::ScratchDir;

// The mutex guards only queues, which the capture callback appends to while the test thread reads
// it at the end of a test.
struct InputReceiver : TRVVideoInputDelegate {
    FrameRecorder frames;
    std::mutex m;
    std::vector<std::string> queues;
    void videoInputDidCaptureSampleBuffer(TRVVideoInput*, const CMSampleBufferRef& sample) override {
        {
            std::lock_guard lock(m);
            // The label is taken inside the callback, so the test can check which queue delivered
            // each frame.
            queues.push_back(dispatch_current_queue_label());
        }
        frames.record(sample);
    }
};

// Only the frame rate differs from the default context; a rate of 0 is how the tests reach the
// refused-frame-rate error.
std::shared_ptr<TRVVideoParaCtx> captureContext(uint32_t fps) {
    auto ctx = TRVVideoParaCtx::defaultVideoParaCtx();
    ctx->setVideoFps(fps);
    return ctx;
}

// The log and data delegates are empty weak pointers, so the receiver is the only observer of what
// the input produces.
template <class Input>
std::shared_ptr<Input> makeInput(uint32_t fps, const std::shared_ptr<InputReceiver>& receiver) {
    return std::make_shared<Input>(captureContext(fps), receiver, std::weak_ptr<TRVVideoInputLogDelegate>(),
                                   std::weak_ptr<TRVVideoInputDataDelegate>());
}

// Starts and waits for the completion; answers the error (null for success).
NSErrorPtr startAndWait(TRVVideoFileInputBase& input, const std::string& path) {
    // The promise is shared with the handler so that a completion arriving after the timeout still
    // has a live promise to set; a promise on this stack frame would be gone by then.
    auto promise = std::make_shared<std::promise<NSErrorPtr>>();
    auto future = promise->get_future();
    input.startCaptureWithFilePath(path, [promise](const NSErrorPtr& e) { promise->set_value(e); });
    // On timeout this answers null, which looks like success, so ADD_FAILURE is what marks the
    // test as failed.
    if (future.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "no completion";
        return nullptr;
    }
    return future.get();
}

// Polls every 5 ms for up to 30 s; the final read decides, so a status reached right at the
// deadline still counts.
bool waitForStatus(const TRVVideoFileInputBase& input, int64_t status) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (input.status() != status && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return input.status() == status;
}

TEST(TRVVideoYuvFileInput, FileNameRule) {
    struct Case {
        const char* path;
        bool named;
        int64_t width, height;
        size_t frameSize;
    };
    // A name with fewer than two size fields gives no size at all, while a malformed field only
    // reads as 0 and then gives a frame size of 0. Frame size is width times height plus two
    // chroma planes of rounded-up halves: 640 x 480 gives 307200 + 2 x 76800 = 460800, and 5 x 3
    // gives 15 + 2 x (3 x 2) = 27.
    const Case cases[] = {
        {"camera_640_480.yuv", true, 640, 480, 460800},
        {"/data/dir_x/cap_1280_720_extra.yuv", true, 1280, 720, 1382400},
        {"plain_320_240", true, 320, 240, 115200},         // no ".yuv": the whole name
        {"a_32_16.yuv.bak", true, 32, 16, 768},            // cut at the first ".yuv"
        {"odd_5_3.yuv", true, 5, 3, 27},                   // chroma sides rounded up
        {"camera.yuv", false, 0, 0, 0},
        {"camera_640.yuv", false, 0, 0, 0},
        {"a_b_c.yuv", true, 0, 0, 0},                      // not numbers
        {"x__480.yuv", true, 0, 480, 0},
        {"x_-640_480.yuv", true, 0, 480, 0},               // no signs
        {"x_ 640_480.yuv", true, 0, 480, 0},               // no blanks
        {"x_640px_480.yuv", true, 0, 480, 0},              // digits only
        {"x_8192_8192.yuv", true, 8192, 8192, 100663296},  // the largest side
        {"x_8193_2.yuv", true, 0, 2, 0},                   // beyond the bound
        {"x_99999999999999999999_2.yuv", true, 0, 2, 0},   // no overflow
    };
    for (const auto& c : cases) {
        auto size = TRVVideoYuvFileInput::sizeFromFileName(c.path);
        // Unnamed cases stop here, because there is no size to dereference.
        ASSERT_EQ(size.has_value(), c.named) << c.path;
        if (!size) continue;
        EXPECT_EQ(size->width, c.width) << c.path;
        EXPECT_EQ(size->height, c.height) << c.path;
        EXPECT_EQ(TRVVideoYuvFileInput::frameSize(size->width, size->height), c.frameSize) << c.path;
    }
}

TEST(TRVVideoFileInputs, StartErrorCodes) {
    // The directory and the FIFO both carry a size in their names, so only their file type can
    // make the start fail.
    ScratchDir dir;
    const std::string yuv = dir.file("cap_16_8.yuv");
    trvtest::writeFile(yuv, trvtest::i420Frames(16, 8, 2));
    trvtest::writeFile(dir.file("camera.yuv"), trvtest::i420Frames(16, 8, 1));
    std::filesystem::create_directory(dir.file("folder_16_8.yuv"));
    // Fails the test if the FIFO cannot be created, since the two FIFO cases depend on it.
    ASSERT_EQ(mkfifo(dir.file("fifo_16_8.yuv").c_str(), 0600), 0);

    struct Case {
        const char* what;
        bool movie;
        uint32_t fps;
        std::string path;
        long code;
        const char* message;
    };
    // Every path that is not a regular file answers 1001. For the empty path, the message shows
    // two blanks where the path would go. The zero-rate cases use the valid YUV file, so the rate
    // alone causes the refusal.
    const std::vector<Case> cases = {
        {"empty path", false, 30, "", 1001, "File  not found"},
        {"missing file", true, 30, dir.file("none.mp4"), 1001, nullptr},
        {"directory", false, 30, dir.file("folder_16_8.yuv"), 1001, nullptr},
        {"fifo", false, 30, dir.file("fifo_16_8.yuv"), 1001, nullptr},
        {"fifo as movie", true, 30, dir.file("fifo_16_8.yuv"), 1001, nullptr},
        {"no size in name", false, 30, dir.file("camera.yuv"), 1002, "The file naming format is not support"},
        {"frame rate 0", false, 0, yuv, 1003, nullptr},
        {"frame rate 0 movie", true, 0, yuv, 1003, nullptr},
    };
    for (const auto& c : cases) {
        auto receiver = std::make_shared<InputReceiver>();
        std::shared_ptr<TRVVideoFileInputBase> input;
        if (c.movie)
            input = makeInput<TRVVideoFileInput>(c.fps, receiver);
        else
            input = makeInput<TRVVideoYuvFileInput>(c.fps, receiver);
        auto error = startAndWait(*input, c.path);
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->domain, "com.zembrix.TRVVideoFileInput") << c.what;
        EXPECT_EQ(error->code, c.code) << c.what;
        if (c.message) {
            EXPECT_EQ(error->userInfo[NSUnderlyingErrorKey], c.message) << c.what;
        }
        // For each not-found case, the message is checked as built from the exact path given.
        if (c.code == 1001) {
            EXPECT_EQ(error->userInfo[NSUnderlyingErrorKey], "File " + c.path + " not found");
        }
        // A refused frame rate leaves the input idle; the other refusals leave it started.
        EXPECT_EQ(input->status(), c.code == 1003 ? 0 : 1) << c.what;
        if (c.code != 1003) {
            // Started: the next start answers 1000 at once, on the caller's thread.
            std::thread::id called;
            NSErrorPtr again;
            // Capturing locals by reference relies on the handler running before the call returns,
            // which the thread check below confirms. The path is the valid file, so 1000 comes
            // only from the started state.
            input->startCaptureWithFilePath(yuv, [&](const NSErrorPtr& e) {
                called = std::this_thread::get_id();
                again = e;
            });
            ASSERT_TRUE(again) << c.what;
            EXPECT_EQ(again->code, 1000);
            EXPECT_EQ(again->userInfo[NSUnderlyingErrorKey], "Capturer has been started.");
            EXPECT_EQ(called, std::this_thread::get_id());
        }
        input->stopCapture();
        // No refusal delivers a frame, not even after the second start.
        EXPECT_EQ(receiver->frames.count(), 0u) << c.what;
    }
}

TEST(TRVVideoYuvFileInput, PlaysEveryWholeFrameOnceAtTheFrameRateThenStops) {
    ScratchDir dir;
    const std::string path = dir.file("cam_16_8.yuv");
    // A 16 x 8 frame is 128 + 2 x 32 = 192 bytes, so ten frames take 1920 bytes. The extra 100
    // bytes fall short of an eleventh frame and must be skipped.
    auto bytes = trvtest::i420Frames(16, 8, 10);
    const auto partial = trvtest::i420Frames(16, 8, 1, 99);
    bytes.insert(bytes.end(), partial.begin(), partial.begin() + 100);  // trailing partial frame
    trvtest::writeFile(path, bytes);

    auto receiver = std::make_shared<InputReceiver>();
    // At 50 fps the interval is 20 ms.
    auto input = makeInput<TRVVideoYuvFileInput>(50, receiver);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(startAndWait(*input, path), nullptr);
    ASSERT_TRUE(receiver->frames.waitFor(10));
    ASSERT_TRUE(waitForStatus(*input, TRVVideoFileInputStatusStopped));
    // 60 ms is three intervals.
    std::this_thread::sleep_for(60ms);  // a frame too many would arrive within three intervals
    const auto samples = receiver->frames.samples();
    ASSERT_EQ(samples.size(), 10u);
    EXPECT_EQ(input->yuvFileWidth(), 16);
    EXPECT_EQ(input->yuvFileHeight(), 8);
    for (int i = 0; i < 10; ++i) {
        auto pixels = CMSampleBufferGetImageBuffer(samples[i]);
        ASSERT_TRUE(pixels);
        // The file is planar I420, but the output is bi-planar full-range, so U and V arrive
        // interleaved in plane 1.
        EXPECT_EQ(CVPixelBufferGetPixelFormatType(pixels), kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
        EXPECT_EQ(CVPixelBufferGetWidth(pixels), 16u);
        EXPECT_EQ(CVPixelBufferGetHeight(pixels), 8u);
        // The expected bytes vary with i, so each sample must be the i-th frame of the file in
        // order. Column 14/15 of row 3 is the last interleaved chroma pair.
        EXPECT_EQ(trvtest::planeByte(pixels, 0, 15, 7), 10 + i);
        EXPECT_EQ(trvtest::planeByte(pixels, 1, 14, 3), 100 + i);  // U
        EXPECT_EQ(trvtest::planeByte(pixels, 1, 15, 3), 200 - i);  // V
        EXPECT_TRUE(CMTIME_IS_VALID(CMSampleBufferGetPresentationTimeStamp(samples[i])));
    }
    const auto times = receiver->frames.times();
    // Paced at 20 ms: frame i comes no sooner than i + 1 intervals after the start. Measured from
    // the start rather than between arrivals, whose jitter on a loaded machine can make one gap
    // look short; a delay only makes a frame later.
    for (size_t i = 0; i < times.size(); ++i) EXPECT_GE(times[i] - started, (i + 1) * 20ms) << i;
    // Every callback must have come on the file capturer's queue.
    std::lock_guard lock(receiver->m);
    for (const auto& q : receiver->queues) EXPECT_EQ(q, "com.zembrix.filecapturer.video");
}

TEST(TRVVideoYuvFileInput, OddSizesAndUnnamedSizes) {
    ScratchDir dir;
    // 5 x 3: chroma 3 x 2 per plane.
    std::vector<uint8_t> frame(15, 50);
    frame.insert(frame.end(), 6, 60);
    frame.insert(frame.end(), 6, 70);
    trvtest::writeFile(dir.file("odd_5_3.yuv"), frame);
    auto receiver = std::make_shared<InputReceiver>();
    auto input = makeInput<TRVVideoYuvFileInput>(100, receiver);
    EXPECT_EQ(startAndWait(*input, dir.file("odd_5_3.yuv")), nullptr);
    ASSERT_TRUE(receiver->frames.waitFor(1));
    auto pixels = CMSampleBufferGetImageBuffer(receiver->frames.samples()[0]);
    EXPECT_EQ(CVPixelBufferGetWidth(pixels), 5u);
    EXPECT_EQ(trvtest::planeByte(pixels, 0, 4, 2), 50);
    // In the interleaved plane, chroma column 2 sits at bytes 4 (U) and 5 (V) of row 1, the last
    // chroma row and column.
    EXPECT_EQ(trvtest::planeByte(pixels, 1, 4, 1), 60);  // last chroma column
    EXPECT_EQ(trvtest::planeByte(pixels, 1, 5, 1), 70);
    ASSERT_TRUE(waitForStatus(*input, TRVVideoFileInputStatusStopped));

    // Width and height 0: the first read gets nothing and the input stops.
    trvtest::writeFile(dir.file("a_b_c.yuv"), trvtest::i420Frames(4, 4, 2));
    auto zero = makeInput<TRVVideoYuvFileInput>(100, receiver);
    EXPECT_EQ(startAndWait(*zero, dir.file("a_b_c.yuv")), nullptr);
    EXPECT_TRUE(waitForStatus(*zero, TRVVideoFileInputStatusStopped));
    // The one frame counted is the earlier input's, since both inputs share the receiver; the
    // zero-size input delivers nothing.
    EXPECT_EQ(receiver->frames.count(), 1u);
}

TEST(TRVVideoYuvFileInput, StopThenRestartKeepsOneChainOfReads) {
    ScratchDir dir;
    const std::string path = dir.file("loop_8_8.yuv");
    // Forty frames at 20 ms last about 800 ms, long enough that the file does not run out before
    // twelve frames arrive.
    trvtest::writeFile(path, trvtest::i420Frames(8, 8, 40));
    auto receiver = std::make_shared<InputReceiver>();
    auto input = makeInput<TRVVideoYuvFileInput>(50, receiver);
    EXPECT_EQ(startAndWait(*input, path), nullptr);
    ASSERT_TRUE(receiver->frames.waitFor(2));
    input->stopCapture();
    EXPECT_EQ(startAndWait(*input, path), nullptr);  // within one interval of the stop
    ASSERT_TRUE(receiver->frames.waitFor(12));
    // One chain: frames keep at least about one interval apart.
    const auto times = receiver->frames.times();
    int close = 0;
    // Starting at 3 skips the gap that spans the stop and restart. A gap under 10 ms, half an
    // interval, would mean two chains of reads interleaving.
    for (size_t i = 3; i < times.size(); ++i)
        if (times[i] - times[i - 1] < 10ms) ++close;
    EXPECT_LE(close, 1);  // the old chain's last armed frame may land beside the new chain's
    input->stopCapture();
}

TEST(TRVVideoFileInput, MovieLoopsAsFullRangeNV12UntilStopped) {
    ScratchDir dir;
    const std::string movie = dir.file("white.mp4");
    // 0.5 s at 10 fps is 5 frames of 64 x 48 white.
    ASSERT_TRUE(trvtest::makeMovie("color=c=white:size=64x48:rate=10", 0.5, movie));
    auto receiver = std::make_shared<InputReceiver>();
    auto input = makeInput<TRVVideoFileInput>(100, receiver);
    EXPECT_EQ(startAndWait(*input, movie), nullptr);
    ASSERT_TRUE(receiver->frames.waitFor(8));  // more than the 5 frames of the file: it loops
    input->stopCapture();
    const size_t atStop = receiver->frames.count();
    // 80 ms is eight intervals at 100 fps, so any chain still running would add several frames.
    std::this_thread::sleep_for(80ms);
    EXPECT_LE(receiver->frames.count(), atStop + 1);  // at most the armed frame

    const auto samples = receiver->frames.samples();
    for (size_t i = 0; i < 8; ++i) {
        auto pixels = CMSampleBufferGetImageBuffer(samples[i]);
        ASSERT_TRUE(pixels);
        EXPECT_EQ(CVPixelBufferGetPixelFormatType(pixels), kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
        EXPECT_EQ(CVPixelBufferGetWidth(pixels), 64u);
        EXPECT_EQ(CVPixelBufferGetHeight(pixels), 48u);
        // Full-range white luma is near 255, while video range tops out at 235, so 252 tells the
        // two ranges apart; neutral chroma is near 128.
        EXPECT_GE(trvtest::planeByte(pixels, 0, 32, 24), 252);  // white in full range
        EXPECT_NEAR(trvtest::planeByte(pixels, 1, 10, 10), 128, 3);
    }
    // The file's presentation times: 0, 0.1, ... then from the start again.
    const double t0 = CMTimeGetSeconds(CMSampleBufferGetPresentationTimeStamp(samples[0]));
    const double t1 = CMTimeGetSeconds(CMSampleBufferGetPresentationTimeStamp(samples[1]));
    // Sample 5 is the first after the loop, so its timestamp equals sample 0's: times come from
    // the file and are not restamped.
    const double t5 = CMTimeGetSeconds(CMSampleBufferGetPresentationTimeStamp(samples[5]));
    EXPECT_NEAR(t1 - t0, 0.1, 1e-6);
    EXPECT_NEAR(t5, t0, 1e-6);
}

TEST(TRVVideoFileInput, FilesThatAreNotMoviesWithPicturesAreRefused) {
    ScratchDir dir;
    // raw.mp4 holds raw YUV bytes under a movie name, and tone.m4a holds only audio.
    trvtest::writeFile(dir.file("raw.mp4"), trvtest::i420Frames(16, 16, 3));
    ASSERT_TRUE(trvtest::makeMovie("sine=frequency=440", 0.2, dir.file("tone.m4a"), ""));
    for (const auto& name : {"raw.mp4", "tone.m4a"}) {
        auto receiver = std::make_shared<InputReceiver>();
        auto input = makeInput<TRVVideoFileInput>(30, receiver);
        auto error = startAndWait(*input, dir.file(name));
        ASSERT_TRUE(error) << name;
        EXPECT_EQ(error->domain, AVFoundationErrorDomain) << name;
        // The refusal comes from AVFoundation after the input has entered the started state, so
        // stopCapture is still needed.
        EXPECT_EQ(input->status(), TRVVideoFileInputStatusStarted);
        input->stopCapture();
    }
}

// Unlike InputReceiver, this records through the capture delegate, which is what the mix manager
// forwards to.
struct MixReceiver : TRVVideoInputCaptureDelegate {
    FrameRecorder frames;
    void didOutputVideoCaptureSampleBuffer(const CMSampleBufferRef& sample) override { frames.record(sample); }
};

CMSampleBufferRef smallSample() {
    auto frame = trvtest::i420Frames(4, 4, 1);
    return TRVVideoInputYUVConverter::pixelBufferToSampleBuffer(
        TRVVideoInputYUVConverter::i420FrameToPixelBuffer(frame, 4, 4));
}

TEST(TRVVideoInputMixManager, CreatesSwitchesAndGuardsItsInputs) {
    auto receiver = std::make_shared<MixReceiver>();
    auto param = std::make_shared<TRVVideoInputParam>(captureContext(30), TRVVideoInputTypeCamera);
    // With the camera type, external buffers and file starts are ignored, and the handler is never
    // called.
    auto mix = TRVVideoInputMixManager::initWithParam(param, receiver, {}, {});
    EXPECT_TRUE(std::dynamic_pointer_cast<TRVVideoCameraInput>(mix->currentVideoInput()));
    auto sample = smallSample();
    ASSERT_TRUE(sample);
    mix->externalInputPixelBuf(sample);
    bool called = false;
    mix->startCaptureWithFilePath("/none", [&](const NSErrorPtr&) { called = true; });
    EXPECT_FALSE(called);

    mix->switchVideoInput(TRVVideoInputTypeExternal);
    auto external = mix->currentVideoInput();
    ASSERT_TRUE(std::dynamic_pointer_cast<TRVVideoExternalInput>(external));
    // Switching to the type already in use keeps the same instance.
    mix->switchVideoInput(TRVVideoInputTypeExternal);  // same type: same input
    EXPECT_EQ(mix->currentVideoInput(), external);
    // The frame is counted at once and is the identical buffer, so the external path forwards
    // without copying or queuing.
    mix->externalInputPixelBuf(sample);  // synchronous, the same buffer
    ASSERT_EQ(receiver->frames.count(), 1u);
    EXPECT_EQ(receiver->frames.samples()[0], sample);
    mix->startCaptureWithFilePath("/none", [&](const NSErrorPtr&) { called = true; });
    EXPECT_FALSE(called);

    std::weak_ptr<TRVVideoInput> old = external;
    // Dropping the test's own reference lets the expired check below show that the switch released
    // the old input.
    external.reset();
    mix->switchVideoInput(TRVVideoInputTypeYuvFile);
    EXPECT_TRUE(old.expired());
    auto yuv = std::dynamic_pointer_cast<TRVVideoYuvFileInput>(mix->currentVideoInput());
    ASSERT_TRUE(yuv);
    // The switch also updates the shared param's type.
    EXPECT_EQ(param->type(), TRVVideoInputTypeYuvFile);
    mix->externalInputPixelBuf(sample);
    // Once the YUV input is current, external buffers are dropped.
    EXPECT_EQ(receiver->frames.count(), 1u);

    ScratchDir dir;
    // A hundred frames at 30 fps outlast the test, so the stopped status comes from stopCapture
    // and not from reaching the end of the file.
    trvtest::writeFile(dir.file("m_8_8.yuv"), trvtest::i420Frames(8, 8, 100));
    std::promise<NSErrorPtr> started;
    mix->startCaptureWithFilePath(dir.file("m_8_8.yuv"), [&](const NSErrorPtr& e) { started.set_value(e); });
    // The promise can live on the stack, because get blocks until the handler has set it.
    EXPECT_EQ(started.get_future().get(), nullptr);
    ASSERT_TRUE(receiver->frames.waitFor(2));
    mix->stopCapture();
    EXPECT_EQ(yuv->status(), TRVVideoFileInputStatusStopped);
}

}  // namespace
