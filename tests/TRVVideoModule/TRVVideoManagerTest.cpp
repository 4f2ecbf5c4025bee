#include "Video/VideoModule/TRVVideoModule/TRVVideoManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <thread>

#include "Platform/QuartzCore/CADisplayLink.h"
#include "ImageGraph/IGContext.h"
#include "ImageGraph/IGStockFilters.h"
#include "Video/TRVVideoMProcessor/Base/TRVConfigurationManager.h"
#include "Video/TRVVideoRender/OpenGL/TRVEAGLVideoView.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoExternalInput.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoInputYUVConverter.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleDefine.h"
#include "tests/TRVVideoModule/TRVVideoModuleTestSupport.h"
#include "tests/support/video/PngDump.h"
#include "tests/support/video/VideoTestPictures.h"

namespace {

using namespace std::chrono_literals;
using trvtest::RGB;

// Stands in for the facade: takes its own reference to the encode buffers it is lent (all of
// them while `keep` is on, else only the latest, as an encoder would).
struct Facade : TRVVideoModuleDelegate, TRVVideoModulePreProcessorDelegate, TRVVideoModuleLogDelegate {
    std::mutex m;
    std::condition_variable cv;
    bool keep = true;
    size_t total = 0;
    CVPixelBufferRef last;
    std::vector<CVPixelBufferRef> encoded;
    std::vector<CMTime> times;
    std::vector<CMSampleBufferRef> raw;
    std::vector<std::string> logs;
    void didOutputVideoModuleEncodePixelBuffer(const CVPixelBufferRef& pixelBuffer, CMTime frameTime) override {
        std::lock_guard lock(m);
        ++total;
        last = pixelBuffer;  // our own reference
        if (keep) encoded.push_back(pixelBuffer);
        times.push_back(frameTime);
        cv.notify_all();
    }
    void didOutputVideoModulePreProcessorSampleBuffer(const CMSampleBufferRef& sampleBuffer) override {
        std::lock_guard lock(m);
        raw.push_back(sampleBuffer);
    }
    void disOutputVideoModuleLog(const std::string& log) override {
        std::lock_guard lock(m);
        logs.push_back(log);
    }
    bool waitEncoded(size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, timeout, [&] { return total >= n; });
    }
    size_t encodedCount() {
        std::lock_guard lock(m);
        return total;
    }
    CVPixelBufferRef lastEncoded() {
        std::lock_guard lock(m);
        return last;
    }
    void stopKeeping() {
        std::lock_guard lock(m);
        keep = false;
        encoded.clear();
    }
    CVPixelBufferRef encodedAt(size_t i) {
        std::lock_guard lock(m);
        return encoded.at(i);
    }
};

// The direct road (no filter stage) unless `filters` is on.
std::shared_ptr<TRVVideoModuleParaCtx> moduleContext(int64_t inputType, bool filters = false) {
    auto ctx = TRVVideoModuleParaCtx::defaultVideoParaCtx();
    ctx->setIsSupportedFilter(filters);
    ctx->setInputType(inputType);
    ctx->setVideoCameraOrientation(TRVVideoCameraOrientationRight);  // landscape
    ctx->setScaleMode(0);                                            // the picture's own aspect
    ctx->setVideoFps(50);
    return ctx;
}

CMSampleBufferRef sampleOf(CVPixelBufferRef pixels) {
    return TRVVideoInputYUVConverter::pixelBufferToSampleBuffer(std::move(pixels));
}

class ManagerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        CADisplayLink::setManualRefresh(true);
        facade = std::make_shared<Facade>();
    }
    void TearDown() override {
        dispatch_sync(dispatch_get_main_queue(), [&] { manager.reset(); });
        dispatch_main_queue_drain();
        // The processing module frees its GL objects on its queue, possibly in a block queued
        // by the last frame's block: let both finish before the process ends.
        auto queue = TRVConfigurationManager::sharedConfigurationManager()->mpQueue();
        for (int i = 0; i < 3; ++i) dispatch_sync(queue, [] {});
        dispatch_main_queue_drain();
    }
    // Hands the frame in until the module gives out `count` encode buffers in all (the first
    // frames of a new size are dropped until the processing head has taken the size, which can
    // take seconds under a thread sanitizer on a busy machine).
    void feedUntilEncoded(const std::function<CMSampleBufferRef()>& frame, size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (facade->encodedCount() < count && std::chrono::steady_clock::now() < deadline) {
            manager->externalInputPixelBuf(frame());
            facade->waitEncoded(count, 20ms);
        }
        ASSERT_GE(facade->encodedCount(), count);
    }
    // Made on the main queue, or (offMain) on the test's own thread as a facade might.
    void make(const std::shared_ptr<TRVVideoModuleParaCtx>& ctx, bool offMain = false) {
        if (offMain)
            manager = TRVVideoManager::initWithParaCtx(ctx);
        else
            dispatch_sync(dispatch_get_main_queue(), [&] { manager = TRVVideoManager::initWithParaCtx(ctx); });
        ASSERT_TRUE(manager);
        manager->setDelegate(facade);
        manager->setPpDelegate(facade);
        manager->setLogDelegate(facade);
    }
    std::shared_ptr<TRVEAGLVideoView> previewView(double w, double h) {
        auto view = std::dynamic_pointer_cast<TRVEAGLVideoView>(manager->displayView());
        dispatch_sync(dispatch_get_main_queue(), [&] { view->setFrame(CGRectMake(0, 0, w, h)); });
        return view;
    }
    // Ticks the preview until a picture was presented (the texture may still be on its way).
    GLKViewImage presented(const std::shared_ptr<TRVEAGLVideoView>& view, uint64_t atLeast, const std::string& png) {
        // Bounded by time, not by rounds: a loaded machine takes more of them.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (view->glkView()->presentCount() < atLeast && std::chrono::steady_clock::now() < deadline) {
            CADisplayLink::refreshAll();
            CADisplayLink::refreshAll();
            dispatch_main_queue_drain();
            if (view->glkView()->presentCount() < atLeast) std::this_thread::sleep_for(5ms);
        }
        auto img = view->glkView()->presentedImage();
        if (!img.empty()) trvtest::dumpPNGIfAsked(png, img.rgba, img.width, img.height);
        return img;
    }

    std::shared_ptr<Facade> facade;
    std::shared_ptr<TRVVideoManager> manager;
};

void expectRGB(RGB actual, RGB expected, const std::string& what) {
    EXPECT_NEAR(actual.r, expected.r, 4) << what;
    EXPECT_NEAR(actual.g, expected.g, 4) << what;
    EXPECT_NEAR(actual.b, expected.b, 4) << what;
}

TEST(TRVVideoManager, CameraTypeWithoutACameraAnswersNull) {
    AVCaptureDevice::setDevices({});
    auto facade = std::make_shared<Facade>();
    auto ctx = TRVVideoModuleParaCtx::defaultVideoParaCtx();  // input type 0
    EXPECT_EQ(TRVVideoManager::initWithParaCtx(ctx, facade), nullptr);
    AVCaptureDevice::resetDevices();
    std::lock_guard lock(facade->m);
    EXPECT_EQ(facade->logs, (std::vector<std::string>{"[TRV][Video][Camera] Failed to find front capture device.",
                                                      "[TRV][Video][Camera] No front camera for capture session.",
                                                      "[TRV][Video]video capture init  fail"}));
}

