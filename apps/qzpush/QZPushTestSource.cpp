#include "apps/qzpush/QZPushTestSource.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "Platform/AudioToolbox/CoreAudioTypes.h"
#include "Platform/CoreMedia/CMFormatDescription.h"
#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "Platform/CoreVideo/CVPixelBuffer.h"
#include "QZMediaCapture/QZMediaCapture.h"

namespace {

constexpr int kAudioBlock = 1024;
constexpr uint64_t kTickNs = 5 * NSEC_PER_MSEC;

// BT.601 full-range colours of the bars: white, yellow, cyan, green, magenta, red, blue, black.
struct Yuv {
    uint8_t y, u, v;
};
constexpr Yuv kBars[] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                         {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};

CMSampleBufferRef makePicture(int width, int height, int64_t number, int fps) {
    CVPixelBufferRef buffer;
    if (CVPixelBufferCreate(width, height, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, &buffer) !=
        kCVReturnSuccess) {
        return nullptr;
    }
    CVPixelBufferLockBaseAddress(buffer, 0);
    auto* luma = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
    auto* chroma = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
    const size_t lumaStride = CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
    const size_t chromaStride = CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
    const int barWidth = std::max(1, width / 8);
    const int shift = static_cast<int>((number * 4) % width);
    const int strip = height - height / 8;  // a counter strip at the bottom: one block more each second
    const int64_t seconds = (number / std::max(1, fps)) % 16;
    // One row of each kind, copied down the picture.
    std::vector<Yuv> bars(static_cast<size_t>(width));
    std::vector<Yuv> counter(static_cast<size_t>(width));
    for (int x = 0; x < width; ++x) {
        bars[x] = kBars[((x + shift) % width) / barWidth % 8];
        counter[x] = (x / std::max(1, width / 16)) <= seconds ? kBars[0] : kBars[7];
    }
    std::vector<uint8_t> lumaRow(static_cast<size_t>(width));
    std::vector<uint8_t> chromaRow(static_cast<size_t>((width + 1) / 2 * 2));
    for (int kind = 0; kind < 2; ++kind) {
        const auto& row = kind == 0 ? bars : counter;
        for (int x = 0; x < width; ++x) lumaRow[x] = row[x].y;
        for (int x = 0; x < width; x += 2) {
            chromaRow[x] = row[x].u;
            chromaRow[x + 1] = row[x].v;
        }
        const int first = kind == 0 ? 0 : strip;
        const int last = kind == 0 ? strip : height;
        for (int y = first; y < last; ++y) {
            std::memcpy(luma + y * lumaStride, lumaRow.data(), lumaRow.size());
            if (y % 2 == 0) std::memcpy(chroma + (y / 2) * chromaStride, chromaRow.data(), chromaRow.size());
        }
    }
    CVPixelBufferUnlockBaseAddress(buffer, 0);
    CMVideoFormatDescriptionRef format;
    if (CMVideoFormatDescriptionCreateForImageBuffer(buffer, &format) != noErr) return nullptr;
    const CMSampleTimingInfo timing{kCMTimeInvalid, CMTimeMake(number * 1000 / std::max(1, fps), 1000), kCMTimeInvalid};
    CMSampleBufferRef sample;
    if (CMSampleBufferCreateReadyWithImageBuffer(buffer, format, &timing, &sample) != noErr) return nullptr;
    return sample;
}

} // namespace

QZPushTestSource::QZPushTestSource(std::weak_ptr<QZMediaCapture> capture, bool video, bool audio, int width,
                                   int height, int fps, int sampleRate)
    : capture_(std::move(capture)),
      video_(video && width > 0 && height > 0 && fps > 0),
      audio_(audio && sampleRate > 0),
      width_(width),
      height_(height),
      fps_(fps),
      sampleRate_(sampleRate),
      queue_(dispatch_queue_create("com.zembrix.qzpush.testSource")) {}

QZPushTestSource::~QZPushTestSource() { stop(); }

void QZPushTestSource::start() {
    if (timer_ || (!video_ && !audio_)) return;
    start_ = std::chrono::steady_clock::now();
    timer_ = dispatch_source_create_timer(queue_);
    dispatch_source_set_timer(timer_, DISPATCH_TIME_NOW, kTickNs, NSEC_PER_MSEC);
    dispatch_source_set_event_handler(timer_, [this] { tick(); });
    dispatch_resume(timer_);
}

void QZPushTestSource::stop() {
    if (!timer_) return;
    dispatch_source_cancel(timer_);
    dispatch_sync(queue_, [] {});
    timer_.reset();
}

void QZPushTestSource::tick() {
    const auto capture = capture_.lock();
    if (!capture) return;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    if (audio_) {
        const auto due = static_cast<int64_t>(elapsed * sampleRate_ / kAudioBlock) + 1;
        while (blocks_ < due) {
            sendAudio(capture);
            ++blocks_;
        }
    }
    if (video_) {
        const auto due = static_cast<int64_t>(elapsed * fps_) + 1;
        // A late tick catches up on the clock, not frame by frame.
        if (due - frames_ > fps_) frames_ = due - 1;
        while (frames_ < due) sendFrame(capture, frames_++);
    }
}

void QZPushTestSource::sendFrame(const std::shared_ptr<QZMediaCapture>& capture, int64_t number) {
    if (const auto picture = makePicture(width_, height_, number, fps_)) capture->externalInputSampleBuffer(picture);
}

void QZPushTestSource::sendAudio(const std::shared_ptr<QZMediaCapture>& capture) {
    std::vector<int16_t> samples(kAudioBlock);
    for (auto& sample : samples) {
        const double t = static_cast<double>(toneSample_++) / sampleRate_;
        sample = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * t));
    }
    AudioBufferList list{AudioBuffer{1, static_cast<UInt32>(samples.size() * sizeof(int16_t)), samples.data()}};
    capture->externalInputAudioBufferList(list, kAudioBlock);
}
