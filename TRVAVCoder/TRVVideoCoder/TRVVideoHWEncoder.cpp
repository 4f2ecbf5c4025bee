/*
 * Encodes H.264 in hardware through a VideoToolbox compression session. Every change to the
 * session, and every frame submission, runs through onSessionQueue (dispatch_sync on the encoder's
 * queue). A mutex guards only the session reference, so other threads can read it. Each submitted
 * frame carries a generation number in its refCon. The output callback turns the encoded sample
 * into Annex B bytes, derives non-decreasing decode times from that generation, and delivers the
 * frame to the delegate. An invalid session, an encoder malfunction or an unconvertible sample
 * stops the encoder and rebuilds the session. Repeated other failures, and a return to the
 * foreground, also rebuild it.
 */
#include "TRVAVCoder/TRVVideoCoder/TRVVideoHWEncoder.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "Platform/UIKit/UIApplication.h"
#include "TRVBasicModuleFramework/TRVLogger.h"

namespace {

// This delay is added to every composition offset: a frame with equal presentation and decode
// times gets cts 10.
constexpr int64_t kCompositionDelayMs = 10;
// This four-byte Annex B start code is written before every parameter set and every NAL unit.
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf truncates anything longer than 511 characters and still ends the line with a
// terminator.
std::string format(const char* fmt, ...) {
    char line[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof(line), fmt, args);
    va_end(args);
    return line;
}

// Saturates to the int32 range: 3,000,000,000 gives 2147483647, so large values do not wrap.
int32_t clamp32(int64_t value) { return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX)); }

// Milliseconds of a media time (signed integer division); 0 when it has no timescale.
int64_t milliseconds(const CMTime& time) {
    if (time.timescale == 0) return 0;
    // Truncates toward zero: a value of 1001 at timescale 30000 gives 33 ms, and -1 at timescale
    // 1000 gives -1 ms.
    return time.value * 1000 / time.timescale;
}

}  // namespace

TRVVideoHWEncoder::TRVVideoHWEncoder(std::shared_ptr<TRVVideoEncodeParam> param)
    : TRVVideoOriginEncoder(std::move(param)) {}

std::shared_ptr<TRVVideoHWEncoder> TRVVideoHWEncoder::initWithVideoParaCtx(std::shared_ptr<TRVVideoEncodeParam> param) {
    // Missing parameters give no encoder.
    if (!param) return nullptr;
    std::shared_ptr<TRVVideoHWEncoder> encoder(new TRVVideoHWEncoder(param));
    // The cached rates start from the maximum values, and setVideoRate compares new requests
    // against them.
    encoder->bitrate_ = param->maxBitrate;
    encoder->frameRate_ = param->maxFramerate;
    // The queue must exist before resetCompressionSession, which runs its work on it.
    encoder->queue_ = dispatch_queue_create("com.zembrix.trv.videoToolbox");
    // If no session can be created, the encoder is dropped before any observer is registered.
    if (!encoder->resetCompressionSession()) return nullptr;

    auto center = NSNotificationCenter::defaultCenter();
    // The blocks hold only a weak pointer, so the notification center does not keep the encoder
    // alive. A notification arriving after the last owner is gone does nothing.
    std::weak_ptr<TRVVideoHWEncoder> weak = encoder;
    encoder->observers_.push_back(center->addObserver(UIApplicationWillResignActiveNotification,
                                                      [weak](const NSNotification& n) {
                                                          if (auto self = weak.lock()) self->willEnterBackground(n);
                                                      }));
    // Becoming active again rebuilds the session through willEnterForeground.
    encoder->observers_.push_back(center->addObserver(UIApplicationDidBecomeActiveNotification,
                                                      [weak](const NSNotification& n) {
                                                          if (auto self = weak.lock()) self->willEnterForeground(n);
                                                      }));
    return encoder;
}

