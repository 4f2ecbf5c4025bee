/*
 * Builds sample buffers and answers their size and timing queries. create and createForImageBuffer
 * check every argument before allocating, so on any error *out stays null; then they fill a fresh
 * buffer whose timing_, sizes_ and numSamples_ are written once there and later read without a
 * lock. A single timing or size entry stands for every sample: the queries expand it by sample
 * index or by numSamples. mutex_ is taken only for the data buffer, the buffer-level attachments
 * and the lazy creation of the per-sample attachments array.
 */
#include "Platform/CoreMedia/CMSampleBuffer.h"

#include <limits>

namespace {

// With numSamples 0 this accepts only 0 or 1 entries; with numSamples 1 the "shared" and "per
// sample" cases are the same.
bool validEntryCount(CMItemCount entries, CMItemCount numSamples) {
    return entries == 0 || entries == 1 || entries == numSamples;
}

// t * n for a numeric t, an infinity when out of range; other times unchanged.
CMTime multiply(CMTime t, CMItemCount n) {
    if (!CMTIME_IS_NUMERIC(t)) return t;
    // The 128-bit product of a 64-bit value and a long cannot overflow, so the range checks below
    // see the true result; e.g. a value of 2^62 times 4 gives positive infinity. The timescale is
    // kept.
    __int128 v = static_cast<__int128>(t.value) * n;
    if (v > std::numeric_limits<int64_t>::max()) return kCMTimePositiveInfinity;
    if (v < std::numeric_limits<int64_t>::min()) return kCMTimeNegativeInfinity;
    t.value = static_cast<CMTimeValue>(v);
    return t;
}

}  // namespace

CMBlockBufferRef CMSampleBuffer::dataBuffer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dataBuffer_;
}

OSStatus CMSampleBuffer::setDataBuffer(CMBlockBufferRef dataBuffer) {
    if (!dataBuffer) return kCMSampleBufferError_RequiredParameterMissing;
    std::lock_guard<std::mutex> lock(mutex_);
    // A buffer built over an image buffer also refuses a data buffer, so a sample buffer never
    // holds both.
    if (dataBuffer_ || imageBuffer_) return kCMSampleBufferError_AlreadyHasDataBuffer;
    dataBuffer_ = std::move(dataBuffer);
    return noErr;
}

std::vector<CFPropertyDictionary>* CMSampleBuffer::sampleAttachmentsArray(bool createIfNecessary) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Created once under the lock with one empty dictionary per sample, so concurrent callers get
    // the same vector; the returned pointer is then used outside the lock.
    if (!sampleAttachments_ && createIfNecessary)
        sampleAttachments_.emplace(static_cast<size_t>(numSamples_));
    return sampleAttachments_ ? &*sampleAttachments_ : nullptr;
}

void CMSampleBuffer::setAttachment(std::string_view key, CFPropertyValue value, CMAttachmentMode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An existing key has both its value and its mode replaced.
    attachments_.insert_or_assign(std::string(key), Attachment{std::move(value), mode});
}

std::optional<CFPropertyValue> CMSampleBuffer::attachment(std::string_view key, CMAttachmentMode* modeOut) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The map's transparent comparator lets find take the string_view without building a
    // std::string.
    auto it = attachments_.find(key);
    if (it == attachments_.end()) return std::nullopt;
    if (modeOut) *modeOut = it->second.mode;
    return it->second.value;
}

void CMSampleBuffer::removeAttachment(std::string_view key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = attachments_.find(key);
    if (it != attachments_.end()) attachments_.erase(it);
}

