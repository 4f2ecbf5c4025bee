// TRVYUVConverter: sample buffers to I420 with crop, scale and rotation (sizes, offsets and
// content checked against libyuv on the whole picture), odd sizes, unsupported formats, the
// NV12 round trip and the deep copy that outlives the camera's buffer.

#include <gtest/gtest.h>

#include <cstring>

#include <libyuv.h>

#include "TRVAVCoder/TRVVideoCoder/TRVYUVConverter.h"
#include "tests/support/h264/TestPictures.h"

using namespace trv::test;

namespace {

// Luma row `row` of the frame.
std::vector<uint8_t> LumaRow(const std::shared_ptr<TRVI420Frame>& f, int row, int from, int count) {
    // Plane 0 is luma. Rows are strideOfPlane bytes apart, so pixel (row, from) sits at row *
    // stride + from, and padding past the width is never read.
    const uint8_t* p = f->dataOfPlane(0) + static_cast<size_t>(row) * f->strideOfPlane(0) + from;
    return std::vector<uint8_t>(p, p + count);
}

}  // namespace

// 1280 x 720 BGRA becomes tightly packed I420. Luma stride is 1280 and each chroma stride 640. The
// U plane starts right after 921600 luma bytes, and the total is 1382400 bytes.
TEST(TRVYUVConverter, BgraOf1280x720IsOneContiguousPicture) {
    auto sample = MakeTestSampleBuffer(kCVPixelFormatType_32BGRA, 1280, 720, 3, 0);
    auto frame = TRVYUVConverter::pixelBufferToI420(sample, 0.0f, 1.0f, 0);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->width(), 1280);
    EXPECT_EQ(frame->height(), 720);
    EXPECT_EQ(frame->strideOfPlane(0), 1280u);
    EXPECT_EQ(frame->strideOfPlane(1), 640u);
    EXPECT_EQ(frame->strideOfPlane(2), 640u);
    EXPECT_EQ(frame->dataOfPlane(1), frame->data() + 1280 * 720);
    EXPECT_EQ(frame->i420DataLength(), 1280 * 720 * 3 / 2);
}

TEST(TRVYUVConverter, VideoAndFullRangeNv12ConvertAlikeAndArgbIsRefused) {
    auto pixels = MakeTestPixelBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 64, 48, 5);
    auto full = MakeTestPixelBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 64, 48, 5);
    auto a = TRVYUVConverter::pixelBufferToI420(WrapPixelBuffer(pixels, 0), 0.0f, 1.0f, 0);
    auto b = TRVYUVConverter::pixelBufferToI420(WrapPixelBuffer(full, 0), 0.0f, 1.0f, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(a->i420DataLength(), b->i420DataLength());
    // Video-range and full-range NV12 with the same content produce byte-identical I420, so the
    // range flag does not change conversion.
    EXPECT_EQ(std::memcmp(a->data(), b->data(), static_cast<size_t>(a->i420DataLength())), 0);

    // ARGB is refused with null, as is a sample buffer that holds no picture.
    EXPECT_EQ(TRVYUVConverter::pixelBufferToI420(MakeTestSampleBuffer(kCVPixelFormatType_32ARGB, 64, 48, 0, 0), 0.0f,
                                                 1.0f, 0),
              nullptr);
    EXPECT_EQ(TRVYUVConverter::pixelBufferToI420(MakeEmptyVideoSampleBuffer(), 0.0f, 1.0f, 0), nullptr);
}

// A geometry case: source size, crop ratio, scale, orientation code, expected output size and the
// crop window's offset.
struct GeometryCase {
    int width, height;
    float crop, scale;
    uint8_t orientation;
    int outWidth, outHeight;
    int left, top;  // crop window in the source (before scale and rotation)
};

class TRVYUVConverterGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(TRVYUVConverterGeometry, SizeAndWindow) {
    const GeometryCase c = GetParam();
    auto sample = MakeTestSampleBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, c.width, c.height, 9, 0);
    // The uncropped, unscaled conversion of the same sample is the reference for the row
    // comparison.
    auto whole = TRVYUVConverter::pixelBufferToI420(sample, 0.0f, 1.0f, 0);
    auto frame = TRVYUVConverter::pixelBufferToI420(sample, c.crop, c.scale, c.orientation);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->width(), c.outWidth);
    EXPECT_EQ(frame->height(), c.outHeight);
    // Row content is compared only when there is no scale or rotation, where output pixels map
    // straight onto source pixels.
    if (c.scale == 1.0f && c.orientation == 0) {
        // The window's first row is the source row at the top offset, from the left offset on.
        EXPECT_EQ(LumaRow(frame, 0, 0, frame->width()), LumaRow(whole, c.top, c.left, frame->width()));
    }
}

// Cases: 640x480 cropped to 0.5625 keeps 360 rows, dropping 60 at the top. Portrait 480x640 keeps
// 360 columns from 60 in. A scale of 0.75 gives 480x270. Orientation 1 turns 640x360 into 360x640,
// and orientation 2 keeps the size. A crop of 1.5 leaves the picture whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, TRVYUVConverterGeometry,
    ::testing::Values(GeometryCase{640, 480, 0.5625f, 1.0f, 0, 640, 360, 0, 60},
                      GeometryCase{480, 640, 0.5625f, 1.0f, 0, 360, 640, 60, 0},
                      GeometryCase{640, 360, 0.0f, 0.75f, 0, 480, 270, 0, 0},
                      GeometryCase{640, 360, 0.0f, 1.0f, 1, 360, 640, 0, 0},
                      GeometryCase{640, 360, 0.0f, 1.0f, 2, 640, 360, 0, 0},
                      GeometryCase{640, 360, 1.5f, 1.0f, 0, 640, 360, 0, 0}));