TEST_F(ManagerFixture, ExternalFramesBecomeEncodeBuffersAndPreviewPictures) {
    auto ctx = moduleContext(TRVVideoInputTypeExternal);
    ctx->setIsSupportedExternalPreProcessor(true);
    make(ctx);
    auto view = previewView(64, 48);
    const int w = 64, h = 48;

    auto quadrants = trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, w, h, trvtest::quadrants(w, h));
    auto first = sampleOf(quadrants);
    manager->externalInputPixelBuf(first);
    {
        std::lock_guard lock(facade->m);
        ASSERT_EQ(facade->raw.size(), 1u);
        EXPECT_EQ(facade->raw[0], first);  // the untouched buffer, before processing
    }
    feedUntilEncoded([&] { return sampleOf(quadrants); }, 1);
    facade->stopKeeping();
    auto encoded = facade->lastEncoded();  // the receiver's own reference
    // Drawn by the processing module: bi-planar, as the encoders take it.
    ASSERT_EQ(CVPixelBufferGetPixelFormatType(encoded), kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    ASSERT_EQ(CVPixelBufferGetWidthOfPlane(encoded, 0), 64u);
    ASSERT_EQ(CVPixelBufferGetHeightOfPlane(encoded, 0), 48u);
    trvtest::dumpPNGIfAsked("manager_external_encode", trvtest::toRGBA(encoded), w, h);
    // Top row first, unmirrored.
    expectRGB(trvtest::rgbAt(encoded, 4, 4), RGB{255, 0, 0}, "encode top-left");
    expectRGB(trvtest::rgbAt(encoded, 60, 4), RGB{0, 255, 0}, "encode top-right");
    expectRGB(trvtest::rgbAt(encoded, 4, 44), RGB{0, 0, 255}, "encode bottom-left");

    auto img = presented(view, 1, "manager_external_preview");
    ASSERT_EQ(img.width, 64);
    expectRGB(RGB{img.pixel(4, 4)[0], img.pixel(4, 4)[1], img.pixel(4, 4)[2]}, RGB{255, 0, 0}, "preview top-left");
    expectRGB(RGB{img.pixel(60, 44)[0], img.pixel(60, 44)[1], img.pixel(60, 44)[2]}, RGB{255, 255, 255},
              "preview bottom-right");

    // The context's forwarding setters reach the running module: mirror the encoded picture
    // (front camera position) and crop it square.
    ctx->setIsFrontCodeMirroredOn(true);
    ctx->setScaleMode(3);
    auto grey = trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, w, h, [](int, int) { return RGB{90, 90, 90}; });
    // The crop size changes with the scale mode (frames already on their way keep the old one,
    // and frames until the head takes the new size are dropped).
    CVPixelBufferRef mirrored;
    const auto mirrorDeadline = std::chrono::steady_clock::now() + 60s;
    while (!mirrored && std::chrono::steady_clock::now() < mirrorDeadline) {
        manager->externalInputPixelBuf(sampleOf(quadrants));
        facade->waitEncoded(facade->encodedCount() + 1, 20ms);
        auto last = facade->lastEncoded();
        if (CVPixelBufferGetWidth(last) == 48) mirrored = last;
    }
    ASSERT_TRUE(mirrored);
    EXPECT_EQ(CVPixelBufferGetWidth(mirrored), 48u);
    EXPECT_EQ(CVPixelBufferGetHeight(mirrored), 48u);
    expectRGB(trvtest::rgbAt(mirrored, 4, 4), RGB{0, 255, 0}, "mirrored top-left");
    expectRGB(trvtest::rgbAt(mirrored, 44, 4), RGB{255, 0, 0}, "mirrored top-right");

    // A buffer the receiver keeps is not written by later frames.
    // Handed in until eight came out: the head drops a frame that comes while it is busy.
    const size_t before = facade->encodedCount();
    feedUntilEncoded([&] { return sampleOf(grey); }, before + 8);
    // Frames still on their way from before come out first; the grey ones follow.
    // (Within the tolerance of expectRGB: the encode picture is 4:2:0.)
    const auto greyDeadline = std::chrono::steady_clock::now() + 60s;
    while (std::abs(trvtest::rgbAt(facade->lastEncoded(), 4, 4).g - 90) > 4 &&
           std::chrono::steady_clock::now() < greyDeadline) {
        facade->waitEncoded(facade->encodedCount() + 1, 20ms);
    }
    expectRGB(trvtest::rgbAt(encoded, 4, 4), RGB{255, 0, 0}, "kept buffer");
    expectRGB(trvtest::rgbAt(mirrored, 4, 4), RGB{0, 255, 0}, "kept mirrored buffer");
    expectRGB(trvtest::rgbAt(facade->lastEncoded(), 4, 4), RGB{90, 90, 90}, "latest");

    // The fill mode reaches the renderer.
    ctx->setFillMode(TRVFillModeAspectFit);
    EXPECT_EQ(manager->render()->param()->fillMode(), TRVFillModeAspectFit);
}