TRVVideoHWEncoder::~TRVVideoHWEncoder() {
    auto center = NSNotificationCenter::defaultCenter();
    // The observers are removed first, so no notification reaches the encoder while it is torn
    // down.
    for (const auto& token : observers_) center->removeObserver(token);
    // Nobody else holds the encoder any more, so no block of the session queue is using the
    // session: tear it down here rather than wait for that queue.
    VTCompressionSessionRef session;
    {
        std::lock_guard lock(compressionSessionLocker_);
        // The session is taken out under the lock, so any reader sees null from here on.
        // Invalidation happens after the lock is released.
        session = std::move(compressionSession_);
    }
    if (session) {
        VTCompressionSessionInvalidate(session);
        logOut("hwEncoder destroyCompressionSession");
    }
}

// Returns a copy taken under the lock. Callers off the session queue, such as encodeSampleBuffer's
// early check, read it this way.
VTCompressionSessionRef TRVVideoHWEncoder::compressionSession() const {
    std::lock_guard lock(compressionSessionLocker_);
    return compressionSession_;
}

// The caller blocks until the block has run, so blocks may capture locals by reference.
void TRVVideoHWEncoder::onSessionQueue(const dispatch_block_t& block) { dispatch_sync(queue_, block); }

// ---------------------------------------------------------------- session life

bool TRVVideoHWEncoder::resetCompressionSession() {
    bool ok = false;
    // ok is filled in before dispatch_sync returns.
    onSessionQueue([&] { ok = resetOnQueue(); });
    return ok;
}

bool TRVVideoHWEncoder::resetOnQueue() {
    // The old session is destroyed first. If creation then fails, the encoder is left with no
    // session and encodeSampleBuffer logs "compressionSession nil".
    destroyOnQueue();
    const auto param = videoEncodeParam();
    // With no parameters, the failure is logged with the VideoToolbox parameter error code.
    if (!param) {
        logOut(format("hwEncoder create failed %d", static_cast<int>(kVTParameterErr)));
        return false;
    }
    CVPixelBufferAttributes attributes;
    attributes.openGLESCompatibility = true;
    attributes.ioSurfaceBacked = true;
    // The input format follows isYUV: bi-planar full-range 4:2:0, or BGRA.
    attributes.pixelFormatType =
        param->isYUV ? kCVPixelFormatType_420YpCbCr8BiPlanarFullRange : kCVPixelFormatType_32BGRA;
    OSStatus status = noErr;
    {
        std::lock_guard lock(compressionSessionLocker_);
        VTCompressionSessionRef session;
        // The session is created under the lock. The callback refCon is this, which outputCallback
        // turns back into the encoder.
        status = VTCompressionSessionCreate(clamp32(param->width), clamp32(param->height), kCMVideoCodecType_H264,
                                            nullptr, &attributes, &TRVVideoHWEncoder::outputCallback, this, &session);
        if (status == noErr) {
            compressionSession_ = std::move(session);
            // A new session gets a new generation. handleOutput treats its first frame as a
            // restart of decode times.
            generation_.fetch_add(1);
        }
    }
    if (status != noErr) {
        logOut(format("hwEncoder create failed %d", static_cast<int>(status)));
        return false;
    }
    // The properties are set after the lock is released, because configureCompressionSession reads
    // the session through compressionSession(), which takes the same non-recursive mutex.
    configureCompressionSession();
    logOut("hwEncoder resetCompressionSession");
    // Frames are accepted again only once a new session exists.
    isStopEncoder_.store(false);
    return true;
}

void TRVVideoHWEncoder::resetOutputClock() {
    // A generation of its own, so that frames already submitted keep theirs and whatever is
    // submitted next (to this session or a rebuilt one) starts the new clock.
    onSessionQueue([&] { clockGeneration_.store(generation_.fetch_add(1) + 1); });
}

void TRVVideoHWEncoder::destroyCompressionSession() {
    onSessionQueue([&] { destroyOnQueue(); });
}

void TRVVideoHWEncoder::destroyOnQueue() {
    VTCompressionSessionRef session;
    {
        std::lock_guard lock(compressionSessionLocker_);
        session = std::move(compressionSession_);
        compressionSession_ = nullptr;
    }
    if (!session) return;
    // Waits for a callback in flight, so the old session is gone before a new one is made.
    VTCompressionSessionInvalidate(session);
    logOut("hwEncoder destroyCompressionSession");
}

