/*
 * Feeds the capture object generated media on the monotonic clock. A one-shot dispatch timer on a
 * private serial queue runs tick(). tick() counts the audio blocks and pictures due since
 * startNs_, sends them, and rearms the timer for the earliest next due time. Pictures are drawn by
 * pattern_ into buffers from a pool that is created on first use, and stamped with their due time.
 * The capture is held weakly, so nothing is sent once it is gone, but the timer keeps running.
 */
#include "apps/qzpush/QZPushTestSource.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "Platform/AudioToolbox/CoreAudioTypes.h"
#include "Platform/CoreMedia/CMFormatDescription.h"
#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "Platform/CoreVideo/CVPixelBuffer.h"
#include "QZMediaCapture/QZMediaCapture.h"

namespace {

// Samples per audio block: at 48000 Hz one block lasts 1024/48000 s, about 21.3 ms.
constexpr int kAudioBlock = 1024;
// How late a wake-up may come; pictures and blocks are stamped by their due time anyway.
constexpr uint64_t kLeewayNs = NSEC_PER_MSEC;

} // namespace

// Video is off unless its size and rate are positive, and audio is off unless its rate is
// positive; with both off, start() does nothing.
QZPushTestSource::QZPushTestSource(std::weak_ptr<QZMediaCapture> capture, bool video, bool audio, int width,
                                   int height, int fps, int sampleRate)
    : capture_(std::move(capture)),
      video_(video && width > 0 && height > 0 && fps > 0),
      audio_(audio && sampleRate > 0),
      width_(width),
      height_(height),
      fps_(fps),
      sampleRate_(sampleRate),
      queue_(dispatch_queue_create("com.zembrix.qzpush.testSource")),
      samples_(kAudioBlock),
      pattern_(width, height, fps) {}

QZPushTestSource::~QZPushTestSource() { stop(); }

void QZPushTestSource::start() {
    if (timer_ || (!video_ && !audio_)) return;
    startNs_ = dispatch_monotonic_now_ns();
    timer_ = dispatch_source_create_timer(queue_);
    // Fires at once; each tick then rearms itself as another one-shot.
    dispatch_source_set_timer(timer_, DISPATCH_TIME_NOW, DISPATCH_TIMER_ONESHOT, kLeewayNs);
    dispatch_source_set_event_handler(timer_, [this] { tick(); });
    dispatch_resume(timer_);
}

void QZPushTestSource::stop() {
    if (!timer_) return;
    dispatch_source_cancel(timer_);
    // The empty synchronous block waits out a tick already running, so it must not be called from
    // queue_ itself.
    dispatch_sync(queue_, [] {});
    timer_.reset();
}

uint64_t QZPushTestSource::nextDueNs() const {
    uint64_t due = DISPATCH_TIME_FOREVER;
    // Multiplying before dividing keeps precision: block 3 at 48000 Hz is due 3*1024*1e9/48000 ns
    // = 64 ms after the start.
    if (audio_) due = std::min(due, startNs_ + static_cast<uint64_t>(blocks_) * kAudioBlock * NSEC_PER_SEC / sampleRate_);
    if (video_) due = std::min(due, startNs_ + static_cast<uint64_t>(frames_) * NSEC_PER_SEC / fps_);
    return due;
}

void QZPushTestSource::tick() {
    // A tick already queued when stop() cancels returns without rearming.
    if (dispatch_source_testcancel(timer_)) return;
    if (const auto capture = capture_.lock()) {
        const uint64_t elapsedNs = dispatch_monotonic_now_ns() - startNs_;
        if (audio_) {
            // The +1 makes block 0 due at once: 30 ms in at 48000 Hz, 1.40625 truncates to 1, so 2
            // blocks are due. Audio sends every missing block, unlike video.
            const auto due = static_cast<int64_t>(elapsedNs * sampleRate_ / kAudioBlock / NSEC_PER_SEC) + 1;
            while (blocks_ < due) {
                sendAudio(capture);
                ++blocks_;
            }
        }
        if (video_) {
            // At 30 fps and 100 ms elapsed, 3 + 1 = 4 frames (0 to 3) are due.
            const auto due = static_cast<int64_t>(elapsedNs * fps_ / NSEC_PER_SEC) + 1;
            // A late wake-up catches up on the clock, not frame by frame.
            if (due - frames_ > fps_) frames_ = due - 1;
            while (frames_ < due) sendFrame(capture, frames_++);
        }
    }
    dispatch_source_set_timer(timer_, nextDueNs(), DISPATCH_TIMER_ONESHOT, kLeewayNs);
}

CMSampleBufferRef QZPushTestSource::makePicture(int64_t number) {
    if (!pool_) {
        CVPixelBufferAttributes attributes;
        attributes.pixelFormatType = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
        attributes.width = static_cast<size_t>(width_);
        attributes.height = static_cast<size_t>(height_);
        CVPixelBufferPoolAttributes poolAttributes;
        poolAttributes.maximumBufferAge = std::chrono::seconds(0);  // the few buffers in flight are kept
        // A failed pool is dropped, so the next picture tries again.
        if (CVPixelBufferPoolCreate(&poolAttributes, &attributes, &pool_) != kCVReturnSuccess) {
            pool_.reset();
            return nullptr;
        }
    }
    CVPixelBufferRef buffer;
    if (CVPixelBufferPoolCreatePixelBuffer(pool_, &buffer) != kCVReturnSuccess) return nullptr;
    CVPixelBufferLockBaseAddress(buffer, 0);
    auto* luma = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
    auto* chroma = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
    const size_t lumaStride = CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
    const size_t chromaStride = CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
    pattern_.draw(number, luma, lumaStride, chroma, chromaStride);
    CVPixelBufferUnlockBaseAddress(buffer, 0);
    // The format description comes from the first buffer and is reused for every later one.
    if (!format_ && CMVideoFormatDescriptionCreateForImageBuffer(buffer, &format_) != noErr) return nullptr;
    // Millisecond presentation time: frame 45 at 30 fps is 1500/1000 = 1.5 s.
    const CMSampleTimingInfo timing{kCMTimeInvalid, CMTimeMake(number * 1000 / std::max(1, fps_), 1000), kCMTimeInvalid};
    CMSampleBufferRef sample;
    if (CMSampleBufferCreateReadyWithImageBuffer(buffer, format_, &timing, &sample) != noErr) return nullptr;
    return sample;
}

void QZPushTestSource::sendFrame(const std::shared_ptr<QZMediaCapture>& capture, int64_t number) {
    if (const auto picture = makePicture(number)) capture->externalInputSampleBuffer(picture);
}

void QZPushTestSource::sendAudio(const std::shared_ptr<QZMediaCapture>& capture) {
    for (auto& sample : samples_) {
        // toneSample_ carries on across blocks, so the sine runs on unbroken from one block to the
        // next.
        const double t = static_cast<double>(toneSample_++) / sampleRate_;
        sample = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * t));
    }
    // One mono buffer of 1024 16-bit samples, 2048 bytes.
    AudioBufferList list{AudioBuffer{1, static_cast<UInt32>(samples_.size() * sizeof(int16_t)), samples_.data()}};
    capture->externalInputAudioBufferList(list, kAudioBlock);
}