TEST_F(ManagerFixture, RefusedRequestsAreLoggedAndDeliverNothing) {
    auto ctx = moduleContext(TRVVideoInputTypeYuvFile);
    make(ctx);
    manager->externalInputPixelBuf(
        sampleOf(trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, 8, 8, trvtest::quadrants(8, 8))));
    ctx->setInputType(TRVVideoInputTypeExternal);  // forwarded: the mix manager switches input
    EXPECT_TRUE(std::dynamic_pointer_cast<TRVVideoExternalInput>(manager->videoInput()));
    bool called = false;
    manager->startCaptureWithFilePath("/none_8_8.yuv", [&](const NSErrorPtr&) { called = true; });
    manager->stopCapture();
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(called);
    EXPECT_EQ(facade->encodedCount(), 0u);
    std::lock_guard lock(facade->m);
    EXPECT_EQ(facade->logs, (std::vector<std::string>{"[TRV][Video]current inputType : 3, not support extennal input",
                                                      "[TRV][Video]current inputType : 1, not support file input",
                                                      "[TRV][Video]current inputType : 1, not support file input"}));
}

TEST_F(ManagerFixture, RawYuvFileFramesReachTheEncoderAndAnAspectFitPreview) {
    trvtest::ScratchDir dir;
    const std::string path = dir.file("clip_32_16.yuv");
    trvtest::writeFile(path, trvtest::i420Frames(32, 16, 10, 60));
    auto ctx = moduleContext(TRVVideoInputTypeYuvFile);
    // 100 ms a frame: the head drops a frame that comes while it is busy, and a loaded machine
    // kept it busy through most of the file at 50 frames a second.
    ctx->setVideoFps(10);
    make(ctx, /*offMain=*/true);  // the preview still draws on the main queue
    EXPECT_EQ(ctx->fillMode(), TRVFillModeAspectFill);
    EXPECT_EQ(manager->render()->param()->fillMode(), TRVFillModeAspectFit);
    auto view = previewView(32, 32);

    std::promise<NSErrorPtr> started;
    manager->startCaptureWithFilePath(path, [&](const NSErrorPtr& e) { started.set_value(e); });
    EXPECT_EQ(started.get_future().get(), nullptr);
    ASSERT_TRUE(facade->waitEncoded(3));  // the first frames go while the head takes the size
    std::this_thread::sleep_for(150ms);
    const size_t count = facade->encodedCount();
    EXPECT_LE(count, 10u);  // the file plays once
    for (size_t i = 0; i < count; ++i) {
        auto encoded = facade->encodedAt(i);
        EXPECT_EQ(CVPixelBufferGetWidth(encoded), 32u);
        EXPECT_EQ(CVPixelBufferGetHeight(encoded), 16u);
        // Grey of luma 60 + i with neutral chroma (U 100 + i, V 200 - i are not neutral: only
        // check that the frames differ in order).
        if (i > 0) {
            EXPECT_NE(trvtest::rgbAt(encoded, 5, 5), trvtest::rgbAt(facade->encodedAt(i - 1), 5, 5)) << i;
        }
    }
    // Aspect fit: a 32x16 picture in a 32x32 view leaves bars above and below.
    auto img = presented(view, 1, "manager_yuv_preview");
    ASSERT_EQ(img.height, 32);
    EXPECT_EQ(img.pixel(16, 2)[3], 0);     // bar: cleared, transparent
    EXPECT_EQ(img.pixel(16, 16)[3], 255);  // picture
}

