#pragma once
// Sample buffers: media samples with their format description, timing, sizes and attachments.
//
// A sample buffer holds either an image buffer (one video frame) or a data buffer (a block
// buffer with numSamples samples, e.g. an encoded access unit or PCM). CMSampleBufferRef is a
// std::shared_ptr<CMSampleBuffer>; the sample buffer keeps its image buffer, data buffer and
// format description alive.
//
// Timing: either no entry, one entry for every sample, or one entry per sample. Attachments:
// buffer-level (CMSetAttachment; e.g. kCMSampleBufferAttachmentKey_DroppedFrameReason) and one
// dictionary per sample (CMSampleBufferGetSampleAttachmentsArray; e.g.
// kCMSampleAttachmentKey_NotSync, present and true on a frame that is not a key frame).
//
// Functions accept a null buffer and then answer an error, 0, false or an invalid time; nothing
// throws. Readiness, validity and buffer attachments are thread-safe; the per-sample attachments
// array is a plain vector that its creator fills before handing the buffer to other threads.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "Platform/CoreFoundation/CFBase.h"
#include "Platform/CoreMedia/CMBlockBuffer.h"
#include "Platform/CoreMedia/CMFormatDescription.h"
#include "Platform/CoreMedia/CMTime.h"
#include "Platform/CoreVideo/CVPixelBuffer.h"

class CMSampleBuffer;
using CMSampleBufferRef = std::shared_ptr<CMSampleBuffer>;
using CMItemCount = long;
using CMItemIndex = long;

inline constexpr OSStatus kCMSampleBufferError_AllocationFailed = -12730;
inline constexpr OSStatus kCMSampleBufferError_RequiredParameterMissing = -12731;
inline constexpr OSStatus kCMSampleBufferError_AlreadyHasDataBuffer = -12732;
inline constexpr OSStatus kCMSampleBufferError_BufferNotReady = -12733;
inline constexpr OSStatus kCMSampleBufferError_SampleIndexOutOfRange = -12734;
inline constexpr OSStatus kCMSampleBufferError_BufferHasNoSampleSizes = -12735;
inline constexpr OSStatus kCMSampleBufferError_BufferHasNoSampleTimingInfo = -12736;
inline constexpr OSStatus kCMSampleBufferError_ArrayTooSmall = -12737;
inline constexpr OSStatus kCMSampleBufferError_InvalidEntryCount = -12738;
inline constexpr OSStatus kCMSampleBufferError_SampleTimingInfoInvalid = -12740;
inline constexpr OSStatus kCMSampleBufferError_InvalidMediaTypeForOperation = -12741;
inline constexpr OSStatus kCMSampleBufferError_InvalidSampleData = -12742;
inline constexpr OSStatus kCMSampleBufferError_InvalidMediaFormat = -12743;
inline constexpr OSStatus kCMSampleBufferError_Invalidated = -12744;

// Per-sample attachment keys (bool values).
inline constexpr const char* kCMSampleAttachmentKey_NotSync = "NotSync";
inline constexpr const char* kCMSampleAttachmentKey_PartialSync = "PartialSync";
inline constexpr const char* kCMSampleAttachmentKey_HasRedundantCoding = "HasRedundantCoding";
inline constexpr const char* kCMSampleAttachmentKey_IsDependedOnByOthers = "IsDependedOnByOthers";
inline constexpr const char* kCMSampleAttachmentKey_DependsOnOthers = "DependsOnOthers";
inline constexpr const char* kCMSampleAttachmentKey_EarlierDisplayTimesAllowed = "EarlierDisplayTimesAllowed";
inline constexpr const char* kCMSampleAttachmentKey_DisplayImmediately = "DisplayImmediately";
inline constexpr const char* kCMSampleAttachmentKey_DoNotDisplay = "DoNotDisplay";