OSStatus CMSampleBuffer::create(CMBlockBufferRef dataBuffer, bool dataReady, CMFormatDescriptionRef formatDescription,
                                CMItemCount numSamples, CMItemCount numSampleTimingEntries,
                                const CMSampleTimingInfo* sampleTimingArray, CMItemCount numSampleSizeEntries,
                                const size_t* sampleSizeArray, CMSampleBufferRef* out) {
    if (!out) return kCMSampleBufferError_RequiredParameterMissing;
    *out = nullptr;
    if (numSamples < 0 || !validEntryCount(numSampleTimingEntries, numSamples) ||
        !validEntryCount(numSampleSizeEntries, numSamples))
        return kCMSampleBufferError_InvalidEntryCount;
    if ((numSampleTimingEntries > 0 && !sampleTimingArray) || (numSampleSizeEntries > 0 && !sampleSizeArray))
        return kCMSampleBufferError_RequiredParameterMissing;
    // A buffer that is not ready may come without data and get it later through setDataBuffer; a
    // ready buffer with zero samples needs none.
    if (dataReady && numSamples > 0 && !dataBuffer) return kCMSampleBufferError_RequiredParameterMissing;
    if (dataBuffer && numSampleSizeEntries > 0) {
        // The samples must lie inside the data.
        unsigned __int128 total = 0;
        if (numSampleSizeEntries == 1)
            total = static_cast<unsigned __int128>(sampleSizeArray[0]) * static_cast<size_t>(numSamples);
        else
            for (CMItemCount i = 0; i < numSampleSizeEntries; ++i) total += sampleSizeArray[i];
        if (total > dataBuffer->dataLength()) return kCMSampleBufferError_InvalidSampleData;
    }
    auto s = std::make_shared<CMSampleBuffer>(PrivateTag{});
    s->dataBuffer_ = std::move(dataBuffer);
    s->format_ = std::move(formatDescription);
    s->numSamples_ = numSamples;
    // With zero entries both ends of the range are equal, so nothing is read through a null array.
    s->timing_.assign(sampleTimingArray, sampleTimingArray + numSampleTimingEntries);
    s->sizes_.assign(sampleSizeArray, sampleSizeArray + numSampleSizeEntries);
    s->ready_.store(dataReady);
    *out = std::move(s);
    return noErr;
}

OSStatus CMSampleBuffer::createForImageBuffer(CVImageBufferRef imageBuffer, bool dataReady,
                                              CMFormatDescriptionRef formatDescription,
                                              const CMSampleTimingInfo& timing, CMSampleBufferRef* out) {
    if (!out) return kCMSampleBufferError_RequiredParameterMissing;
    *out = nullptr;
    if (!imageBuffer || !formatDescription) return kCMSampleBufferError_RequiredParameterMissing;
    // Checked before allocation, so a mismatched description yields no buffer at all.
    if (!CMVideoFormatDescriptionMatchesImageBuffer(formatDescription, imageBuffer))
        return kCMSampleBufferError_InvalidMediaFormat;
    auto s = std::make_shared<CMSampleBuffer>(PrivateTag{});
    s->imageBuffer_ = std::move(imageBuffer);
    s->format_ = std::move(formatDescription);
    s->numSamples_ = 1;
    s->timing_.push_back(timing);
    s->ready_.store(dataReady);
    *out = std::move(s);
    return noErr;
}

size_t CMSampleBufferGetSampleSize(const CMSampleBufferRef& s, CMItemIndex sampleIndex) {
    if (!s || sampleIndex < 0 || sampleIndex >= s->numSamples() || s->sampleSizes().empty()) return 0;
    const auto& sizes = s->sampleSizes();
    // Indexing by sample is only reached when there are numSamples entries, which create
    // guarantees for any count other than 1.
    return sizes.size() == 1 ? sizes[0] : sizes[static_cast<size_t>(sampleIndex)];
}

size_t CMSampleBufferGetTotalSampleSize(const CMSampleBufferRef& s) {
    if (!s || s->sampleSizes().empty()) return 0;
    const auto& sizes = s->sampleSizes();
    // One shared size counts once per sample, e.g. 4 bytes with 3 samples gives 12.
    if (sizes.size() == 1) return sizes[0] * static_cast<size_t>(s->numSamples());
    size_t total = 0;
    for (size_t size : sizes) total += size;
    return total;
}

