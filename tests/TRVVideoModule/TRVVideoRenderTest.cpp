/*
 * Tests the video render and its GL view by handing over pictures of each kind and reading back
 * what the view presents, plus the I420 texture cache's upload of padded rows. RenderFixture sets
 * display links to manual refresh, builds the render on the main queue and takes its display view.
 * Nothing is drawn until tick() fires the refreshes and drains the main queue. RenderEvents
 * records the render's delegate callbacks under its own mutex, so a test can count hand-overs,
 * draws and reported sizes. Colours are checked at sample points, with YUV pictures compared
 * through toRGB.
 */
#include "Video/TRVVideoRender/TRVVideoRender.h"
#include "Video/TRVVideoRender/OpenGL/TRVEAGLVideoView.h"
#include "Video/TRVVideoRender/OpenGL/TRVI420TextureCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/QuartzCore/CADisplayLink.h"
#include "Platform/UIKit/UIApplication.h"
#include "Platform/UIKit/UIDevice.h"
#include "Video/TRVVideoBasic/Base/OpenGL/TRVOpenGLDevice.h"
#include "Video/TRVVideoBasic/Common/TRVMutableI420Buffer.h"
#include "tests/support/video/GLTestContext.h"
#include "tests/support/video/PngDump.h"
#include "tests/support/video/VideoTestPictures.h"

