/*
 * Checks the video frame value types. Copying a TRVVideoFrame duplicates its byte vectors but
 * shares the sample buffer. A TRVI420Frame keeps its three planes in one allocation, refuses
 * negative or oversized dimensions, and tolerates freeing its storage twice.
 */
#include <gtest/gtest.h>

#include "TRVAVCoder/TRVVideoCoder/TRVI420Frame.h"
#include "TRVAVCoder/TRVVideoCoder/TRVVideoFrame.h"
#include "TRVCoderTestSupport.h"

TEST(TRVVideoFrame, CopyDuplicatesBytesAndSharesTheSampleBuffer) {
    auto original = std::make_shared<TRVVideoFrame>();
    original->data = {0, 0, 0, 1, 0x65, 0x88};
    original->sps = {0x67};
    original->pps = {0x68};
    original->header = {1, 2};
    original->sampleBuffer = makeEmptySampleBuffer();
    ASSERT_NE(original->sampleBuffer, nullptr);
    original->timestamp = 120;
    original->isKeyFrame = true;
    original->width = 640;
    original->height = 360;
    original->pts = 130;
    original->dts = 120;
    original->cts = 20;

    auto copy = original->copy();
    ASSERT_NE(copy, original);
    EXPECT_EQ(copy->data, original->data);
    // Equal contents with a different data pointer show the bytes were duplicated, while the
    // sample buffer must stay the very same pointer.
    EXPECT_NE(copy->data.data(), original->data.data());
    EXPECT_EQ(copy->sampleBuffer, original->sampleBuffer);
    EXPECT_EQ(copy->sps, original->sps);
    EXPECT_EQ(copy->pps, original->pps);
    EXPECT_EQ(copy->header, original->header);
    EXPECT_EQ(std::tie(copy->timestamp, copy->isKeyFrame, copy->width, copy->height, copy->pts, copy->dts, copy->cts),
              std::tie(original->timestamp, original->isKeyFrame, original->width, original->height, original->pts,
                       original->dts, original->cts));
}

TEST(TRVI420Frame, PlanesLieInOneBuffer) {
    auto frame = TRVI420Frame::initWithWidth(640, 480);
    ASSERT_NE(frame, nullptr);
    // For 640x480, Y takes 640*480 = 307200 bytes and U and V take 320*240 = 76800 each, so the
    // total is 307200 + 2*76800 = 460800.
    EXPECT_EQ(frame->i420DataLength(), 460800);
    EXPECT_EQ(frame->dataOfPlane(0), frame->data());
    // U begins right after Y at 307200, and V begins after U at 307200 + 76800 = 384000.
    EXPECT_EQ(frame->dataOfPlane(1) - frame->data(), 307200);
    EXPECT_EQ(frame->dataOfPlane(2) - frame->data(), 384000);
    EXPECT_EQ(frame->strideOfPlane(0), 640u);
    EXPECT_EQ(frame->strideOfPlane(1), 320u);
    EXPECT_EQ(frame->strideOfPlane(2), 320u);
    // Index 3 is past the three planes, so it yields a null pointer and a zero stride.
    EXPECT_EQ(frame->dataOfPlane(3), nullptr);
    EXPECT_EQ(frame->strideOfPlane(3), 0u);
    // The whole picture is writable.
    std::fill(frame->data(), frame->data() + frame->i420DataLength(), 0x80);
}

TEST(TRVI420Frame, BadSizesAreRefused) {
    EXPECT_EQ(TRVI420Frame::initWithWidth(-2, 480), nullptr);
    EXPECT_EQ(TRVI420Frame::initWithWidth(640, -1), nullptr);
    // 65536*65536*3/2 = 6442450944, which exceeds 2^32 - 1 = 4294967295.
    EXPECT_EQ(TRVI420Frame::initWithWidth(65536, 65536), nullptr);  // length beyond 32 bits
}

TEST(TRVI420Frame, FreeDataReleasesOnceAndZeroes) {
    auto frame = TRVI420Frame::initWithWidth(4, 4);
    ASSERT_NE(frame, nullptr);
    // After freeing, width, height and length drop to zero along with the plane pointers, so the
    // frame reads as empty rather than pointing at released memory.
    frame->freeData();
    EXPECT_EQ(frame->data(), nullptr);
    EXPECT_EQ(frame->width(), 0);
    EXPECT_EQ(frame->height(), 0);
    EXPECT_EQ(frame->i420DataLength(), 0);
    EXPECT_EQ(frame->dataOfPlane(1), nullptr);
    frame->freeData();  // the second call is harmless
}