// Buffer-level attachment keys and values.
inline constexpr const char* kCMSampleBufferAttachmentKey_ResetDecoderBeforeDecoding = "ResetDecoderBeforeDecoding";
inline constexpr const char* kCMSampleBufferAttachmentKey_DrainAfterDecoding = "DrainAfterDecoding";
inline constexpr const char* kCMSampleBufferAttachmentKey_ForceKeyFrame = "ForceKeyFrame";
inline constexpr const char* kCMSampleBufferAttachmentKey_DroppedFrameReason = "DroppedFrameReason";
inline constexpr const char* kCMSampleBufferDroppedFrameReason_FrameWasLate = "FrameWasLate";
inline constexpr const char* kCMSampleBufferDroppedFrameReason_OutOfBuffers = "OutOfBuffers";
inline constexpr const char* kCMSampleBufferDroppedFrameReason_Discontinuity = "Discontinuity";

using CMAttachmentMode = CVAttachmentMode;
inline constexpr CMAttachmentMode kCMAttachmentMode_ShouldNotPropagate = kCVAttachmentMode_ShouldNotPropagate;
inline constexpr CMAttachmentMode kCMAttachmentMode_ShouldPropagate = kCVAttachmentMode_ShouldPropagate;

class CMSampleBuffer {
    struct PrivateTag {};

public:
    explicit CMSampleBuffer(PrivateTag) {}
    CMSampleBuffer(const CMSampleBuffer&) = delete;
    CMSampleBuffer& operator=(const CMSampleBuffer&) = delete;

    CVImageBufferRef imageBuffer() const { return imageBuffer_; }
    CMBlockBufferRef dataBuffer() const;
    CMFormatDescriptionRef formatDescription() const { return format_; }
    CMItemCount numSamples() const { return numSamples_; }
    const std::vector<CMSampleTimingInfo>& timing() const { return timing_; }
    const std::vector<size_t>& sampleSizes() const { return sizes_; }

    bool dataIsReady() const { return ready_.load(); }
    bool isValid() const { return valid_.load(); }
    void setDataReady() { ready_.store(true); }
    void invalidate() { valid_.store(false); }
    // Supplies the data of a buffer made without one (not ready yet).
    OSStatus setDataBuffer(CMBlockBufferRef dataBuffer);

    std::vector<CFPropertyDictionary>* sampleAttachmentsArray(bool createIfNecessary);

    void setAttachment(std::string_view key, CFPropertyValue value, CMAttachmentMode mode);
    std::optional<CFPropertyValue> attachment(std::string_view key, CMAttachmentMode* modeOut) const;
    void removeAttachment(std::string_view key);

    static OSStatus create(CMBlockBufferRef dataBuffer, bool dataReady, CMFormatDescriptionRef formatDescription,
                           CMItemCount numSamples, CMItemCount numSampleTimingEntries,
                           const CMSampleTimingInfo* sampleTimingArray, CMItemCount numSampleSizeEntries,
                           const size_t* sampleSizeArray, CMSampleBufferRef* out);
    static OSStatus createForImageBuffer(CVImageBufferRef imageBuffer, bool dataReady,
                                         CMFormatDescriptionRef formatDescription, const CMSampleTimingInfo& timing,
                                         CMSampleBufferRef* out);

private:
    CVImageBufferRef imageBuffer_;
    CMFormatDescriptionRef format_;
    CMItemCount numSamples_ = 0;
    std::vector<CMSampleTimingInfo> timing_;
    std::vector<size_t> sizes_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> valid_{true};
    std::optional<std::vector<CFPropertyDictionary>> sampleAttachments_;

    mutable std::mutex mutex_;  // guards dataBuffer_ and attachments_
    CMBlockBufferRef dataBuffer_;
    struct Attachment {
        CFPropertyValue value;
        CMAttachmentMode mode;
    };
    std::map<std::string, Attachment, std::less<>> attachments_;
};

// ---- creation ----