namespace {

using trvtest::RGB;
using trvtest::YUV;

// The block runs on the main queue and this call returns only once it has finished, so the block
// may capture locals by reference.
void onMain(const dispatch_block_t& block) { dispatch_sync(dispatch_get_main_queue(), block); }

// The shader's full-range conversion of one YUV sample.
RGB toRGB(YUV c) {
    // Luma is scaled to 0..1 and both chroma values are centred on zero. Example: YUV{235,128,128}
    // gives y≈0.9216 and u=v≈0.00196, so R≈235.7→236, G≈234.5→234 and B≈235.9→236.
    const double y = c.y / 255.0, u = c.u / 255.0 - 0.5, v = c.v / 255.0 - 0.5;
    // Clamping before scaling makes out-of-range results saturate at 0 or 255 instead of wrapping
    // in the uint8_t cast.
    auto clamp = [](double x) { return static_cast<uint8_t>(std::lround(std::clamp(x, 0.0, 1.0) * 255.0)); };
    return {clamp(y + 1.403 * v), clamp(y - 0.344 * u - 0.714 * v), clamp(y + 1.770 * u)};
}

// Each colour channel must lie within the tolerance, but alpha must be exactly 255, so a
// half-transparent draw fails even when its colour matches.
void expectColor(const GLKViewImage& image, int x, int y, RGB expected, int tolerance, const std::string& what) {
    const uint8_t* p = image.pixel(x, y);
    EXPECT_NEAR(p[0], expected.r, tolerance) << what << " at " << x << "," << y;
    EXPECT_NEAR(p[1], expected.g, tolerance) << what << " at " << x << "," << y;
    EXPECT_NEAR(p[2], expected.b, tolerance) << what << " at " << x << "," << y;
    EXPECT_EQ(p[3], 255) << what;
}

// Builds a tightly packed I420 picture of the test quadrants, so it can be drawn directly or
// copied into PaddedI420.
std::shared_ptr<TRVI420Buffer> yuvQuadrantI420(int w, int h) {
    auto buffer = std::make_shared<TRVMutableI420Buffer>(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const YUV c = trvtest::quadrantYUV(x, y, w, h);
            buffer->mutableDataY()[y * buffer->strideY() + x] = c.y;
            // Each 2x2 block gets one chroma sample, taken from its top-left pixel. For odd sizes,
            // the last even column or row still falls inside the rounded-up chroma plane.
            if (x % 2 == 0 && y % 2 == 0) {
                buffer->mutableDataU()[(y / 2) * buffer->strideU() + x / 2] = c.u;
                buffer->mutableDataV()[(y / 2) * buffer->strideV() + x / 2] = c.v;
            }
        }
    return buffer;
}

// An I420 picture whose rows are padded: the planes live in a block of its own.
class PaddedI420 : public TRVI420Buffer {
public:
    // Each plane row is copied into one block, followed by pad bytes of 0xEE filler. A reader that
    // ignores the stride therefore picks up filler and shifted rows. Example: 16x16 with pad 7
    // gives strideY 23, chroma strides 15 and a block of 23*16 + 2*15*8 = 608 bytes.
    PaddedI420(const TRVI420Buffer& tight, int pad) : TRVI420Buffer(tight.width(), tight.height()), pad_(pad) {
        const int64_t w = tight.width(), h = tight.height(), cw = tight.chromaWidth(), ch = tight.chromaHeight();
        // The block holds every padded Y row, then every padded U row, then every padded V row.
        block_.assign(static_cast<size_t>((w + pad) * h + 2 * (cw + pad) * ch), 0xEE);
        for (int64_t r = 0; r < h; ++r) std::copy_n(tight.dataY() + r * w, w, block_.data() + r * (w + pad));
        uint8_t* u = block_.data() + (w + pad) * h;
        uint8_t* v = u + (cw + pad) * ch;
        for (int64_t r = 0; r < ch; ++r) {
            std::copy_n(tight.dataU() + r * cw, cw, u + r * (cw + pad));
            std::copy_n(tight.dataV() + r * cw, cw, v + r * (cw + pad));
        }
        // These pointers are taken only after block_ is filled, and block_ is never resized
        // afterwards.
        y_ = block_.data();
        u_ = u;
        v_ = v;
    }
    uint8_t* dataY() const override { return y_; }
    uint8_t* dataU() const override { return u_; }
    uint8_t* dataV() const override { return v_; }
    // The strides report the padded row lengths, while width() and chromaWidth() still come from
    // the tight picture.
    int64_t strideY() const override { return width() + pad_; }
    int64_t strideU() const override { return chromaWidth() + pad_; }
    int64_t strideV() const override { return chromaWidth() + pad_; }

private:
    int pad_;
    std::vector<uint8_t> block_;
    uint8_t* y_;
    uint8_t* u_;
    uint8_t* v_;
};

// The render calls these hooks from the thread that handed over a picture or drew one, so every
// counter is changed and read under m.
struct RenderEvents : TRVVideoRenderDelegate {
    std::mutex m;
    std::vector<CGSize> sizes;
    int dispatchBegin = 0, dispatchEnd = 0, duration = 0, reallyBegin = 0, reallyEnd = 0;
    // Held weakly: the view must go with the render on the main queue, before the process ends.
    std::weak_ptr<UIView> lastView;
    void renderViewDidChangeVideoSize(const std::shared_ptr<UIView>& view, CGSize size) override {
        std::lock_guard lock(m);
        sizes.push_back(size);
        lastView = view;
    }
    void renderViewRenderDispatchBegin(const std::shared_ptr<UIView>&, uint64_t) override {
        std::lock_guard lock(m);
        ++dispatchBegin;
    }
    void renderViewRenderDispatchEnd(const std::shared_ptr<UIView>&, uint64_t) override {
        std::lock_guard lock(m);
        ++dispatchEnd;
    }
    void renderViewRenderDuration(const std::shared_ptr<UIView>&, uint64_t) override {
        std::lock_guard lock(m);
        ++duration;
    }
    void renderViewRenderReallyBegin(const std::shared_ptr<UIView>&, uint64_t) override {
        std::lock_guard lock(m);
        ++reallyBegin;
    }
    void renderViewRenderReallyEnd(const std::shared_ptr<UIView>&, uint64_t) override {
        std::lock_guard lock(m);
        ++reallyEnd;
    }
    // Only reallyEnd counts finished draws, which lets a test tell a real draw apart from a bare
    // display (see setNeedsDisplay below).
    int draws() {
        std::lock_guard lock(m);
        return reallyEnd;
    }
};

class RenderFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // With manual refresh, display links fire only when refreshAll is called, so each case
        // decides exactly when a draw may happen.
        CADisplayLink::setManualRefresh(true);
        // The device is process-wide: a case that turned it must not leave the next one turned.
        UIDevice::currentDevice()->setOrientation(UIDeviceOrientationPortrait);
        // The render is created on the main queue with a null param.
        onMain([&] { render = TRVVideoRender::initWithParam(nullptr); });
        events = std::make_shared<RenderEvents>();
        render->setDelegate(events);
        // The cast fails if the display view is not a TRVEAGLVideoView, and the ASSERT then ends
        // SetUp.
        view = std::dynamic_pointer_cast<TRVEAGLVideoView>(render->displayView());
        ASSERT_TRUE(view);
    }
    void TearDown() override {
        // The view and render are released on the main queue. The drain then runs any blocks they
        // left queued before the next case begins.
        onMain([&] {
            view.reset();
            render.reset();
        });
        dispatch_main_queue_drain();
    }
    void setViewSize(double w, double h) {
        onMain([&] { view->setFrame(CGRectMake(0, 0, w, h)); });
    }
    // One tick of the view's clock (two screen refreshes), then wait for it.
    void tick() {
        // Two refreshes are needed because a single refresh is half of the view's tick and draws
        // nothing (see TicksDrawEachPictureOnceAndOnlyTheLatest).
        CADisplayLink::refreshAll();
        CADisplayLink::refreshAll();
        dispatch_main_queue_drain();
    }
    // Counts the presents of the view's GLKView; a present without a draw is still counted.
    uint64_t presents() { return view->glkView()->presentCount(); }
    GLKViewImage image(const std::string& pngName) {
        auto img = view->glkView()->presentedImage();
        // An empty image, from a view that has not presented, is returned without dumping.
        if (!img.empty()) trvtest::dumpPNGIfAsked(pngName, img.rgba, img.width, img.height);
        return img;
    }

    std::shared_ptr<TRVVideoRender> render;
    std::shared_ptr<RenderEvents> events;
    std::shared_ptr<TRVEAGLVideoView> view;
};

