/*
 * Drives the video processor with synthetic full-range YUV frames and a receiver that implements
 * all four delegates, checking how static, animated and graffiti watermarks are refused, placed,
 * stepped frame by frame and removed, how front-camera mirroring treats the preview and the
 * stream, and how crop changes rebuild the overlays. Each processor is built from the fixture's
 * parameter context, and setters called on that context later still reach the live processor.
 * push() flushes the processing queue and then the main queue, so outputs and overlay state can be
 * read straight after it. At quality 7 a test pushes one frame before adding watermarks, because
 * that frame sizes the overlays.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ImageGraph/IGContext.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUVideoUtil.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoProcessor.h"
#include "tests/support/video/VideoTestPictures.h"

using trvtest::RGB;
using trvtest::YUV;

namespace {

// A 4 x 4 image of one colour: 16 pixels of 4 bytes each, with alpha 255, so the premultiplied
// values equal the colour itself.
std::shared_ptr<UIImage> solidImage(uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> rgba;
    for (int i = 0; i < 16; ++i) rgba.insert(rgba.end(), {r, g, b, 255});
    return UIImage::imageWithCGImage(CGImage::createWithRGBA(4, 4, kCGImageAlphaPremultipliedLast, rgba));
}

// Wraps a bi-planar full-range 4:2:0 buffer, filled pixel by pixel from `picture`, in a sample
// lasting 1/30 s at `time`; the decode time is left invalid.
CMSampleBufferRef frame(int w, int h, CMTime time, const trvtest::YUVPicture& picture) {
    auto buffer = trvtest::makeYUVBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, w, h, picture);
    CMSampleBufferRef sample;
    CreateSampleBuffer(buffer, &sample, CMSampleTimingInfo{CMTimeMake(1, 30), time, kCMTimeInvalid});
    return sample;
}

// Y 128 with neutral chroma gives a mid grey, which isGrey accepts and against which red or blue
// overlays stand out.
CMSampleBufferRef grey(int w, int h, int64_t t) {
    return frame(w, h, CMTimeMake(t, 30), [](int, int) { return YUV{128, 128, 128}; });
}

// Keeps the last sample of each branch (the sinks' pools are small) and what was reported.
class Receiver : public TRVVideoProcessorEncodeDelegate,
                 public TRVVideoProcessorRenderDelegate,
                 public TRVVideoProcessorReloadDataDelegate,
                 public TRVVideoProcessorLogDelegate {
public:
    void didOutputVideoProcessorEncodeSampleBuffer(const CMSampleBufferRef& sample) override {
        std::lock_guard lock(mutex);
        ++encoded;
        lastEncode = sample;
    }
    void didOutputVideoProcessorRenderSampleBuffer(const CMSampleBufferRef& sample) override {
        std::lock_guard lock(mutex);
        ++rendered;
        lastRender = sample;
    }
    // Runs the hook without taking the lock, so the hook is free to call back into the processor;
    // the crop test offers a frame from here.
    void videoProcessorReloadData(const TRVVideoPreProcessorParaCtxPtr&) override {
        if (onReload) onReload();
    }
    void disOutputVideoProcessorLog(const std::string& line) override {
        std::lock_guard lock(mutex);
        logs.push_back(line);
    }

    // Guards the counters, the last samples and the log lines that the delegate callbacks write.
    std::mutex mutex;
    int encoded = 0;
    int rendered = 0;
    CMSampleBufferRef lastEncode;
    CMSampleBufferRef lastRender;
    std::vector<std::string> logs;
    std::function<void()> onReload;
};

RGB at(const CMSampleBufferRef& sample, int x, int y) { return trvtest::rgbAt(CMSampleBufferGetImageBuffer(sample), x, y); }
// Loose thresholds, because colours pass through YUV and back: the named channel must be above 200
// and the other two below 60.
bool isRed(RGB c) { return c.r > 200 && c.g < 60 && c.b < 60; }
bool isBlue(RGB c) { return c.b > 200 && c.r < 60 && c.g < 60; }
// Near-equal channels with red between 100 and 170, the band that the Y 128 grey of grey()
// converts into.
bool isGrey(RGB c) { return std::abs(c.r - c.g) < 8 && std::abs(c.g - c.b) < 8 && c.r > 100 && c.r < 170; }

class WaterMarkProcessor : public ::testing::Test {
protected:
    void SetUp() override {
        param = TRVVideoPreProcessorParaCtx::defaultVideoPreProcessorParaCtx();
        param->setVideoPosition(0);  // back camera: nothing mirrored
        receiver = std::make_shared<Receiver>();
    }
    // With quality 7 the overlays take the size of the first frame.
    TRVVideoProcessorPtr make(long quality = 7) {
        param->setVideoProcessQuality(quality);
        auto processor = TRVVideoProcessor::create(param, receiver);
        processor->setDelegate(receiver);
        processor->setRenderDelegate(receiver);
        processor->setDataDelegate(receiver);
        return processor;
    }
    // Offers a frame, waits until it has left the graph and the per-frame step has run.
    static void push(const TRVVideoProcessorPtr& processor, const CMSampleBufferRef& sample) {
        processor->processVideoSampleBuffer(sample);
        // An empty synchronous block returns only after every block queued before it, the frame's
        // own work included; the main-queue sync that follows lets follow-ups posted to the main
        // queue run.
        runSynchronouslyOnVideoProcessingQueue([] {});
        dispatch_sync(dispatch_get_main_queue(), [] {});
    }

    TRVVideoPreProcessorParaCtxPtr param;
    std::shared_ptr<Receiver> receiver;
};

}  // namespace

// For the eight frames after the add, each case lists the image the stream overlay shows; looped
// starts again at image 0 on the seventh frame, while once shows nothing from then on. The preview
// overlay must match on every frame.
TEST_F(WaterMarkProcessor, AnimatedWatermarkShowsEachImageForItsFramesLoopedOrOnce) {
    const std::vector<std::shared_ptr<UIImage>> images = {solidImage(255, 0, 0), solidImage(0, 255, 0),
                                                          solidImage(0, 0, 255)};
    struct Case {
        bool looped;
        std::vector<int> shown;  // -1: nothing
    };
    for (const Case& c : {Case{true, {0, 0, 0, 1, 1, 2, 0, 1}}, Case{false, {0, 0, 0, 1, 1, 2, -1, -1}}}) {
        auto processor = make();
        push(processor, grey(32, 24, 1));
        // Added after the first frame, since at quality 7 the overlay views exist only once a
        // frame has sized them.
        processor->addDynamicWaterMarks(images, 2, c.looped, CGRectMake(0, 0, 8, 8), 1);
        std::vector<int> shown;
        for (int f = 0; f < 8; ++f) {
            push(processor, grey(32, 24, 2 + f));
            auto index = [&](const TRVGPUWaterMarkViewPtr& view) {
                const auto image = view->dWaterMarkImageView()->image();
                for (size_t i = 0; i < images.size(); ++i) {
                    if (image == images[i]) return static_cast<int>(i);
                }
                // -2 marks an image that is none of the three, -1 an empty view; either breaks the
                // expected sequence.
                return image ? -2 : -1;
            };
            shown.push_back(index(processor->waterMarkView()));
            EXPECT_EQ(index(processor->waterMarkPreView()), shown.back()) << "frame " << f + 1;
        }
        EXPECT_EQ(shown, c.shown) << (c.looped ? "looped" : "once");
    }
}

// A second animated add leaves the existing model untouched (both images, count 3, looped) but
// puts its own first image in the view at its own rectangle. cleanWaterMark() without arguments
// then drops the model and empties the view.
TEST_F(WaterMarkProcessor, ASecondAnimatedAddKeepsTheFirstModelAndShowsTheNewFirstImage) {
    auto processor = make();
    push(processor, grey(32, 24, 1));
    const auto a = solidImage(255, 0, 0), b = solidImage(0, 255, 0), d = solidImage(0, 0, 255);
    processor->addDynamicWaterMarks({a, b}, 3, true, CGRectMake(0, 0, 8, 8), 1);
    const auto model = processor->dWaterMark();
    processor->addDynamicWaterMarks({d}, 9, false, CGRectMake(4, 4, 8, 8), 1);
    EXPECT_EQ(processor->dWaterMark(), model);
    EXPECT_EQ(model->imageArray, (std::vector<std::shared_ptr<UIImage>>{a, b}));
    EXPECT_EQ(model->count, 3u);
    EXPECT_TRUE(model->looped);
    const auto view = processor->waterMarkView();
    EXPECT_EQ(view->dWaterMarkImageView()->image(), d);
    EXPECT_EQ(view->dWaterMarkImageView()->frame(), CGRectMake(4, 4, 8, 8));
    EXPECT_EQ(view->subviews().size(), 1u) << "the replaced animated view leaves the overlay";
    processor->cleanWaterMark();
    EXPECT_FALSE(processor->dWaterMark());
    EXPECT_FALSE(view->dWaterMarkImageView()->image());
}

TEST_F(WaterMarkProcessor, RefusedWatermarksAreLoggedAndAddNothing) {
    // Quality 4 sizes the overlays from the watermark table, so no frame is needed before the
    // adds.
    auto processor = make(4);
    const auto image = solidImage(255, 0, 0);
    processor->addWaterMark(nullptr, CGRectMake(0, 0, 10, 10), 1);
    processor->addWaterMark(image, CGRectMake(5, 5, 0, 0), 1);
    processor->addDynamicWaterMarks({}, 2, true, CGRectMake(0, 0, 10, 10), 1);
    processor->addDynamicWaterMarks({image}, 2, true, CGRectMake(5, 5, 0, 0), 1);
    processor->addGraffiti(nullptr, CGRectMake(0, 0, 10, 10), 1);
    processor->addGraffiti(image, CGRectMake(5, 5, 0, 0), 1);
    // Each of the six refused adds logs exactly one line, in call order: a null image or empty
    // array first, then a rectangle of zero size.
    EXPECT_EQ(receiver->logs,
              (std::vector<std::string>{
                  "Set of watermark image is empty, don't add the swatermark",
                  "Set the size of the watermark does not conform to the normal range, do not add the swatermark",
                  "Set of watermark imageArray is empty, don't add the dwatermark",
                  "Set the size of the watermark does not conform to the normal range, do not add the dwatermark",
                  "Set of Graffiti image is empty, don't add the Graffiti",
                  "Set the size of the Graffiti does not conform to the normal range, do not add the Graffiti"}));
    EXPECT_TRUE(processor->sWaterMarks().empty());
    EXPECT_FALSE(processor->dWaterMark());
    EXPECT_FALSE(processor->graffiti());

    // Only both sides 0 are refused.
    processor->addWaterMark(image, CGRectMake(10, 10, 0, 50), 1);
    EXPECT_EQ(processor->sWaterMarks().size(), 1u);
    EXPECT_EQ(processor->waterMarkView()->sWaterMarkImageViews().size(), 1u);

    // A graffiti added again changes only its image.
    const auto second = solidImage(0, 0, 255);
    // The second call keeps the rectangle (2, 3, 10, 10) of the first, both for the model and for
    // the graffiti view's frame.
    processor->addGraffiti(image, CGRectMake(2, 3, 10, 10), 0);
    processor->addGraffiti(second, CGRectMake(20, 20, 5, 5), 0);
    EXPECT_EQ(processor->graffiti()->image(), second);
    EXPECT_EQ(processor->graffiti()->rect, CGRectMake(2, 3, 10, 10));
    EXPECT_EQ(processor->waterMarkView()->graffitiImageView()->frame(), CGRectMake(2, 3, 10, 10));

    // Without watermark support: logged, except the animated watermark which is silently ignored.
    receiver->logs.clear();
    // A fresh context with watermark support off; make() builds the next processor from it, which
    // then logs twice (static and graffiti), stays silent for the animated add and has no encode
    // watermark filter.
    param = TRVVideoPreProcessorParaCtx::defaultVideoPreProcessorParaCtx();
    param->isSupportedWaterMask = false;
    auto plain = make(4);
    plain->addWaterMark(image, CGRectMake(0, 0, 10, 10), 1);
    plain->addDynamicWaterMarks({image}, 2, true, CGRectMake(0, 0, 10, 10), 1);
    plain->addGraffiti(image, CGRectMake(0, 0, 10, 10), 1);
    EXPECT_EQ(receiver->logs, (std::vector<std::string>{"please open waterMarkOn", "please open waterMarkOn"}));
    EXPECT_FALSE(plain->waterMarkEncodeFilter());
}

TEST_F(WaterMarkProcessor, WatermarksLandWhereTheyArePlacedAndGraffitiOnlyInTheStream) {
    auto processor = make();
    push(processor, grey(64, 48, 1));
    processor->addWaterMark(solidImage(255, 0, 0), CGRectMake(8, 8, 16, 16), 1);
    // Location 4 counts the 8 x 8 rectangle from the bottom-right corner: on 64 x 48 it covers x
    // 64-8-8=48..55 and y 48-8-8=32..39, which the blue checks at (50,34) and (55,39) and the grey
    // one at (46,34) bound.
    processor->addGraffiti(solidImage(0, 0, 255), CGRectMake(8, 8, 8, 8), 4);  // from the bottom right
    const int before = receiver->encoded;
    push(processor, grey(64, 48, 2));
    ASSERT_EQ(receiver->encoded, before + 1);
    const auto stream = receiver->lastEncode;
    const auto preview = receiver->lastRender;
    // The stream keeps the input's presentation time: value 2 from grey(…, 2).
    EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(stream).value, 2);
    EXPECT_EQ(CVPixelBufferGetWidth(CMSampleBufferGetImageBuffer(stream)), 64u);
    for (const auto& sample : {stream, preview}) {
        // The red 16 x 16 rectangle at (8, 8) covers pixels 8..23, so (23, 23) is inside while
        // (24, 12) and (12, 26) lie just past its edges.
        EXPECT_TRUE(isRed(at(sample, 8, 8)));
        EXPECT_TRUE(isRed(at(sample, 23, 23)));
        EXPECT_TRUE(isGrey(at(sample, 24, 12)));
        EXPECT_TRUE(isGrey(at(sample, 12, 26)));
        EXPECT_TRUE(isGrey(at(sample, 40, 10)));
    }
    EXPECT_TRUE(isBlue(at(stream, 50, 34)));
    EXPECT_TRUE(isBlue(at(stream, 55, 39)));
    EXPECT_TRUE(isGrey(at(stream, 46, 34)));
    EXPECT_TRUE(isGrey(at(preview, 50, 34))) << "no graffiti on the preview";

    // Closed on the preview: the stream keeps the static watermark.
    processor->closePreviewWaterMark(true);
    push(processor, grey(64, 48, 3));
    EXPECT_TRUE(isGrey(at(receiver->lastRender, 12, 12)));
    EXPECT_TRUE(isRed(at(receiver->lastEncode, 12, 12)));
    processor->closePreviewWaterMark(false);
    push(processor, grey(64, 48, 4));
    EXPECT_TRUE(isRed(at(receiver->lastRender, 12, 12)));

    // Removed by its image, rectangle and location.
    processor->cleanWaterMark(solidImage(255, 0, 0), CGRectMake(8, 8, 16, 16), 1);  // another image: stays
    EXPECT_EQ(processor->sWaterMarks().size(), 1u);
    processor->cleanWaterMark(processor->sWaterMarks()[0].image, CGRectMake(8, 8, 16, 16), 1);
    EXPECT_TRUE(processor->sWaterMarks().empty());
    push(processor, grey(64, 48, 5));
    EXPECT_TRUE(isGrey(at(receiver->lastEncode, 12, 12)));
    EXPECT_TRUE(isBlue(at(receiver->lastEncode, 50, 34)));
}

TEST_F(WaterMarkProcessor, TheFrontCameraPreviewIsMirroredButNotItsWatermark) {
    param->setVideoPosition(1);
    param->setIsFrontPreViewMirroredOn(true);
    auto processor = make();
    // Dark left half (Y 30) and bright right half (Y 220), so a mirror shows as a bright pixel at
    // x = 2.
    auto halves = [](int t) {
        return frame(64, 48, CMTimeMake(t, 30), [](int x, int) { return YUV{static_cast<uint8_t>(x < 32 ? 30 : 220), 128, 128}; });
    };
    push(processor, halves(1));
    processor->addWaterMark(solidImage(255, 0, 0), CGRectMake(4, 4, 8, 8), 1);
    push(processor, halves(2));
    EXPECT_GT(at(receiver->lastRender, 2, 30).r, 180) << "the preview is mirrored";
    EXPECT_LT(at(receiver->lastEncode, 2, 30).r, 80) << "the stream is not";
    EXPECT_TRUE(isRed(at(receiver->lastRender, 6, 6))) << "the watermark keeps its place on the preview";
    // The watermark stays at x 4..11 on the mirrored preview and does not appear at the mirrored
    // spot near x 56.
    EXPECT_FALSE(isRed(at(receiver->lastRender, 56, 6))) << "and is not mirrored";

    param->setVideoPosition(0);  // the back camera is never mirrored
    push(processor, halves(3));
    EXPECT_LT(at(receiver->lastRender, 2, 30).r, 80);
    // Stream mirroring on: after the front camera is selected again, the encoded frame turns
    // bright at x = 2.
    param->setIsFrontCodeMirroredOn(true);
    param->setVideoPosition(1);
    push(processor, halves(4));
    EXPECT_GT(at(receiver->lastEncode, 2, 30).r, 180);

    // A stream to be mirrored is mirrored from the first frame on.
    param = TRVVideoPreProcessorParaCtx::defaultVideoPreProcessorParaCtx();
    param->setIsFrontCodeMirroredOn(true);
    auto mirroredFromStart = make();
    push(mirroredFromStart, halves(5));
    EXPECT_GT(at(receiver->lastEncode, 2, 30).r, 180);
}

TEST_F(WaterMarkProcessor, CropChangesDropFramesAndRebuildTheOverlays) {
    auto processor = make();
    // Quality 7 has no overlay until a frame gives it its size.
    EXPECT_FALSE(processor->waterMarkView()) << "no overlay before the first frame with quality 7";
    push(processor, grey(64, 48, 1));
    auto first = processor->waterMarkView();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->frame(), CGRectMake(0, 0, 64, 48));
    EXPECT_EQ(processor->waterMarkPreView()->frame(), CGRectMake(0, 0, 64, 48));
    processor->addWaterMark(solidImage(255, 0, 0), CGRectMake(0, 0, 8, 8), 1);
    push(processor, grey(64, 48, 2));
    EXPECT_EQ(processor->waterMarkView(), first) << "the same size keeps the overlays";

    // A new frame size rebuilds the overlays and clears the watermarks; the frame is then filtered.
    push(processor, grey(32, 24, 3));
    EXPECT_NE(processor->waterMarkView(), first);
    EXPECT_EQ(processor->waterMarkView()->frame(), CGRectMake(0, 0, 32, 24));
    EXPECT_TRUE(processor->sWaterMarks().empty());
    EXPECT_EQ(CVPixelBufferGetWidth(CMSampleBufferGetImageBuffer(receiver->lastEncode)), 32u);
    EXPECT_TRUE(isGrey(at(receiver->lastEncode, 2, 2)));

    // A frame offered while a crop change is under way is dropped.
    int duringChange = 0;
    // Offers a frame while the crop change is still running; it must produce no output, so both
    // counters stay as they were.
    receiver->onReload = [&] {
        EXPECT_TRUE(processor->isChangeCrop());
        ++duringChange;
        processor->processVideoSampleBuffer(grey(32, 24, 40));
    };
    const int encoded = receiver->encoded, rendered = receiver->rendered;
    param->setScaleMode(2);
    // The hook is cleared right after setScaleMode, yet it ran once, so the reload delegate is
    // reached inside that call; the queue flush then lets the dropped frame's work finish.
    receiver->onReload = nullptr;
    runSynchronouslyOnVideoProcessingQueue([] {});
    EXPECT_EQ(duringChange, 1);
    EXPECT_FALSE(processor->isChangeCrop());
    EXPECT_EQ(receiver->encoded, encoded);
    EXPECT_EQ(receiver->rendered, rendered);
    push(processor, grey(32, 24, 5));
    EXPECT_EQ(receiver->encoded, encoded + 1);

    // Other qualities size the overlays by the watermark table (16:9 scale mode, quality 4).
    param->setScaleMode(1);
    param->setVideoProcessQuality(4);
    // Quality 4 in scale mode 1 takes its overlay size from the table: 540 x 960.
    EXPECT_EQ(processor->waterMarkView()->frame(), CGRectMake(0, 0, 540, 960));
    // 4:3 at quality 4: the preview's watermark moves by the quality's offset, the stream's does not.
    param->setScaleMode(2);
    EXPECT_EQ(processor->waterMarkView()->frame(), CGRectMake(0, 0, 540, 720));
    processor->addWaterMark(solidImage(255, 0, 0), CGRectMake(10, 10, 20, 20), 1);
    EXPECT_EQ(processor->waterMarkView()->sWaterMarkImageViews()[0]->frame(), CGRectMake(10, 10, 20, 20));
    // In 4:3 at quality 4 the preview copy moves x from 10 to 77 (an offset of 67), while the
    // stream copy keeps the rectangle it was given.
    EXPECT_EQ(processor->waterMarkPreView()->sWaterMarkImageViews()[0]->frame(), CGRectMake(77, 10, 20, 20));

    // A crop change rebuilds the filter-type filter behind a custom filter without leaving the
    // old one linked (it would keep rendering and stepping the overlays beside the new one).
    auto custom = std::make_shared<IGBrightnessFilter>();
    processor->setCustomFilter(custom);
    processor->setFilterType(1);
    param->setVideoProcessOrientation(2);
    // After the orientation change the custom filter has exactly one target, the processor's
    // current filter, so no replaced filter stays linked behind it.
    ASSERT_EQ(custom->targets().size(), 1u);
    EXPECT_EQ(custom->targets()[0].first, std::static_pointer_cast<IGInput>(processor->filter()));

    // A scale mode without a watermark size gives empty overlays; frames still come out.
    param = TRVVideoPreProcessorParaCtx::defaultVideoPreProcessorParaCtx();
    // Scale mode 5 has no size in the table: the overlay is 0 x 0, and frames are still encoded
    // unmarked.
    param->setScaleMode(5);
    auto empty = make(4);
    EXPECT_EQ(empty->waterMarkView()->frame().size, CGSizeZero);
    const int before = receiver->encoded;
    push(empty, grey(32, 24, 9));
    EXPECT_EQ(receiver->encoded, before + 1);
    EXPECT_TRUE(isGrey(at(receiver->lastEncode, 4, 4)));
}