void TRVVideoHWEncoder::configureCompressionSession() {
    const auto session = compressionSession();
    const auto param = videoEncodeParam();
    if (!param) return;
    setVTSessionProperty(session, kVTCompressionPropertyKey_RealTime, true);
    // B-frames need reordering, the High profile and CABAC. Without them, Baseline is used and the
    // session gives no decode times; handleOutput then falls back to presentation times.
    if (param->isUseHwBFrame) {
        setVTSessionProperty(session, kVTCompressionPropertyKey_ProfileLevel, kVTProfileLevel_H264_High_AutoLevel);
        setVTSessionProperty(session, kVTCompressionPropertyKey_AllowFrameReordering, true);
        setVTSessionProperty(session, kVTCompressionPropertyKey_H264EntropyMode, kVTH264EntropyMode_CABAC);
    } else {
        setVTSessionProperty(session, kVTCompressionPropertyKey_ProfileLevel, kVTProfileLevel_H264_Baseline_AutoLevel);
        setVTSessionProperty(session, kVTCompressionPropertyKey_AllowFrameReordering, false);
    }
    // The key-frame interval is twice the frame rate: at 30 fps, at most 60 frames (about 2 s)
    // between key frames.
    setVTSessionProperty(session, kVTCompressionPropertyKey_MaxKeyFrameInterval, clamp32(2 * param->maxFramerate));
    setVTSessionProperty(session, kVTCompressionPropertyKey_ExpectedFrameRate, clamp32(param->maxFramerate));
    // The average bitrate starts at the maximum, which also seeds bitrate_.
    setVTSessionProperty(session, kVTCompressionPropertyKey_AverageBitRate, clamp32(param->maxBitrate));
    logOut("hwEncoder configureCompressionSession");
}

// ---------------------------------------------------------------- frames in

void TRVVideoHWEncoder::encodeSampleBuffer(const CMSampleBufferRef& sampleBuffer, uint64_t timeStamp) {
    // In the background, frames are dropped without a log. A stopped encoder logs each dropped
    // frame. submit repeats these checks on the queue.
    if (isBackGround_.load()) return;
    if (isStopEncoder_.load()) {
        logOut("hwEncoder isStopEncoder");
        return;
    }
    if (!compressionSession()) {
        logOut("hwEncoder compressionSession nil");
        return;
    }
    // The caller waits on the queue, so the sample buffer reference stays valid for the
    // submission.
    onSessionQueue([&] { submit(sampleBuffer, timeStamp); });
}

void TRVVideoHWEncoder::submit(const CMSampleBufferRef& sampleBuffer, uint64_t timeStamp) {
    // A rebuild may have run (or failed) while this frame waited for the queue.
    const auto session = compressionSession();
    if (isStopEncoder_.load() || !session) {
        logOut(session ? "hwEncoder isStopEncoder" : "hwEncoder compressionSession nil");
        return;
    }
    CVImageBufferRef image = CMSampleBufferGetImageBuffer(sampleBuffer);
    // The millisecond stamp becomes a time at timescale 1000: 1234 is 1.234 s. No duration is
    // given.
    const CMTime presentation = CMTimeMake(static_cast<int64_t>(timeStamp), 1000);
    CFPropertyDictionary properties;
    const CFPropertyDictionary* frameProperties = nullptr;
    // The flag is cleared as it is read, so one request forces only the next submitted frame.
    if (forceKeyframe_.exchange(false)) {
        const char* keys[] = {kVTEncodeFrameOptionKey_ForceKeyFrame};
        const CFPropertyValue values[] = {true};
        properties = createCFDictionaryWithKeys(keys, values, 1);
        frameProperties = &properties;
    }
    // The current generation travels as an integer in the frame's refCon, and outputCallback reads
    // it back.
    void* frameRefCon = reinterpret_cast<void*>(static_cast<uintptr_t>(generation_.load()));
    const OSStatus status = VTCompressionSessionEncodeFrame(session, std::move(image), presentation, kCMTimeInvalid,
                                                            frameProperties, frameRefCon, nullptr);
    if (status == noErr) return;
    // An invalid session or an encoder malfunction stops the encoder and rebuilds it. Other errors
    // are counted, and from the sixth on, onEncodeError resets the count and rebuilds.
    if (status == kVTInvalidSessionErr) {
        logOut("hwEncoder session invalid will reset it on become active");
        stopEncoder();
    } else if (status == kVTVideoEncoderMalfunctionErr) {
        logOut("hwEncoder failed to encode frame for kVTVideoEncoderMalfunctionErr");
        stopEncoder();
    } else {
        logOut(format("hwEncoder error %d", static_cast<int>(status)));
        setFailedCount(failedCount() + 1);
        if (failedCount() >= 6) onEncodeError();
    }
}