// A sample buffer over a data buffer. numSampleTimingEntries and numSampleSizeEntries are 0, 1
// (one entry for every sample) or numSamples, else kCMSampleBufferError_InvalidEntryCount; a
// ready buffer with samples needs a data buffer (kCMSampleBufferError_RequiredParameterMissing);
// sample sizes that add up to more than the data give kCMSampleBufferError_InvalidSampleData.
inline OSStatus CMSampleBufferCreate(CMBlockBufferRef dataBuffer, bool dataReady,
                                     CMFormatDescriptionRef formatDescription, CMItemCount numSamples,
                                     CMItemCount numSampleTimingEntries, const CMSampleTimingInfo* sampleTimingArray,
                                     CMItemCount numSampleSizeEntries, const size_t* sampleSizeArray,
                                     CMSampleBufferRef* sampleBufferOut) {
    return CMSampleBuffer::create(std::move(dataBuffer), dataReady, std::move(formatDescription), numSamples,
                                  numSampleTimingEntries, sampleTimingArray, numSampleSizeEntries, sampleSizeArray,
                                  sampleBufferOut);
}

inline OSStatus CMSampleBufferCreateReady(CMBlockBufferRef dataBuffer, CMFormatDescriptionRef formatDescription,
                                          CMItemCount numSamples, CMItemCount numSampleTimingEntries,
                                          const CMSampleTimingInfo* sampleTimingArray,
                                          CMItemCount numSampleSizeEntries, const size_t* sampleSizeArray,
                                          CMSampleBufferRef* sampleBufferOut) {
    return CMSampleBufferCreate(std::move(dataBuffer), true, std::move(formatDescription), numSamples,
                                numSampleTimingEntries, sampleTimingArray, numSampleSizeEntries, sampleSizeArray,
                                sampleBufferOut);
}

// A one-sample buffer over an image buffer. kCMSampleBufferError_RequiredParameterMissing for a
// null image buffer or description; kCMSampleBufferError_InvalidMediaFormat when the description
// does not match the buffer (CMVideoFormatDescriptionMatchesImageBuffer).
inline OSStatus CMSampleBufferCreateForImageBuffer(CVImageBufferRef imageBuffer, bool dataReady,
                                                   CMVideoFormatDescriptionRef formatDescription,
                                                   const CMSampleTimingInfo* sampleTiming,
                                                   CMSampleBufferRef* sampleBufferOut) {
    if (!sampleTiming) return kCMSampleBufferError_RequiredParameterMissing;
    return CMSampleBuffer::createForImageBuffer(std::move(imageBuffer), dataReady, std::move(formatDescription),
                                                *sampleTiming, sampleBufferOut);
}

inline OSStatus CMSampleBufferCreateReadyWithImageBuffer(CVImageBufferRef imageBuffer,
                                                         CMVideoFormatDescriptionRef formatDescription,
                                                         const CMSampleTimingInfo* sampleTiming,
                                                         CMSampleBufferRef* sampleBufferOut) {
    return CMSampleBufferCreateForImageBuffer(std::move(imageBuffer), true, std::move(formatDescription),
                                              sampleTiming, sampleBufferOut);
}

// ---- contents ----

inline CVImageBufferRef CMSampleBufferGetImageBuffer(const CMSampleBufferRef& s) {
    return s ? s->imageBuffer() : nullptr;
}
inline CMBlockBufferRef CMSampleBufferGetDataBuffer(const CMSampleBufferRef& s) {
    return s ? s->dataBuffer() : nullptr;
}
inline CMFormatDescriptionRef CMSampleBufferGetFormatDescription(const CMSampleBufferRef& s) {
    return s ? s->formatDescription() : nullptr;
}
inline CMItemCount CMSampleBufferGetNumSamples(const CMSampleBufferRef& s) { return s ? s->numSamples() : 0; }
// Size of one sample (0 when the buffer has no sizes or the index is out of range).
size_t CMSampleBufferGetSampleSize(const CMSampleBufferRef& s, CMItemIndex sampleIndex);
// Sum of all sample sizes.
size_t CMSampleBufferGetTotalSampleSize(const CMSampleBufferRef& s);
// Attaches the data of a buffer made without one; kCMSampleBufferError_AlreadyHasDataBuffer
// when it has one. Does not mark the buffer ready.
inline OSStatus CMSampleBufferSetDataBuffer(const CMSampleBufferRef& s, CMBlockBufferRef dataBuffer) {
    return s ? s->setDataBuffer(std::move(dataBuffer)) : kCMSampleBufferError_RequiredParameterMissing;
}