TEST_F(ManagerFixture, MovieFileFramesReachTheEncoder) {
    trvtest::ScratchDir dir;
    const std::string movie = dir.file("clip.mp4");
    ASSERT_TRUE(trvtest::makeMovie("testsrc=size=48x32:rate=10", 0.3, movie));
    auto ctx = moduleContext(TRVVideoInputTypeFile);
    make(ctx);
    std::promise<NSErrorPtr> started;
    manager->startCaptureWithFilePath(movie, [&](const NSErrorPtr& e) { started.set_value(e); });
    EXPECT_EQ(started.get_future().get(), nullptr);
    ASSERT_TRUE(facade->waitEncoded(5));  // three frames in the file: it loops
    manager->stopCapture();
    auto encoded = facade->encodedAt(0);
    EXPECT_EQ(CVPixelBufferGetWidth(encoded), 48u);
    EXPECT_EQ(CVPixelBufferGetHeight(encoded), 32u);
    trvtest::dumpPNGIfAsked("manager_movie_encode", trvtest::toRGBA(encoded), 48, 32);
    std::lock_guard lock(facade->m);
    EXPECT_NEAR(CMTimeGetSeconds(facade->times[1]) - CMTimeGetSeconds(facade->times[0]), 0.1, 1e-6);
}

TEST_F(ManagerFixture, WithoutProcessingOnlyThePreProcessorSeesFrames) {
    auto ctx = moduleContext(TRVVideoInputTypeExternal);
    ctx->setIsSupportedPreProcessor(false);
    ctx->setIsSupportedExternalPreProcessor(true);
    make(ctx);
    EXPECT_EQ(manager->mpProcessManager(), nullptr);
    for (int i = 0; i < 3; ++i)
        manager->externalInputPixelBuf(
            sampleOf(trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, 8, 8, trvtest::quadrants(8, 8))));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(facade->encodedCount(), 0u);
    std::lock_guard lock(facade->m);
    EXPECT_EQ(facade->raw.size(), 3u);
}

// Counts the calls of snapshot blocks and keeps the last image.
struct Snapshots {
    std::mutex m;
    std::condition_variable cv;
    int first = 0;
    int second = 0;
    std::shared_ptr<UIImage> image;
    TRVVideoManager::CaptureImageBlock block(int* counter) {
        return [this, counter](const std::shared_ptr<UIImage>& taken) {
            std::lock_guard lock(m);
            ++*counter;
            image = taken;
            cv.notify_all();
        };
    }
    bool waitSecond(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, timeout, [&] { return second > 0; });
    }
};

TEST_F(ManagerFixture, SnapshotTakesTheNextEncodePictureWithTheLatestRequestOnly) {
    make(moduleContext(TRVVideoInputTypeExternal));
    Snapshots shots;
    manager->snapShotWithCompletionBlock(shots.block(&shots.first));
    manager->snapShotWithCompletionBlock(shots.block(&shots.second));  // replaces the first
    feedUntilEncoded([&] { return sampleOf(trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, 64, 48,
                                                                  trvtest::quadrants(64, 48))); },
                     3);
    ASSERT_TRUE(shots.waitSecond(5s));
    std::lock_guard lock(shots.m);
    EXPECT_EQ(shots.first, 0);
    EXPECT_EQ(shots.second, 1);
    ASSERT_TRUE(shots.image && shots.image->CGImage());
    const auto& picture = *shots.image->CGImage();
    ASSERT_EQ(picture.width(), 64u);
    ASSERT_EQ(picture.height(), 48u);
    const auto& rgba = picture.pixels();
    const auto at = [&](size_t x, size_t y) { return &rgba[(y * 64 + x) * 4]; };
    EXPECT_GT(at(4, 4)[0], 200);   // top-left red, upright
    EXPECT_GT(at(60, 4)[1], 200);  // top-right green
    EXPECT_GT(at(4, 44)[2], 200);  // bottom-left blue
}

TEST_F(ManagerFixture, WatermarkAndGraffitiRectanglesAreCheckedLikeTheProcessingModulesOwn) {
    make(moduleContext(TRVVideoInputTypeExternal));
    const auto image = UIImage::imageWithCGImage(CGImage::createWithRGBA(4, 4, kCGImageAlphaLast, std::vector<uint8_t>(64, 255)));
    const CGRect cases[] = {CGRectMake(NAN, 0, 8, 8), CGRectMake(0, 0, INFINITY, 8), CGRectMake(0, 0, -1, 8),
                            CGRectMake(1e9, 0, 8, 8)};
    for (const auto& rect : cases) {
        EXPECT_FALSE(manager->addWaterMark(image, rect, 0));
        EXPECT_FALSE(manager->addGraffiti(image, rect, 0));
        EXPECT_FALSE(manager->addDynamicWaterMarks({image}, 1, true, rect, 0));
    }
    EXPECT_TRUE(manager->addGraffiti(image, CGRectMake(0, 0, 8, 8), 4));
    manager->cleanWaterMark();
}

