// The processing module on the headless GPU: synthetic pictures in, pixels of the encode buffers
// and preview textures read back.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <vector>

#include "Platform/CoreGraphics/CGImage.h"
#include "Platform/CoreMedia/CMFormatDescription.h"
#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "Platform/UIKit/UIApplication.h"
#include "Platform/UIKit/UIDevice.h"
#include "Platform/UIKit/UIImage.h"
#include "Video/TRVVideoBasic/Base/OpenGL/TRVOpenGLDevice.h"
#include "Video/TRVVideoMProcessor/Metal/Operation/TRVEncodeOperation.h"
#include "Video/TRVVideoMProcessor/Metal/TRVMPVideoView.h"
#include "Video/TRVVideoMProcessor/OpenGL/Operation/TRVGLEncodeOperation.h"
#include "tests/TRVVideoMProcessor/ProcessorFixture.h"
#include "tests/support/video/GLTestContext.h"

using mptest::near;
using mptest::Picture;
using mptest::rgbOf;
using mptest::Road;
using trvtest::RGB;
using trvtest::YUV;

namespace {

// Quadrant centres of a W x H picture: top-left, top-right, bottom-left, bottom-right.
std::vector<std::pair<int, int>> centres(int w, int h) {
    // Integer division: 100 x 60 gives (25, 15), (75, 15), (25, 45) and (75, 45). Each point lies
    // far from the quadrant borders, so a 2 x 2 chroma block never straddles two colours.
    return {{w / 4, h / 4}, {3 * w / 4, h / 4}, {w / 4, 3 * h / 4}, {3 * w / 4, 3 * h / 4}};
}

std::shared_ptr<UIImage> image(size_t width, size_t height, CGImageAlphaInfo alpha,
                               const std::function<std::array<uint8_t, 4>(size_t x, size_t y)>& pixel) {
    // The callback's four bytes are copied as they stand, and `alpha` tells CGImage how to read
    // the fourth one.
    std::vector<uint8_t> rgba(width * height * 4);
    for (size_t y = 0; y < height; ++y) {
        for (size_t x = 0; x < width; ++x) {
            const auto p = pixel(x, y);
            // The offset is cast to a signed type for iterator arithmetic.
            std::copy(p.begin(), p.end(), rgba.begin() + static_cast<long>((y * width + x) * 4));
        }
    }
    return UIImage::imageWithCGImage(CGImage::createWithRGBA(width, height, alpha, std::move(rgba)));
}

std::shared_ptr<UIImage> solid(uint8_t r, uint8_t g, uint8_t b) {
    // A 4 x 4 opaque image. With alpha 255, premultiplied and straight values are the same bytes.
    return image(4, 4, kCGImageAlphaPremultipliedLast, [=](size_t, size_t) { return std::array<uint8_t, 4>{r, g, b, 255}; });
}

const RGB kGrey{100, 100, 100};

CVPixelBufferRef greyPicture(int w = 64, int h = 48) {
    return trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, w, h, [](int, int) { return kGrey; });
}

// ---- heads: every input format, padded rows, top row first in both branches ----

struct FormatCase {
    const char* name;
    OSType format;
    size_t alignment;
};

// Gives gtest a readable name for the parameter in failure output.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class ProcessorHeads : public mptest::ProcessorTest,
                       public testing::WithParamInterface<std::tuple<Road, FormatCase>> {
protected:
    Road road() const override { return std::get<0>(GetParam()); }
};

TEST_P(ProcessorHeads, QuadrantsArriveUprightInBothBranches) {
    const auto& c = std::get<1>(GetParam());
    constexpr int W = 100, H = 60;  // rows padded to the alignment
    const bool rgb = c.format == kCVPixelFormatType_32BGRA || c.format == kCVPixelFormatType_32ARGB;
    auto buffer = rgb ? trvtest::makeRGBBuffer(c.format, W, H, trvtest::quadrants(W, H), c.alignment)
                      : trvtest::makeYUVBuffer(c.format, W, H, trvtest::yuvQuadrants(W, H), c.alignment);
    ASSERT_TRUE(buffer);
    makeProcessor();
    // Keeping the buffers makes the identity check against the input buffer possible.
    receiver_->setKeepEncodeBuffers(true);
    // Done first because the first frame of a new size is dropped on the GL road and its outputs
    // are forgotten on the Metal road. Only the next feed is checked.
    takeSize(buffer);
    feed(buffer, nextTime());

    const auto encodes = receiver_->encodes();
    const auto previews = receiver_->previews();
    if (road() == Road::Metal && c.format == kCVPixelFormatType_420YpCbCr8Planar) {
        // The Metal head of pixel buffers cannot read a planar I420 buffer: the frame is not drawn.
        EXPECT_TRUE(encodes.empty());
        EXPECT_TRUE(previews.empty());
        return;
    }
    ASSERT_EQ(encodes.size(), 1u);
    ASSERT_EQ(previews.size(), 1u);
    const bool biPlanar = c.format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange ||
                          c.format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
    // A bi-planar picture that needs no drawing is handed on as it came; the rest are drawn.
    const bool handedOn = biPlanar;
    // Compares buffer identity, not contents.
    EXPECT_EQ(encodes[0].buffer == buffer, handedOn);
    // A drawn encode picture is bi-planar on the OpenGL ES road (BGRA on the Metal road).
    const OSType drawnFormat = road() == Road::GL ? kCVPixelFormatType_420YpCbCr8BiPlanarFullRange : kCVPixelFormatType_32BGRA;
    EXPECT_EQ(encodes[0].format, handedOn ? c.format : drawnFormat);
    for (const Picture* picture : {&encodes[0].picture, &previews[0].picture}) {
        ASSERT_EQ(picture->width, W);
        ASSERT_EQ(picture->height, H);
        for (const auto& [x, y] : centres(W, H)) {
            RGB expected{0, 0, 0};  // a planar I420 buffer is not drawn: opaque black
            // RGB inputs expect their quadrant colours directly, and bi-planar inputs expect their
            // YUV quadrants converted as the shader converts them. An I420 input keeps opaque
            // black and only reaches here on the GL road.
            if (rgb) expected = trvtest::quadrantColor(x, y, W, H);
            if (c.format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange ||
                c.format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange) {
                expected = rgbOf(trvtest::quadrantYUV(x, y, W, H));
            }
            // RGB inputs must match within 1 level, and YUV inputs within 3.
            EXPECT_TRUE(near(picture->at(x, y), expected, rgb ? 1 : 3))
                << c.name << (picture == &encodes[0].picture ? " encode" : " preview") << " at " << x << "," << y;
        }
    }
    // Writes files only when TRV_TEST_PNG_DIR is set.
    dump("encode", encodes[0].picture);
    dump("preview", previews[0].picture);
}