// Only sets a flag, read by submit for the next frame, without going through the queue.
void TRVVideoHWEncoder::nextFrameForceIFrame() { forceKeyframe_.store(true); }

void TRVVideoHWEncoder::setVideoRate(uint32_t bitrate, uint32_t framerate) {
    // Rate changes are dropped in the background. The caches keep their old values, so a later
    // identical request still applies.
    if (isBackGround_.load()) return;
    onSessionQueue([&] {
        // The caches change only when a session exists to take the property. A change requested
        // without a session is therefore tried again on the next call.
        if (static_cast<int64_t>(bitrate) != bitrate_) setEncoderBitrateBps(bitrate);
        if (static_cast<int64_t>(framerate) != frameRate_) setEncoderFramerate(framerate);
    });
}

void TRVVideoHWEncoder::setEncoderBitrateBps(uint32_t bitrate) {
    const auto session = compressionSession();
    if (!session) return;
    setVTSessionProperty(session, kVTCompressionPropertyKey_AverageBitRate, clamp32(bitrate));
    bitrate_ = bitrate;
    logOut(format("hwEncoder set bitrate: %d", clamp32(bitrate)));
}

void TRVVideoHWEncoder::setEncoderFramerate(uint32_t framerate) {
    const auto session = compressionSession();
    if (!session) return;
    setVTSessionProperty(session, kVTCompressionPropertyKey_ExpectedFrameRate, clamp32(framerate));
    frameRate_ = framerate;
    logOut(format("hwEncoder set framerate: %d", clamp32(framerate)));
}

// ---------------------------------------------------------------- recovery

void TRVVideoHWEncoder::stopEncoder() {
    // The stop flag is set first, so encodeSampleBuffer refuses frames at once.
    isStopEncoder_.store(true);
    // On the session queue, as when submit sees an invalid session, the rebuild runs directly.
    if (queue_->isCurrent()) {
        completeAndRebuildOnQueue();
        return;
    }
    // From the output thread: the session queue may itself be waiting for this thread (a
    // submission or a completion), so the rebuild is handed over rather than waited for.
    if (rebuildPending_.exchange(true)) return;
    std::weak_ptr<TRVVideoHWEncoder> weak = weak_from_this();
    dispatch_async(queue_, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // The pending flag is cleared before rebuilding, so a failure during this rebuild can
        // queue another one.
        self->rebuildPending_.store(false);
        self->completeAndRebuildOnQueue();
    });
}

void TRVVideoHWEncoder::completeAndRebuildOnQueue() {
    // Frames still pending in the old session are completed before it is replaced.
    if (const auto session = compressionSession()) VTCompressionSessionCompleteFrames(session, kCMTimeInvalid);
    stopOrErrorOrEnterForegroundReSetCompressionSession();
}

void TRVVideoHWEncoder::onEncodeError() {
    // After a reset, six more counted failures are needed before the next rebuild.
    setFailedCount(0);
    onSessionQueue([&] { stopOrErrorOrEnterForegroundReSetCompressionSession(); });
}

void TRVVideoHWEncoder::stopOrErrorOrEnterForegroundReSetCompressionSession() {
    bool ok = false;
    onSessionQueue([&] { ok = resetOnQueue(); });
    // If the rebuild fails, the delegate gets a generic OSStatus-domain error (-1).
    if (ok) return;
    logOut("hwEncoder resetCompressionSession failed");
    if (auto receiver = delegate()) receiver->videoEncodeError(NSError::make(NSOSStatusErrorDomain, -1));
}