// While the view has no area, a pending picture creates no GL context and presents nothing. Once
// the view is sized, a single tick both creates the context and presents that picture.
TEST_F(RenderFixture, ViewWithoutAnAreaSetsNoGPUUpAndDrawsOnceItHasOne) {
    render->renderPixelBuffer(trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, 8, 8, trvtest::quadrants(8, 8)), int64_t{0});
    tick();
    EXPECT_EQ(presents(), 0u);
    EXPECT_FALSE(view->glContext());
    setViewSize(8, 8);
    tick();
    EXPECT_EQ(presents(), 1u);
    EXPECT_TRUE(view->glContext());
}

TEST_F(RenderFixture, DrawsEveryPictureKindTopRowFirst) {
    setViewSize(16, 16);
    const int w = 16, h = 16;
    struct Case {
        const char* name;
        std::function<void()> handOver;
        bool yuv;
    };
    // RGB formats are compared with their source colours at tolerance 1. The three YUV kinds are
    // compared through toRGB at tolerance 3, the padded I420 with 7 bytes of padding per row.
    const Case cases[] = {
        {"bgra",
         [&] { render->renderPixelBuffer(trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, w, h, trvtest::quadrants(w, h)), int64_t{0}); },
         false},
        {"argb",
         [&] { render->renderPixelBuffer(trvtest::makeRGBBuffer(kCVPixelFormatType_32ARGB, w, h, trvtest::quadrants(w, h)), int64_t{0}); },
         false},
        {"nv12_420f",
         [&] {
             render->renderPixelBuffer(trvtest::makeYUVBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, w, h,
                                                              trvtest::yuvQuadrants(w, h)),
                                       int64_t{0});
         },
         true},
        {"i420", [&] { render->renderI420Buffer(yuvQuadrantI420(w, h)); }, true},
        {"i420_padded", [&] { render->renderI420Buffer(std::make_shared<PaddedI420>(*yuvQuadrantI420(w, h), 7)); },
         true},
    };
    uint64_t expectedPresents = 0;
    for (const auto& c : cases) {
        // Every picture here is stamped 0 ns (or with the wall clock): each still reaches the screen.
        c.handOver();
        tick();
        // The ASSERT stops at the first picture kind that fails to reach the screen, since the
        // later counts would all be off by one.
        ASSERT_EQ(presents(), ++expectedPresents) << c.name;
        auto img = image(std::string("render_") + c.name);
        ASSERT_EQ(img.width, 16);
        // Points 2 and 13 lie well inside each 8x8 quadrant, away from its borders. Point (2,2)
        // expects the top-left colour, so a picture drawn upside down fails.
        const int xs[] = {2, 13, 2, 13}, ys[] = {2, 2, 13, 13};
        for (int i = 0; i < 4; ++i) {
            const RGB expected = c.yuv ? toRGB(trvtest::quadrantYUV(xs[i], ys[i], w, h))
                                       : trvtest::quadrantColor(xs[i], ys[i], w, h);
            expectColor(img, xs[i], ys[i], expected, c.yuv ? 3 : 1, c.name);
        }
        tick();  // nothing new: nothing displayed
        EXPECT_EQ(presents(), expectedPresents) << c.name;
    }
}