// Two roads times six formats give twelve tests, named like "GL_BGRA" or "Metal_I420".
INSTANTIATE_TEST_SUITE_P(Formats, ProcessorHeads,
                         testing::Combine(testing::Values(Road::GL, Road::Metal),
                         testing::Values(FormatCase{"BGRA", kCVPixelFormatType_32BGRA, 64},
                                         FormatCase{"BGRA_wide_rows", kCVPixelFormatType_32BGRA, 1024},
                                         FormatCase{"ARGB", kCVPixelFormatType_32ARGB, 256},
                                         FormatCase{"NV12_full", kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 64},
                                         FormatCase{"NV12_video_wide_rows",
                                                    kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 256},
                                         FormatCase{"I420", kCVPixelFormatType_420YpCbCr8Planar, 64})),
                         [](const testing::TestParamInfo<std::tuple<Road, FormatCase>>& info) {
                             return mptest::roadName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

using Processor = mptest::ProcessorTest;
using BothRoads = mptest::BothRoads;

INSTANTIATE_TEST_SUITE_P(Roads, BothRoads, testing::Values(Road::GL, Road::Metal), mptest::RoadName());

// ---- only the work a frame needs ----

// A bi-planar picture goes to the encoder as it came unless something must be drawn into the
// encode picture; without a preview wanted, no preview picture is made and the encode picture is
// the same.
struct EncodeRoadCase {
    const char* name;
    bool previewWanted;
    bool encodeMirrored;
    bool waterMark;
    int64_t scaleMode;
    bool handedOn;  // the encode picture is the input buffer
};

void PrintTo(const EncodeRoadCase& c, std::ostream* os) { *os << c.name; }

class EncodeRoad : public mptest::ProcessorTest,
                   public testing::WithParamInterface<std::tuple<Road, EncodeRoadCase>> {
protected:
    Road road() const override { return std::get<0>(GetParam()); }

    // The mark lives in the shared configuration manager, which outlasts the module. It is cleaned
    // before the base TearDown so the next test starts without it.
    void TearDown() override {
        TRVConfigurationManager::sharedConfigurationManager()->cleanWaterMark();
        mptest::ProcessorTest::TearDown();
    }
};

TEST_P(EncodeRoad, BiPlanarPictureIsDrawnOnlyWhenTheEncodePictureDiffers) {
    const auto& c = std::get<1>(GetParam());
    constexpr int W = 160, H = 90;
    auto buffer = trvtest::makeYUVBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, W, H,
                                         trvtest::yuvQuadrants(W, H), 64);
    ASSERT_TRUE(buffer);
    makeProcessor(c.scaleMode, false, c.encodeMirrored);
    receiver_->setKeepEncodeBuffers(true);
    receiver_->setPreviewWanted(c.previewWanted);
    if (c.waterMark) {
        // A zero rectangle puts the mark flush in the bottom-right corner at the texture's own
        // size, 4 x 4 here.
        ASSERT_TRUE(processor_->addWaterMark(solid(255, 0, 0), CGRectMake(0, 0, 0, 0), 4));
        // The mark texture loads on another thread. Frames fed before it is current would go out
        // unmarked.
        ASSERT_TRUE(waitOnQueue([](TRVConfigurationManager& m) { return m.isSWaterMarkTextureCurrent(); }));
    }
    takeSize(buffer);
    feed(buffer, nextTime());
    feed(buffer, nextTime());

    const auto encodes = receiver_->encodes();
    ASSERT_EQ(encodes.size(), 2u);
    // A preview is made for each frame only when one is wanted, otherwise none at all.
    EXPECT_EQ(receiver_->previews().size(), c.previewWanted ? 2u : 0u);
    for (const auto& encode : encodes) {
        EXPECT_EQ(encode.buffer == buffer, c.handedOn);
        // Drawn: bi-planar on the OpenGL ES road, BGRA on the Metal road.
        EXPECT_EQ(encode.format, c.handedOn || road() == Road::GL ? kCVPixelFormatType_420YpCbCr8BiPlanarFullRange
                                                                   : kCVPixelFormatType_32BGRA);
    }
    const auto& picture = encodes[1].picture;
    const int w = picture.width, h = picture.height;
    if (c.waterMark) {
        // The 4 x 4 mark in the corner covers the last four columns and rows, so (w - 2, h - 2)
        // lies inside it.
        EXPECT_TRUE(near(picture.at(w - 2, h - 2), RGB{255, 0, 0}, 1));
    } else {
        // The top-left quadrant's colour sits top left, or top right when mirrored.
        const int x = c.encodeMirrored ? w - 4 : 3;
        // A 1:1 crop of 160 x 90 starts near (W - H) / 2 = 35 in the source, so encode column 3
        // shows source column 38. Both lie in the same quadrant, so the small shift from the even
        // origin does not matter.
        EXPECT_TRUE(near(picture.at(x, 3), rgbOf(trvtest::quadrantYUV(c.scaleMode == 0 ? 3 : 3 + (W - H) / 2, 3, W, H)), 3));
    }
}

// Six cases on each road. Only the unmirrored, unmarked and uncropped cases hand the input on.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeRoad,
    testing::Combine(testing::Values(Road::GL, Road::Metal), testing::Values(EncodeRoadCase{"plain", true, false, false, 0, true},
                    EncodeRoadCase{"plain_no_preview", false, false, false, 0, true},
                    EncodeRoadCase{"encode_mirrored", true, true, false, 0, false},
                    EncodeRoadCase{"encode_mirrored_no_preview", false, true, false, 0, false},
                    EncodeRoadCase{"watermark_no_preview", false, false, true, 0, false},
                    EncodeRoadCase{"square_crop_no_preview", false, false, false, 3, false})),
    [](const testing::TestParamInfo<std::tuple<Road, EncodeRoadCase>>& info) {
        return mptest::roadName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

TEST_P(BothRoads, DrawnAndHandedOnPicturesReachTheEncoderInOrder) {
    // Frames alternate between drawn (encode mirror on) and handed on, all queued before any
    // has come out: the encoder gets them in the order they came.
    constexpr int W = 64, H = 48;
    auto buffer = trvtest::makeYUVBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, W, H,
                                         trvtest::yuvQuadrants(W, H), 64);
    makeProcessor();
    receiver_->setPreviewWanted(false);
    takeSize(buffer);
    auto manager = TRVConfigurationManager::sharedConfigurationManager();
    // Frames 0, 3, 6 and 9 are mirrored and drawn, and the other eight are handed on unchanged.
    constexpr int kFrames = 12;
    for (int i = 0; i < kFrames; ++i) {
        // On the processing queue, between the frames' draws.
        dispatch_async(manager->mpQueue(), [manager, i] { manager->switchEncodeMirrored(i % 3 == 0); });
        processor_->processVideoPixelBuffer(buffer, nextTime());
    }
    // The switch lives in the shared manager; turning it off keeps later tests unmirrored.
    dispatch_async(manager->mpQueue(), [manager] { manager->switchEncodeMirrored(false); });
    settle();
    const auto encodes = receiver_->encodes();
    ASSERT_EQ(encodes.size(), static_cast<size_t>(kFrames));
    // Strictly increasing stamps show no handed-on frame overtook a drawn one.
    for (size_t i = 1; i < encodes.size(); ++i) EXPECT_LT(CMTimeCompare(encodes[i - 1].time, encodes[i].time), 0) << i;
}

TEST_F(Processor, DrawnEncodePictureIsTheSameWithoutAPreviewWanted) {
    constexpr int W = 64, H = 48;
    auto buffer = trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, W, H, trvtest::quadrants(W, H));
    makeProcessor();
    takeSize(buffer);
    feed(buffer, nextTime());
    // Only the second frame is made without a preview. Its encode bytes must match the first
    // frame's.
    receiver_->setPreviewWanted(false);
    feed(buffer, nextTime());
    const auto encodes = receiver_->encodes();
    ASSERT_EQ(encodes.size(), 2u);
    EXPECT_EQ(receiver_->previews().size(), 1u);
    EXPECT_EQ(encodes[0].picture.rgba, encodes[1].picture.rgba);
}