TEST_F(ManagerFixture, WithoutCameraOrProcessingZoomAndSnapshotAreRefusedQuietly) {
    auto ctx = moduleContext(TRVVideoInputTypeExternal);
    ctx->setIsSupportedPreProcessor(false);
    make(ctx);
    EXPECT_EQ(manager->getMaxZoomScale(), 1.0);
    manager->changeZoomScale(3.0);
    bool zoomed = false;
    manager->setTRVZoomScaleValueBlock([&](double) { zoomed = true; });
    Snapshots shots;
    manager->snapShotWithCompletionBlock(shots.block(&shots.second));
    for (int i = 0; i < 3; ++i)
        manager->externalInputPixelBuf(
            sampleOf(trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, 8, 8, trvtest::quadrants(8, 8))));
    EXPECT_FALSE(shots.waitSecond(100ms));
    EXPECT_FALSE(zoomed);
    EXPECT_EQ(manager->getVideoCapture(), nullptr);
    // Watermarks have nowhere to go.
    EXPECT_FALSE(manager->addWaterMark(nullptr, CGRectMake(0, 0, 8, 8), 0));
}

TEST_F(ManagerFixture, ReleasingTheModuleWhileAFilePlaysStopsTheDeliveries) {
    trvtest::ScratchDir dir;
    const std::string path = dir.file("long_16_16.yuv");
    trvtest::writeFile(path, trvtest::i420Frames(16, 16, 200));
    make(moduleContext(TRVVideoInputTypeYuvFile));
    std::promise<NSErrorPtr> started;
    manager->startCaptureWithFilePath(path, [&](const NSErrorPtr& e) { started.set_value(e); });
    EXPECT_EQ(started.get_future().get(), nullptr);
    ASSERT_TRUE(facade->waitEncoded(2));
    dispatch_sync(dispatch_get_main_queue(), [&] { manager.reset(); });
    std::this_thread::sleep_for(100ms);
    const size_t after = facade->encodedCount();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(facade->encodedCount(), after);
}

// What the filter stage makes of a grey level (0 to 1) with neutral adjustments: the beauty
// group's brightening curve, then the filter type's colour (sepia: 1.2, 1.0 and 0.8 of the grey).
RGB filteredGrey(double grey, long filterType, double exposure = 0) {
    const double curved = std::log(1.0 + 0.2 * grey) / std::log(1.2) * std::pow(2.0, exposure);
    const auto level = [](double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
    if (filterType == 1) return RGB{level(curved * 1.2), level(curved), level(curved * 0.8)};
    return RGB{level(curved), level(curved), level(curved)};
}

class FilterRoad : public ManagerFixture {
protected:
    // Hands grey frames in until an encode buffer shows `expected` (frames already in the graph
    // may still carry the previous setting).
    RGB encodeShows(RGB expected) {
        auto grey = trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, 64, 48, [](int, int) { return RGB{102, 102, 102}; });
        RGB seen{};
        for (int i = 0; i < 300; ++i) {
            const size_t before = facade->encodedCount();
            manager->externalInputPixelBuf(sampleOf(grey));
            if (!facade->waitEncoded(before + 1, 50ms)) continue;
            seen = trvtest::rgbAt(facade->lastEncoded(), 32, 24);
            if (std::abs(seen.r - expected.r) <= 3 && std::abs(seen.g - expected.g) <= 3 &&
                std::abs(seen.b - expected.b) <= 3)
                break;
        }
        return seen;
    }
};