TEST_F(RenderFixture, GLTextureNamesOfTheProcessingGroupDrawInPlace) {
    setViewSize(8, 4);
    GLuint texture = 0;
    // The texture is made on a separate serial queue, with the shared GL device's context current
    // there.
    auto queue = dispatch_queue_create("test.processing");
    dispatch_sync(queue, [&] {
        ASSERT_TRUE(TRVOpenGLDevice::sharedOpenGLDevice().ensureGLContext());
        std::vector<uint8_t> rgba;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 8; ++x) {
                const RGB c = trvtest::quadrantColor(x, y, 8, 4);
                rgba.insert(rgba.end(), {c.r, c.g, c.b, 255});
            }
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        // Row 0 of the texture is the picture's top row.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 8, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        // glFinish makes sure the upload has completed before the render's context samples the
        // texture.
        glFinish();
    });
    // The producer's hold stays with the picture while the view may draw it.
    auto hold = std::make_shared<int>(0);
    std::weak_ptr<int> held = hold;
    render->renderOpenGLTexture(texture, CGSizeMake(8, 4), std::move(hold));
    // After the hand-over the render still owns the hold, so the weak pointer has not expired.
    EXPECT_FALSE(held.expired());
    tick();
    auto img = image("render_gltexture");
    ASSERT_EQ(img.width, 8);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) expectColor(img, x, y, trvtest::quadrantColor(x, y, 8, 4), 1, "gl texture");
    // Handing over any new picture drops the previous texture's hold, at once and without a tick.
    render->renderI420Buffer(std::make_shared<TRVI420Buffer>(8, 4));  // the next picture lets it go
    EXPECT_TRUE(held.expired());
    // The texture is deleted on the queue and context that made it, and that context is then
    // released.
    dispatch_sync(queue, [&] {
        glDeleteTextures(1, &texture);
        TRVOpenGLDevice::sharedOpenGLDevice().disEnsureGLContext();
    });
}