// The filter stage's BGRA output with nothing to draw: converted once on the CPU, the GPU left
// alone while no preview is wanted; a wanted preview is drawn and the encode picture stays the same.
TEST_F(Processor, UndrawnBGRAPictureReachesTheEncoderWithoutTheGPU) {
    constexpr int W = 100, H = 60;
    auto buffer = trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, W, H, trvtest::quadrants(W, H));
    // Another test may already have made the GL device. The not-made check below only means
    // something when it was not made before.
    const bool glMadeBefore = TRVOpenGLDevice::isMade();
    makeProcessor();
    receiver_->setPreviewWanted(false);
    takeSize(buffer);
    feed(buffer, nextTime());
    if (!glMadeBefore) {
        EXPECT_FALSE(TRVOpenGLDevice::isMade());
    }
    // The second frame draws a preview. The encode picture must still be the CPU conversion, equal
    // byte for byte to the first.
    receiver_->setPreviewWanted(true);
    feed(buffer, nextTime());

    const auto encodes = receiver_->encodes();
    ASSERT_EQ(encodes.size(), 2u);
    ASSERT_EQ(receiver_->previews().size(), 1u);
    for (const auto& encode : encodes) {
        // Both encode pictures are bi-planar full range, whether or not a preview was drawn beside
        // them.
        EXPECT_EQ(encode.format, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
        ASSERT_EQ(encode.picture.width, W);
        ASSERT_EQ(encode.picture.height, H);
        for (const auto& [x, y] : centres(W, H)) {
            EXPECT_TRUE(near(encode.picture.at(x, y), trvtest::quadrantColor(x, y, W, H), 1)) << x << "," << y;
        }
    }
    EXPECT_EQ(encodes[0].picture.rgba, encodes[1].picture.rgba);
}