CMTime CMSampleBufferGetPresentationTimeStamp(const CMSampleBufferRef& s) {
    if (!s || s->timing().empty()) return kCMTimeInvalid;
    CMTime earliest = kCMTimeInvalid;  // compares above every other time
    // If every presentation time is invalid, the result stays kCMTimeInvalid.
    for (const auto& t : s->timing())
        if (CMTimeCompare(t.presentationTimeStamp, earliest) < 0) earliest = t.presentationTimeStamp;
    return earliest;
}

CMTime CMSampleBufferGetDecodeTimeStamp(const CMSampleBufferRef& s) {
    if (!s || s->timing().empty()) return kCMTimeInvalid;
    // With one shared entry this is the first sample's decode time, which no offset changes.
    return s->timing().front().decodeTimeStamp;
}

CMTime CMSampleBufferGetDuration(const CMSampleBufferRef& s) {
    if (!s || s->timing().empty()) return kCMTimeInvalid;
    const auto& timing = s->timing();
    if (timing.size() == 1) {
        if (CMTIME_IS_INVALID(timing[0].duration)) return kCMTimeInvalid;
        // One shared duration covers all samples, e.g. 1/30 with 3 samples gives 3/30; zero
        // samples give a zero value.
        return multiply(timing[0].duration, s->numSamples());
    }
    // Per-sample durations are added with CMTimeAdd, which deals with differing timescales.
    CMTime total = kCMTimeZero;
    for (const auto& t : timing) {
        if (CMTIME_IS_INVALID(t.duration)) return kCMTimeInvalid;
        total = CMTimeAdd(total, t.duration);
    }
    return total;
}

OSStatus CMSampleBufferGetSampleTimingInfo(const CMSampleBufferRef& s, CMItemIndex sampleIndex,
                                           CMSampleTimingInfo* timingInfoOut) {
    if (!s || !timingInfoOut) return kCMSampleBufferError_RequiredParameterMissing;
    if (s->timing().empty()) return kCMSampleBufferError_BufferHasNoSampleTimingInfo;
    if (sampleIndex < 0 || sampleIndex >= s->numSamples()) return kCMSampleBufferError_SampleIndexOutOfRange;
    const auto& timing = s->timing();
    if (timing.size() > 1) {
        *timingInfoOut = timing[static_cast<size_t>(sampleIndex)];
        return noErr;
    }
    // One entry for all samples: sample i starts i durations after the first.
    CMSampleTimingInfo t = timing[0];
    // Only a numeric duration shifts the times; e.g. presentation 10/30, duration 1/30 and index 2
    // give 12/30. A non-numeric duration or timestamp leaves that time as stored.
    if (sampleIndex > 0 && CMTIME_IS_NUMERIC(t.duration)) {
        const CMTime offset = multiply(t.duration, sampleIndex);
        if (CMTIME_IS_NUMERIC(t.presentationTimeStamp))
            t.presentationTimeStamp = CMTimeAdd(t.presentationTimeStamp, offset);
        if (CMTIME_IS_NUMERIC(t.decodeTimeStamp)) t.decodeTimeStamp = CMTimeAdd(t.decodeTimeStamp, offset);
    }
    *timingInfoOut = t;
    return noErr;
}

OSStatus CMSampleBufferGetSampleTimingInfoArray(const CMSampleBufferRef& s, CMItemCount entries,
                                                CMSampleTimingInfo* timingArrayOut, CMItemCount* entriesNeededOut) {
    if (!s) return kCMSampleBufferError_RequiredParameterMissing;
    const auto& timing = s->timing();
    // Filled before any other check, so a null timingArrayOut just asks for the count, and no
    // timing reports 0.
    if (entriesNeededOut) *entriesNeededOut = static_cast<CMItemCount>(timing.size());
    if (timing.empty()) return kCMSampleBufferError_BufferHasNoSampleTimingInfo;
    if (!timingArrayOut) return noErr;
    // The stored entries are copied as they are: one shared entry is copied as one entry, not
    // expanded per sample.
    if (entries < static_cast<CMItemCount>(timing.size())) return kCMSampleBufferError_ArrayTooSmall;
    for (size_t i = 0; i < timing.size(); ++i) timingArrayOut[i] = timing[i];
    return noErr;
}