// The Metal road's preview texture: read back as I420 (BT.601 studio range) at draw time and drawn
// upright with the view's YUV formulas; two textures in a row carry different times.
TEST_F(RenderFixture, MetalTexturesDrawThroughTheirI420ReadBack) {
    constexpr int w = 16, h = 16;
    setViewSize(w, h);
    auto pixels = trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, w, h, trvtest::quadrants(w, h));
    auto texture = MTLTexture::make(MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(MTLPixelFormatBGRA8Unorm, w, h, false));
    CVPixelBufferLockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
    // The texture is filled from the pixel buffer's bytes, using the buffer's own row stride, so
    // the texture holds the quadrant picture in BGRA.
    texture->replaceRegion(MTLRegionMake2D(0, 0, w, h), 0, CVPixelBufferGetBaseAddress(pixels),
                           CVPixelBufferGetBytesPerRow(pixels));
    CVPixelBufferUnlockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);

    render->renderMTLTexture(texture);
    // The frame exists straight after the hand-over, before any tick, because the read-back
    // happens at draw time.
    const auto first = view->videoFrame();
    ASSERT_TRUE(first);
    tick();
    ASSERT_EQ(presents(), 1u);
    auto img = image("render_mtltexture");
    ASSERT_EQ(img.width, w);
    // These are the fixed I420 values expected back for each quadrant. Tolerance 4 allows for that
    // conversion followed by toRGB.
    const std::tuple<int, int, YUV> corners[] = {{2, 2, YUV{81, 90, 240}},
                                                 {13, 2, YUV{145, 54, 34}},
                                                 {2, 13, YUV{41, 240, 110}},
                                                 {13, 13, YUV{235, 128, 128}}};
    for (const auto& [x, y, yuv] : corners) expectColor(img, x, y, toRGB(yuv), 4, "metal texture");

    render->renderMTLTexture(texture);
    // Handing over the same texture again still gives a frame with a new timestamp.
    EXPECT_NE(view->videoFrame()->timeStampNs(), first->timeStampNs());
}

TEST_F(RenderFixture, TicksDrawEachPictureOnceAndOnlyTheLatest) {
    setViewSize(4, 4);
    auto red = trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, 4, 4, [](int, int) { return RGB{255, 0, 0}; });
    auto blue = trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, 4, 4, [](int, int) { return RGB{0, 0, 255}; });

    tick();  // before the first picture: nothing, no event
    EXPECT_EQ(presents(), 0u);
    EXPECT_EQ(events->draws(), 0);

    // Both pictures count as hand-overs (dispatchBegin 2), but only the latest one, blue, is
    // drawn, and each draw event fires once.
    render->renderPixelBuffer(red, int64_t{5});
    render->renderPixelBuffer(blue, int64_t{6});
    CADisplayLink::refreshAll();  // one refresh is half a tick: no draw yet
    dispatch_main_queue_drain();
    EXPECT_EQ(presents(), 0u);
    CADisplayLink::refreshAll();
    dispatch_main_queue_drain();
    EXPECT_EQ(presents(), 1u);
    expectColor(image("render_latest"), 1, 1, RGB{0, 0, 255}, 1, "latest only");
    {
        std::lock_guard lock(events->m);
        EXPECT_EQ(events->dispatchBegin, 2);
        EXPECT_EQ(events->dispatchEnd, 1);
        EXPECT_EQ(events->duration, 1);
        EXPECT_EQ(events->reallyBegin, 1);
        EXPECT_EQ(events->reallyEnd, 1);
    }
    // A repeated stamp is still a new picture.
    render->renderPixelBuffer(red, int64_t{6});
    tick();
    EXPECT_EQ(presents(), 2u);
    expectColor(image("render_repeated_stamp"), 1, 1, RGB{255, 0, 0}, 1, "repeated stamp");
    EXPECT_EQ(view->lastDrawnFrameTimeStampNs(), 6);

    // setNeedsDisplay: the next tick displays without drawing a picture or sending events.
    view->setNeedsDisplay();
    tick();
    EXPECT_EQ(presents(), 3u);
    EXPECT_EQ(events->draws(), 2);

    // Zero bounds: nothing is drawn, the picture stays pending until the view has a size.
    setViewSize(0, 4);
    render->renderPixelBuffer(blue, int64_t{7});
    tick();
    tick();
    EXPECT_EQ(presents(), 3u);
    setViewSize(4, 4);
    tick();
    EXPECT_EQ(presents(), 4u);
    expectColor(image("render_after_resize"), 1, 1, RGB{0, 0, 255}, 1, "after resize");
}

