/*
 * Tests the GPU video stage at three levels: the camera node alone (YUV and four-byte frames into
 * RGBA pictures, using each frame's matrix, size and time), the whole processor from camera to
 * render sink (BGRA buffers handed to a delegate, one frame in flight, buffer reuse, filter-type
 * rebuilds, background pause, look-up grading), and the beauty, look-up and adjustment filters on
 * their own. sampleOf and solidYUV build timed sample buffers, and offerAndWait blocks until a
 * frame has left the graph. RenderReceiver records deliveries, reloads and logs under one mutex.
 * It can also hold the processing queue inside a delivery: set holdInCall, offer a frame, call
 * waitInCall, then release.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "ImageGraph/IGContext.h"
#include "ImageGraph/IGFramebufferCache.h"
#include "ImageGraph/IGPicture.h"
#include "Platform/Foundation/NSNotificationCenter.h"
#include "Platform/UIKit/UIApplication.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVGIVideoProcessor.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUBeautyFilter.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUVideoUtil.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoProcessUtil.h"
#include "tests/ImageGraph/IGTestSupport.h"
#include "tests/support/video/LookupTable.h"
#include "tests/support/video/VideoTestPictures.h"

using namespace igtest;
using trvtest::RGB;
using trvtest::YUV;

namespace {

// Timing is {duration, presentation time, decode time}: every frame lasts 1/30 s, takes the given
// presentation time, and has no decode time.
CMSampleBufferRef sampleOf(const CVPixelBufferRef& buffer, CMTime time) {
    CMSampleBufferRef sample;
    CreateSampleBuffer(buffer, &sample, CMSampleTimingInfo{CMTimeMake(1, 30), time, kCMTimeInvalid});
    return sample;
}

// Every pixel gets the same YUV triple. A matrix attachment is added only when a name is given, so
// nullptr leaves the frame unnamed; the conversion test expects BT.601 coefficients for such
// frames.
CMSampleBufferRef solidYUV(OSType format, int w, int h, YUV c, CMTime time, const char* matrix = nullptr) {
    auto buffer = trvtest::makeYUVBuffer(format, w, h, [c](int, int) { return c; });
    if (matrix) CVBufferSetAttachment(buffer, kCVImageBufferYCbCrMatrixKey, std::string(matrix), kCVAttachmentMode_ShouldPropagate);
    return sampleOf(buffer, time);
}

// Offers a frame and waits until it has left the graph; answers the node's result.
int offerAndWait(TRVGPUVideoCamera& camera, const CMSampleBufferRef& sample) {
    // The completion captures this promise by reference, so the function must not return before
    // the completion has run.
    std::promise<void> done;
    // A dropped frame's completion runs before the call returns (the drop test checks this), so
    // the wait below also ends for a -1 result.
    const int result = camera.processVideoSampleBuffer(sample, [&] { done.set_value(); });
    done.get_future().wait();
    return result;
}

int channel(double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

// A render delegate that keeps what it was lent, and can hold the queue inside the call.
class RenderReceiver : public TRVGIVideoProcessorRenderDelegate,
                       public TRVGIVideoProcessorReloadDataDelegate,
                       public TRVGIVideoProcessorLogDelegate {
public:
    // Keeps a reference to every delivered buffer until a test clears frames, so the sink cannot
    // reuse those buffers meanwhile; the buffer-reuse test relies on this.
    void didOutputGPUImageVideoRenderPixelBuffer(const CVPixelBufferRef& buffer, CMTime time) override {
        std::unique_lock lock(mutex_);
        frames.push_back(buffer);
        times.push_back(time);
        // Set under the lock before blocking, so waitInCall sees it even if it started waiting
        // first.
        inCall = true;
        changed_.notify_all();
        // While holdInCall is true, the delivering thread stays inside the delegate call. The wait
        // releases the mutex, so release and waitInCall can still take it.
        changed_.wait(lock, [&] { return !holdInCall; });
        inCall = false;
    }
    // Records only the filter type of each reload report; the rebuild test compares the whole
    // sequence.
    void videoProcessorReloadData(const TRVVideoPreProcessorParaCtxPtr& param) override {
        std::lock_guard lock(mutex_);
        reloads.push_back(param->filterType);
    }
    // Collected so the look-up test can require that grading logged nothing.
    void disOutputVideoProcessorLog(const std::string& line) override {
        std::lock_guard lock(mutex_);
        logs.push_back(line);
    }
    // Must be called after holdInCall was set, or a held delivery never returns.
    void release() {
        std::lock_guard lock(mutex_);
        holdInCall = false;
        changed_.notify_all();
    }
    // inCall is reset when a delivery leaves, so this must be called while the held frame is still
    // in the call; called later, it waits for the next delivery.
    void waitInCall() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return inCall; });
    }
    // Tests also read frames and times directly, but only after the offer has returned and no
    // delivery is running.
    size_t frameCount() {
        std::lock_guard lock(mutex_);
        return frames.size();
    }

    // Guards every field below.
    std::mutex mutex_;
    std::condition_variable changed_;
    // Must be set before the frame is offered; set later, the delivery may already have passed its
    // wait.
    bool holdInCall = false;
    bool inCall = false;
    std::vector<CVPixelBufferRef> frames;
    std::vector<CMTime> times;
    std::vector<long> reloads;
    std::vector<std::string> logs;
};


}  // namespace

// ---- camera node ----

struct ConversionCase {
    // Only used in failure messages.
    const char* name;
    OSType format;
    // Null means the frame carries no matrix attachment.
    const char* matrix;
    // Values are in units of a full byte range: offset 16/255 for video range, 0 for full range,
    // and U and V are centred on 0.5.
    double ky, offset, rv, gu, gv, bu;  // R = ky(Y - offset) + rv V; G = ky(Y - offset) + gu U + gv V; B = ... + bu U
};

// A push without the filter stage ends with the cache purge: it must not load the GL stack.
TEST(TRVGIVideoProcessorCache, CleaningBeforeAnythingWasDrawnMakesNoContext) {
    // The shared context lives for the whole process; once an earlier test has made it, its
    // absence cannot be observed here.
    if (IGContext::sharedContextExists()) GTEST_SKIP() << "an earlier test in this process made the context";
    TRVGIVideoProcessor::cleanGPUCache();
    EXPECT_FALSE(IGContext::sharedContextExists());
}

// Traced for 420f BT.601 with Y 120, U 100, V 160: R = 120 + 1.4 * 32.5 = 165.5, which channel
// rounds to 166; B = 120 - 1.765 * 27.5 ≈ 71.5, giving 71. The camera must be within 2 of these.
TEST(TRVGPUVideoCamera, ConvertsEachRangeWithTheMatrixOfTheFrame) {
    const std::vector<ConversionCase> cases = {
        {"420f BT.601", kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, 1.0, 0, 1.4, -0.343, -0.711, 1.765},
        {"420f BT.601 named", kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, kCVImageBufferYCbCrMatrix_ITU_R_601_4,
         1.0, 0, 1.4, -0.343, -0.711, 1.765},
        {"420f BT.709", kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, kCVImageBufferYCbCrMatrix_ITU_R_709_2, 1.0, 0,
         1.5748, -0.1873, -0.4681, 1.8556},
        {"420v BT.601", kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, 1.164, 16.0 / 255, 1.596, -0.392,
         -0.813, 2.017},
        {"420v BT.709", kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, kCVImageBufferYCbCrMatrix_ITU_R_709_2, 1.164,
         16.0 / 255, 1.793, -0.213, -0.533, 2.112},
    };
    const YUV c{120, 100, 160};
    // Both mode values must give the same conversion.
    for (long mode : {1L, 2L}) {
        auto camera = std::make_shared<TRVGPUVideoCamera>(mode);
        auto capture = std::make_shared<Capture>();
        camera->addTarget(capture);
        // One camera and capture serve all cases, so format and matrix change from one frame to
        // the next; a matrix kept from an earlier frame would fail the next case.
        for (const auto& k : cases) {
            ASSERT_EQ(offerAndWait(*camera, solidYUV(k.format, 64, 48, c, CMTimeMake(1, 30), k.matrix)), 0);
            const Picture out = capture->last();
            ASSERT_EQ(out.width, 64) << k.name;
            // The range offset applies to luma only; chroma is always centred on 128/255 ≈ 0.5.
            const double y = c.y / 255.0 - k.offset, u = c.u / 255.0 - 0.5, v = c.v / 255.0 - 0.5;
            const uint8_t* p = out.at(10, 10);
            EXPECT_NEAR(p[0], channel(k.ky * y + k.rv * v), 2) << k.name << " mode " << mode;
            EXPECT_NEAR(p[1], channel(k.ky * y + k.gu * u + k.gv * v), 2) << k.name << " mode " << mode;
            EXPECT_NEAR(p[2], channel(k.ky * y + k.bu * u), 2) << k.name << " mode " << mode;
        }
        camera->removeAllTargets();
    }
}

// Four-byte frames are compared exactly: the conversion must only reorder channels.
TEST(TRVGPUVideoCamera, BGRAFramesKeepTheirColoursAndRowPaddingWidensThePicture) {
    auto camera = std::make_shared<TRVGPUVideoCamera>(1);
    auto capture = std::make_shared<Capture>();
    camera->addTarget(capture);
    // ARGB frames (the other four-byte format the module takes) keep their colours too.
    for (const OSType format : {kCVPixelFormatType_32BGRA, kCVPixelFormatType_32ARGB}) {
        // 360 pixels of 4 bytes padded to 64-byte rows: 1472 bytes, a 368-pixel row.
        auto buffer = trvtest::makeRGBBuffer(format, 360, 20, trvtest::quadrants(360, 20), 64);
        // 360 * 4 = 1440 bytes, rounded up to a multiple of 64, gives 1472 = 23 * 64 bytes.
        ASSERT_EQ(CVPixelBufferGetBytesPerRow(buffer), 1472u);
        ASSERT_EQ(offerAndWait(*camera, sampleOf(buffer, CMTimeMake(3, 30))), 0);
        const Picture out = capture->last();
        // The padding becomes picture: 1472 / 4 = 368 pixels wide. The sampled points stay below x
        // = 360, where the quadrant colours are defined.
        EXPECT_EQ(out.width, 368);
        EXPECT_EQ(out.height, 20);
        for (auto [x, y] : {std::pair{5, 2}, std::pair{300, 2}, std::pair{5, 17}, std::pair{300, 17}}) {
            const RGB want = trvtest::quadrantColor(x, y, 360, 20);
            EXPECT_EQ(out.at(x, y)[0], want.r) << x << "," << y << " format " << format;
            EXPECT_EQ(out.at(x, y)[1], want.g) << x << "," << y << " format " << format;
            EXPECT_EQ(out.at(x, y)[2], want.b) << x << "," << y << " format " << format;
        }
    }
    camera->removeAllTargets();
}

// 641 x 481 has odd sides, so the half-size chroma plane does not divide them evenly. The corner
// pixel (640, 480) must still be converted, and later frames of new sizes must resize the output.
TEST(TRVGPUVideoCamera, OddSizesAndSizeChangesFollowTheFrame) {
    auto camera = std::make_shared<TRVGPUVideoCamera>(1);
    auto capture = std::make_shared<Capture>();
    camera->addTarget(capture);
    const auto f = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
    ASSERT_EQ(offerAndWait(*camera, solidYUV(f, 641, 481, YUV{200, 128, 128}, CMTimeMake(1, 30))), 0);
    EXPECT_EQ(capture->last().width, 641);
    EXPECT_EQ(capture->last().height, 481);
    EXPECT_NEAR(capture->last().at(640, 480)[0], 200, 1);
    ASSERT_EQ(offerAndWait(*camera, solidYUV(f, 128, 72, YUV{50, 128, 128}, CMTimeMake(2, 30))), 0);
    // Only the height changes here, so a size check made on width alone would keep the 72-row
    // picture.
    ASSERT_EQ(offerAndWait(*camera, solidYUV(f, 128, 96, YUV{50, 128, 128}, CMTimeMake(3, 30))), 0);
    EXPECT_EQ(capture->last().height, 96);
    camera->removeAllTargets();
}

// Frames with an invalid, indefinite or infinite time are accepted (result 0) but never delivered.
// They are counted as undelivered and leave no framebuffer live; a valid frame afterwards still
// flows.
TEST(TRVGPUVideoCamera, AFrameWithAnInvalidTimeReachesNoTargetAndHoldsNoFramebuffer) {
    auto& cache = IGContext::sharedImageProcessingContext().framebufferCache();
    auto camera = std::make_shared<TRVGPUVideoCamera>(1);
    auto capture = std::make_shared<Capture>();
    camera->addTarget(capture);
    const auto f = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
    ASSERT_EQ(offerAndWait(*camera, solidYUV(f, 32, 32, YUV{90, 128, 128}, CMTimeMake(1, 30))), 0);
    // Taken after one valid frame, so the framebuffers the camera keeps in steady state are part
    // of the baseline.
    const size_t live = cache.liveFramebufferCount();
    for (CMTime bad : {kCMTimeInvalid, kCMTimeIndefinite, kCMTimePositiveInfinity}) {
        ASSERT_EQ(offerAndWait(*camera, solidYUV(f, 32, 32, YUV{90, 128, 128}, bad)), 0);
    }
    EXPECT_EQ(capture->frames(), 1);
    EXPECT_EQ(camera->undeliveredFrameCount(), 3u);
    EXPECT_EQ(cache.liveFramebufferCount(), live);
    EXPECT_FALSE(camera->framebufferForOutput());
    ASSERT_EQ(offerAndWait(*camera, solidYUV(f, 32, 32, YUV{90, 128, 128}, CMTimeMake(5, 30))), 0);
    EXPECT_EQ(capture->frames(), 2);
    EXPECT_EQ(capture->lastTime().value, 5);
    camera->removeAllTargets();
}

// ---- the whole stage ----

class FilterStage : public ::testing::Test {
protected:
    // Each test gets fresh parameters and a fresh receiver. make writes into this same param
    // object, which the rebuild test reads back to see the type the processor stored.
    void SetUp() override {
        param = TRVVideoPreProcessorParaCtx::defaultVideoPreProcessorParaCtx();
        receiver = std::make_shared<RenderReceiver>();
    }
    // The delegates are set after create, so a reload reported during construction never reaches
    // the receiver; the rebuild test checks this.
    TRVGIVideoProcessorPtr make(long filterType) {
        param->filterType = filterType;
        auto processor = TRVGIVideoProcessor::create(param, receiver);
        processor->setRenderDelegate(receiver);
        processor->setDataDelegate(receiver);
        return processor;
    }
    // Offers a frame through the processor's camera node and waits until it has left the graph.
    int push(const TRVGIVideoProcessorPtr& processor, const CMSampleBufferRef& sample) {
        return offerAndWait(*processor->videoCamera(), sample);
    }
    TRVVideoPreProcessorParaCtxPtr param;
    std::shared_ptr<RenderReceiver> receiver;
};

// Traced at type 0: grey 128 gives x = 0.502 and ln(1.1004) / ln(1.2) ≈ 0.5247, i.e. about 134 in
// every channel. The buffer must be IOSurface-backed BGRA of the frame's size, carry the frame
// time, and be tagged BT.601.
TEST_F(FilterStage, DeliversBGRAPixelBuffersWithTheFrameTime) {
    auto processor = make(0);
    const auto f = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
    ASSERT_EQ(push(processor, solidYUV(f, 64, 48, YUV{128, 128, 128}, CMTimeMake(7, 30))), 0);
    ASSERT_EQ(receiver->frameCount(), 1u);
    const auto& buffer = receiver->frames[0];
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(buffer), kCVPixelFormatType_32BGRA);
    EXPECT_EQ(CVPixelBufferGetWidth(buffer), 64u);
    EXPECT_EQ(CVPixelBufferGetHeight(buffer), 48u);
    EXPECT_TRUE(buffer->attributes().ioSurfaceBacked);
    EXPECT_EQ(receiver->times[0].value, 7);
    auto matrix = CVBufferGetAttachment(buffer, kCVImageBufferYCbCrMatrixKey, nullptr);
    ASSERT_TRUE(matrix);
    EXPECT_EQ(std::get<std::string>(*matrix), kCVImageBufferYCbCrMatrix_ITU_R_601_4);
    // Grey 128 comes out through the beauty curve: ln(1 + 0.2 x) / ln(1.2).
    const double x = 128 / 255.0;
    const RGB got = trvtest::rgbAt(buffer, 10, 10);
    EXPECT_NEAR(got.r, channel(std::log(1 + 0.2 * x) / std::log(1.2)), 2);
    // Chroma 128 is half a level off centre: red and blue round up, green down.
    EXPECT_NEAR(got.g, got.r, 2);
    EXPECT_NEAR(got.b, got.r, 2);
}

// The first frame is held inside the delegate, so the second offer finds a frame in flight. It is
// refused with -1, its completion runs at once, and its time 2 never reaches the receiver. Once
// the sink returns, frame 3 is accepted.
TEST_F(FilterStage, OneFrameInFlightTheNextIsDroppedUntilTheSinkReturns) {
    auto processor = make(0);
    const auto f = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
    receiver->holdInCall = true;
    std::promise<void> firstDone;
    ASSERT_EQ(processor->videoCamera()->processVideoSampleBuffer(
                  solidYUV(f, 32, 32, YUV{90, 128, 128}, CMTimeMake(1, 30)), [&] { firstDone.set_value(); }),
              0);
    receiver->waitInCall();
    bool completed = false;
    EXPECT_EQ(processor->videoCamera()->processVideoSampleBuffer(
                  solidYUV(f, 32, 32, YUV{90, 128, 128}, CMTimeMake(2, 30)), [&] { completed = true; }),
              -1);
    // completed is a plain bool read right after the call; this only holds because a dropped
    // frame's completion runs synchronously.
    EXPECT_TRUE(completed) << "a dropped frame's completion runs at once";
    receiver->release();
    firstDone.get_future().wait();
    EXPECT_EQ(push(processor, solidYUV(f, 32, 32, YUV{90, 128, 128}, CMTimeMake(3, 30))), 0);
    EXPECT_EQ(receiver->frameCount(), 2u);
    EXPECT_EQ(receiver->times[1].value, 3);
}

TEST_F(FilterStage, TheSinkNeverDrawsIntoABufferItsReceiverStillHolds) {
    auto processor = make(0);
    // Uses the graph's own sink, whose buffer pool the rest of the test inspects.
    processor->setFilterRoad(TRVFilterRoad::GL);  // the graph's own sink
    const auto f = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
    ASSERT_EQ(push(processor, solidYUV(f, 32, 32, YUV{40, 128, 128}, CMTimeMake(1, 30))), 0);
    CVPixelBufferRef held = receiver->frames[0];
    // Read before the second frame, which is drawn much brighter (Y 220 against 40), so any
    // overwrite would show.
    const RGB before = trvtest::rgbAt(held, 5, 5);
    receiver->frames.clear();
    ASSERT_EQ(push(processor, solidYUV(f, 32, 32, YUV{220, 128, 128}, CMTimeMake(2, 30))), 0);
    ASSERT_EQ(receiver->frameCount(), 1u);
    EXPECT_NE(receiver->frames[0].get(), held.get());
    EXPECT_EQ(trvtest::rgbAt(held, 5, 5), before) << "the held picture is untouched";
    // Once nobody holds them, buffers are reused rather than made anew.
    const CVPixelBuffer* second = receiver->frames[0].get();
    receiver->frames.clear();
    held.reset();
    ASSERT_EQ(push(processor, solidYUV(f, 32, 32, YUV{120, 128, 128}, CMTimeMake(3, 30))), 0);
    const auto* third = receiver->frames[0].get();
    receiver->frames.clear();
    // Either the freed buffer comes back, or the pool has grown to no more than two live buffers.
    EXPECT_TRUE(third == second || processor->videoRender()->bufferPool()->liveBufferCount() <= 2);
    // Every buffer held: the frame is dropped rather than drawn over one.
    std::vector<CVPixelBufferRef> keep;
    // Push results are not checked: after the pool runs out, frames are dropped at the sink rather
    // than delivered.
    for (int i = 0; i < 6; ++i) {
        push(processor, solidYUV(f, 32, 32, YUV{120, 128, 128}, CMTimeMake(10 + i, 30)));
        for (auto& b : receiver->frames) keep.push_back(b);
        receiver->frames.clear();
    }
    // Every buffer delivered is still held, so at most the pool's maximum can have come out.
    EXPECT_EQ(keep.size(), TRVGPUVideoRenderOutPut::kMaximumPixelBuffers);
    EXPECT_GT(processor->videoRender()->droppedFrameCount(), 0u);
    // A new size makes buffers of that size.
    keep.clear();
    ASSERT_EQ(push(processor, solidYUV(f, 48, 16, YUV{120, 128, 128}, CMTimeMake(30, 30))), 0);
    ASSERT_EQ(receiver->frameCount(), 1u);
    EXPECT_EQ(CVPixelBufferGetWidth(receiver->frames[0]), 48u);
    // A zero input size builds nothing and delivers nothing (no stale buffer of the old size).
    receiver->frames.clear();
    const auto sink = processor->videoRender();
    IGFramebufferPtr input;
    // Runs on the processing queue, where the sink expects its inputs to be set.
    runSynchronouslyOnVideoProcessingQueue([&] {
        input = IGContext::sharedImageProcessingContext().framebufferCache().fetchFramebuffer(CGSize{48, 16}, false);
        sink->setInputFramebuffer(input, 0);
        // Drops this test's own lock, so the sink holds the only reference to the input; the check
        // below then shows the sink let it go too.
        input->unlock();
        sink->setInputSize(CGSize{0, 0}, 0);
        // With a zero size, the sink must not fall back on its 48 x 16 buffers: nothing is
        // delivered, and its image size becomes 0 x 0.
        sink->newFrameReadyAtTime(CMTimeMake(40, 30), 0);
    });
    EXPECT_EQ(receiver->frameCount(), 0u);
    EXPECT_EQ(input->referenceCount(), 0) << "the input framebuffer is let go";
    EXPECT_EQ(sink->imageSize(), CGSizeMake(0, 0));
}

// Type 2 builds a beauty group. Setting the same type again keeps it and reports nothing. An
// unknown type keeps the group but is stored and reported. Types 3, 1 and 0 each build a new
// filter and are reported in order.
TEST_F(FilterStage, FilterTypeRebuildTable) {
    auto processor = make(2);
    EXPECT_TRUE(receiver->reloads.empty()) << "the data delegate is set after construction";
    auto lookupGroup = processor->filter();
    ASSERT_TRUE(std::dynamic_pointer_cast<TRVGPUBeautyFilter>(lookupGroup));

    processor->setFilterType(2);  // the same type: nothing rebuilt, nothing reported
    EXPECT_EQ(processor->filter(), lookupGroup);
    EXPECT_TRUE(receiver->reloads.empty());

    processor->setFilterType(7);  // unknown: the group stays, 7 is stored and reported
    EXPECT_EQ(processor->filter(), lookupGroup);
    EXPECT_EQ(param->filterType, 7);
    EXPECT_EQ(receiver->reloads.back(), 7);

    processor->setFilterType(3);
    auto first3 = processor->filter();
    processor->setFilterType(1);
    EXPECT_TRUE(std::dynamic_pointer_cast<IGSepiaFilter>(processor->filter()));
    processor->setFilterType(3);
    // Changing back to 3 builds a fresh group rather than reusing the earlier one.
    EXPECT_NE(processor->filter(), first3) << "a new group each time";
    processor->setFilterType(0);
    EXPECT_TRUE(std::dynamic_pointer_cast<IGPassthroughFilter>(processor->filter()));
    EXPECT_EQ(receiver->reloads, (std::vector<long>{7, 3, 1, 3, 0}));

    // With a custom filter and a type change: adjustment chain -> custom -> type filter -> sink.
    auto custom = std::make_shared<IGBrightnessFilter>();
    // Set before the type change, so the rebuild must fit the custom filter between the adjustment
    // chain and the new type filter.
    processor->setCustomFilter(custom);
    processor->setFilterType(1);
    const auto adjustTargets = processor->adjustFilter()->terminalFilter()->targets();
    ASSERT_EQ(adjustTargets.size(), 1u);
    EXPECT_EQ(adjustTargets[0].first, std::static_pointer_cast<IGInput>(custom));
    ASSERT_EQ(custom->targets().size(), 1u);
    EXPECT_EQ(custom->targets()[0].first, std::static_pointer_cast<IGInput>(processor->filter()));
    auto typeFilter = std::dynamic_pointer_cast<IGFilter>(processor->filter());
    ASSERT_TRUE(typeFilter);
    ASSERT_EQ(typeFilter->targets().size(), 1u);
    EXPECT_EQ(typeFilter->targets()[0].first, std::static_pointer_cast<IGInput>(processor->videoRender()));

    // Frames still flow through the rebuilt chain; sepia turns grey warm.
    const auto f = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
    // Grey in, and sepia must give red > green > blue; this shows frames pass through every link
    // checked above.
    ASSERT_EQ(push(processor, solidYUV(f, 32, 32, YUV{128, 128, 128}, CMTimeMake(1, 30))), 0);
    ASSERT_EQ(receiver->frameCount(), 1u);
    const RGB got = trvtest::rgbAt(receiver->frames[0], 4, 4);
    EXPECT_GT(got.r, got.g);
    EXPECT_GT(got.g, got.b);
}

// An unknown type at construction leaves no type filter, yet a frame still reaches the receiver,
// so the chain is wired straight to the sink.
TEST_F(FilterStage, AnUnknownTypeAtConstructionEndsTheChainAtTheSink) {
    auto processor = make(9);
    EXPECT_FALSE(processor->filter());
    const auto f = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
    ASSERT_EQ(push(processor, solidYUV(f, 16, 16, YUV{128, 128, 128}, CMTimeMake(1, 30))), 0);
    EXPECT_EQ(receiver->frameCount(), 1u);
}

// While in the background the camera refuses frames (-1) and delivers nothing; the foreground
// notification makes it accept frames again.
TEST_F(FilterStage, BackgroundPausesTheCameraNodeAndForegroundResumesIt) {
    auto processor = make(0);
    const auto f = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
    auto center = NSNotificationCenter::defaultCenter();
    center->post(UIApplicationDidEnterBackgroundNotification);
    EXPECT_EQ(push(processor, solidYUV(f, 16, 16, YUV{128, 128, 128}, CMTimeMake(1, 30))), -1);
    EXPECT_EQ(receiver->frameCount(), 0u);
    center->post(UIApplicationWillEnterForegroundNotification);
    EXPECT_EQ(push(processor, solidYUV(f, 16, 16, YUV{128, 128, 128}, CMTimeMake(2, 30))), 0);
    EXPECT_EQ(receiver->frameCount(), 1u);
}

// Each shipped 512 x 512 table must grade a colour as the CPU look-up does. The input is first
// taken through BT.601 and the beauty curve, and the result must differ from the ungraded curve
// colour by more than 6 summed levels.
TEST_F(FilterStage, LookupTypesGradeThroughTheShippedTablesAsComputedOnTheCPU) {
    const std::vector<std::pair<long, const char*>> types = {
        {2, "lookup_velorin.png"}, {3, "meiyan1.jpg"}, {4, "meiyan2.jpg"}};
    const auto f = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
    auto curve = [](double x) { return std::log(1 + 0.2 * std::clamp(x, 0.0, 1.0)) / std::log(1.2); };
    // A colour between the table's blue steps, and a red whose blue clips to 0: a whole step,
    // where the look-up reads one tile only.
    for (const YUV c : {YUV{150, 110, 150}, YUV{76, 16, 200}}) {
        const double y = c.y / 255.0, u = c.u / 255.0 - 0.5, v = c.v / 255.0 - 0.5;
        const std::array<double, 3> curved = {curve(y + 1.4 * v), curve(y - 0.343 * u - 0.711 * v), curve(y + 1.765 * u)};
        for (const auto& [type, name] : types) {
            SCOPED_TRACE(::testing::Message() << name << ", YUV " << int{c.y} << "," << int{c.u} << "," << int{c.v});
            auto image = TRVVideoProcessUtil::filterBundleImage(name);
            ASSERT_TRUE(image) << name << " ships with the library";
            ASSERT_EQ(image->CGImage()->width(), 512u);
            ASSERT_EQ(image->CGImage()->height(), 512u);
            receiver->frames.clear();
            // A fresh processor per type, so each table is loaded at construction rather than
            // through a type change.
            auto processor = make(type);
            ASSERT_EQ(push(processor, solidYUV(f, 32, 32, c, CMTimeMake(1, 30))), 0);
            ASSERT_EQ(receiver->frameCount(), 1u);
            const auto want = trvtest::lookupOnCPU(image->CGImage()->pixels().data(), curved);
            const RGB got = trvtest::rgbAt(receiver->frames[0], 16, 16);
            EXPECT_NEAR(got.r, want[0] * 255, 3);
            EXPECT_NEAR(got.g, want[1] * 255, 3);
            EXPECT_NEAR(got.b, want[2] * 255, 3);
            const RGB plain{static_cast<uint8_t>(channel(curved[0])), static_cast<uint8_t>(channel(curved[1])),
                            static_cast<uint8_t>(channel(curved[2]))};
            EXPECT_GT(std::abs(got.r - plain.r) + std::abs(got.g - plain.g) + std::abs(got.b - plain.b), 6)
                << "the table grades the picture";
        }
    }
    // The message is only evaluated when the check fails, so front is read only when a line was
    // logged.
    EXPECT_TRUE(receiver->logs.empty()) << receiver->logs.front();
}

// ---- beauty, look-up and adjustment filters ----

TEST(TRVGPUImageBeautifyFilter, CurveWhiteningAndSkinSmoothing) {
    // One filter is reused across runs so its settings carry over; each run wires a new source and
    // capture and detaches them afterwards.
    auto beauty = std::make_shared<TRVGPUImageBeautifyFilter>();
    auto run = [&](const Picture& in) {
        auto source = std::make_shared<FrameSource>();
        auto capture = std::make_shared<Capture>();
        source->addTarget(beauty);
        beauty->addTarget(capture);
        source->send(in, CMTimeMake(1, 30));
        beauty->removeAllTargets();
        source->removeAllTargets();
        return capture->last();
    };
    auto curve = [](double v) { return std::log(1 + 0.2 * v) / std::log(1.2); };
    // Smoothing 0, whitening 0: only the curve; 0 and 1 stay.
    Picture greys = solid(16, 16, 128, 0, 255);
    Picture out = run(greys);
    EXPECT_NEAR(out.at(5, 5)[0], channel(curve(128 / 255.0)), 1);
    EXPECT_EQ(out.at(5, 5)[1], 0);
    EXPECT_EQ(out.at(5, 5)[2], 255);
    // ln(1.1) / ln(1.2) ≈ 0.09531 / 0.18232 ≈ 0.5228.
    EXPECT_NEAR(channel(curve(0.5)) / 255.0, 0.5227, 0.004);

    // Whitening 1: brightness x2 and saturation 1.1 about the grey (0.3, 0.59, 0.11).
    beauty->setWhiteningFilterIntensity(1.0f);
    const Picture colour = solid(16, 16, 60, 40, 20);
    out = run(colour);
    const double r = curve(60 / 255.0), g = curve(40 / 255.0), b = curve(20 / 255.0);
    const double grey = 0.3 * r + 0.59 * g + 0.11 * b;
    EXPECT_NEAR(out.at(3, 3)[0], channel(2 * (grey + 1.1 * (r - grey))), 2);
    EXPECT_NEAR(out.at(3, 3)[1], channel(2 * (grey + 1.1 * (g - grey))), 2);
    EXPECT_NEAR(out.at(3, 3)[2], channel(2 * (grey + 1.1 * (b - grey))), 2);
    // Out-of-range values change nothing; a later value starts again from identity.
    beauty->setWhiteningFilterIntensity(1.5f);
    beauty->setWhiteningFilterIntensity(-0.1f);
    EXPECT_EQ(maxDifference(run(colour), out), 0);
    beauty->setWhiteningFilterIntensity(0.0f);
    EXPECT_NEAR(run(colour).at(3, 3)[0], channel(r), 1);

    // Fine skin noise is smoothed at smoothing 1; grey noise keeps its own values.
    auto noise = [](RGB a, RGB b) {
        Picture p = solid(48, 48, 0, 0, 0);
        for (int y = 0; y < 48; ++y) {
            for (int x = 0; x < 48; ++x) {
                const RGB c = ((x * 7 + y * 3) % 5 < 2) ? a : b;
                uint8_t* q = p.rgba.data() + (static_cast<size_t>(y) * 48 + x) * 4;
                q[0] = c.r, q[1] = c.g, q[2] = c.b;
            }
        }
        return p;
    };
    // Red range over the central 16 x 16, away from the edges, where sampling past the border
    // could alter values.
    auto spread = [](const Picture& p) {
        int lo = 255, hi = 0;
        for (int y = 16; y < 32; ++y) {
            for (int x = 16; x < 32; ++x) lo = std::min<int>(lo, p.at(x, y)[0]), hi = std::max<int>(hi, p.at(x, y)[0]);
        }
        return hi - lo;
    };
    // Both pairs differ by 8 levels in red. Only the skin-toned pair should be smoothed; grey
    // noise must come out bit for bit as at smoothing 0.
    const Picture skin = noise(RGB{204, 153, 128}, RGB{196, 147, 122});
    const Picture greyNoise = noise(RGB{128, 128, 128}, RGB{120, 120, 120});
    beauty->setSmoothFilterIntensity(0.0f);
    const Picture skinSharp = run(skin);
    const Picture greySharp = run(greyNoise);
    beauty->setSmoothFilterIntensity(1.0f);
    const Picture skinSmooth = run(skin);
    EXPECT_GE(spread(skinSharp), 5);
    EXPECT_LT(spread(skinSmooth), spread(skinSharp)) << "skin takes the bilateral value";
    EXPECT_EQ(maxDifference(run(greyNoise), greySharp), 0) << "grey is no skin";
    // A NaN smoothing value is ignored, so the combination intensity stays at the 1.0 set above.
    beauty->setSmoothFilterIntensity(std::nanf(""));
    EXPECT_DOUBLE_EQ(beauty->combinationFilter()->intensity(), 1.0);
}

// The chain has six filters, with brightness first and sharpen last; at their neutral values a
// gradient passes within 2 levels. Exposure 1 doubles each channel: 60 becomes 120 and 90 becomes
// 180.
TEST(TRVGPUAdjustFilter, EveryAdjustmentAtItsNeutralValueIsTheIdentityAndChainsInOrder) {
    auto adjust = std::make_shared<TRVGPUAdjustFilter>();
    EXPECT_EQ(adjust->filterCount(), 6u);
    EXPECT_EQ(adjust->initialFilters().size(), 1u);
    EXPECT_EQ(adjust->initialFilters()[0], std::static_pointer_cast<IGNode>(adjust->brightnessFilter()));
    EXPECT_EQ(adjust->terminalFilter(), std::static_pointer_cast<IGNode>(adjust->sharpenFilter()));
    EXPECT_EQ(adjust->hueFilter()->hue(), 0.0f);
    auto source = std::make_shared<FrameSource>();
    auto capture = std::make_shared<Capture>();
    source->addTarget(adjust);
    adjust->addTarget(capture);
    const Picture in = gradient(48, 32);
    source->send(in, CMTimeMake(1, 30));
    EXPECT_LE(maxDifference(in, capture->last(), true), 2);
    adjust->adjustExposure(1.0);
    source->send(solid(8, 8, 60, 30, 90), CMTimeMake(2, 30));
    EXPECT_NEAR(capture->last().at(2, 2)[0], 120, 2);
    EXPECT_NEAR(capture->last().at(2, 2)[2], 180, 2);
    adjust->removeAllTargets();
    source->removeAllTargets();

    // An added filter is chained after sharpen and becomes the terminal filter, so later targets
    // attach to it.
    auto empty = std::make_shared<TRVGPUAdjustFilter>();
    EXPECT_EQ(empty->terminalFilter(), std::static_pointer_cast<IGNode>(empty->sharpenFilter()));
    auto extra = std::make_shared<IGPassthroughFilter>();
    empty->addGPUImageFilter(extra);
    EXPECT_EQ(empty->terminalFilter(), std::static_pointer_cast<IGNode>(extra));
    ASSERT_EQ(empty->sharpenFilter()->targets().size(), 1u);
    EXPECT_EQ(empty->sharpenFilter()->targets()[0].first, std::static_pointer_cast<IGInput>(extra));
}

// Without an image, the group passes frames within 1 level. The hand-built table is 8 x 8 tiles of
// 64 x 64: red follows x within a tile, green follows y, and blue is the tile index, each scaled
// by 255/63. Looking up through it returns the input within 2.
TEST(TRVGPUBeautyFilter, WithoutAnImageFramesPassAndAnIdentityTableKeepsAConstantPicture) {
    auto run = [](const IGNodePtr& node, const Picture& in) {
        auto source = std::make_shared<FrameSource>();
        auto capture = std::make_shared<Capture>();
        source->addTarget(node);
        node->addTarget(capture);
        source->send(in, CMTimeMake(1, 30));
        node->removeAllTargets();
        source->removeAllTargets();
        return capture->last();
    };
    const Picture in = gradient(32, 32);
    EXPECT_LE(maxDifference(in, run(std::make_shared<TRVGPUBeautyFilter>(nullptr), in)), 1);

    std::vector<uint8_t> table(512 * 512 * 4);
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) {
            uint8_t* q = table.data() + (static_cast<size_t>(y) * 512 + x) * 4;
            // E.g. x = 63 gives 255 and x = 32 gives lround(129.5) = 130.
            q[0] = static_cast<uint8_t>(std::lround((x % 64) * 255.0 / 63));
            q[1] = static_cast<uint8_t>(std::lround((y % 64) * 255.0 / 63));
            q[2] = static_cast<uint8_t>(std::lround(((y / 64) * 8 + x / 64) * 255.0 / 63));
            q[3] = 255;
        }
    }
    // Alpha last, with every alpha 255, so the table is opaque RGBA.
    auto image = UIImage::imageWithCGImage(CGImage::createWithRGBA(512, 512, kCGImageAlphaLast, table));
    auto group = std::make_shared<TRVGPUBeautyFilter>(image);
    // 200 lies between table steps (200 * 63 / 255 ≈ 49.4), so interpolation between tiles and
    // steps must still land within 2.
    const Picture flat = solid(24, 24, 200, 90, 40);
    EXPECT_LE(maxDifference(flat, run(group, flat)), 2);
    EXPECT_EQ(group->lcLookupFilter()->ratioUniformName(), "ratio1");
    EXPECT_FLOAT_EQ(group->lcLookupFilter()->fRatio(), 1.0f);
    EXPECT_DOUBLE_EQ(group->smoothFilter()->distanceNormalizationFactor(), 10.0);
}

// A clear colour becomes a 1 x 1 image whose four bytes are all zero.
TEST(TRVVideoProcessUtil, ImageWithColorIsOneClearPixel) {
    auto image = TRVVideoProcessUtil::imageWithColor(UIColor::clearColor());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->CGImage()->width(), 1u);
    EXPECT_EQ(image->CGImage()->pixels(), (std::vector<uint8_t>{0, 0, 0, 0}));
}