// A camera picture of another aspect (or the filter stage's BGRA output of it): the encode
// picture is its crop rectangle made on the CPU, a bi-planar one copied byte for byte in its own
// range, a BGRA one converted as the read-back does, with or without a preview drawn beside it.
TEST_F(Processor, CroppedPictureReachesTheEncoderWithoutTheGPU) {
    // 160 x 90 with a 1:1 crop: origin 35, stored even as 34; 90 x 90.
    constexpr int W = 160, H = 90, kSide = 90, kLeft = 34;
    // Luma x + y peaks at 159 + 89 = 248, U runs 16 to 175 and V runs 240 down to 151, so no
    // channel overflows a byte.
    auto ramp = [](int x, int y) {
        return YUV{static_cast<uint8_t>(x + y), static_cast<uint8_t>(16 + x), static_cast<uint8_t>(240 - y)};
    };
    auto rgbRamp = [](int x, int y) { return RGB{static_cast<uint8_t>(x), static_cast<uint8_t>(y), 100}; };
    const bool glMadeBefore = TRVOpenGLDevice::isMade();
    makeProcessor(3);
    receiver_->setKeepEncodeBuffers(true);
    receiver_->setPreviewWanted(false);
    // Inputs are fed in the order 0, 2, 1, that is video range, BGRA and then full range with a
    // preview. `inputOf` maps each encode back to its input.
    const OSType formats[] = {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                              kCVPixelFormatType_32BGRA};
    std::vector<CVPixelBufferRef> inputs;
    for (const OSType format : formats) {
        inputs.push_back(format == kCVPixelFormatType_32BGRA ? trvtest::makeRGBBuffer(format, W, H, rgbRamp, 64)
                                                             : trvtest::makeYUVBuffer(format, W, H, ramp, 64));
        ASSERT_TRUE(inputs.back());
    }
    // All three inputs share one size, so one takeSize covers them.
    takeSize(inputs[0]);
    feed(inputs[0], nextTime());
    feed(inputs[2], nextTime());
    if (!glMadeBefore) {
        EXPECT_FALSE(TRVOpenGLDevice::isMade());
    }
    receiver_->setPreviewWanted(true);
    feed(inputs[1], nextTime());

    const auto encodes = receiver_->encodes();
    ASSERT_EQ(encodes.size(), 3u);
    EXPECT_EQ(receiver_->previews().size(), 1u);
    const size_t inputOf[] = {0, 2, 1};
    for (size_t i = 0; i < encodes.size(); ++i) {
        const CVPixelBufferRef& in = inputs[inputOf[i]];
        const bool bgra = formats[inputOf[i]] == kCVPixelFormatType_32BGRA;
        const CVPixelBufferRef& out = encodes[i].buffer;
        ASSERT_TRUE(out);
        // A cropped picture is always a new buffer, never the input.
        EXPECT_NE(out.get(), in.get());
        // BGRA comes out as bi-planar full range, while bi-planar inputs keep their own range.
        EXPECT_EQ(CVPixelBufferGetPixelFormatType(out), bgra ? kCVPixelFormatType_420YpCbCr8BiPlanarFullRange : formats[inputOf[i]]);
        ASSERT_EQ(CVPixelBufferGetWidth(out), static_cast<size_t>(kSide));
        ASSERT_EQ(CVPixelBufferGetHeight(out), static_cast<size_t>(kSide));
        // Every seventh row and third column is checked, which covers both parities of x and y.
        for (int y = 0; y < kSide; y += 7) {
            for (int x = 0; x < kSide; x += 3) {
                if (bgra) {
                    // The BGRA crop is checked against the ramp shifted by the stored left edge
                    // 34, not by the reported 35.
                    ASSERT_TRUE(near(encodes[i].picture.at(x, y), rgbRamp(kLeft + x, y), 2)) << "BGRA at " << x << "," << y;
                    continue;
                }
                // Exact bytes are required. Because the origin 34 is even, output column 0 starts
                // a chroma block just as input column 34 does, so each output pixel reads the same
                // chroma sample.
                const YUV got = trvtest::yuvAt(out, x, y), want = trvtest::yuvAt(in, kLeft + x, y);
                ASSERT_TRUE(got.y == want.y && got.u == want.u && got.v == want.v) << i << " at " << x << "," << y;
            }
        }
    }
}

// ---- crop ----

TEST_P(BothRoads, SquareCropCutsTheCentreWithAnEvenOrigin) {
    // 160 x 90 with a 1:1 crop: origin 35 (stored even as 34), 90 x 90.
    constexpr int W = 160, H = 90;
    auto ramp = [](int x, int y) { return RGB{static_cast<uint8_t>(x), static_cast<uint8_t>(y), 0}; };
    auto buffer = trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, W, H, ramp);
    makeProcessor(3);
    takeSize(buffer);
    feed(buffer, nextTime());
    const auto encodes = receiver_->encodes();
    ASSERT_EQ(encodes.size(), 1u);
    const auto& picture = encodes[0].picture;
    ASSERT_EQ(picture.width, 90);
    ASSERT_EQ(picture.height, 90);
    // The reported crop keeps the odd origin 35 even though the pixels are taken from column 34.
    EXPECT_EQ(processor_->cropRegion(), CGRectMake(35, 0, 90, 90));
    for (int x : {0, 45, 89}) {
        for (int y : {0, 89}) EXPECT_TRUE(near(picture.at(x, y), ramp(34 + x, y), 1)) << x << "," << y;
    }
}

TEST_P(BothRoads, PicturesTooSmallForACropProduceNothing) {
    makeProcessor();
    // A 1 x 1 picture is too small for any crop, so neither branch produces anything.
    auto tiny = greyPicture(1, 1);
    takeSize(tiny);
    feed(tiny, nextTime());
    EXPECT_TRUE(receiver_->encodes().empty());
    EXPECT_TRUE(receiver_->previews().empty());
}

// GL road only. There the head takes a new size on the main queue.
TEST_F(Processor, SizeChangeDropsFramesUntilTheHeadTakesTheNewSize) {
    makeProcessor();
    auto big = greyPicture(64, 48);
    auto small = greyPicture(32, 24);
    takeSize(big);
    feed(big, nextTime());
    {
        mptest::MainQueueHold hold;
        // Fed while the main queue is held, so the head still has 64 x 48 and this frame is
        // dropped.
        feed(small, nextTime());  // the head still draws 64 x 48: dropped
    }
    ASSERT_EQ(receiver_->encodes().size(), 1u);
    // Lets the head take 32 x 24, so the next small frame comes out.
    dispatch_main_queue_drain();
    feed(small, nextTime());
    const auto encodes = receiver_->encodes();
    ASSERT_EQ(encodes.size(), 2u);
    EXPECT_EQ(encodes[1].picture.width, 32);
    EXPECT_EQ(encodes[1].picture.height, 24);
    // (31, 23) is the bottom-right pixel of the 32 x 24 picture, so the whole new size was drawn.
    EXPECT_TRUE(near(encodes[1].picture.at(31, 23), kGrey, 1));
}

TEST_P(BothRoads, ScaleModeSwitchRecomputesTheCropOnTheNextFrame) {
    makeProcessor(0);
    auto buffer = greyPicture(64, 48);
    takeSize(buffer);
    EXPECT_EQ(processor_->cropRegion(), CGRectMake(0, 0, 64, 48));
    // The 16:9 height of 64 wide is 64 * 9 / 16 = 36, centred with top (48 - 36) / 2 = 6.
    processor_->switchVideoScaleModel(1);  // 16:9 of 64 x 48 → 64 x 36
    EXPECT_TRUE(processor_->isNeedUpdate());
    // The flag stays set until a frame has passed, so takeSize's frame is what recomputes the
    // crop.
    takeSize(buffer);
    EXPECT_FALSE(processor_->isNeedUpdate());
    EXPECT_EQ(processor_->cropRegion(), CGRectMake(0, 6, 64, 36));
    feed(buffer, nextTime());
    ASSERT_EQ(receiver_->encodes().size(), 1u);
    EXPECT_EQ(receiver_->encodes()[0].picture.height, 36);
}