TEST_F(RenderFixture, ResigningActiveDropsThePendingPictureAndPausesTheClock) {
    setViewSize(4, 4);
    auto green = trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, 4, 4, [](int, int) { return RGB{0, 255, 0}; });
    auto app = UIApplication::sharedApplication();
    render->renderPixelBuffer(green, int64_t{1});
    // Resigning active clears the pending frame at once, so the picture stamped 1 is never drawn.
    app->resignActive();
    EXPECT_EQ(view->videoFrame(), nullptr);
    render->renderPixelBuffer(green, int64_t{2});
    tick();  // the clock is paused
    EXPECT_EQ(presents(), 0u);
    app->becomeActive();
    tick();  // the picture handed over while inactive is still pending
    render->renderPixelBuffer(green, int64_t{3});
    tick();
    // GE is used because the tick right after becomeActive may already present the picture handed
    // over while inactive.
    EXPECT_GE(presents(), 1u);
    expectColor(image("render_after_resume"), 2, 2, RGB{0, 255, 0}, 1, "after resume");
}

TEST_F(RenderFixture, SizesFollowThePictureAndSwitchesApplyToLaterPictures) {
    auto param = render->param();
    EXPECT_EQ(param->fillMode(), TRVFillModeAspectFill);
    EXPECT_EQ(view->fillMode(), TRVFillModeAspectFill);
    EXPECT_EQ(view->flipMode(), TRVVideoFlipModeNone);
    EXPECT_EQ(view->rotation(), 0);
    EXPECT_EQ(render->orientation(), 1);
    UIDevice::currentDevice()->setOrientation(UIDeviceOrientationLandscapeLeft);
    EXPECT_EQ(render->orientation(), UIDeviceOrientationLandscapeLeft);

    // Each picture is default content of the given size; only its size and rotation matter here.
    auto picture = [](int w, int h) { return std::make_shared<TRVI420Buffer>(w, h); };
    render->renderI420Buffer(picture(640, 480));
    render->renderI420Buffer(picture(640, 480));
    render->renderI420Buffer(picture(1280, 720));
    render->renderVideoRotation(90);
    render->renderI420Buffer(picture(640, 480));
    render->renderI420Buffer(picture(640, 480));
    dispatch_main_queue_drain();
    {
        std::lock_guard lock(events->m);
        // The delegate is told only when the size changes: 640x480, then 1280x720, then 480x640,
        // since after rotation 90 the 640x480 picture reports width and height swapped. Every
        // hand-over, all five, still counts in dispatchBegin.
        ASSERT_EQ(events->sizes.size(), 3u);
        EXPECT_EQ(events->sizes[0], CGSizeMake(640, 480));
        EXPECT_EQ(events->sizes[1], CGSizeMake(1280, 720));
        EXPECT_EQ(events->sizes[2], CGSizeMake(480, 640));
        EXPECT_EQ(events->lastView.lock(), render->displayView());
        EXPECT_EQ(events->dispatchBegin, 5);
    }
    EXPECT_EQ(render->currentSize(), CGSizeMake(480, 640));
    EXPECT_EQ(view->videoFrame()->rotation(), 90);

    render->renderChangeFillMode(TRVFillModeAspectFill);  // same value: nothing
    render->renderChangeRenderType(7);                    // changes nothing
    EXPECT_EQ(view->videoFrame()->fillMode(), TRVFillModeAspectFill);
    auto before = view->videoFrame();
    render->renderChangeFillMode(TRVFillModeAspectFit);
    EXPECT_EQ(param->fillMode(), TRVFillModeAspectFit);
    EXPECT_EQ(view->fillMode(), TRVFillModeAspectFit);
    // Fill mode and flip are stamped on a frame when it is handed over, so a later switch changes
    // only pictures that come after it.
    EXPECT_EQ(before->fillMode(), TRVFillModeAspectFill);  // handed over earlier: keeps its stamp
    render->renderHorizontalMirrored(true);
    render->renderI420Buffer(picture(640, 480));
    EXPECT_EQ(view->videoFrame()->fillMode(), TRVFillModeAspectFit);
    EXPECT_EQ(view->videoFrame()->flipMode(), TRVVideoFlipModeHorizontal);
    EXPECT_NE(view->videoFrame()->timeStampNs(), before->timeStampNs());

    // Dropped hand-overs.
    const auto handed = view->videoFrame();
    // A null texture, a null pixel buffer and a sample buffer that is not data-ready are all
    // dropped, and the handed frame stays.
    render->renderMTLTexture(nullptr);
    render->renderPixelBuffer(nullptr, int64_t{1});
    CMSampleBufferRef notReady;
    auto pixels = trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, 4, 4, trvtest::quadrants(4, 4));
    CMVideoFormatDescriptionRef description;
    ASSERT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(pixels, &description), noErr);
    // The timing carries only a duration of 1/30 s, with invalid presentation and decode times.
    CMSampleTimingInfo timing{kCMTimeInvalid, CMTimeMake(1, 30), kCMTimeInvalid};
    ASSERT_EQ(CMSampleBufferCreateForImageBuffer(pixels, false, description, &timing, &notReady), noErr);
    render->renderSampleBuffer(notReady);
    EXPECT_EQ(view->videoFrame(), handed);
    CMSampleBufferSetDataReady(notReady);
    render->renderSampleBuffer(notReady);
    EXPECT_NE(view->videoFrame(), handed);
    // With that timing the stamp comes out as 1000000000 / 30 = 33333333 ns, using integer
    // division.
    EXPECT_EQ(view->videoFrame()->timeStampNs(), 1000000000 / 30);
}