// Only sets the flag. encodeSampleBuffer and setVideoRate check it.
void TRVVideoHWEncoder::willEnterBackground(const NSNotification&) { isBackGround_.store(true); }

void TRVVideoHWEncoder::willEnterForeground(const NSNotification&) {
    // The session is rebuilt before the flag is cleared, so frames resume on the new session.
    stopOrErrorOrEnterForegroundReSetCompressionSession();
    isBackGround_.store(false);
}

// ---------------------------------------------------------------- properties

void TRVVideoHWEncoder::setVTSessionProperty(const VTCompressionSessionRef& session, const char* key, int32_t value) {
    // Without a session, the attempted value is logged. A failed set is also only logged; nothing
    // is returned.
    if (!session) {
        logOut(format("VTSessionSetProperty not ready to set: %s to %d", key, value));
        return;
    }
    if (VTSessionSetProperty(session, key, CFPropertyValue(static_cast<int64_t>(value))) != noErr)
        logOut(format("VTSessionSetProperty failed to set: %s to %d", key, value));
}

void TRVVideoHWEncoder::setVTSessionProperty(const VTCompressionSessionRef& session, const char* key, bool value) {
    if (!session) {
        logOut(format("VTSessionSetProperty not ready to set: %s to %d", key, value ? 1 : 0));
        return;
    }
    if (VTSessionSetProperty(session, key, CFPropertyValue(value)) != noErr)
        logOut(format("VTSessionSetProperty failed to set: %s to %d", key, value ? 1 : 0));
}

void TRVVideoHWEncoder::setVTSessionProperty(const VTCompressionSessionRef& session, const char* key,
                                             const std::string& value) {
    if (!session) {
        logOut(format("VTSessionSetProperty not ready to set: %s to %s", key, value.c_str()));
        return;
    }
    if (VTSessionSetProperty(session, key, CFPropertyValue(value)) != noErr)
        logOut(format("VTSessionSetProperty failed to set: %s to %s", key, value.c_str()));
}

void TRVVideoHWEncoder::setVTSessionProperty(const VTCompressionSessionRef& session, const char* key,
                                             const VTPropertyValueArray& value) {
    // The array is rendered as text only for the log lines, for example "(1, 2, abc)".
    std::string text = "(";
    for (size_t i = 0; i < value.size(); ++i) {
        if (i) text += ", ";
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    text += v;
                } else {
                    text += std::to_string(v);
                }
            },
            value[i]);
    }
    text += ")";
    if (!session) {
        logOut(format("VTSessionSetProperty not ready to set: %s to %s", key, text.c_str()));
        return;
    }
    if (VTSessionSetProperty(session, key, value) != noErr)
        logOut(format("VTSessionSetProperty failed to set: %s to %s", key, text.c_str()));
}

CFPropertyDictionary TRVVideoHWEncoder::createCFDictionaryWithKeys(const char* const keys[],
                                                                   const CFPropertyValue values[], size_t size) {
    CFPropertyDictionary dictionary;
    for (size_t i = 0; i < size; ++i) {
        // Null keys are skipped. A repeated key keeps the later value.
        if (keys[i]) dictionary.insert_or_assign(keys[i], values[i]);
    }
    return dictionary;
}

// ---------------------------------------------------------------- frames out

void TRVVideoHWEncoder::outputCallback(void* outputCallbackRefCon, void* sourceFrameRefCon, OSStatus status,
                                       VTEncodeInfoFlags infoFlags, CMSampleBufferRef sampleBuffer) {
    auto* encoder = static_cast<TRVVideoHWEncoder*>(outputCallbackRefCon);
    // The session is invalidated (waiting for this callback) before the encoder goes, so the
    // pointer is good; the encoder may already be on its way out, then the frame is not wanted.
    auto self = encoder->weak_from_this().lock();
    if (!self) return;
    // The refCon integer written in submit becomes the frame's generation again.
    self->handleOutput(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(sourceFrameRefCon)), status, infoFlags,
                       sampleBuffer);
}