// ---- time stamps ----

TEST_P(BothRoads, FirstFrameAtZeroIsDrawnAndARepeatedStampIsNot) {
    makeProcessor();
    auto buffer = greyPicture();
    takeSize(buffer);
    feed(buffer, kCMTimeZero);
    // A repeated stamp is dropped, which leaves two encodes and two previews, not three.
    feed(buffer, kCMTimeZero);
    feed(buffer, CMTimeMake(1, 30));
    const auto encodes = receiver_->encodes();
    ASSERT_EQ(encodes.size(), 2u);
    EXPECT_EQ(CMTimeCompare(encodes[0].time, kCMTimeZero), 0);
    EXPECT_EQ(CMTimeCompare(encodes[1].time, CMTimeMake(1, 30)), 0);
    EXPECT_EQ(receiver_->previews().size(), 2u);
}

// ---- mirroring ----

TEST_P(BothRoads, MirrorsOnlyTheBranchThatAsksAndSwitchesAtTheNextFrame) {
    constexpr int W = 64, H = 48;
    auto buffer = trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, W, H, trvtest::quadrants(W, H));
    // The quadrants are red at top left, green at top right, blue at bottom left and white at
    // bottom right. Mirroring brings green to the top left and blue to the bottom right.
    makeProcessor(0, /*preview*/ true, /*encode*/ false);
    takeSize(buffer);
    feed(buffer, nextTime());
    // Both switches take effect from the next frame, not the one already out.
    processor_->switchPreviewMirrored(false);
    processor_->switchEncodeMirrored(true);
    feed(buffer, nextTime());

    const auto encodes = receiver_->encodes();
    const auto previews = receiver_->previews();
    ASSERT_EQ(encodes.size(), 2u);
    ASSERT_EQ(previews.size(), 2u);
    const RGB red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, white{255, 255, 255};
    // Frame 1: preview mirrored, encode upright.
    EXPECT_TRUE(near(previews[0].picture.at(2, 2), green, 1));
    EXPECT_TRUE(near(previews[0].picture.at(W - 3, H - 3), blue, 1));
    EXPECT_TRUE(near(encodes[0].picture.at(2, 2), red, 1));
    EXPECT_TRUE(near(encodes[0].picture.at(W - 3, H - 3), white, 1));
    // Frame 2: the other way round.
    EXPECT_TRUE(near(previews[1].picture.at(2, 2), red, 1));
    EXPECT_TRUE(near(encodes[1].picture.at(2, 2), green, 1));
    EXPECT_TRUE(near(encodes[1].picture.at(2, H - 3), white, 1));
    // The switch is written through to the shared param.
    EXPECT_TRUE(param_->encodeMirrored());
    dump("preview_mirrored", previews[0].picture);
    dump("encode_mirrored", encodes[1].picture);
}

// ---- watermarks ----

TEST_P(BothRoads, StaticMarkIsPlacedTopRowFirstAndBlendedPremultiplied) {
    makeProcessor();
    auto buffer = greyPicture(64, 48);
    takeSize(buffer);
    // 8 x 4 mark: row 0 opaque red, row 1 opaque blue, rows 2-3 green at half alpha (straight).
    auto mark = image(8, 4, kCGImageAlphaLast, [](size_t, size_t y) -> std::array<uint8_t, 4> {
        if (y == 0) return {255, 0, 0, 255};
        if (y == 1) return {0, 0, 255, 255};
        return {0, 255, 0, 128};
    });
    ASSERT_TRUE(processor_->addWaterMark(mark, CGRectMake(2, 3, 100, 100), 4));  // bottom-right, size from texture
    ASSERT_TRUE(waitOnQueue([](TRVConfigurationManager& m) { return m.isSWaterMarkTextureCurrent(); }));
    // Hides the mark on the preview branch only. The encode branch still draws it.
    processor_->closePreviewWaterMark(true);
    feed(buffer, nextTime());

    const auto encodes = receiver_->encodes();
    const auto previews = receiver_->previews();
    ASSERT_EQ(encodes.size(), 1u);
    ASSERT_EQ(previews.size(), 1u);
    const auto& picture = encodes[0].picture;
    // (64 - 8 - 2, 48 - 4 - 3) = (54, 41).
    const RGB halfGreenOverGrey{50, 178, 50};
    const auto marked = [&](int x, int y) {
        // The mark covers columns 54 to 61 and rows 41 to 44.
        if (x < 54 || x >= 62 || y < 41 || y >= 45) return kGrey;
        return y == 41 ? RGB{255, 0, 0} : y == 42 ? RGB{0, 0, 255} : halfGreenOverGrey;
    };
    // A bi-planar encode picture (the OpenGL ES road) shares chroma between rows 40-41 and 42-43.
    const bool yuv = road() == Road::GL;
    const auto expected = [&](int x, int y) { return yuv ? mptest::as420(marked, x, y) : marked(x, y); };
    for (int x = 54; x < 62; ++x) {
        for (int y = 40; y < 46; ++y) {
            // Rows 43 and 44, the half-alpha rows, get 2 levels on both roads. Elsewhere GL gets 2
            // and Metal gets 1.
            EXPECT_TRUE(near(picture.at(x, y), expected(x, y), y == 43 || y == 44 ? 2 : yuv ? 2 : 1)) << x << "," << y;
        }
    }
    // Columns 53 and 62 stay grey, which shows the mark is exactly 8 wide. On GL their chroma
    // blocks, 52-53 and 62-63, hold only grey.
    EXPECT_TRUE(near(picture.at(53, 42), expected(53, 42), yuv ? 2 : 1));
    EXPECT_TRUE(near(picture.at(62, 42), expected(62, 42), yuv ? 2 : 1));
    // Hidden on the preview branch only.
    EXPECT_TRUE(near(previews[0].picture.at(55, 41), kGrey, 1));
    dump("encode_with_mark", picture);
}

