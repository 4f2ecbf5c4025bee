/*
 * Checks the pixel-buffer pool: it hands out buffers of one configured format and size, and takes
 * a buffer back only once every reference to it is gone. A returned buffer comes out again
 * unlocked and without attachments. Allocation can be bounded per request by an allocation
 * threshold. Flushing frees idle buffers by age or excess while keeping a minimum count, and
 * buffers stay usable after their pool is dropped. Further tests cover refused attributes,
 * zero-filled memory wherever a reader could see unwritten bytes, and handout across threads. The
 * pool's liveBufferCount and idleBufferCount give the tests their view of its state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "Platform/CoreVideo/CoreVideo.h"

namespace {

// Builds a 64x32 BGRA IOSurface-backed pool. A maximum age of 0 means idle buffers never age out,
// as the flush test relies on.
CVPixelBufferPoolRef makePool(size_t minimum = 0, double maxAgeSeconds = 0) {
    CVPixelBufferAttributes attrs;
    attrs.pixelFormatType = kCVPixelFormatType_32BGRA;
    attrs.width = 64;
    attrs.height = 32;
    attrs.ioSurfaceBacked = true;
    CVPixelBufferPoolAttributes poolAttrs;
    poolAttrs.minimumBufferCount = minimum;
    poolAttrs.maximumBufferAge = std::chrono::duration<double>(maxAgeSeconds);
    CVPixelBufferPoolRef pool;
    EXPECT_EQ(CVPixelBufferPoolCreate(&poolAttrs, &attrs, &pool), kCVReturnSuccess);
    return pool;
}

TEST(CVPixelBufferPool, ReusesABufferOnlyAfterItsLastHolderLetsGo) {
    auto pool = makePool();
    ASSERT_TRUE(pool);
    CVPixelBufferRef a, b;
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &a), kCVReturnSuccess);
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &b), kCVReturnSuccess);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(CVPixelBufferGetWidth(a), 64u);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(a), kCVPixelFormatType_32BGRA);
    EXPECT_TRUE(a->attributes().ioSurfaceBacked);

    // Raw address kept so that a later handout of the same buffer can be recognised.
    CVPixelBuffer* const first = a.get();
    // A second reference keeps the buffer held after a is reset, so the pool must not hand it out
    // as c.
    CVPixelBufferRef consumer = a;  // a consumer keeps the frame
    a.reset();
    CVPixelBufferRef c;
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &c), kCVReturnSuccess);
    EXPECT_NE(c.get(), first);
    EXPECT_NE(c.get(), b.get());

    // The consumer's buffer comes back clean once it is dropped: unlocked, no attachments.
    CVPixelBufferLockBaseAddress(consumer, 0);
    CVBufferSetAttachment(consumer, kCVImageBufferYCbCrMatrixKey, kCVImageBufferYCbCrMatrix_ITU_R_709_2,
                          kCVAttachmentMode_ShouldPropagate);
    consumer.reset();
    CVPixelBufferRef d;
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &d), kCVReturnSuccess);
    EXPECT_EQ(d.get(), first);
    // A null base address shows the recycled buffer is no longer locked.
    EXPECT_EQ(CVPixelBufferGetBaseAddress(d), nullptr);
    EXPECT_FALSE(CVBufferGetAttachment(d, kCVImageBufferYCbCrMatrixKey, nullptr));
    // Three distinct buffers were ever made: first, b and c.
    EXPECT_EQ(pool->liveBufferCount(), 3u);
}

TEST(CVPixelBufferPool, AllocationThresholdBoundsLiveBuffers) {
    auto pool = makePool();
    CVPixelBufferPoolAuxAttributes aux;
    // Requests made with these aux attributes fail if they would push live buffers past 2.
    aux.allocationThreshold = 2;
    CVPixelBufferRef a, b, c;
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(pool, &aux, &a), kCVReturnSuccess);
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(pool, &aux, &b), kCVReturnSuccess);
    // Two buffers are live and a third would need a new allocation.
    EXPECT_EQ(CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(pool, &aux, &c), kCVReturnWouldExceedAllocationThreshold);
    EXPECT_FALSE(c);
    // Without the bound the pool grows.
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &c), kCVReturnSuccess);
    c.reset();
    // c and b become idle, and a is still held.
    b.reset();
    // Idle buffers are handed out again even above the bound: no new allocation is needed.
    CVPixelBufferRef d, e;
    // Both idle buffers serve these requests even though 3 live buffers exceed the threshold of 2.
    EXPECT_EQ(CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(pool, &aux, &d), kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(pool, &aux, &e), kCVReturnSuccess);
    CVPixelBufferRef f;
    // No idle buffer is left, so this one would need a fourth allocation.
    EXPECT_EQ(CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(pool, &aux, &f), kCVReturnWouldExceedAllocationThreshold);
}

TEST(CVPixelBufferPool, FlushFreesIdleBuffersOnly) {
    auto pool = makePool();
    CVPixelBufferRef held, idle;
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &held), kCVReturnSuccess);
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &idle), kCVReturnSuccess);
    idle.reset();
    EXPECT_EQ(pool->idleBufferCount(), 1u);
    CVPixelBufferPoolFlush(pool, 0);  // no maximum age: nothing ages out
    EXPECT_EQ(pool->idleBufferCount(), 1u);
    // The excess flag frees every idle buffer here, since the pool's minimum is 0.
    CVPixelBufferPoolFlush(pool, kCVPixelBufferPoolFlushExcessBuffers);
    EXPECT_EQ(pool->idleBufferCount(), 0u);
    EXPECT_EQ(pool->liveBufferCount(), 1u);
    // The held buffer survives the flush and can still be locked and written.
    ASSERT_EQ(CVPixelBufferLockBaseAddress(held, 0), kCVReturnSuccess);  // untouched and usable
    static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(held))[0] = 1;
    CVPixelBufferUnlockBaseAddress(held, 0);
}

TEST(CVPixelBufferPool, AgedIdleBuffersGoButNotBelowTheMinimum) {
    // A 1 ns maximum age means both idle buffers have aged out by the flush, but a minimum of 1
    // keeps one of them.
    auto pool = makePool(/*minimum=*/1, /*maxAgeSeconds=*/1e-9);
    CVPixelBufferRef a, b;
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &a), kCVReturnSuccess);
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &b), kCVReturnSuccess);
    a.reset();
    b.reset();
    CVPixelBufferPoolFlush(pool, 0);
    EXPECT_EQ(pool->liveBufferCount(), 1u);
}