void TRVVideoHWEncoder::handleOutput(uint64_t generation, OSStatus status, VTEncodeInfoFlags infoFlags,
                                     const CMSampleBufferRef& sampleBuffer) {
    // Encoder errors, dropped frames and missing buffers are logged and skipped. They do not count
    // toward the failure count.
    if (status != noErr) {
        logOut(format("H264 HW encoding error with code %d.", static_cast<int>(status)));
        return;
    }
    if (infoFlags & kVTEncodeInfo_FrameDropped) {
        logOut("H264 HW encode dropped frame.");
        return;
    }
    if (!sampleBuffer) {
        logOut("H264 HW encode sampleBuffer nil.");
        return;
    }
    auto* attachments = CMSampleBufferGetSampleAttachmentsArray(sampleBuffer, true);
    if (!attachments) {
        logOut("H264 HW encode AttachmentsArray nil.");
        return;
    }
    if (attachments->empty()) {
        logOut("H264 HW encode CFArrayGetValueAtIndex nil.");
        return;
    }
    // The sample is a key frame when its first attachment lacks the NotSync key.
    const bool keyFrame = !attachments->front().contains(kCMSampleAttachmentKey_NotSync);

    const CMTime presentation = CMSampleBufferGetPresentationTimeStamp(sampleBuffer);
    const CMTime decode = CMSampleBufferGetDecodeTimeStamp(sampleBuffer);
    const int64_t ptsMs = milliseconds(presentation);
    // Without frame reordering the session gives no decode time: the frame time is then the
    // presentation time. A real decode time of 0 stays 0 (with B-frames it is not the presentation time).
    const int64_t frameMs = CMTIME_IS_NUMERIC(decode) ? milliseconds(decode) : ptsMs;
    // cts is the presentation minus the decode time plus the delay, floored at 0: pts 100 and dts
    // 67 give 43.
    const int64_t cts = std::max<int64_t>(ptsMs - frameMs + kCompositionDelayMs, 0);

    // Decode times lead presentation times with B-frames (negative at the start) and restart with
    // each new session: shift by the least offset that keeps them >= 0 and never going backwards.
    // A push's capture stamps start again near 0, so its first output does not follow the last push.
    if (!haveOutput_ || generation != outputGeneration_) {
        // The first output after a rebuild continues the previous decode times unless
        // resetOutputClock ran in between. For example, last dts 5000, new session, first frameMs
        // 200: offset = max(0, 5000 - 200) = 4800, giving decodeMs 5000. After a clock reset, only
        // negative decode times are lifted, to 0.
        const bool samePush = haveOutput_ && outputGeneration_ >= clockGeneration_.load();
        outputGeneration_ = generation;
        int64_t offset = std::max<int64_t>(0, -frameMs);
        if (samePush) offset = std::max(offset, lastDecodeMs_ - frameMs);
        timeOffsetMs_ = offset;
    } else if (frameMs + timeOffsetMs_ < lastDecodeMs_) {
        timeOffsetMs_ = lastDecodeMs_ - frameMs;
    }
    const int64_t decodeMs = frameMs + timeOffsetMs_;

    std::vector<uint8_t> data;
    // A sample that cannot be converted stops and rebuilds the encoder. haveOutput_ and
    // lastDecodeMs_ are not advanced for it.
    if (!annexB(sampleBuffer, keyFrame, &data)) {
        logOut("hwEncoder encode data fail");
        stopEncoder();
        return;
    }
    haveOutput_ = true;
    lastDecodeMs_ = decodeMs;

    auto frame = std::make_shared<TRVVideoFrame>();
    frame->data = std::move(data);
    frame->isKeyFrame = keyFrame;
    frame->timestamp = static_cast<uint64_t>(decodeMs);
    if (auto param = videoEncodeParam()) {
        frame->width = param->width;
        frame->height = param->height;
    }
    // pts is shifted by the same offset as the decode time and floored at 0.
    frame->pts = static_cast<uint64_t>(std::max<int64_t>(ptsMs + timeOffsetMs_, 0));
    frame->dts = static_cast<uint64_t>(decodeMs);
    frame->cts = static_cast<uint64_t>(cts);
    if (auto receiver = delegate()) receiver->videoEncodeFrame(frame);
}