TEST_P(BothRoads, MarkFollowsAPictureSizeChangeInItsFirstFrame) {
    makeProcessor();
    auto big = greyPicture(64, 48);
    auto small = greyPicture(32, 24);
    takeSize(big);
    ASSERT_TRUE(processor_->addWaterMark(solid(255, 0, 0), CGRectMake(0, 0, 0, 0), 4));
    ASSERT_TRUE(waitOnQueue([](TRVConfigurationManager& m) { return m.isSWaterMarkTextureCurrent(); }));
    feed(big, nextTime());
    takeSize(small);
    feed(small, nextTime());
    const auto encodes = receiver_->encodes();
    ASSERT_EQ(encodes.size(), 2u);
    // The mark is 4 x 4 in the corner: on 64 x 48 it covers 60..63 x 44..47, and on 32 x 24 it
    // covers 28..31 x 20..23. Since (27, 19) stays grey, the mark moved with the new size in that
    // size's first frame.
    EXPECT_TRUE(near(encodes[0].picture.at(61, 45), RGB{255, 0, 0}, 1));
    EXPECT_TRUE(near(encodes[1].picture.at(29, 21), RGB{255, 0, 0}, 1));
    EXPECT_TRUE(near(encodes[1].picture.at(27, 19), kGrey, 1));
}

TEST_P(BothRoads, RefusedMarkRectChangesNothing) {
    makeProcessor();
    // A NaN origin and a negative width are both refused.
    EXPECT_FALSE(processor_->addWaterMark(solid(255, 0, 0), CGRectMake(NAN, 0, 4, 4), 1));
    EXPECT_FALSE(processor_->addDynamicWaterMarks({solid(255, 0, 0)}, 1, true, CGRectMake(0, 0, -4, 4), 1));
    bool open = true;
    // Read on the processing queue, where the configuration is changed.
    dispatch_sync(TRVConfigurationManager::sharedConfigurationManager()->mpQueue(), [&] {
        auto m = TRVConfigurationManager::sharedConfigurationManager();
        open = m->getSWaterMarkConfiguration()->openWaterMark || m->getDWaterMarkConfiguration()->openDynamicWaterMark;
    });
    EXPECT_FALSE(open);
}

struct AnimationCase {
    const char* name;
    bool looped;
    // With a count of 3, each image lasts three encode draws. "once" then leaves grey, and
    // "looped" starts again at red.
    std::vector<char> expected;  // encode pixel per frame: r(ed), b(lue), g(rey)
};

void PrintTo(const AnimationCase& c, std::ostream* os) { *os << c.name; }

class AnimatedMark : public mptest::ProcessorTest,
                     public testing::WithParamInterface<std::tuple<Road, AnimationCase>> {
protected:
    Road road() const override { return std::get<0>(GetParam()); }
};