TEST(CVPixelBufferPool, BuffersOutliveTheirPool) {
    auto pool = makePool();
    CVPixelBufferRef b;
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &b), kCVReturnSuccess);
    // The pool goes away while b is still held.
    pool.reset();
    ASSERT_EQ(CVPixelBufferLockBaseAddress(b, 0), kCVReturnSuccess);
    static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(b))[10] = 7;
    CVPixelBufferUnlockBaseAddress(b, 0);
    b.reset();  // freed, not returned (ASan reports a leak or use-after-free otherwise)
}

TEST(CVPixelBufferPool, RefusesIncompleteOrImpossibleAttributes) {
    CVPixelBufferPoolRef pool;
    CVPixelBufferAttributes attrs;
    EXPECT_EQ(CVPixelBufferPoolCreate(nullptr, nullptr, &pool), kCVReturnInvalidPixelBufferAttributes);
    // Default attributes lack a format and size and are refused the same way as none at all.
    EXPECT_EQ(CVPixelBufferPoolCreate(nullptr, &attrs, &pool), kCVReturnInvalidPixelBufferAttributes);
    attrs.pixelFormatType = kCVPixelFormatType_32BGRA;
    // A width of 20000 is refused as an impossible size.
    attrs.width = 20000;
    attrs.height = 10;
    EXPECT_EQ(CVPixelBufferPoolCreate(nullptr, &attrs, &pool), kCVReturnInvalidSize);
    attrs.width = 10;
    // An unknown four-character code is refused as a format.
    attrs.pixelFormatType = FourCC("abcd");
    EXPECT_EQ(CVPixelBufferPoolCreate(nullptr, &attrs, &pool), kCVReturnInvalidPixelFormat);
    // Every failed create left the out parameter null, and a null pool refuses to make buffers.
    EXPECT_FALSE(pool);
    CVPixelBufferRef b;
    EXPECT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &b), kCVReturnInvalidArgument);
}

