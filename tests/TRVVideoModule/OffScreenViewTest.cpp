// The off-screen GL view draws frames into its framebuffer, and the render test manager reads
// back what was drawn (GL framebuffer or Metal texture) into its one BGRA pixel buffer.

#include <gtest/gtest.h>

#include <atomic>

#include "Platform/Dispatch/Dispatch.h"
#include "Video/TRVVideoBasic/Base/Metal/TRVMetalDevice.h"
#include "Video/TRVVideoBasic/Base/OpenGL/TRVOpenGLDevice.h"
#include "Video/TRVVideoBasic/Common/TRVPixelBuffer.h"
#include "Video/TRVVideoMProcessor/Base/TRVConfigurationManager.h"
#include "Video/TRVVideoRender/OpenGL/TRVMPOpenGLView.h"
#include "Video/TRVVideoRender/TRVRenderTestManager.h"
#include "tests/support/video/VideoTestPictures.h"

using trvtest::RGB;

namespace {

// Counts the two begin reports: one when a frame is handed to the view and one when its drawing
// really starts; both counters are atomic.
class Timings : public TRVVideoViewDelegate {
public:
    void videoViewDidChangeVideoSize(TRVVideoRenderer*, CGSize) override {}
    void videoViewRenderDispatchBegin(TRVVideoRenderer*, uint64_t) override { ++dispatchBegin; }
    void videoViewRenderReallyBegin(TRVVideoRenderer*, uint64_t) override { ++reallyBegin; }
    std::atomic<int> dispatchBegin{0};
    std::atomic<int> reallyBegin{0};
};

// Wraps a buffer as a frame of rotation 0 with stretch fill and the given stamp; the flip defaults
// to none.
std::shared_ptr<TRVVideoRenderFrame> frameOf(const CVPixelBufferRef& buffer, int w, int h, int64_t stamp,
                                             TRVVideoFlipMode flip = TRVVideoFlipModeNone) {
    auto pixels = std::make_shared<TRVPixelBuffer>(buffer, w, h, w, h, 0, 0);
    return std::make_shared<TRVVideoRenderFrame>(pixels, TRVVideoRotation_0, flip, TRVFillModeStretch, stamp);
}

// Per-channel tolerance of 1.
bool sameColour(RGB a, RGB b) { return std::abs(a.r - b.r) <= 1 && std::abs(a.g - b.g) <= 1 && std::abs(a.b - b.b) <= 1; }

TEST(OffScreenGLView, DrawsEachNewFrameAndTheManagerReadsItBackUpright) {
    constexpr int W = 64, H = 48;
    auto view = TRVMPOpenGLView::create(CGRectMake(0, 0, W, H));
    auto timings = std::make_shared<Timings>();
    view->setDelegate(timings);
    auto buffer = trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, W, H, trvtest::quadrants(W, H));
    auto& manager = TRVRenderTestManager::sharedRenderTestManager();
    // Every GL call in these tests runs synchronously on this queue.
    auto queue = TRVConfigurationManager::sharedConfigurationManager()->mpQueue();
    std::vector<float> firstQuad;
    dispatch_sync(queue, [&] {
        view->renderFrame(frameOf(buffer, W, H, 1));
        // Eight floats: the texture coordinates of the four corners, kept for comparison after a
        // flipped frame.
        firstQuad.assign(view->tVertices(), view->tVertices() + 8);
        // The view's off-screen framebuffer is bound so the manager reads what the view drew into
        // it; it is unbound again afterwards.
        glBindFramebuffer(GL_FRAMEBUFFER, view->offScreenRender()->framebuffer());
        manager.renderScreenPixelBufferForTexture(0, W, H);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    });
    ASSERT_TRUE(manager.screenPixelBuffer());
    for (auto [x, y] : {std::pair{5, 5}, {W - 5, 5}, {5, H - 5}, {W - 5, H - 5}}) {
        EXPECT_TRUE(sameColour(trvtest::rgbAt(manager.screenPixelBuffer(), x, y), trvtest::quadrantColor(x, y, W, H)))
            << x << "," << y;
    }
    // One really-begin report for the one frame drawn.
    EXPECT_EQ(timings->reallyBegin.load(), 1);

    dispatch_sync(queue, [&] {
        // The same stamp: only the hand-over is reported, nothing is drawn.
        view->renderFrame(frameOf(buffer, W, H, 1));
        // Answers false when the new frame's geometry matches the one the textures were set up
        // for, and true when a flip changes it.
        EXPECT_FALSE(view->setupTexturesForFrame(*frameOf(buffer, W, H, 2)));  // same geometry: kept
        EXPECT_TRUE(view->setupTexturesForFrame(*frameOf(buffer, W, H, 3, TRVVideoFlipModeHorizontal)));
    });
    // Both hand-overs are reported, but the repeated stamp 1 is not drawn, so really-begin stays
    // at 1.
    EXPECT_EQ(timings->dispatchBegin.load(), 2);
    EXPECT_EQ(timings->reallyBegin.load(), 1);
    // The horizontal flip changed the texture coordinates.
    EXPECT_NE(std::vector<float>(view->tVertices(), view->tVertices() + 8), firstQuad);
    dispatch_sync(queue, [&] { view.reset(); });
}

// A renderer made with zero size has no framebuffer until it is given a size and useFBO is called.
TEST(OffScreenGLView, ARendererOfZeroSizeMakesItsFramebufferOnceSized) {
    auto queue = TRVConfigurationManager::sharedConfigurationManager()->mpQueue();
    dispatch_sync(queue, [] {
        TRVMPOffScreenRender render(CGSizeZero);
        EXPECT_EQ(render.framebuffer(), 0u);
        render.setSize(CGSizeMake(16, 8));
        render.useFBO();
        EXPECT_NE(render.framebuffer(), 0u);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    });
}

// A texture of one colour: blue as given, green and red 0, alpha 255.
std::shared_ptr<MTLTexture> bgraTexture(size_t w, size_t h, uint8_t blue) {
    auto texture = MTLTexture::make(MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(MTLPixelFormatBGRA8Unorm, w, h, false));
    std::vector<uint8_t> bgra(w * h * 4, 0);
    for (size_t i = 0; i < bgra.size(); i += 4) {
        bgra[i] = blue;
        bgra[i + 3] = 255;
    }
    texture->replaceRegion(MTLRegionMake2D(0, 0, w, h), 0, bgra.data(), w * 4);
    return texture;
}

// The manager keeps one pixel buffer while the textures keep one size: a second 1280x720 texture
// is read into the same buffer, and a 640x360 one gets a new buffer.
TEST(RenderTestManager, MetalTexturesOfOneSizeShareTheBuffer) {
    auto& manager = TRVRenderTestManager::sharedRenderTestManager();
    manager.renderScreenPixelBufferForTexture(bgraTexture(1280, 720, 10));
    const auto first = manager.screenPixelBuffer();
    manager.renderScreenPixelBufferForTexture(bgraTexture(1280, 720, 20));
    EXPECT_EQ(manager.screenPixelBuffer(), first);
    EXPECT_EQ(trvtest::rgbAt(manager.screenPixelBuffer(), 100, 100).b, 20);
    manager.renderScreenPixelBufferForTexture(bgraTexture(640, 360, 30));
    EXPECT_NE(manager.screenPixelBuffer(), first);
    EXPECT_EQ(CVPixelBufferGetWidth(manager.screenPixelBuffer()), 640u);
    // The last pixel, (639, 359), carries the new blue, so the whole 640x360 texture was read.
    EXPECT_EQ(trvtest::rgbAt(manager.screenPixelBuffer(), 639, 359).b, 30);
}

}  // namespace