TEST_P(AnimatedMark, EachImageLastsCountDrawsOnTheEncodeBranch) {
    const auto& c = std::get<1>(GetParam());
    makeProcessor();
    auto buffer = greyPicture(32, 24);
    takeSize(buffer);
    ASSERT_TRUE(processor_->addDynamicWaterMarks({solid(255, 0, 0), solid(0, 0, 255)}, 3, c.looped,
                                                 CGRectMake(0, 0, 0, 0), 1));
    // The preview branch neither shows the mark nor advances it, so only encode draws count.
    processor_->closePreviewDynamicWaterMark(true);
    // Waits until both images have loaded. A frame drawn earlier would have fewer images to step
    // through.
    ASSERT_TRUE(waitOnQueue([](TRVConfigurationManager& m) { return m.dynamicWaterMarkTextureCount() == 2; }));
    for (size_t i = 0; i < c.expected.size(); ++i) feed(buffer, nextTime());
    const auto encodes = receiver_->encodes();
    const auto previews = receiver_->previews();
    ASSERT_EQ(encodes.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
        const RGB want = c.expected[i] == 'r' ? RGB{255, 0, 0} : c.expected[i] == 'b' ? RGB{0, 0, 255} : kGrey;
        EXPECT_TRUE(near(encodes[i].picture.at(1, 1), want, 1)) << "frame " << i;
        EXPECT_TRUE(near(previews[i].picture.at(1, 1), kGrey, 1)) << "preview frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AnimatedMark,
                         testing::Combine(testing::Values(Road::GL, Road::Metal),
                                          testing::Values(AnimationCase{"once", false, {'r', 'r', 'r', 'b', 'b', 'b', 'g', 'g'}},
                                                          AnimationCase{"looped", true, {'r', 'r', 'r', 'b', 'b', 'b', 'r', 'r'}})),
                         [](const testing::TestParamInfo<std::tuple<Road, AnimationCase>>& info) {
                             return mptest::roadName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

TEST_P(BothRoads, AnimatedMarkOnBothBranchesAdvancesTwicePerFrame) {
    makeProcessor();
    auto buffer = greyPicture(32, 24);
    takeSize(buffer);
    // A count of 1 advances the animation at every draw. With two images and two draws per frame,
    // the preview always shows red and the encode always shows blue.
    ASSERT_TRUE(processor_->addDynamicWaterMarks({solid(255, 0, 0), solid(0, 0, 255)}, 1, true,
                                                 CGRectMake(0, 0, 0, 0), 1));
    ASSERT_TRUE(waitOnQueue([](TRVConfigurationManager& m) { return m.dynamicWaterMarkTextureCount() == 2; }));
    feed(buffer, nextTime());
    feed(buffer, nextTime());
    const auto encodes = receiver_->encodes();
    const auto previews = receiver_->previews();
    ASSERT_EQ(encodes.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(near(previews[i].picture.at(1, 1), RGB{255, 0, 0}, 1)) << i;
        EXPECT_TRUE(near(encodes[i].picture.at(1, 1), RGB{0, 0, 255}, 1)) << i;
    }
}

TEST_P(BothRoads, CleanedMarkIsNoLongerDrawn) {
    makeProcessor();
    auto buffer = greyPicture(32, 24);
    takeSize(buffer);
    // With CGRectZero the 4 x 4 mark sits in the corner. On 32 x 24 that corner includes (1, 1).
    ASSERT_TRUE(processor_->addWaterMark(solid(255, 0, 0), CGRectZero, 1));
    ASSERT_TRUE(waitOnQueue([](TRVConfigurationManager& m) { return m.isSWaterMarkTextureCurrent(); }));
    feed(buffer, nextTime());
    // Takes effect from the next frame.
    processor_->cleanWaterMark();
    feed(buffer, nextTime());
    const auto encodes = receiver_->encodes();
    ASSERT_EQ(encodes.size(), 2u);
    EXPECT_TRUE(near(encodes[0].picture.at(1, 1), RGB{255, 0, 0}, 1));
    EXPECT_TRUE(near(encodes[1].picture.at(1, 1), kGrey, 1));
}

// ---- hand-over: pools and holds ----

TEST_P(BothRoads, HeldEncodeBuffersAreNeverRewrittenAndThePoolIsBounded) {
    makeProcessor();
    auto shade = [](int i) {
        return trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, 32, 24, [i](int, int) {
            return RGB{static_cast<uint8_t>(10 * i), 0, 0};
        });
    };
    takeSize(shade(0));
    receiver_->setKeepEncodeBuffers(true);
    // One bound on both roads lets one set of expectations cover both.
    static_assert(TRVGLEncodeOperation::kMaximumPixelBuffers == TRVEncodeOperation::kMaximumPixelBuffers);
    constexpr int kFrames = static_cast<int>(TRVGLEncodeOperation::kMaximumPixelBuffers) + 4;
    // Every buffer is held, so once the pool is empty the last four frames are dropped for the
    // encoder while the preview goes on.
    for (int i = 1; i <= kFrames; ++i) feed(shade(i), nextTime());

    auto encodes = receiver_->encodes();
    ASSERT_EQ(encodes.size(), TRVGLEncodeOperation::kMaximumPixelBuffers);  // the rest were dropped
    EXPECT_EQ(receiver_->previews().size(), static_cast<size_t>(kFrames));  // preview goes on
    for (size_t i = 0; i < encodes.size(); ++i) {
        // Every held buffer still shows its own frame.
        EXPECT_TRUE(near(trvtest::rgbAt(encodes[i].buffer, 5, 5), RGB{static_cast<uint8_t>(10 * (i + 1)), 0, 0}, 1))
            << i;
        for (size_t j = 0; j < i; ++j) EXPECT_NE(encodes[i].buffer.get(), encodes[j].buffer.get());
    }

    // Letting go gives the buffers back.
    receiver_->clear();
    encodes.clear();
    feed(shade(1), nextTime());
    ASSERT_EQ(receiver_->encodes().size(), 1u);
}

// GL road only. It uses GL texture numbers and reads them back with GL.
TEST_F(Processor, HeldPreviewTexturesAreNotDrawnIntoAgain) {
    makeProcessor();
    auto shade = [](int i) {
        return trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, 32, 24, [i](int, int) {
            return RGB{0, static_cast<uint8_t>(40 * i), 0};
        });
    };
    takeSize(shade(0));
    receiver_->setKeepPreviewHolds(true);
    for (int i = 1; i <= 4; ++i) feed(shade(i), nextTime());
    auto previews = receiver_->previews();
    // Three copies held: the fourth frame has no free preview texture; the encoder still gets it.
    ASSERT_EQ(previews.size(), 3u);
    EXPECT_EQ(receiver_->encodes().size(), 4u);
    std::vector<std::vector<uint8_t>> now;
    // The textures are read on the processing queue, where the GL context is current.
    dispatch_sync(TRVConfigurationManager::sharedConfigurationManager()->mpQueue(), [&] {
        for (const auto& p : previews) now.push_back(trvtest::readTextureRGBA(p.texture, 32, 24));
    });
    for (size_t i = 0; i < previews.size(); ++i) {
        EXPECT_EQ(previews[i].texture != previews[(i + 1) % 3].texture, true);
        // Each texture's contents now must equal the copy made at hand-over, so nothing was drawn
        // into a held texture.
        EXPECT_EQ(now[i], previews[i].picture.rgba) << "preview " << i << " was drawn into while held";
    }

    receiver_->setKeepPreviewHolds(false);
    receiver_->clear();
    previews.clear();
    now.clear();
    // Once the holds are let go, a preview texture is free again. Frame 5 shows green 40 * 5 =
    // 200.
    feed(shade(5), nextTime());
    ASSERT_EQ(receiver_->previews().size(), 1u);
    EXPECT_TRUE(near(receiver_->previews()[0].picture.at(3, 3), RGB{0, 200, 0}, 1));
}

}  // namespace