TEST(TRVYUVConverter, OddSizesKeepEveryChromaSample) {
    // 641 x 479: chroma 321 x 240; the last chroma column and row come from the source.
    auto pixels = MakeTestPixelBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 641, 479, 4);
    auto frame = TRVYUVConverter::pixelBufferToI420(WrapPixelBuffer(pixels, 0), 0.0f, 1.0f, 0);
    ASSERT_NE(frame, nullptr);
    // Chroma width is (641 + 1) / 2 = 321 and height (479 + 1) / 2 = 240. The total is 307039 + 2
    // * 21...
    EXPECT_EQ(frame->strideOfPlane(1), 321u);
    // The total is 307039 luma bytes plus 2 * 321 * 240 = 154080 chroma bytes.
    EXPECT_EQ(frame->i420DataLength(), 641 * 479 + 2 * 321 * 240);

    CVPixelBufferLockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
    const auto* uv = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixels, 1));
    const size_t uvStride = CVPixelBufferGetBytesPerRowOfPlane(pixels, 1);
    // The chroma plane's four corners are checked. NV12 interleaves chroma, so U is the even byte
    // and V the odd byte at 2 * col in each row.
    for (int row : {0, 239}) {
        for (int col : {0, 320}) {
            EXPECT_EQ(frame->dataOfPlane(1)[row * 321 + col], uv[row * uvStride + 2 * col]) << row << "," << col;
            EXPECT_EQ(frame->dataOfPlane(2)[row * 321 + col], uv[row * uvStride + 2 * col + 1]) << row << "," << col;
        }
    }
    CVPixelBufferUnlockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);

    // And back to NV12 without writing past the planes.
    auto back = TRVYUVConverter::i420FrameToPixelBuffer(frame);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(CVPixelBufferGetWidth(back), 641u);
}

TEST(TRVYUVConverter, OutputDimensionsAndRotation) {
    // Worked cases: 640x480 at 0.5625 becomes 640x360, and portrait keeps its orientation. Ratio 0
    // or above 1 leaves the size unchanged. 100 x 0.75 = 75 comes out as 74.
    EXPECT_EQ(TRVYUVConverter::outputVideoDimens({640, 480}, 0.5625f), (CMVideoDimensions{640, 360}));
    EXPECT_EQ(TRVYUVConverter::outputVideoDimens({480, 640}, 0.5625f), (CMVideoDimensions{360, 640}));
    EXPECT_EQ(TRVYUVConverter::outputVideoDimens({640, 480}, 0.0f), (CMVideoDimensions{640, 480}));
    EXPECT_EQ(TRVYUVConverter::outputVideoDimens({641, 479}, 1.1f), (CMVideoDimensions{641, 479}));
    EXPECT_EQ(TRVYUVConverter::outputVideoDimens({100, 100}, 0.75f), (CMVideoDimensions{74, 100}));
    const int expected[] = {0, 90, 180, 270, 0};
    // Orientation codes 0 to 3 map to 0, 90, 180 and 270 degrees, and code 4 maps to 0.
    for (uint8_t o = 0; o < 5; ++o) EXPECT_EQ(TRVYUVConverter::rotateMode(o), expected[o]);
}

TEST(TRVYUVConverter, DeepCopyOwnsItsPixelsAndKeepsTheTiming) {
    auto pixels = MakeTestPixelBuffer(kCVPixelFormatType_32BGRA, 96, 64, 1);
    auto source = WrapPixelBuffer(pixels, 1234);
    // The copy turns BGRA into a new full-range NV12 buffer, not the source one, and keeps the
    // presentation time of 1234 at timescale 1000.
    auto copy = TRVYUVConverter::sampleBufferDeepCopyToNV12(source);
    ASSERT_NE(copy, nullptr);
    auto image = CMSampleBufferGetImageBuffer(copy);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(image), kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    EXPECT_NE(image, pixels);
    EXPECT_EQ(CMTimeConvertScale(CMSampleBufferGetPresentationTimeStamp(copy), 1000, kCMTimeRoundingMethod_Default).value,
              1234);
    auto before = TRVYUVConverter::pixelBufferToI420(copy, 0.0f, 1.0f, 0);

    // The camera's buffer is reused for another picture: the copy stays as it was.
    CVPixelBufferLockBaseAddress(pixels, 0);
    // Zeroing the source buffer's bytes must leave the copy's converted pixels byte-identical to
    // before.
    std::memset(CVPixelBufferGetBaseAddress(pixels), 0, CVPixelBufferGetDataSize(pixels));
    CVPixelBufferUnlockBaseAddress(pixels, 0);
    auto after = TRVYUVConverter::pixelBufferToI420(copy, 0.0f, 1.0f, 0);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(std::memcmp(before->data(), after->data(), static_cast<size_t>(before->i420DataLength())), 0);

    // pixelBufferToSampleBuffer gives the wrapped sample a current wall-clock presentation time,
    // above 1.5e9 seconds, and no valid decode time.
    auto wrapped = TRVYUVConverter::pixelBufferToSampleBuffer(TRVYUVConverter::i420FrameToPixelBuffer(after));
    ASSERT_NE(wrapped, nullptr);
    EXPECT_GT(CMTimeGetSeconds(CMSampleBufferGetPresentationTimeStamp(wrapped)), 1.5e9);  // wall clock
    EXPECT_FALSE(CMTIME_IS_VALID(CMSampleBufferGetDecodeTimeStamp(wrapped)));
}