// ---- readiness and validity ----

inline bool CMSampleBufferDataIsReady(const CMSampleBufferRef& s) { return s && s->dataIsReady(); }
inline OSStatus CMSampleBufferSetDataReady(const CMSampleBufferRef& s) {
    if (!s) return kCMSampleBufferError_RequiredParameterMissing;
    s->setDataReady();
    return noErr;
}
inline bool CMSampleBufferIsValid(const CMSampleBufferRef& s) { return s && s->isValid(); }
inline OSStatus CMSampleBufferInvalidate(const CMSampleBufferRef& s) {
    if (!s) return kCMSampleBufferError_RequiredParameterMissing;
    s->invalidate();
    return noErr;
}

// ---- timing ----

// The earliest presentation time of the samples (kCMTimeInvalid when there is no timing).
CMTime CMSampleBufferGetPresentationTimeStamp(const CMSampleBufferRef& s);
// The decode time of the first sample.
CMTime CMSampleBufferGetDecodeTimeStamp(const CMSampleBufferRef& s);
// The sum of the sample durations (kCMTimeInvalid when any is invalid or there is no timing).
CMTime CMSampleBufferGetDuration(const CMSampleBufferRef& s);
// Timing of one sample; kCMSampleBufferError_BufferHasNoSampleTimingInfo or
// kCMSampleBufferError_SampleIndexOutOfRange on failure.
OSStatus CMSampleBufferGetSampleTimingInfo(const CMSampleBufferRef& s, CMItemIndex sampleIndex,
                                           CMSampleTimingInfo* timingInfoOut);
// Copies the timing entries into timingArrayOut (room for entries); *entriesNeededOut (may be
// null) gets the entry count. kCMSampleBufferError_ArrayTooSmall when entries is too small.
OSStatus CMSampleBufferGetSampleTimingInfoArray(const CMSampleBufferRef& s, CMItemCount entries,
                                                CMSampleTimingInfo* timingArrayOut, CMItemCount* entriesNeededOut);

// ---- attachments ----

// One dictionary per sample; nullptr when absent and createIfNecessary is false (or for a null
// buffer). Valid as long as the sample buffer lives.
inline std::vector<CFPropertyDictionary>* CMSampleBufferGetSampleAttachmentsArray(const CMSampleBufferRef& s,
                                                                                  bool createIfNecessary) {
    return s ? s->sampleAttachmentsArray(createIfNecessary) : nullptr;
}

inline void CMSetAttachment(const CMSampleBufferRef& target, std::string_view key, CFPropertyValue value,
                            CMAttachmentMode attachmentMode) {
    if (target) target->setAttachment(key, std::move(value), attachmentMode);
}
inline std::optional<CFPropertyValue> CMGetAttachment(const CMSampleBufferRef& target, std::string_view key,
                                                      CMAttachmentMode* attachmentModeOut) {
    return target ? target->attachment(key, attachmentModeOut) : std::nullopt;
}
inline void CMRemoveAttachment(const CMSampleBufferRef& target, std::string_view key) {
    if (target) target->removeAttachment(key);
}
// Image buffers are attachment bearers too.
inline void CMSetAttachment(const CVBufferRef& target, std::string_view key, CFPropertyValue value,
                            CMAttachmentMode attachmentMode) {
    CVBufferSetAttachment(target, key, std::move(value), attachmentMode);
}
inline std::optional<CFPropertyValue> CMGetAttachment(const CVBufferRef& target, std::string_view key,
                                                      CMAttachmentMode* attachmentModeOut) {
    return CVBufferGetAttachment(target, key, attachmentModeOut);
}
inline void CMRemoveAttachment(const CVBufferRef& target, std::string_view key) { CVBufferRemoveAttachment(target, key); }