namespace {

class EncodeSink : public TRVGLEncodeOperationDelegate {
public:
    // Keeps only the last buffer handed to it.
    void trvEncodeOperation(const CVPixelBufferRef& pixelBuffer, CMTime) override { buffer = pixelBuffer; }
    CVPixelBufferRef buffer;
};

// The YUV of an RGB colour as the read-back converts it (the drawing shader's matrix inverted).
std::array<double, 3> yuvOf(double r, double g, double b) {
    // The same matrix as the read-back, but in byte units: the chroma offset is 127.5, that is 0.5
    // * 255.
    return {0.298785594 * r + 0.587109507 * g + 0.114104899 * b,
            -0.168805420 * r - 0.331700287 * g + 0.500505707 * b + 127.5,
            0.499796441 * r - 0.418467218 * g - 0.081329222 * b + 127.5};
}

struct ReadBackCase {
    const char* name;
    int width;
    int height;
};

void PrintTo(const ReadBackCase& c, std::ostream* os) { *os << c.name; }

class GLEncodeOperationReadBack : public testing::TestWithParam<ReadBackCase> {};

TEST_P(GLEncodeOperationReadBack, GivesEveryLumaSampleAndTheMeanChromaOfEachBlock) {
    // A bare texture with a different colour in every pixel, read back upright as NV12: luma per
    // pixel, chroma the mean of each 2x2 block, also for a width that is not a multiple of four.
    const int W = GetParam().width, H = GetParam().height;
    // Red 30x mod 256, green 60y mod 256, blue 7, 18 or 29 by (x + y) mod 3. For example, (3, 1)
    // gives 90, 60, 18.
    auto rgbAt = [](int x, int y) { return std::array<double, 3>{double(30 * x % 256), double(60 * y % 256), double(7 + 11 * ((x + y) % 3))}; };
    auto sink = std::make_shared<EncodeSink>();
    auto queue = TRVConfigurationManager::sharedConfigurationManager()->mpQueue();
    // The texture, the operation and the read-back all run on the processing queue, where the GL
    // context is made current.
    dispatch_sync(queue, [&] {
        ASSERT_TRUE(TRVOpenGLDevice::sharedOpenGLDevice().ensureGLContext());
        std::vector<uint8_t> rgba(static_cast<size_t>(W * H * 4));
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                uint8_t* p = &rgba[static_cast<size_t>((y * W + x) * 4)];
                const auto c = rgbAt(x, y);
                p[0] = static_cast<uint8_t>(c[0]);
                p[1] = static_cast<uint8_t>(c[1]);
                p[2] = static_cast<uint8_t>(c[2]);
                p[3] = 255;
            }
        }
        GLuint texture = 0;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, W, H, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        {
            // The operation lives only in this block, so it goes away before the texture is
            // deleted. The sink is checked after the queue block returns.
            TRVGLEncodeOperation operation;
            operation.setDelegate(sink);
            // Frame buffer 0 around the bare texture, at time zero and index 0.
            operation.newTextureAvailable(TRVTexture::initWithFarmeBuffer(0, texture, CGSizeMake(W, H), kCMTimeZero), 0);
        }
        glDeleteTextures(1, &texture);
    });
    ASSERT_TRUE(sink->buffer);
    ASSERT_EQ(CVPixelBufferGetPixelFormatType(sink->buffer), kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    ASSERT_EQ(CVPixelBufferGetWidthOfPlane(sink->buffer, 0), static_cast<size_t>(W));
    ASSERT_EQ(CVPixelBufferGetHeightOfPlane(sink->buffer, 0), static_cast<size_t>(H));
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const auto c = rgbAt(x, y);
            std::array<double, 3> mean{};
            // Every tested width and height is even, so x / 2 * 2 + 1 and y / 2 * 2 + 1 stay
            // inside the picture.
            for (int dy = 0; dy < 2; ++dy) {
                for (int dx = 0; dx < 2; ++dx) {
                    const auto n = rgbAt(x / 2 * 2 + dx, y / 2 * 2 + dy);
                    for (int i = 0; i < 3; ++i) mean[i] += n[i] / 4;
                }
            }
            const YUV got = trvtest::yuvAt(sink->buffer, x, y);
            // Luma comes from the pixel's own colour, and chroma from its 2 x 2 block's mean.
            EXPECT_NEAR(got.y, yuvOf(c[0], c[1], c[2])[0], 1.0) << x << "," << y;
            EXPECT_NEAR(got.u, yuvOf(mean[0], mean[1], mean[2])[1], 1.0) << x << "," << y;
            EXPECT_NEAR(got.v, yuvOf(mean[0], mean[1], mean[2])[2], 1.0) << x << "," << y;
        }
    }
}

// 10 and 34 are not multiples of four, so these cases cover the odd rest a wider read-back step
// leaves.
INSTANTIATE_TEST_SUITE_P(Sizes, GLEncodeOperationReadBack,
                         testing::Values(ReadBackCase{"8x4", 8, 4}, ReadBackCase{"10x6", 10, 6},
                                         ReadBackCase{"34x2", 34, 2}),
                         [](const testing::TestParamInfo<ReadBackCase>& info) { return info.param.name; });

TEST_P(BothRoads, SampleBuffersAndActivationChanges) {
    makeProcessor();
    auto buffer = greyPicture(32, 24);
    takeSize(buffer);
    CMVideoFormatDescriptionRef format;
    ASSERT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(buffer, &format), noErr);
    // CMSampleTimingInfo is duration, presentation time, decode time, so the frame is stamped
    // 7/30.
    const CMSampleTimingInfo timing{kCMTimeInvalid, CMTimeMake(7, 30), kCMTimeInvalid};
    CMSampleBufferRef sample;
    ASSERT_EQ(CMSampleBufferCreateReadyWithImageBuffer(buffer, format, &timing, &sample), noErr);
    // Not waited for here. The settle inside the later feed waits for this frame too.
    processor_->processVideoSampleBuffer(sample);
    sample->invalidate();
    // The invalidated sample adds no encode, so the count stays two.
    processor_->processVideoSampleBuffer(sample);  // no longer valid: ignored

    // After the application resigned active and came back, the texture caches are made again.
    UIApplication::sharedApplication()->resignActive();
    UIApplication::sharedApplication()->becomeActive();
    feed(buffer, CMTimeMake(8, 30));

    const auto encodes = receiver_->encodes();
    ASSERT_EQ(encodes.size(), 2u);
    EXPECT_EQ(CMTimeCompare(encodes[0].time, CMTimeMake(7, 30)), 0);
    EXPECT_TRUE(near(encodes[1].picture.at(5, 5), kGrey, 1));
}

}  // namespace

namespace {

TEST_P(BothRoads, SystemVersionChoosesTheRoad) {
    makeProcessor();
    // Both the param's flag and the view type follow the system version set in makeProcessor.
    EXPECT_EQ(param_->metalProcess(), road() == Road::Metal);
    EXPECT_EQ(std::dynamic_pointer_cast<TRVMPVideoView>(processor_->displayView()) != nullptr, road() == Road::Metal);
    auto buffer = greyPicture(32, 24);
    takeSize(buffer);
    feed(buffer, nextTime());
    EXPECT_EQ(receiver_->encodes().size(), 1u);
    EXPECT_EQ(receiver_->previews().size(), 1u);
}

}  // namespace