// Turns the sample's length-prefixed NAL units into start-code form. A key frame is preceded by
// every parameter set of its format description. Any failure is logged to the module logger and
// returns false.
bool TRVVideoHWEncoder::annexB(const CMSampleBufferRef& sampleBuffer, bool keyFrame, std::vector<uint8_t>* out) {
    const CMFormatDescriptionRef description = CMSampleBufferGetFormatDescription(sampleBuffer);
    if (!description) {
        logToOut("Failed to get sample buffer's description.");
        return false;
    }
    size_t setCount = 0;
    int lengthSize = 0;
    // The first query gives only the number of parameter sets and the size of each NAL length
    // prefix.
    if (CMVideoFormatDescriptionGetH264ParameterSetAtIndex(description, 0, nullptr, nullptr, &setCount,
                                                           &lengthSize) != noErr) {
        logToOut("Failed to get parameter set.");
        return false;
    }
    // Only 1-, 2- and 4-byte length prefixes are read.
    if (lengthSize != 1 && lengthSize != 2 && lengthSize != 4) {
        logToOut("Failed to get parameter set.");
        return false;
    }
    CMBlockBufferRef block = CMSampleBufferGetDataBuffer(sampleBuffer);
    if (!block) {
        logToOut("Failed to get sample buffer's block buffer.");
        return false;
    }
    // A non-contiguous block is flattened so that one data pointer covers the whole sample.
    if (!CMBlockBufferIsRangeContiguous(block, 0, 0)) {
        CMBlockBufferRef contiguous;
        const OSStatus status = CMBlockBufferCreateContiguous(block, 0, 0, &contiguous);
        if (status != noErr) {
            logToOut(format("Failed to flatten non-contiguous block buffer: %d", static_cast<int>(status)));
            return false;
        }
        block = std::move(contiguous);
    }
    size_t total = 0;
    uint8_t* bytes = nullptr;
    if (CMBlockBufferGetDataPointer(block, 0, nullptr, &total, &bytes) != noErr || !bytes) {
        logToOut("Failed to get block buffer data.");
        return false;
    }

    out->clear();
    // The reservation is only a capacity hint; the inserts grow past it when needed.
    out->reserve(total + (keyFrame ? 64 : 0) + 16);
    if (keyFrame) {
        // Each parameter set is written with its own start code, in the description's order.
        for (size_t i = 0; i < setCount; ++i) {
            const uint8_t* set = nullptr;
            size_t size = 0;
            if (CMVideoFormatDescriptionGetH264ParameterSetAtIndex(description, i, &set, &size, nullptr, nullptr) !=
                    noErr ||
                !set) {
                logToOut("Failed to get parameter set.");
                return false;
            }
            out->insert(out->end(), kStartCode, kStartCode + 4);
            out->insert(out->end(), set, set + size);
        }
    }
    size_t offset = 0;
    while (offset < total) {
        // Fewer bytes left than one prefix means the sample is damaged.
        if (total - offset < static_cast<size_t>(lengthSize)) {
            logToOut("Failed to get block buffer data.");
            return false;
        }
        size_t length = 0;
        // The prefix is read big-endian: 00 00 01 2C with 4-byte prefixes gives 300.
        for (int i = 0; i < lengthSize; ++i) length = (length << 8) | bytes[offset + static_cast<size_t>(i)];
        offset += static_cast<size_t>(lengthSize);
        // A length that runs past the block is a damaged sample, not something to copy from.
        if (length > total - offset) {
            logToOut("Failed to get block buffer data.");
            return false;
        }
        out->insert(out->end(), kStartCode, kStartCode + 4);
        out->insert(out->end(), bytes + offset, bytes + offset + length);
        offset += length;
    }
    return true;
}

// ---------------------------------------------------------------- logging

void TRVVideoHWEncoder::logOut(const std::string& line) {
    if (auto receiver = logDelegate()) receiver->videoDDLog(line);
}

// These lines go straight to the module logger, not to the log delegate.
void TRVVideoHWEncoder::logToOut(const std::string& line) { QZLogError("%s", line.c_str()); }