TEST_F(FilterRoad, FramesAreFilteredBeforeTheProcessingModuleAndTheFilterOperationsReachTheStage) {
    auto ctx = moduleContext(TRVVideoInputTypeExternal, /*filters=*/true);
    ctx->setFilterType(1);  // sepia, read at construction
    make(ctx);
    const auto stage = manager->getVideoProcessor();
    ASSERT_TRUE(stage);
    EXPECT_EQ(stage->videoPreParam()->filterType, 1);
    facade->stopKeeping();

    const double grey = 102 / 255.0;
    expectRGB(encodeShows(filteredGrey(grey, 1)), filteredGrey(grey, 1), "sepia");

    // The type goes to the stage, which reports it back into the context.
    manager->setFilterType(0);
    EXPECT_EQ(stage->videoPreParam()->filterType, 0);
    EXPECT_EQ(ctx->filterType(), 0);
    expectRGB(encodeShows(filteredGrey(grey, 0)), filteredGrey(grey, 0), "pass-through");
    manager->adjustExposure(0.5);
    expectRGB(encodeShows(filteredGrey(grey, 0, 0.5)), filteredGrey(grey, 0, 0.5), "exposure");
    EXPECT_FLOAT_EQ(stage->adjustFilter()->exposureFilter()->exposure(), 0.5f);
    manager->adjustBrightness(0.1);
    EXPECT_FLOAT_EQ(stage->adjustFilter()->brightnessFilter()->brightness(), 0.1f);
    manager->adjustContrast(1.5);
    EXPECT_FLOAT_EQ(stage->adjustFilter()->contrastFilter()->contrast(), 1.5f);
    manager->adjustSaturation(0.5);
    EXPECT_FLOAT_EQ(stage->adjustFilter()->saturationFilter()->saturation(), 0.5f);
    manager->adjustHue(30);
    EXPECT_FLOAT_EQ(stage->adjustFilter()->hueFilter()->hue(), 30.0f);
    manager->adjustSharpness(0.25);
    EXPECT_FLOAT_EQ(stage->adjustFilter()->sharpenFilter()->sharpness(), 0.25f);
    manager->setSmoothFilterIntensity(0.75f);
    EXPECT_DOUBLE_EQ(stage->beautifyFilter()->combinationFilter()->intensity(), 0.75);
    manager->setWhiteningFilterIntensity(1.0f);
    EXPECT_NEAR(stage->beautifyFilter()->hsbFilter()->colorMatrix()[0][0], 2.14, 1e-5);  // brightness 2, saturation 1.1
    // A custom filter takes its place at the next type change.
    auto custom = std::make_shared<IGPassthroughFilter>();
    manager->setCustomFilter(custom);
    EXPECT_EQ(stage->customFilter(), custom);

    // The context's changes reach the stage's parameters.
    ctx->setScaleMode(3);
    EXPECT_EQ(stage->videoPreParam()->scaleMode(), 3);
    ctx->setVideoStreamingQuality(5);
    EXPECT_EQ(stage->videoPreParam()->videoProcessQuality(), 5);
    ctx->setVideoCameraOrientation(TRVVideoCameraOrientationPortrait);
    EXPECT_EQ(stage->videoPreParam()->videoProcessOrientation(), TRVVideoCameraOrientationPortrait);
    ctx->setIsSupportedWaterMask(false);
    EXPECT_FALSE(stage->videoPreParam()->isSupportedWaterMask);
    manager->resetVideoStreamingQuality(1280, 720);
    EXPECT_EQ(stage->videoPreParam()->scaleMode(), 4);
    EXPECT_EQ(stage->videoPreParam()->videoProcessQuality(), ctx->videoStreamingQuality());
}

