// The Metal road's I420 head: a frame holding an I420 picture is drawn by the I420 head, upright
// and converted with the head's full-range formulas, into the encode picture and the preview
// texture, stamped with the frame's time.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "Video/TRVVideoBasic/Common/TRVMutableI420Buffer.h"
#include "Video/TRVVideoBasic/Common/TRVVideoRenderFrame.h"
#include "Video/TRVVideoMProcessor/Metal/TRVMPI420Renderer.h"
#include "Video/TRVVideoMProcessor/Metal/TRVMPVideoView.h"
#include "tests/TRVVideoMProcessor/ProcessorFixture.h"

using trvtest::RGB;
using trvtest::YUV;

namespace {

// Four sample points, three pixels in from each edge of the 32 x 24 picture. The same points are
// read from both outputs and compared with the source colour there.
constexpr int W = 32, H = 24;
const std::pair<int, int> kCorners[] = {{3, 3}, {W - 4, 3}, {3, H - 4}, {W - 4, H - 4}};

// What one view hands on: the corners of each encode picture (with its time) and each preview.
class HeadOutputs : public TRVVideoViewDelegate {
public:
    // One captured output: the colour at each kCorners point in order, the time, and the picture
    // size. Previews leave the time at zero.
    struct Out {
        std::vector<RGB> corners;
        CMTime time{};
        int width = 0, height = 0;
    };
    void videoViewDidChangeVideoSize(TRVVideoRenderer*, CGSize) override {}
    // Encode branch: samples the pixel buffer within the callback, then appends under the mutex
    // that the test also takes before reading.
    void videoViewDidMPProcessor(TRVVideoRenderer*, const CVPixelBufferRef& buffer, CMTime time) override {
        Out out{{}, time, static_cast<int>(CVPixelBufferGetWidth(buffer)), static_cast<int>(CVPixelBufferGetHeight(buffer))};
        for (auto [x, y] : kCorners) out.corners.push_back(trvtest::rgbAt(buffer, x, y));
        std::lock_guard lock(mutex);
        encodes.push_back(out);
    }
    // Preview branch: reads one BGRA pixel per corner (4 bytes, row stride 4) and reorders bytes
    // 2, 1, 0 into RGB.
    void videoViewDidMPProcessorRender(TRVVideoRenderer*, const std::shared_ptr<MTLTexture>& texture) override {
        Out out{{}, {}, static_cast<int>(texture->width()), static_cast<int>(texture->height())};
        for (auto [x, y] : kCorners) {
            uint8_t p[4] = {};
            texture->getBytes(p, 4, MTLRegionMake2D(static_cast<size_t>(x), static_cast<size_t>(y), 1, 1), 0);
            out.corners.push_back(RGB{p[2], p[1], p[0]});
        }
        std::lock_guard lock(mutex);
        previews.push_back(out);
    }
    std::mutex mutex;
    std::vector<Out> encodes, previews;
};

// Writes Y for every pixel, and U and V once per 2 x 2 block from its top-left pixel; for example,
// pixel (4, 6) fills chroma entry (2, 3). Indexing uses the buffer's strides, so any row padding
// is respected.
std::shared_ptr<TRVI420Buffer> quadrantI420() {
    auto buffer = std::make_shared<TRVMutableI420Buffer>(W, H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const YUV c = trvtest::quadrantYUV(x, y, W, H);
            buffer->mutableDataY()[y * buffer->strideY() + x] = c.y;
            if (x % 2 == 0 && y % 2 == 0) {
                buffer->mutableDataU()[(y / 2) * buffer->strideU() + x / 2] = c.u;
                buffer->mutableDataV()[(y / 2) * buffer->strideV() + x / 2] = c.v;
            }
        }
    return buffer;
}

class MetalI420Head : public mptest::ProcessorTest {
protected:
    mptest::Road road() const override { return mptest::Road::Metal; }
};

// The frame is rendered, and the head state read, inside one synchronous block on the processor
// queue. Only the I420 head may exist.
TEST_F(MetalI420Head, DrawsAnI420FrameUprightIntoBothBranches) {
    makeProcessor();  // the Metal device, the queue and the operation graph's configuration
    auto view = TRVMPVideoView::init();
    auto outputs = std::make_shared<HeadOutputs>();
    view->setDelegate(outputs);
    view->setSize(CGSizeMake(W, H));
    auto frame = std::make_shared<TRVVideoRenderFrame>(quadrantI420(), TRVVideoRotation_0, TRVVideoFlipModeNone,
                                                       TRVFillModeStretch, 1);
    frame->setFrameTime(CMTimeMake(7, 30));
    auto queue = TRVConfigurationManager::sharedConfigurationManager()->mpQueue();
    bool i420Head = false;
    dispatch_sync(queue, [&] {
        view->renderFrame(frame);
        i420Head = view->rendererI420() && !view->rendererNV12() && !view->rendererRGB();
    });
    EXPECT_TRUE(i420Head);
    // After settle, exactly one encode picture and one preview must have arrived, both W x H. The
    // encode output must carry the frame's 7/30 time, and every corner must be within 3 per
    // channel of the source colour.
    settle();

    std::lock_guard lock(outputs->mutex);
    ASSERT_EQ(outputs->encodes.size(), 1u);
    ASSERT_EQ(outputs->previews.size(), 1u);
    EXPECT_EQ(CMTimeCompare(outputs->encodes[0].time, CMTimeMake(7, 30)), 0);
    for (const auto* out : {&outputs->encodes[0], &outputs->previews[0]}) {
        ASSERT_EQ(out->width, W);
        ASSERT_EQ(out->height, H);
        for (size_t i = 0; i < std::size(kCorners); ++i) {
            const auto [x, y] = kCorners[i];
            EXPECT_TRUE(mptest::near(out->corners[i], mptest::rgbOf(trvtest::quadrantYUV(x, y, W, H)), 3))
                << (out == &outputs->encodes[0] ? "encode" : "preview") << " at " << x << "," << y;
        }
    }
}

}  // namespace