// A fresh buffer reads as zeros unless its pool's users write every pixel first; padding, which
// no producer writes, reads as zeros either way. (AddressSanitizer fills the start of every fresh
// allocation with non-zero bytes, so a byte left as it came shows there.)
TEST(CVPixelBufferPool, FreshBuffersReadAsZerosWhereAReaderCouldSeeUnwrittenBytes) {
    struct Case {
        OSType format;
        size_t width, height;
        bool pixelsWrittenBeforeRead;
    };
    const Case cases[] = {
        {kCVPixelFormatType_32BGRA, 64, 32, false},
        {kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 64, 32, false},
        {kCVPixelFormatType_32BGRA, 33, 17, true},                        // rows padded to 192 bytes
        {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 30, 21, true},  // both planes padded
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << (c.pixelsWrittenBeforeRead ? ", written first" : ""));
        CVPixelBufferAttributes attrs;
        attrs.pixelFormatType = c.format;
        attrs.width = c.width;
        attrs.height = c.height;
        CVPixelBufferPoolAttributes poolAttrs;
        poolAttrs.pixelsWrittenBeforeRead = c.pixelsWrittenBeforeRead;
        CVPixelBufferPoolRef pool;
        ASSERT_EQ(CVPixelBufferPoolCreate(&poolAttrs, &attrs, &pool), kCVReturnSuccess);
        // The pool's first buffer (made with the pool) and one made later.
        CVPixelBufferRef first, second;
        ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &first), kCVReturnSuccess);
        ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &second), kCVReturnSuccess);
        // Both the buffer made together with the pool and one allocated afterwards are checked.
        for (const auto& buffer : {first, second}) {
            ASSERT_EQ(CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
            // Non-planar formats report 0 planes, so max makes one pass over the single plane.
            const size_t planes = std::max<size_t>(1, CVPixelBufferGetPlaneCount(buffer));
            for (size_t p = 0; p < planes; ++p) {
                const bool planar = CVPixelBufferIsPlanar(buffer);
                const auto* base = static_cast<const uint8_t*>(planar ? CVPixelBufferGetBaseAddressOfPlane(buffer, p)
                                                                      : CVPixelBufferGetBaseAddress(buffer));
                const size_t stride = planar ? CVPixelBufferGetBytesPerRowOfPlane(buffer, p) : CVPixelBufferGetBytesPerRow(buffer);
                const size_t rows = planar ? CVPixelBufferGetHeightOfPlane(buffer, p) : CVPixelBufferGetHeight(buffer);
                // In the bi-planar formats, luma is 1 byte per pixel and the chroma plane holds an
                // interleaved Cb/Cr pair, 2 bytes per chroma sample.
                const size_t pixelBytes = planar ? CVPixelBufferGetWidthOfPlane(buffer, p) * (p == 0 ? 1 : 2)
                                                 : CVPixelBufferGetWidth(buffer) * 4;
                if (c.pixelsWrittenBeforeRead) {
                    // A case meant to test padding checks nothing unless its rows actually have
                    // spare bytes.
                    ASSERT_LT(pixelBytes, stride) << "a case of padded rows";
                }
                for (size_t row = 0; row < rows; ++row) {
                    // When pixels are written first, only the padding after pixelBytes must be
                    // zero. Otherwise the whole row is checked.
                    const size_t from = c.pixelsWrittenBeforeRead ? pixelBytes : 0;
                    for (size_t x = from; x < stride; ++x)
                        ASSERT_EQ(base[row * stride + x], 0) << "plane " << p << " row " << row << " byte " << x;
                }
            }
            CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
        }
    }
}

// Producers and consumers on several threads: a buffer is never handed out while another
// holder still has it (each holder marks the buffer and checks nobody else marked it).
TEST(CVPixelBufferPool, ConcurrentUseNeverSharesAHeldBuffer) {
    auto pool = makePool();
    std::atomic<int> violations{0};
    auto worker = [&] {
        // Four threads each take and release a buffer 2000 times.
        for (int i = 0; i < 2000; ++i) {
            CVPixelBufferRef b;
            // A failed handout also counts as a violation, so the test cannot pass by allocating
            // nothing.
            if (CVPixelBufferPoolCreatePixelBuffer(pool, &b) != kCVReturnSuccess) {
                ++violations;
                continue;
            }
            CVPixelBufferLockBaseAddress(b, 0);
            // Uses the buffer's first 4 bytes as a mark. exchange returns the previous value, and
            // a nonzero value means another holder has the same buffer.
            std::atomic_ref<uint32_t> mark(*static_cast<uint32_t*>(CVPixelBufferGetBaseAddress(b)));
            if (mark.exchange(1) != 0) ++violations;
            // The mark is cleared before unlocking; b is released at the end of the iteration.
            mark.store(0);
            CVPixelBufferUnlockBaseAddress(b, 0);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(worker);
    for (auto& t : threads) t.join();
    EXPECT_EQ(violations.load(), 0);
    // Each thread holds at most one buffer at a time, so with reuse the pool should never need
    // more than four.
    EXPECT_LE(pool->liveBufferCount(), 4u);
}

}  // namespace