TEST_F(FilterRoad, WithoutAProcessingModuleFilteredFramesEndAtTheStage) {
    auto ctx = moduleContext(TRVVideoInputTypeExternal, /*filters=*/true);
    ctx->setIsSupportedPreProcessor(false);
    ctx->setIsSupportedExternalPreProcessor(true);
    make(ctx);
    const auto stage = manager->getVideoProcessor();
    ASSERT_TRUE(stage);
    struct Counter : TRVGIVideoProcessorRenderDelegate {
        std::atomic<int> frames{0};
        void didOutputGPUImageVideoRenderPixelBuffer(const CVPixelBufferRef&, CMTime) override { ++frames; }
    };
    auto frame = [] { return sampleOf(trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, 8, 8, trvtest::quadrants(8, 8))); };
    for (int i = 0; i < 3; ++i) {
        manager->externalInputPixelBuf(frame());
        runSynchronouslyOnVideoProcessingQueue([] {});
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(facade->encodedCount(), 0u);
    {
        std::lock_guard lock(facade->m);
        EXPECT_EQ(facade->raw.size(), 3u);
    }
    // The stage did filter them: a counter in the manager's place sees the next one.
    auto counter = std::make_shared<Counter>();
    stage->setRenderDelegate(counter);
    manager->externalInputPixelBuf(frame());
    runSynchronouslyOnVideoProcessingQueue([] {});
    EXPECT_EQ(counter->frames.load(), 1);
}

TEST_F(FilterRoad, WithoutTheStageTheFilterOperationsDoNothing) {
    auto ctx = moduleContext(TRVVideoInputTypeExternal);
    ctx->setFilterType(1);
    make(ctx);
    EXPECT_EQ(manager->getVideoProcessor(), nullptr);
    manager->setFilterType(3);
    manager->adjustExposure(1.0);
    EXPECT_EQ(ctx->filterType(), 1);
    // Frames take the direct road, unfiltered.
    feedUntilEncoded([] { return sampleOf(trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, 16, 16,
                                                                  [](int, int) { return RGB{102, 102, 102}; })); },
                     1);
    expectRGB(trvtest::rgbAt(facade->lastEncoded(), 8, 8), RGB{102, 102, 102}, "direct road");
}

// The preview's touch controls on a camera module: a pinch zooms the camera and ends in the
// application's block, a tap focuses and meters at the normalised point.
TEST_F(ManagerFixture, PinchAndTapOnThePreviewDriveTheCamera) {
    auto back = AVCaptureDevice::make("test.back", "Back", AVCaptureDevicePositionBack, {"lavfi", ""});
    auto front = AVCaptureDevice::make("test.front", "Front", AVCaptureDevicePositionFront, {"lavfi", ""});
    AVCaptureDevice::setDevices({back, front});
    auto ctx = TRVVideoModuleParaCtx::defaultVideoParaCtx();  // camera, filters on, pinch on
    ctx->setIsSupportedManualFocus(true);
    make(ctx);
    auto handler = manager->viewOperate();
    ASSERT_TRUE(handler);
    EXPECT_EQ(handler->renderView(), manager->displayView());
    ASSERT_TRUE(handler->pinchGesture());
    ASSERT_TRUE(handler->tap());
    auto view = previewView(400, 600);

    std::vector<double> zooms;
    manager->setTRVZoomScaleValueBlock([&](double z) { zooms.push_back(z); });
    dispatch_sync(dispatch_get_main_queue(), [&] {
        handler->pinchGesture()->simulatePinch(UIGestureRecognizerStateBegan, 2.0, CGPoint{100, 100}, CGPoint{300, 500});
        handler->pinchGesture()->simulatePinch(UIGestureRecognizerStateEnded, 2.0, CGPoint{100, 100}, CGPoint{300, 500});
        handler->tap()->simulateTap(CGPoint{100, 450});
    });
    dispatch_main_queue_drain();
    EXPECT_EQ(front->videoZoomFactor(), 2.0);
    EXPECT_EQ(zooms, (std::vector<double>{2.0, 2.0}));
    EXPECT_EQ(front->focusPointOfInterest(), (CGPoint{0.25, 0.75}));
    EXPECT_EQ(front->exposurePointOfInterest(), (CGPoint{0.25, 0.75}));
    handler.reset();
    dispatch_sync(dispatch_get_main_queue(), [&] { manager.reset(); });
    EXPECT_TRUE(view->gestureRecognizers().empty()) << "the recognisers leave with the module";
    AVCaptureDevice::resetDevices();
}

}  // namespace
