/*
 * Exercises the pixel-buffer layer only through its C-style functions. A parameterised suite
 * creates one buffer per Geometry case and walks every plane, checking its size, row stride and
 * alignment, and checking that no two planes overlap. Plain tests cover refused sizes and formats,
 * the lock rule that gates base addresses, zero-filled new memory, wrapping of caller memory with
 * a release callback, and attachments with propagation modes. Pixel memory is read or written only
 * between a lock and its matching unlock.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "Platform/CoreVideo/CoreVideo.h"

namespace {

// One parameterised case: the format and size requested, the row alignment passed in the
// attributes, and the plane sizes and minimal row bytes the buffer must report. For 641x359 NV12
// the chroma plane is 321x180 with 642 minimal bytes, that is 321 CbCr pairs of two bytes each.
struct Geometry {
    OSType format;
    size_t width, height, alignment;
    size_t planes;  // 0 for a non-planar buffer
    // per plane (plane 0 only for non-planar): width, height, minimal row bytes
    std::vector<size_t> planeWidth, planeHeight, rowBytes;
};

// Lets googletest name a failing case readably: the four bytes of the format code are printed as
// characters, followed by the size and the alignment.
void PrintTo(const Geometry& g, std::ostream* os) {
    *os << std::string(reinterpret_cast<const char*>(&g.format), 4) << " " << g.width << "x" << g.height << " align "
        << g.alignment;
}

// Empty fixture so that TEST_P receives each Geometry listed in INSTANTIATE_TEST_SUITE_P.
class CVPixelBufferGeometry : public ::testing::TestWithParam<Geometry> {};

// Plane sizes, padded strides and plane placement: every row of every plane fits inside the
// buffer without touching another plane, whatever the size and alignment.
TEST_P(CVPixelBufferGeometry, PlanesAreSizedPaddedAndDisjoint) {
    const Geometry& g = GetParam();
    CVPixelBufferAttributes attrs;
    attrs.bytesPerRowAlignment = g.alignment;
    CVPixelBufferRef buffer;
    ASSERT_EQ(CVPixelBufferCreate(g.width, g.height, g.format, &attrs, &buffer), kCVReturnSuccess);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(buffer), g.format);
    EXPECT_EQ(CVPixelBufferGetWidth(buffer), g.width);
    EXPECT_EQ(CVPixelBufferGetHeight(buffer), g.height);
    EXPECT_EQ(CVPixelBufferIsPlanar(buffer), g.planes > 0);
    EXPECT_EQ(CVPixelBufferGetPlaneCount(buffer), g.planes);

    ASSERT_EQ(CVPixelBufferLockBaseAddress(buffer, 0), kCVReturnSuccess);
    auto* start = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
    ASSERT_NE(start, nullptr);
    const uint8_t* end = start + CVPixelBufferGetDataSize(buffer);
    // A non-planar buffer is checked as a single plane 0 that starts at the buffer's base address.
    const size_t n = g.planes == 0 ? 1 : g.planes;
    const uint8_t* previousEnd = start;
    for (size_t i = 0; i < n; ++i) {
        const size_t w = g.planes ? CVPixelBufferGetWidthOfPlane(buffer, i) : CVPixelBufferGetWidth(buffer);
        const size_t h = g.planes ? CVPixelBufferGetHeightOfPlane(buffer, i) : CVPixelBufferGetHeight(buffer);
        const size_t bpr = g.planes ? CVPixelBufferGetBytesPerRowOfPlane(buffer, i) : CVPixelBufferGetBytesPerRow(buffer);
        auto* base = static_cast<uint8_t*>(g.planes ? CVPixelBufferGetBaseAddressOfPlane(buffer, i)
                                                    : CVPixelBufferGetBaseAddress(buffer));
        SCOPED_TRACE(i);
        EXPECT_EQ(w, g.planeWidth[i]);
        EXPECT_EQ(h, g.planeHeight[i]);
        EXPECT_GE(bpr, g.rowBytes[i]);
        // Padding stays below one alignment step. At 64, the 641-byte luma row of the 641x359 case
        // must report a stride in [641, 705), and as a multiple of 64 that is 704. An alignment of
        // 0 or 1 counts as 1, which forces the stride to equal the minimal row bytes.
        EXPECT_LT(bpr, g.rowBytes[i] + std::max<size_t>(g.alignment, 1));
        if (g.alignment > 1) {
            EXPECT_EQ(bpr % g.alignment, 0u);
            // Base address alignment is demanded only for powers of two, detected by clearing the
            // lowest set bit (64 & 63 is 0). The 48-byte case only needs its stride to be a
            // multiple: 432 for 400 bytes.
            if ((g.alignment & (g.alignment - 1)) == 0) {
                EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % g.alignment, 0u);
            }
        } else {
            EXPECT_EQ(bpr, g.rowBytes[i]);
        }
        // Each plane begins no earlier than the padded end of the plane before it, so planes come
        // in order and never share bytes.
        ASSERT_GE(base, previousEnd);
        // The last row starts at bpr * (h - 1) and needs only its minimal bytes, not a full
        // stride, before the buffer's end.
        ASSERT_LE(base + bpr * (h - 1) + g.rowBytes[i], end);
        // Write the last byte of every row: ASan catches a plane that is too short.
        for (size_t y = 0; y < h; ++y) base[y * bpr + g.rowBytes[i] - 1] = static_cast<uint8_t>(y);
        previousEnd = base + bpr * h;
    }
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer, 0), kCVReturnSuccess);
}

// Cases mix even and odd sizes (odd sizes round chroma up, so 353 wide gives 177), tiny 1x1
// buffers, alignments of 0, 1, 16, 48, 64 and 256, and packed, two-plane and three-plane formats.
INSTANTIATE_TEST_SUITE_P(
    Formats, CVPixelBufferGeometry,
    ::testing::Values(
        Geometry{kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 1280, 720, 64, 2, {1280, 640}, {720, 360}, {1280, 1280}},
        Geometry{kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 641, 359, 64, 2, {641, 321}, {359, 180}, {641, 642}},
        Geometry{kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 1, 1, 16, 2, {1, 1}, {1, 1}, {1, 2}},
        Geometry{kCVPixelFormatType_420YpCbCr8Planar, 353, 289, 64, 3, {353, 177, 177}, {289, 145, 145}, {353, 177, 177}},
        Geometry{kCVPixelFormatType_420YpCbCr8Planar, 352, 288, 0, 3, {352, 176, 176}, {288, 144, 144}, {352, 176, 176}},
        Geometry{kCVPixelFormatType_32BGRA, 641, 3, 64, 0, {641}, {3}, {2564}},
        Geometry{kCVPixelFormatType_32ARGB, 7, 5, 1, 0, {7}, {5}, {28}},
        Geometry{kCVPixelFormatType_32BGRA, 100, 2, 48, 0, {100}, {2}, {400}},
        Geometry{kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 33, 9, 256, 2, {33, 17}, {9, 5}, {33, 34}}));

// Each refusal must return its own status and leave the out buffer null. Zero sizes, a negative
// value cast to size_t, width 16385 and a height of 2^30 give a bad size. An unknown or zero
// format code gives a bad format, and an 8192-byte row alignment gives bad attributes.
TEST(CVPixelBuffer, BadSizesAndFormatsAreRefusedWithStatus) {
    struct Case {
        size_t w, h;
        OSType format;
        size_t alignment;
        CVReturn expected;
    } cases[] = {
        {0, 720, kCVPixelFormatType_32BGRA, 64, kCVReturnInvalidSize},
        {1280, 0, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 64, kCVReturnInvalidSize},
        {static_cast<size_t>(-1), 720, kCVPixelFormatType_32BGRA, 64, kCVReturnInvalidSize},  // a negative int
        {16385, 16, kCVPixelFormatType_420YpCbCr8Planar, 64, kCVReturnInvalidSize},
        {16, 1u << 30, kCVPixelFormatType_32BGRA, 64, kCVReturnInvalidSize},
        {16, 16, FourCC("2vuy"), 64, kCVReturnInvalidPixelFormat},
        {16, 16, 0, 64, kCVReturnInvalidPixelFormat},
        {16, 16, kCVPixelFormatType_32BGRA, 8192, kCVReturnInvalidPixelBufferAttributes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " format " << c.format);
        CVPixelBufferAttributes attrs;
        attrs.bytesPerRowAlignment = c.alignment;
        CVPixelBufferRef buffer = nullptr;
        EXPECT_EQ(CVPixelBufferCreate(c.w, c.h, c.format, &attrs, &buffer), c.expected);
        EXPECT_FALSE(buffer);
    }
    // The largest accepted size works.
    CVPixelBufferRef big;
    // Width 16384 is accepted where 16385 was refused, and a null attributes pointer is allowed.
    EXPECT_EQ(CVPixelBufferCreate(16384, 2, kCVPixelFormatType_32BGRA, nullptr, &big), kCVReturnSuccess);
}

TEST(CVPixelBuffer, BaseAddressOnlyWhileLockedAndUnlockMustMatch) {
    CVPixelBufferRef b;
    ASSERT_EQ(CVPixelBufferCreate(64, 48, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, &b), kCVReturnSuccess);
    // Before any lock, even a valid plane yields null, and an unlock has nothing to match.
    EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(b, 0), nullptr);
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(b, 0), kCVReturnInvalidArgument);

    ASSERT_EQ(CVPixelBufferLockBaseAddress(b, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
    EXPECT_NE(CVPixelBufferGetBaseAddressOfPlane(b, 1), nullptr);
    EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(b, 2), nullptr);  // NV12 has two planes
    // A writable unlock does not undo a read-only lock.
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(b, 0), kCVReturnInvalidArgument);
    // The writable lock nests over the read-only one. The read-only unlock below closes only the
    // read-only lock, so the writable lock still keeps addresses available until its own unlock.
    ASSERT_EQ(CVPixelBufferLockBaseAddress(b, 0), kCVReturnSuccess);  // nested
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(b, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
    EXPECT_NE(CVPixelBufferGetBaseAddressOfPlane(b, 0), nullptr);  // still locked once
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(b, 0), kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(b, 0), nullptr);

    // A null buffer answers errors and zeros.
    CVPixelBufferRef none;
    EXPECT_EQ(CVPixelBufferLockBaseAddress(none, 0), kCVReturnInvalidArgument);
    EXPECT_EQ(CVPixelBufferGetWidth(none), 0u);
    EXPECT_EQ(CVPixelBufferGetBaseAddress(none), nullptr);
}

// The odd width of 33 gives 132-byte rows, so the buffer may carry padding; the comparison spans
// the whole data size, so padding bytes must be zero too.
TEST(CVPixelBuffer, NewBufferIsZeroed) {
    CVPixelBufferRef b;
    ASSERT_EQ(CVPixelBufferCreate(33, 17, kCVPixelFormatType_32BGRA, nullptr, &b), kCVReturnSuccess);
    ASSERT_EQ(CVPixelBufferLockBaseAddress(b, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
    const auto* p = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(b));
    std::vector<uint8_t> zeros(CVPixelBufferGetDataSize(b), 0);
    EXPECT_EQ(std::memcmp(p, zeros.data(), zeros.size()), 0);
    CVPixelBufferUnlockBaseAddress(b, kCVPixelBufferLock_ReadOnly);
}

TEST(CVPixelBuffer, WrapsCallerMemoryAndReleasesItOnceWithTheLastHolder) {
    std::vector<uint8_t> pixels(100 * 10 * 4 + 64);
    // Counts release callbacks and records the address passed back, to prove the callback runs
    // once and receives the wrapped base.
    int released = 0;
    void* releasedAddress = nullptr;
    CVPixelBufferRef b;
    // The stride of 406 is kept exactly as given, not rounded. Ten rows at 406 need 406 * 9 + 400
    // = 4054 bytes, which fits in the 4064-byte vector.
    ASSERT_EQ(CVPixelBufferCreateWithBytes(
                  100, 10, kCVPixelFormatType_32BGRA, pixels.data(), 100 * 4 + 6,
                  [&](void* base) {
                      ++released;
                      releasedAddress = base;
                  },
                  nullptr, &b),
              kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferGetBytesPerRow(b), 406u);
    ASSERT_EQ(CVPixelBufferLockBaseAddress(b, 0), kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferGetBaseAddress(b), pixels.data());
    CVPixelBufferUnlockBaseAddress(b, 0);
    // Copying the handle shares the buffer: dropping one copy leaves the memory alive, and the
    // callback runs only when the second copy goes.
    CVPixelBufferRef second = b;
    b.reset();
    EXPECT_EQ(released, 0);
    second.reset();
    EXPECT_EQ(released, 1);
    EXPECT_EQ(releasedAddress, pixels.data());

    // Refusals leave the memory with the caller: the callback does not run.
    CVPixelBufferRef refused;
    // A stride of 399 is below the 100 * 4 = 400 bytes a row needs, a null base is rejected, and a
    // planar format cannot go through the single-plane creator.
    auto never = [&](void*) { ++released; };
    EXPECT_EQ(CVPixelBufferCreateWithBytes(100, 10, kCVPixelFormatType_32BGRA, pixels.data(), 399, never, nullptr,
                                           &refused),
              kCVReturnInvalidArgument);
    EXPECT_EQ(CVPixelBufferCreateWithBytes(100, 10, kCVPixelFormatType_32BGRA, nullptr, 400, never, nullptr, &refused),
              kCVReturnInvalidArgument);
    EXPECT_EQ(CVPixelBufferCreateWithBytes(100, 10, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, pixels.data(), 400,
                                           never, nullptr, &refused),
              kCVReturnInvalidPixelFormat);
    EXPECT_EQ(released, 1);
    EXPECT_FALSE(refused);
}

TEST(CVPixelBuffer, WrapsCallerPlanes) {
    // 5x3 NV12: chroma plane 3x2 of CbCr pairs (6 bytes per row).
    std::vector<uint8_t> y(8 * 3), uv(8 * 2);
    // The chroma plane of a 5x3 buffer rounds up to 3x2. Both 8-byte strides exceed the minimum of
    // 5 luma bytes and 6 chroma bytes per row.
    void* planes[] = {y.data(), uv.data()};
    size_t strides[] = {8, 8};
    std::vector<void*> releasedPlanes;
    CVPixelBufferRef b;
    ASSERT_EQ(CVPixelBufferCreateWithPlanarBytes(
                  5, 3, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 2, planes, strides,
                  [&](const std::vector<void*>& p) { releasedPlanes = p; }, nullptr, &b),
              kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferGetWidthOfPlane(b, 1), 3u);
    EXPECT_EQ(CVPixelBufferGetHeightOfPlane(b, 1), 2u);
    CVPixelBufferLockBaseAddress(b, 0);
    EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(b, 1), uv.data());
    CVPixelBufferUnlockBaseAddress(b, 0);
    b.reset();
    // The release callback gets the plane pointers back in plane order.
    EXPECT_EQ(releasedPlanes, (std::vector<void*>{y.data(), uv.data()}));

    size_t tooShort[] = {8, 5};  // 3 CbCr pairs need 6 bytes
    // A chroma stride of 5 falls short of 6 and is refused; so is a plane count that does not
    // match the format.
    EXPECT_EQ(CVPixelBufferCreateWithPlanarBytes(5, 3, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 2, planes,
                                                 tooShort, nullptr, nullptr, &b),
              kCVReturnInvalidArgument);
    EXPECT_EQ(CVPixelBufferCreateWithPlanarBytes(5, 3, kCVPixelFormatType_420YpCbCr8Planar, 2, planes, strides, nullptr,
                                                 nullptr, &b),
              kCVReturnInvalidArgument);  // I420 needs three planes
    // Neither refusal sets b, which the reset above left null.
    EXPECT_FALSE(b);
}

// Attachments are keyed values that remember their propagation mode; propagating copies only the
// entries marked ShouldPropagate.
TEST(CVPixelBuffer, AttachmentsKeepModesAndPropagateOnlyWhenAsked) {
    CVPixelBufferRef src, dst;
    ASSERT_EQ(CVPixelBufferCreate(16, 16, kCVPixelFormatType_32BGRA, nullptr, &src), kCVReturnSuccess);
    ASSERT_EQ(CVPixelBufferCreate(16, 16, kCVPixelFormatType_32BGRA, nullptr, &dst), kCVReturnSuccess);
    CVBufferSetAttachment(src, kCVImageBufferYCbCrMatrixKey, kCVImageBufferYCbCrMatrix_ITU_R_601_4,
                          kCVAttachmentMode_ShouldPropagate);
    CVBufferSetAttachment(src, kCVImageBufferColorPrimariesKey, kCVImageBufferColorPrimaries_ITU_R_709_2,
                          kCVAttachmentMode_ShouldPropagate);
    CVBufferSetAttachment(src, "Private", int64_t{7}, kCVAttachmentMode_ShouldNotPropagate);
    // Replacing keeps one entry with the new value.
    CVBufferSetAttachment(src, kCVImageBufferYCbCrMatrixKey, kCVImageBufferYCbCrMatrix_ITU_R_709_2,
                          kCVAttachmentMode_ShouldPropagate);

    CVAttachmentMode mode = kCVAttachmentMode_ShouldNotPropagate;
    // The stored entry's mode is written into mode, overwriting the ShouldNotPropagate it started
    // as; a missing key gives an empty result.
    auto matrix = CVBufferGetAttachment(src, kCVImageBufferYCbCrMatrixKey, &mode);
    ASSERT_TRUE(matrix);
    EXPECT_EQ(*matrix, CFPropertyValue(kCVImageBufferYCbCrMatrix_ITU_R_709_2));
    EXPECT_EQ(mode, kCVAttachmentMode_ShouldPropagate);
    EXPECT_FALSE(CVBufferGetAttachment(src, kCVImageBufferTransferFunctionKey, nullptr));

    CVBufferPropagateAttachments(src, dst);
    // Matrix and primaries propagate, giving two entries; the private value stays on the source.
    EXPECT_EQ(CVBufferCopyAttachments(dst, kCVAttachmentMode_ShouldPropagate).size(), 2u);
    EXPECT_FALSE(CVBufferGetAttachment(dst, "Private", nullptr));

    CVBufferRemoveAttachment(src, kCVImageBufferColorPrimariesKey);
    EXPECT_FALSE(CVBufferGetAttachment(src, kCVImageBufferColorPrimariesKey, nullptr));
    CVBufferRemoveAllAttachments(src);
    // After everything is removed, the copy requested for the ShouldNotPropagate mode comes back
    // empty.
    EXPECT_TRUE(CVBufferCopyAttachments(src, kCVAttachmentMode_ShouldNotPropagate).empty());
}

}  // namespace
