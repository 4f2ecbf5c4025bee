/*
 * The tests drive TRVPreProcessManager with synthetic NV12 and BGRA frames and check which
 * delegate route each frame takes. With filtering on in the foreground, frames take the filter
 * route; otherwise they go to the encode and preview callbacks. Other tests check that frames of
 * an unexpected size are dropped with a log line, how quality and scale mode set the crop, and
 * that mirroring changes only the encode picture. The last test calls the crop helper directly to
 * check explicit sizes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Foundation/NSNotificationCenter.h"
#include "Platform/UIKit/UIApplication.h"
#include "Video/TRVVideoBasic/Common/TRVVideoYUVConverter.h"
#include "Video/VideoModule/TRVVideoModule/TRVPreProcess/TRVPreProcessCrop.h"
#include "Video/VideoModule/TRVVideoModule/TRVPreProcess/TRVPreProcessManager.h"
#include "tests/support/video/VideoTestPictures.h"

namespace {

// Records each delegate output in order. A null entry in `previews` means the preview was handed
// the sample itself, as the first test expects when the frame equals the crop.
class Recorder : public TRVPreProcessManagerDelegate {
public:
    void didOutputVideoPreProcessSampleBuffer(const CMSampleBufferRef& s) override { filtered.push_back(s); }
    void didOutputVideoRender(const std::shared_ptr<TRVI420Buffer>& i420, const CMSampleBufferRef& s) override {
        previews.push_back(i420);
        previewSamples.push_back(s);
    }
    void didOutputVideoEncodeSampleBuffer(const CMSampleBufferRef& s) override { encoded.push_back(s); }
    void disOutputVideoPreProcessLog(const std::string& line) override { logs.push_back(line); }

    std::vector<CMSampleBufferRef> filtered, previewSamples, encoded;
    std::vector<std::shared_ptr<TRVI420Buffer>> previews;
    std::vector<std::string> logs;
};

// Wraps a pixel buffer into a sample buffer with time 1/30.
CMSampleBufferRef sampleOf(CVPixelBufferRef buffer) {
    return TRVVideoYUVConverter::pixelBufferToSampleBuffer(std::move(buffer), CMTimeMake(1, 30));
}

// A full-range NV12 frame of the given size filled with the test ramp.
CMSampleBufferRef nv12(int w, int h) {
    return sampleOf(trvtest::makeYUVBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, w, h, trvtest::yuvRamp()));
}

// Input type 1, scale mode 0 and the given quality, orientation and filter flag; one test switches
// to input type 0 for the camera case.
std::shared_ptr<TRVVideoModuleParaCtx> context(int64_t quality, int64_t orientation, bool filter) {
    auto ctx = std::make_shared<TRVVideoModuleParaCtx>();
    ctx->setInputType(1);
    ctx->setVideoStreamingQuality(quality);
    ctx->setVideoCameraOrientation(orientation);
    ctx->setScaleMode(0);
    ctx->setIsSupportedFilter(filter);
    return ctx;
}

}  // namespace

// Quality 7 takes its crop from the input. Orientation 0 feeds 720x1280, and orientations 2 and 3
// feed 1280x720. As the crop equals the frame, the very same sample object reaches the filter
// route, or the encode and preview routes with no I420 picture.
TEST(TRVPreProcessManager, QualitySevenFollowsTheInputInEitherOrientation) {
    struct Case {
        int64_t orientation;
        int w, h;
    };
    for (const Case c : {Case{0, 720, 1280}, Case{2, 1280, 720}, Case{3, 1280, 720}}) {
        for (bool filter : {false, true}) {
            auto recorder = std::make_shared<Recorder>();
            auto manager = TRVPreProcessManager::create(recorder, context(7, c.orientation, filter));
            for (int frame = 0; frame < 3; ++frame) {
                const auto sample = nv12(c.w, c.h);
                manager->externalInputPixelBuf(sample);
                EXPECT_EQ(manager->cropRect().size.width, c.w);
                EXPECT_EQ(manager->cropRect().size.height, c.h);
                // Equal to the crop: the buffer goes on unchanged.
                if (filter) {
                    ASSERT_EQ(recorder->filtered.size(), static_cast<size_t>(frame + 1));
                    EXPECT_EQ(recorder->filtered.back(), sample);
                } else {
                    ASSERT_EQ(recorder->encoded.size(), static_cast<size_t>(frame + 1));
                    EXPECT_EQ(recorder->encoded.back(), sample);
                    EXPECT_FALSE(recorder->previews.back());
                    EXPECT_EQ(recorder->previewSamples.back(), sample);
                }
            }
            // The message after << is built only on failure, when logs is not empty, so front() is
            // never called on an empty vector.
            EXPECT_TRUE(recorder->logs.empty()) << c.orientation << ": " << recorder->logs.front();
        }
    }
}

TEST(TRVPreProcessManager, SizeChecksDropFramesWithTheirLogLines) {
    auto recorder = std::make_shared<Recorder>();
    // Quality 3 at orientation 0 expects 480x640; a 640x480 frame is dropped with a log line, and
    // the next 480x640 one is encoded.
    auto ctx = context(3, 0, false);  // 480x640 expected
    auto manager = TRVPreProcessManager::create(recorder, ctx);
    manager->externalInputPixelBuf(nv12(640, 480));
    EXPECT_EQ(recorder->logs, std::vector<std::string>{"capture buffer size not equal real buffer size !!!"});
    EXPECT_TRUE(recorder->encoded.empty());
    manager->externalInputPixelBuf(nv12(480, 640));
    EXPECT_EQ(recorder->encoded.size(), 1u);

    // Quality 7: a new size is cropped anew at once.
    auto resized = std::make_shared<Recorder>();
    auto seven = TRVPreProcessManager::create(resized, context(7, 0, false));
    seven->externalInputPixelBuf(nv12(720, 1280));
    seven->externalInputPixelBuf(nv12(720, 1280));
    // All three frames are encoded, and the 360x640 one moves the crop width from 720 to 360.
    seven->externalInputPixelBuf(nv12(360, 640));
    EXPECT_EQ(resized->encoded.size(), 3u);
    EXPECT_EQ(seven->cropRect().size.width, 360);

    // Quality 7 from the camera has no explicit size: a buffer smaller than the table's crop
    // is dropped.
    auto tiny = std::make_shared<Recorder>();
    auto camera = context(7, 0, false);
    camera->setInputType(0);
    auto fromCamera = TRVPreProcessManager::create(tiny, camera);
    // A 100x100 frame is below the quality table's crop, so it is dropped with its own log line.
    fromCamera->externalInputPixelBuf(nv12(100, 100));
    EXPECT_EQ(tiny->logs, std::vector<std::string>{"real buffer size smaller to crop size !!!"});
    EXPECT_TRUE(tiny->encoded.empty());
}

TEST(TRVPreProcessManager, CropsToTheScaleModeAndMirrorsOnlyTheEncodePicture) {
    auto recorder = std::make_shared<Recorder>();
    auto ctx = context(3, 0, false);
    // Scale mode 3 crops the 480x640 frame to a 480x480 square. The preview then carries its own
    // I420 picture rather than a null.
    ctx->setScaleMode(3);  // 1:1 of 480x640
    auto manager = TRVPreProcessManager::create(recorder, ctx);
    EXPECT_EQ(manager->cropRect().size.width, 480);
    EXPECT_EQ(manager->cropRect().size.height, 480);
    manager->updateMirror(true);
    auto buffer = trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, 480, 640, trvtest::quadrants(480, 640));
    manager->externalInputPixelBuf(sampleOf(buffer));
    ASSERT_EQ(recorder->previews.size(), 1u);
    ASSERT_TRUE(recorder->previews[0]);
    EXPECT_EQ(recorder->previews[0]->width(), 480);
    EXPECT_EQ(recorder->previews[0]->height(), 480);
    ASSERT_EQ(recorder->encoded.size(), 1u);
    const auto encoded = CMSampleBufferGetImageBuffer(recorder->encoded[0]);
    auto preview = TRVVideoYUVConverter::i420FrameToPixelBuffer(recorder->previews[0]);
    // Top-left of the encode picture is the preview's top-right (red and green quadrants).
    EXPECT_EQ(trvtest::yuvAt(encoded, 5, 5), trvtest::yuvAt(preview, 474, 5));
    EXPECT_NE(trvtest::yuvAt(preview, 5, 5), trvtest::yuvAt(preview, 474, 5));
}

TEST(TRVPreProcessManager, InTheBackgroundExternalFramesSkipTheFilterRoute) {
    auto recorder = std::make_shared<Recorder>();
    auto manager = TRVPreProcessManager::create(recorder, context(3, 0, true));
    manager->externalInputPixelBuf(nv12(480, 640));
    EXPECT_EQ(recorder->filtered.size(), 1u);
    // While backgrounded, an external frame goes to the encode route and the filter count stays at
    // 1. Becoming active restores the filter route.
    NSNotificationCenter::defaultCenter()->post(UIApplicationDidEnterBackgroundNotification);
    EXPECT_TRUE(manager->isBackGround());
    manager->externalInputPixelBuf(nv12(480, 640));
    EXPECT_EQ(recorder->filtered.size(), 1u);
    EXPECT_EQ(recorder->encoded.size(), 1u);
    NSNotificationCenter::defaultCenter()->post(UIApplicationDidBecomeActiveNotification);
    manager->externalInputPixelBuf(nv12(480, 640));
    EXPECT_EQ(recorder->filtered.size(), 2u);
}

TEST(TRVPreProcessCrop, ExplicitSizesAreEvenedAndOriented) {
    TRVVideoModuleParaCtx ctx;
    ctx.setInputType(1);
    ctx.setEncodeWidth(481);
    ctx.setEncodeHeight(641);
    ctx.setVideoCameraOrientation(2);
    // Orientation 2 swaps the explicit 481x641 to 641x481, and the crop evens it down to 640x480.
    // With the camera input type, quality 3 gives 640x480 for the same orientation.
    EXPECT_EQ(TRVPreProcessCrop::realSizeWithVideoModuleParaCtx(ctx), CGSizeMake(641, 481));
    const CGRect crop = TRVPreProcessCrop::cropRegionWithVideoModuleParaCtx(ctx);
    EXPECT_EQ(crop.size.width, 640);
    EXPECT_EQ(crop.size.height, 480);
    ctx.setInputType(0);  // the camera: the quality's size
    ctx.setVideoStreamingQuality(3);
    EXPECT_EQ(TRVPreProcessCrop::realSizeWithVideoModuleParaCtx(ctx), CGSizeMake(640, 480));
}
