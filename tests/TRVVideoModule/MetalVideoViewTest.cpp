// The Metal preview view: each kind of frame drawn by its renderer into the MTKView's drawable,
// upright, the draws paced by the view once a renderer is attached.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <optional>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Video/TRVVideoBasic/Common/TRVI420Buffer.h"
#include "Video/TRVVideoBasic/Common/TRVMTLTexture.h"
#include "Video/TRVVideoBasic/Common/TRVPixelBuffer.h"
#include "Video/TRVVideoRender/Metal/TRVMTLVideoView.h"
#include "tests/support/video/VideoTestPictures.h"

using trvtest::RGB;

namespace {

// Counts the view's finished draws and signals a semaphore once for each, so a test can block
// until a given draw has really ended; the size-change callback is left empty.
class DrawEvents : public TRVVideoViewDelegate {
public:
    void videoViewDidChangeVideoSize(TRVVideoRenderer*, CGSize) override {}
    // Called once per finished draw; the counter and the signal rise together, so every end can be
    // waited for separately.
    void videoViewRenderReallyEnd(TRVVideoRenderer*, uint64_t) override {
        ++ends;
        dispatch_semaphore_signal(ended);
    }
    // Waits at most 10 s (10'000'000'000 ns) for one signal and consumes it, so two draws need two
    // successful waits; a timeout answers false.
    bool waitForEnd() { return dispatch_semaphore_wait(ended, dispatch_time(DISPATCH_TIME_NOW, 10'000'000'000)) == 0; }
    std::atomic<int> ends{0};
    dispatch_semaphore_t ended = dispatch_semaphore_create(0);
};

// The frames and the view share this size, so the sample points 5 pixels in from each corner fall
// in the same quadrant of both.
constexpr int W = 64, H = 48;

// Reads one pixel of the texture the view last presented; its bytes come back in B, G, R, A order
// and are reordered into RGB.
RGB presentedAt(const MTKView& view, int x, int y) {
    auto texture = view.presentedTexture();
    uint8_t p[4] = {};
    texture->getBytes(p, 4, MTLRegionMake2D(static_cast<size_t>(x), static_cast<size_t>(y), 1, 1), 0);
    return RGB{p[2], p[1], p[0]};
}

// True when every channel differs by at most the tolerance.
bool near(RGB a, RGB b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// Turns a full-range YUV colour into RGB with chroma centred on 128, each channel clamped to [0,
// 1] before rounding; for example Y 255, U 128, V 128 gives 255, 254, 255, with red and blue
// overshooting 1 and being clamped.
RGB fullRange(trvtest::YUV yuv) {
    const double y = yuv.y / 255.0, u = yuv.u / 255.0 - 0.5, v = yuv.v / 255.0 - 0.5;
    auto c = [](double x) { return static_cast<uint8_t>(std::lround(std::clamp(x, 0.0, 1.0) * 255.0)); };
    return RGB{c(y + 1.403 * v), c(y - 0.344 * u - 0.714 * v), c(y + 1.770 * u)};
}

// One parameter of the suite: a printable name, a factory making a fresh frame buffer on each
// call, and whether the expected colours come from the YUV conversion.
struct Kind {
    const char* name;
    std::function<std::shared_ptr<TRVVideoFrameBuffer>()> buffer;
    bool yuv;
};

// Lets GoogleTest print a parameter by its name.
void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

// The BGRA quadrants picture, wrapped as a pixel buffer of the view's size.
std::shared_ptr<TRVPixelBuffer> bgraQuadrants() {
    return std::make_shared<TRVPixelBuffer>(trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, W, H, trvtest::quadrants(W, H)),
                                            W, H, W, H, 0, 0);
}

class MetalVideoView : public testing::TestWithParam<Kind> {};

TEST_P(MetalVideoView, DrawsEachKindUprightAndPacesLaterDraws) {
    const auto& kind = GetParam();
    auto view = TRVMTLVideoView::create(CGRectMake(0, 0, W, H));
    auto events = std::make_shared<DrawEvents>();
    view->setDelegate(events);
    view->setSize(CGSizeMake(W, H));
    // Runs whatever the set-up calls left on the main queue before the first frame is handed over.
    dispatch_main_queue_drain();
    auto buffer = kind.buffer();
    view->renderFrame(std::make_shared<TRVVideoRenderFrame>(buffer, TRVVideoRotation_0, TRVVideoFlipModeNone,
                                                            TRVFillModeStretch, 1));
    // The first draw is forced on the main queue rather than left to the view's pacing, so its
    // result can be read as soon as it ends.
    dispatch_sync(dispatch_get_main_queue(), [&] { view->metalView()->draw(); });
    ASSERT_TRUE(events->waitForEnd());
    // Once a renderer has drawn, the view paces its draws at 30 frames a second.
    EXPECT_EQ(view->metalView()->preferredFramesPerSecond(), 30);
    ASSERT_TRUE(view->metalView()->presentedTexture());
    for (auto [x, y] : {std::pair{5, 5}, {W - 5, 5}, {5, H - 5}, {W - 5, H - 5}}) {
        // YUV kinds are compared with the conversion of the quadrant's YUV colour and a tolerance
        // of 3, which absorbs rounding in the conversion; RGB kinds are compared with the quadrant
        // colour itself, within 1.
        const RGB want = kind.yuv ? fullRange(trvtest::quadrantYUV(x, y, W, H)) : trvtest::quadrantColor(x, y, W, H);
        const RGB got = presentedAt(*view->metalView(), x, y);
        EXPECT_TRUE(near(got, want, kind.yuv ? 3 : 1))
            << x << "," << y << " got " << int(got.r) << " " << int(got.g) << " " << int(got.b) << " want " << int(want.r)
            << " " << int(want.g) << " " << int(want.b);
    }
    // The next picture is drawn by the view's own pacing.
    view->renderFrame(std::make_shared<TRVVideoRenderFrame>(buffer, TRVVideoRotation_0, TRVVideoFlipModeNone,
                                                            TRVFillModeStretch, 2));
    // No explicit draw precedes this wait, so it succeeds only if the view's own pacing draws the
    // frame of stamp 2.
    ASSERT_TRUE(events->waitForEnd());
    view->setEnabled(false);
    // The view is disabled first, then released on the main queue, where its draws ran.
    dispatch_sync(dispatch_get_main_queue(), [&] { view.reset(); });
}

// Four kinds of buffer, each named in the test name: BGRA and NV12 pixel buffers, the NV12 buffer
// converted to I420, and a Metal texture holding the BGRA picture.
INSTANTIATE_TEST_SUITE_P(
    Kinds, MetalVideoView,
    testing::Values(
        Kind{"BGRA", [] { return std::static_pointer_cast<TRVVideoFrameBuffer>(bgraQuadrants()); }, false},
        Kind{"NV12",
             [] {
                 return std::static_pointer_cast<TRVVideoFrameBuffer>(std::make_shared<TRVPixelBuffer>(
                     trvtest::makeYUVBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, W, H,
                                            trvtest::yuvQuadrants(W, H)),
                     W, H, W, H, 0, 0));
             },
             true},
        Kind{"I420",
             [] {
                 // The same full-range NV12 picture as the NV12 kind, turned into an I420 buffer,
                 // so both kinds share their expected colours.
                 return std::static_pointer_cast<TRVVideoFrameBuffer>(
                     std::make_shared<TRVPixelBuffer>(trvtest::makeYUVBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                                                                            W, H, trvtest::yuvQuadrants(W, H)),
                                                      W, H, W, H, 0, 0)
                         ->toI420());
             },
             true},
        Kind{"MetalTexture",
             [] {
                 auto pixels = bgraQuadrants()->pixelBuffer();
                 auto texture = MTLTexture::make(
                     MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(MTLPixelFormatBGRA8Unorm, W, H, false));
                 // The buffer's base address is read only while it is locked, and its own bytes
                 // per row are passed, since CoreVideo rows can be padded beyond W * 4.
                 CVPixelBufferLockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
                 texture->replaceRegion(MTLRegionMake2D(0, 0, W, H), 0, CVPixelBufferGetBaseAddress(pixels),
                                        CVPixelBufferGetBytesPerRow(pixels));
                 CVPixelBufferUnlockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
                 return std::static_pointer_cast<TRVVideoFrameBuffer>(std::make_shared<TRVMTLTexture>(texture));
             },
             false}),
    [](const testing::TestParamInfo<Kind>& info) { return info.param.name; });

// The rotation override replaces the frames' own rotation: a frame of rotation 0 drawn with an
// override of 90 looks as a frame of rotation 90 does in a view of the turned size; without the
// override the frame's own rotation counts again.
TEST(MetalVideoViewRotation, TheOverrideTurnsTheDrawableAndThePicture) {
    // Draws one frame of the given rotation in a view of the given size, with an optional rotation
    // override, and answers the presented size with its bytes; when nothing was presented, the
    // size is the view's drawable size and the bytes are empty.
    auto draw = [](CGSize size, int64_t rotation, std::optional<int64_t> override) {
        auto view = TRVMTLVideoView::create(CGRectMake(0, 0, W, H));
        auto events = std::make_shared<DrawEvents>();
        view->setDelegate(events);
        view->setSize(size);
        dispatch_main_queue_drain();
        view->renderFrame(std::make_shared<TRVVideoRenderFrame>(bgraQuadrants(), static_cast<TRVVideoRotation>(rotation),
                                                                TRVVideoFlipModeNone, TRVFillModeStretch, 1));
        // Set once the frame is there: the drawable follows the frame's own rotation and the override.
        view->setRotationOverride(override);
        dispatch_sync(dispatch_get_main_queue(), [&] { view->metalView()->draw(); });
        EXPECT_TRUE(events->waitForEnd());
        auto texture = view->metalView()->presentedTexture();
        std::pair<CGSize, std::vector<uint8_t>> out{view->drawableSize(), {}};
        if (texture) {
            out.second.resize(texture->width() * texture->height() * 4);
            texture->getBytes(out.second.data(), texture->width() * 4,
                              MTLRegionMake2D(0, 0, texture->width(), texture->height()), 0);
            // The presented texture's own size replaces the drawable size, so the checks compare
            // what was really drawn.
            out.first = CGSizeMake(static_cast<double>(texture->width()), static_cast<double>(texture->height()));
        }
        view->setEnabled(false);
        dispatch_sync(dispatch_get_main_queue(), [&] { view.reset(); });
        return out;
    };
    const auto plain = draw(CGSizeMake(W, H), 0, std::nullopt);
    const auto overridden = draw(CGSizeMake(W, H), 0, TRVVideoRotation_90);
    // A frame that carries rotation 90, in a view already turned to H by W: the reference for what
    // the override should produce.
    const auto turned = draw(CGSizeMake(H, W), TRVVideoRotation_90, std::nullopt);
    EXPECT_EQ(plain.first, CGSizeMake(W, H));
    // The override turns the drawable as well, so 64x48 becomes 48x64.
    EXPECT_EQ(overridden.first, CGSizeMake(H, W));
    EXPECT_EQ(turned.first, CGSizeMake(H, W));
    ASSERT_FALSE(overridden.second.empty());
    // Byte for byte the same as the frame that carries its own rotation of 90.
    EXPECT_EQ(overridden.second, turned.second);
    // Turned: the top-left corner no longer shows the picture's top-left quadrant (red).
    const uint8_t* corner = &overridden.second[(5 * H + 5) * 4];
    // The bytes are BGRA, so they are reordered into RGB before the comparison with red.
    EXPECT_FALSE(near(RGB{corner[2], corner[1], corner[0]}, RGB{255, 0, 0}, 10));
    // An override of 0 on a turned frame (in a view of the turned size) draws it upright again.
    const auto upright = draw(CGSizeMake(H, W), TRVVideoRotation_90, TRVVideoRotation_0);
    EXPECT_EQ(upright.first, CGSizeMake(W, H));
    // The same bytes as the plain draw of a frame of rotation 0.
    EXPECT_EQ(upright.second, plain.second);
}

}  // namespace
