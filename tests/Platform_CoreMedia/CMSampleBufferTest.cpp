/*
 * Checks the sample-buffer and block-buffer layer as a pipeline uses it. Pixel buffers get a
 * format description and timing wrapped around them. Encoded or PCM bytes in a block buffer become
 * one- or multi-sample buffers with per-sample sizes, timing and attachments. Each test builds its
 * inputs, calls one create function and reads everything back through the getters, including
 * refusals and null handling. The refs behave as shared pointers (reset, get, weak_ptr), so
 * lifetime is checked by watching when the last reference goes. Block-buffer tests cover who frees
 * lent memory and how offsets and lengths are range-checked.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Platform/CoreMedia/CoreMedia.h"

namespace {

// EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions returning
// void. A failed create is recorded and the caller goes on with whatever b holds.
CVPixelBufferRef makeNV12(size_t w, size_t h) {
    CVPixelBufferRef b;
    EXPECT_EQ(CVPixelBufferCreate(w, h, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, &b), kCVReturnSuccess);
    return b;
}

// The path every pushed frame takes: describe the pixel buffer, wrap it with a time, let go of
// the caller's reference; the sample buffer alone keeps the pixels alive.
TEST(CMSampleBuffer, WrapsAnImageBufferWithItsTiming) {
    // Observes the pixel buffer without owning it, so the test can tell exactly when the last
    // owner lets go.
    std::weak_ptr<CVPixelBuffer> watch;
    CMSampleBufferRef sample;
    {
        // The inner scope ends the lifetimes of pixels and desc at the closing brace. After that,
        // only the sample buffer can be keeping the pixels alive.
        CVPixelBufferRef pixels = makeNV12(1280, 720);
        watch = pixels;
        CMVideoFormatDescriptionRef desc;
        ASSERT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(pixels, &desc), noErr);
        // Fields are duration, presentation and decode time. 4000/1000 is 4 s, which compares
        // equal to 4/1 further down.
        const CMSampleTimingInfo timing{kCMTimeInvalid, CMTimeMake(4000, 1000), kCMTimeInvalid};
        // std::move hands over the caller's reference instead of adding one.
        ASSERT_EQ(CMSampleBufferCreateForImageBuffer(std::move(pixels), true, desc, &timing, &sample), noErr);
    }
    // Still alive after the scope closed: the sample buffer holds the only remaining reference.
    EXPECT_FALSE(watch.expired());
    EXPECT_TRUE(CMSampleBufferIsValid(sample));
    EXPECT_TRUE(CMSampleBufferDataIsReady(sample));
    EXPECT_EQ(CMSampleBufferGetNumSamples(sample), 1);
    // The same object, not a copy of the pixels.
    EXPECT_EQ(CMSampleBufferGetImageBuffer(sample).get(), watch.lock().get());
    // An image-backed sample has no block buffer.
    EXPECT_FALSE(CMSampleBufferGetDataBuffer(sample));
    EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(sample), CMTimeMake(4, 1));
    EXPECT_TRUE(CMTIME_IS_INVALID(CMSampleBufferGetDecodeTimeStamp(sample)));
    EXPECT_TRUE(CMTIME_IS_INVALID(CMSampleBufferGetDuration(sample)));
    EXPECT_EQ(CMVideoFormatDescriptionGetDimensions(CMSampleBufferGetFormatDescription(sample)),
              (CMVideoDimensions{1280, 720}));
    CMSampleTimingInfo first;
    ASSERT_EQ(CMSampleBufferGetSampleTimingInfo(sample, 0, &first), noErr);
    EXPECT_EQ(first.presentationTimeStamp, CMTimeMake(4, 1));
    // Only index 0 exists for a single-sample buffer, so index 1 is refused.
    EXPECT_EQ(CMSampleBufferGetSampleTimingInfo(sample, 1, &first), kCMSampleBufferError_SampleIndexOutOfRange);

    // Dropping the sample releases the last reference, so the watched pixel buffer dies.
    sample.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(CMSampleBuffer, RefusesAMissingOrMismatchedImageDescription) {
    CVPixelBufferRef pixels = makeNV12(640, 360);
    CVPixelBufferRef resized = makeNV12(640, 480);
    CMVideoFormatDescriptionRef desc;
    ASSERT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(pixels, &desc), noErr);
    const CMSampleTimingInfo timing{CMTimeMake(1, 30), CMTimeMake(0, 30), kCMTimeInvalid};
    CMSampleBufferRef sample;
    // The description was made from 640x360 pixels and the image is 640x480, so the sizes
    // disagree.
    EXPECT_EQ(CMSampleBufferCreateReadyWithImageBuffer(resized, desc, &timing, &sample),
              kCMSampleBufferError_InvalidMediaFormat);
    EXPECT_EQ(CMSampleBufferCreateReadyWithImageBuffer(pixels, nullptr, &timing, &sample),
              kCMSampleBufferError_RequiredParameterMissing);
    EXPECT_EQ(CMSampleBufferCreateReadyWithImageBuffer(nullptr, desc, &timing, &sample),
              kCMSampleBufferError_RequiredParameterMissing);
    EXPECT_EQ(CMSampleBufferCreateReadyWithImageBuffer(pixels, desc, nullptr, &sample),
              kCMSampleBufferError_RequiredParameterMissing);
    // None of the failed calls assigned the out parameter, so it is still the default null ref.
    EXPECT_FALSE(sample);
    // A null sample buffer answers like an unusable one.
    EXPECT_FALSE(CMSampleBufferIsValid(sample));
    EXPECT_FALSE(CMSampleBufferDataIsReady(sample));
    // A null buffer reports zero samples instead of failing.
    EXPECT_EQ(CMSampleBufferGetNumSamples(sample), 0);
    EXPECT_FALSE(CMSampleBufferGetImageBuffer(sample));
    EXPECT_TRUE(CMTIME_IS_INVALID(CMSampleBufferGetPresentationTimeStamp(sample)));
}

TEST(CMSampleBuffer, ReadinessAndValidity) {
    CVPixelBufferRef pixels = makeNV12(16, 16);
    CMVideoFormatDescriptionRef desc;
    ASSERT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(pixels, &desc), noErr);
    const CMSampleTimingInfo timing{kCMTimeInvalid, kCMTimeZero, kCMTimeInvalid};
    CMSampleBufferRef sample;
    // Created with dataReady false, so it reports not ready until CMSampleBufferSetDataReady is
    // called.
    ASSERT_EQ(CMSampleBufferCreateForImageBuffer(pixels, false, desc, &timing, &sample), noErr);
    EXPECT_FALSE(CMSampleBufferDataIsReady(sample));
    EXPECT_EQ(CMSampleBufferSetDataReady(sample), noErr);
    EXPECT_TRUE(CMSampleBufferDataIsReady(sample));
    // Invalidation clears validity but leaves readiness alone.
    EXPECT_EQ(CMSampleBufferInvalidate(sample), noErr);
    EXPECT_FALSE(CMSampleBufferIsValid(sample));
    CMBlockBufferRef data;
    ASSERT_EQ(CMBlockBufferCreateWithData({1, 2, 3}, &data), noErr);
    // This sample already carries an image buffer, so a block buffer cannot be added as well.
    EXPECT_EQ(CMSampleBufferSetDataBuffer(sample, data), kCMSampleBufferError_AlreadyHasDataBuffer);

    // Data that arrives after the buffer was made.
    CMSampleBufferRef pending;
    // No data, no description, one sample, and no timing or size entries. The data buffer is
    // supplied later.
    ASSERT_EQ(CMSampleBufferCreate(nullptr, false, nullptr, 1, 0, nullptr, 0, nullptr, &pending), noErr);
    EXPECT_FALSE(CMSampleBufferGetDataBuffer(pending));
    EXPECT_EQ(CMSampleBufferSetDataBuffer(pending, data), noErr);
    EXPECT_EQ(CMSampleBufferGetDataBuffer(pending), data);
    // A data buffer can be set once. The second attempt is refused even with the same buffer.
    EXPECT_EQ(CMSampleBufferSetDataBuffer(pending, data), kCMSampleBufferError_AlreadyHasDataBuffer);
}

// An encoded access unit as the compression session hands it out: length-prefixed NAL units in
// a block buffer, an H.264 description, PTS/DTS, and the not-sync attachment on non-key frames.
TEST(CMSampleBuffer, CarriesEncodedDataTimingAndKeyFrameAttachments) {
    // A 4-byte big-endian length of 3 followed by exactly three NAL bytes, so the length matches
    // the payload.
    const std::vector<uint8_t> unit = {0, 0, 0, 3, 0x65, 0x88, 0x84};
    struct Frame {
        bool key;
        int64_t ptsMs, dtsMs;
    } frames[] = {{true, 0, -40}, {false, 80, 0}, {false, 40, 40}};
    for (const auto& f : frames) {
        CMBlockBufferRef data;
        ASSERT_EQ(CMBlockBufferCreateWithBytes(unit.data(), unit.size(), &data), noErr);
        const CMSampleTimingInfo timing{CMTimeMake(40, 1000), CMTimeMake(f.ptsMs, 1000), CMTimeMake(f.dtsMs, 1000)};
        const size_t size = unit.size();
        CMSampleBufferRef sample;
        // Arguments: data, no description, 1 sample, 1 timing entry, 1 size entry equal to the
        // whole unit.
        ASSERT_EQ(CMSampleBufferCreateReady(data, nullptr, 1, 1, &timing, 1, &size, &sample), noErr);
        // Asking with false never creates the array, so a fresh sample has none.
        EXPECT_EQ(CMSampleBufferGetSampleAttachmentsArray(sample, false), nullptr);
        // Asking with true creates one dictionary per sample and returns it for editing.
        auto* attachments = CMSampleBufferGetSampleAttachmentsArray(sample, true);
        ASSERT_NE(attachments, nullptr);
        ASSERT_EQ(attachments->size(), 1u);
        if (!f.key) {
            (*attachments)[0][kCMSampleAttachmentKey_NotSync] = true;
            (*attachments)[0][kCMSampleAttachmentKey_DependsOnOthers] = true;
        }
        EXPECT_EQ(CMSampleBufferGetSampleAttachmentsArray(sample, true), attachments);  // the same array

        // What the receiver reads back.
        const auto* read = CMSampleBufferGetSampleAttachmentsArray(sample, false);
        ASSERT_NE(read, nullptr);
        // A frame reads as a key frame exactly when its first dictionary lacks NotSync.
        EXPECT_EQ(!read->empty() && !(*read)[0].contains(kCMSampleAttachmentKey_NotSync), f.key);
        // Converting to a 1000 timescale gives the value back in ms whatever timescale the buffer
        // stores.
        EXPECT_EQ(CMTimeConvertScale(CMSampleBufferGetPresentationTimeStamp(sample), 1000,
                                     kCMTimeRoundingMethod_Default).value,
                  f.ptsMs);
        EXPECT_EQ(CMSampleBufferGetDecodeTimeStamp(sample).value, f.dtsMs);
        EXPECT_EQ(CMSampleBufferGetTotalSampleSize(sample), unit.size());
        uint8_t* p = nullptr;
        size_t total = 0;
        // Offset 0 with a total-length out parameter yields the pointer and the whole length, so
        // the bytes can be compared with the original unit.
        ASSERT_EQ(CMBlockBufferGetDataPointer(CMSampleBufferGetDataBuffer(sample), 0, nullptr, &total, &p), noErr);
        EXPECT_EQ(std::vector<uint8_t>(p, p + total), unit);
    }
}

TEST(CMSampleBuffer, MultiSampleTimingAndSizes) {
    CMBlockBufferRef data;
    // A null memory block of 4096 bytes means the block buffer allocates its own storage. Offset
    // is 0 and the data length is the full 4096.
    ASSERT_EQ(CMBlockBufferCreateWithMemoryBlock(nullptr, 4096, nullptr, 0, 4096, 0, &data), noErr);
    // 1024 PCM frames of 2 bytes, one timing entry for all.
    const CMSampleTimingInfo one{CMTimeMake(1, 44100), CMTimeMake(44100, 44100), kCMTimeInvalid};
    const size_t two = 2;
    CMSampleBufferRef pcm;
    ASSERT_EQ(CMSampleBufferCreateReady(data, nullptr, 1024, 1, &one, 1, &two, &pcm), noErr);
    // 1024 samples at 1/44100 each give 1024/44100.
    EXPECT_EQ(CMSampleBufferGetDuration(pcm), CMTimeMake(1024, 44100));
    // 1024 samples of 2 bytes each is 2048, from one shared size entry.
    EXPECT_EQ(CMSampleBufferGetTotalSampleSize(pcm), 2048u);
    EXPECT_EQ(CMSampleBufferGetSampleSize(pcm, 1023), 2u);
    CMSampleTimingInfo last;
    ASSERT_EQ(CMSampleBufferGetSampleTimingInfo(pcm, 1023, &last), noErr);
    // Sample i starts at start + i * duration: 44100/44100 + 1023/44100.
    EXPECT_EQ(last.presentationTimeStamp, CMTimeMake(44100 + 1023, 44100));

    // Per-sample entries out of presentation order: the earliest wins.
    const CMSampleTimingInfo three[] = {{CMTimeMake(1, 30), CMTimeMake(2, 30), CMTimeMake(0, 30)},
                                        {CMTimeMake(1, 30), CMTimeMake(0, 30), CMTimeMake(1, 30)},
                                        {CMTimeMake(1, 30), CMTimeMake(1, 30), CMTimeMake(2, 30)}};
    const size_t sizes[] = {100, 200, 300};
    CMSampleBufferRef video;
    ASSERT_EQ(CMSampleBufferCreateReady(data, nullptr, 3, 3, three, 3, sizes, &video), noErr);
    // The presentation times are 2/30, 0/30 and 1/30. The buffer reports the smallest, 0, not the
    // first entry's 2/30.
    EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(video), kCMTimeZero);
    EXPECT_EQ(CMSampleBufferGetDecodeTimeStamp(video), kCMTimeZero);
    // Three durations of 1/30 add up to 3/30, which equals 1/10.
    EXPECT_EQ(CMSampleBufferGetDuration(video), CMTimeMake(1, 10));
    // 100 + 200 + 300.
    EXPECT_EQ(CMSampleBufferGetTotalSampleSize(video), 600u);
    CMItemCount needed = 0;
    CMSampleTimingInfo copy[3];
    // Two slots cannot hold three entries. The call fails but still reports through needed that 3
    // are required.
    EXPECT_EQ(CMSampleBufferGetSampleTimingInfoArray(video, 2, copy, &needed), kCMSampleBufferError_ArrayTooSmall);
    EXPECT_EQ(needed, 3);
    ASSERT_EQ(CMSampleBufferGetSampleTimingInfoArray(video, 3, copy, nullptr), noErr);
    EXPECT_EQ(copy[2].decodeTimeStamp, CMTimeMake(2, 30));

    // Refusals.
    CMSampleBufferRef bad;
    // Two timing entries for three samples is neither one shared entry nor one per sample, and
    // both of those are accepted above.
    EXPECT_EQ(CMSampleBufferCreateReady(data, nullptr, 3, 2, three, 0, nullptr, &bad),
              kCMSampleBufferError_InvalidEntryCount);
    const size_t tooBig[] = {4000, 100};
    // 4000 + 100 = 4100 bytes, more than the 4096-byte block.
    EXPECT_EQ(CMSampleBufferCreateReady(data, nullptr, 2, 0, nullptr, 2, tooBig, &bad),
              kCMSampleBufferError_InvalidSampleData);
    // A ready sample with one sample but no data buffer lacks a required parameter.
    EXPECT_EQ(CMSampleBufferCreateReady(nullptr, nullptr, 1, 0, nullptr, 0, nullptr, &bad),
              kCMSampleBufferError_RequiredParameterMissing);
    EXPECT_FALSE(bad);
}

TEST(CMSampleBuffer, BufferAttachments) {
    CMBlockBufferRef data;
    ASSERT_EQ(CMBlockBufferCreateWithData({0}, &data), noErr);
    CMSampleBufferRef sample;
    ASSERT_EQ(CMSampleBufferCreateReady(data, nullptr, 1, 0, nullptr, 0, nullptr, &sample), noErr);
    CMSetAttachment(sample, kCMSampleBufferAttachmentKey_DroppedFrameReason,
                    kCMSampleBufferDroppedFrameReason_OutOfBuffers, kCMAttachmentMode_ShouldNotPropagate);
    // Starts as the opposite mode, so the check below proves CMGetAttachment writes the stored
    // mode.
    CMAttachmentMode mode = kCMAttachmentMode_ShouldPropagate;
    EXPECT_EQ(CMGetAttachment(sample, kCMSampleBufferAttachmentKey_DroppedFrameReason, &mode),
              CFPropertyValue(kCMSampleBufferDroppedFrameReason_OutOfBuffers));
    EXPECT_EQ(mode, kCMAttachmentMode_ShouldNotPropagate);
    CMRemoveAttachment(sample, kCMSampleBufferAttachmentKey_DroppedFrameReason);
    EXPECT_FALSE(CMGetAttachment(sample, kCMSampleBufferAttachmentKey_DroppedFrameReason, nullptr));
    // Buffer-level attachments are kept apart from per-sample ones. The one sample's dictionary is
    // created empty.
    EXPECT_TRUE(CMSampleBufferGetSampleAttachmentsArray(sample, true)->at(0).empty());
}

TEST(CMBlockBuffer, OwnershipOfLentAndCopiedMemory) {
    std::vector<uint8_t> block = {9, 8, 7, 6, 5, 4};
    int freed = 0;
    // Checks that the deallocator gets the original block pointer and its full length, and counts
    // how often it runs.
    auto freeBlock = [&](void* p, size_t n) {
        EXPECT_EQ(p, block.data());
        EXPECT_EQ(n, block.size());
        ++freed;
    };
    {
        CMBlockBufferRef lent;
        // Arguments are block, block length, deallocator, offset 2 and data length 3. The buffer
        // therefore covers the bytes 7, 6, 5.
        ASSERT_EQ(CMBlockBufferCreateWithMemoryBlock(block.data(), block.size(), freeBlock, 2, 3, 0, &lent), noErr);
        EXPECT_EQ(CMBlockBufferGetDataLength(lent), 3u);
        uint8_t* p = nullptr;
        size_t atOffset = 0;
        // Buffer offset 1 is block offset 2 + 1 = 3. Of the 3 data bytes, 2 remain from there,
        // which is what atOffset reports.
        ASSERT_EQ(CMBlockBufferGetDataPointer(lent, 1, &atOffset, nullptr, &p), noErr);
        EXPECT_EQ(p, block.data() + 3);
        EXPECT_EQ(atOffset, 2u);
        EXPECT_EQ(freed, 0);
    }
    // Leaving the scope released the only reference, so the lent block was handed back exactly
    // once.
    EXPECT_EQ(freed, 1);

    // Copied at once: the caller's block is released immediately and may change afterwards.
    CMBlockBufferRef copied;
    // With the always-copy flag, all 6 bytes are copied and the deallocator runs at once, bringing
    // freed to 2.
    ASSERT_EQ(CMBlockBufferCreateWithMemoryBlock(block.data(), block.size(), freeBlock, 0, 6,
                                                 kCMBlockBufferAlwaysCopyDataFlag, &copied),
              noErr);
    EXPECT_EQ(freed, 2);
    // Changing the original afterwards leaves the copy holding 9.
    block[0] = 0;
    uint8_t out[6];
    ASSERT_EQ(CMBlockBufferCopyDataBytes(copied, 0, 6, out), noErr);
    EXPECT_EQ(out[0], 9);

    // Ranges are checked.
    CMBlockBufferRef bad;
    // Offset 4 plus length 3 is 7, past the 6-byte block.
    EXPECT_EQ(CMBlockBufferCreateWithMemoryBlock(block.data(), 6, nullptr, 4, 3, 0, &bad),
              kCMBlockBufferBadLengthParameterErr);
    // Offset 6 equals the length, so no byte is there.
    EXPECT_EQ(CMBlockBufferGetDataPointer(copied, 6, nullptr, nullptr, nullptr), kCMBlockBufferBadOffsetParameterErr);
    // Both calls ask for bytes 4..6 or 5..6, one past the last valid index 5.
    EXPECT_EQ(CMBlockBufferCopyDataBytes(copied, 4, 3, out), kCMBlockBufferBadLengthParameterErr);
    EXPECT_EQ(CMBlockBufferReplaceDataBytes(out, copied, 5, 2), kCMBlockBufferBadLengthParameterErr);
    const uint8_t patch[] = {1, 2};
    // Bytes 4 and 5 fit exactly, so the buffer becomes 9, 8, 7, 6, 1, 2.
    ASSERT_EQ(CMBlockBufferReplaceDataBytes(patch, copied, 4, 2), noErr);
    EXPECT_EQ(CMBlockBufferGetDataLength(nullptr), 0u);
    EXPECT_EQ(CMBlockBufferGetDataPointer(nullptr, 0, nullptr, nullptr, nullptr), kCMBlockBufferBadPointerParameterErr);

    // Contiguity: the whole buffer is itself, a part is an owned copy of the part.
    EXPECT_TRUE(CMBlockBufferIsRangeContiguous(copied, 0, 0));
    EXPECT_FALSE(CMBlockBufferIsRangeContiguous(copied, 2, 5));
    CMBlockBufferRef whole, part;
    ASSERT_EQ(CMBlockBufferCreateContiguous(copied, 0, 0, &whole), noErr);
    // The whole buffer comes back as the same object, not a copy.
    EXPECT_EQ(whole, copied);
    ASSERT_EQ(CMBlockBufferCreateContiguous(copied, 3, 3, &part), noErr);
    ASSERT_EQ(CMBlockBufferCopyDataBytes(part, 0, 3, out), noErr);
    // Bytes 3..5 after the patch are 6, then the patched 1 and 2.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{6, 1, 2}));
}

}  // namespace