// The I420 upload of padded rows: row length on API 3, a packing copy on API 2, same picture.
TEST(TRVI420TextureCache, PaddedRowsDrawTheSameOnBothAPIs) {
    // With 10x6 and pad 5, the Y stride is 15 against a width of 10, and each chroma plane is 5x3
    // with stride 10. Four draws, two APIs times tight and padded, must give byte-identical RGBA.
    const int w = 10, h = 6;
    auto tight = std::static_pointer_cast<TRVI420Buffer>(yuvQuadrantI420(w, h));
    auto padded = std::make_shared<PaddedI420>(*tight, 5);
    std::vector<std::vector<uint8_t>> results;
    auto queue = dispatch_queue_create("test.i420");
    for (auto api : {kEAGLRenderingAPIOpenGLES3, kEAGLRenderingAPIOpenGLES2}) {
        for (const auto& buffer : {tight, std::static_pointer_cast<TRVI420Buffer>(padded)}) {
            dispatch_sync(queue, [&] {
                // Each draw gets a fresh context of the given API, a cache and a target on the
                // queue. Stretch at rotation 0 maps the picture one to one onto the w x h target.
                trvtest::GLTestContext gl(nullptr, api);
                ASSERT_TRUE(gl.ok());
                TRVDefaultShader shader;
                TRVI420TextureCache cache(gl.context());
                trvtest::GLTarget target(w, h);
                target.bindAndClear();
                TRVVideoRenderFrame frame(buffer, TRVVideoRotation_0, TRVVideoFlipModeNone, TRVFillModeStretch, 1);
                ASSERT_TRUE(cache.uploadFrameToTextures(frame));
                shader.applyShadingForVideoFrame(frame, CGRectMake(0, 0, w, h), cache.yTexture(), cache.uTexture(),
                                                 cache.vTexture());
                results.push_back(target.readRGBA());
                // Only the padded picture on API 2 goes through the packing copy, and
                // planeBufferSize is w*h = 60 for the padded picture on either API and 0 for the
                // tight one.
                const bool packs = buffer == padded && api == kEAGLRenderingAPIOpenGLES2;
                EXPECT_EQ(cache.packedUploadCount() > 0, packs);
                EXPECT_EQ(cache.planeBufferSize(), buffer == padded ? size_t(w * h) : 0u);
            });
        }
    }
    ASSERT_EQ(results.size(), 4u);
    for (size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[i], results[0]) << i;
}

}  // namespace
