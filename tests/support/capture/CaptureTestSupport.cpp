/*
 * Sets up and tears down the shared surroundings of the capture tests and watches what a push
 * reports. TempDocuments gives each test its own documents folder, and settleMediaWork drains the
 * main queue and the processing queue before that folder goes. LogCapture, NotificationCounter,
 * StatisticsTally and Awaited each keep their counts under a mutex and wake waiters through a
 * condition variable, with every wait stretched by eventWait. The remaining helpers build a push
 * configuration, feed synthetic NV12 frames and a PCM tone in real time from a dispatch timer, and
 * run start and stop against a bounded wait.
 */
#include "tests/support/capture/CaptureTestSupport.h"
#include "tests/support/EventWait.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "Platform/CoreMedia/CMFormatDescription.h"
#include "Platform/CoreVideo/CVPixelBuffer.h"
#include "Platform/Foundation/NSPathUtilities.h"
#include "QZCommon/QZSwitchClassify.h"
#include "Video/TRVVideoMProcessor/Base/TRVConfigurationManager.h"
#include "TRVBasicModuleFramework/TRVLogMessage.h"
#include "TRVBasicModuleFramework/TRVLogger.h"

namespace trv::capturetest {

// ------------------------------------------------------------------ documents

TempDocuments::TempDocuments() {
    // mkdtemp replaces the trailing XXXXXX in the buffer itself, so pattern holds the created
    // folder's name afterwards; a failure throws instead of leaving path_ empty.
    std::string pattern = (std::filesystem::temp_directory_path() / "qzcapture-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    // Everything stored under the documents directory lands in this folder until the destructor
    // resets it.
    NSSetDocumentsDirectory(path_);
}

// Drains the main queue first, then the processing queue, then the main queue again.
void settleMediaWork() {
    dispatch_main_queue_drain();
    const auto queue = TRVConfigurationManager::sharedConfigurationManager()->mpQueue();
    // A release may queue one more block from the block that ran the last frame.
    for (int i = 0; i < 3; ++i) dispatch_sync(queue, [] {});
    // Runs any main-queue blocks that the processing queue's blocks posted while they ran.
    dispatch_main_queue_drain();
}

TempDocuments::~TempDocuments() {
    // Settling comes before the documents directory is reset and the folder removed, so work still
    // queued runs while the folder is still in place.
    settleMediaWork();
    NSSetDocumentsDirectory({});
    // The error_code form keeps the destructor from throwing when removal fails; anything left
    // behind is ignored.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// ------------------------------------------------------------------ log

struct LogCapture::Logger : TRVAbstractLogger {
    void logMessage(const TRVLogMessage& message) override {
        // Only lines tagged "push" are kept; every other tag is dropped before the lock is taken.
        if (message.tag != "push") return;
        std::lock_guard lock(mutex);
        lines.push_back(message.message);
        // Wakes waitFor at once instead of leaving it to its 50 ms recheck.
        changed.notify_all();
    }
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::string> lines;
};

LogCapture::LogCapture() : logger_(std::make_shared<Logger>()) { TRVLogger::addLogger(logger_, TRVLogLevelAll); }

LogCapture::~LogCapture() { TRVLogger::removeLogger(logger_); }

std::vector<std::string> LogCapture::lines() const {
    // contains and count both read through here, so they flush the logger first; waitFor reads the
    // lines under the lock without flushing.
    TRVLogger::flush();
    std::lock_guard lock(logger_->mutex);
    return logger_->lines;
}

bool LogCapture::contains(const std::string& text) const { return count(text) > 0; }

size_t LogCapture::count(const std::string& text) const {
    size_t n = 0;
    // Each line counts at most once, however often the text occurs in it; an empty text matches
    // every line.
    for (const auto& line : lines()) n += line.find(text) != std::string::npos;
    return n;
}

bool LogCapture::waitFor(const std::string& text, std::chrono::milliseconds timeout) const {
    // The caller's timeout is scaled, e.g. 2 s becomes 8 s in a ThreadSanitizer build and stays 2
    // s elsewhere.
    const auto deadline = std::chrono::steady_clock::now() + trv::test::eventWait(timeout);
    std::unique_lock lock(logger_->mutex);
    for (;;) {
        for (const auto& line : logger_->lines) {
            if (line.find(text) != std::string::npos) return true;
        }
        // Asynchronous lines reach the logger from its own thread; look again at least every 50 ms.
        const auto next = std::min(deadline, std::chrono::steady_clock::now() + 50ms);
        // The deadline check follows a full scan, so a line that arrived just before the deadline
        // still returns true; false comes only after a scan at or past the deadline finds nothing.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        logger_->changed.wait_until(lock, next);
    }
}

// ------------------------------------------------------------------ notifications

NotificationCounter::NotificationCounter(const std::string& name) : state_(std::make_shared<State>()) {
    auto state = state_;
    // The observer holds its own copy of the shared state, so a call the center makes after the
    // counter is gone still finds live memory.
    token_ = NSNotificationCenter::defaultCenter()->addObserver(name, [state](const NSNotification& note) {
        std::lock_guard lock(state->mutex);
        ++state->count;
        // Only the object's identity pointer is kept, for tests to compare with an expected
        // object.
        state->lastObject = note.object.identity();
        state->changed.notify_all();
    });
}

NotificationCounter::~NotificationCounter() { NSNotificationCenter::defaultCenter()->removeObserver(token_); }

int NotificationCounter::count() const {
    std::lock_guard lock(state_->mutex);
    return state_->count;
}

bool NotificationCounter::waitFor(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // The predicate is checked before any wait, so a count already reached returns true at once;
    // e.g. waitFor(2) after three posts does not block.
    return state_->changed.wait_for(lock, trv::test::eventWait(timeout), [&] { return state_->count >= count; });
}

const void* NotificationCounter::lastObject() const {
    std::lock_guard lock(state_->mutex);
    return state_->lastObject;
}

// ------------------------------------------------------------------ statistics

QZMediaCapture::StatisticInfoBlock StatisticsTally::callback() const {
    // Captures the shared state, not this, so the callback may outlive the tally.
    return [state = state_](const Statistics& statistics) {
        std::lock_guard lock(state->mutex);
        ++state->ticks;
        // Sums each tick's per-second frame rate into a running total; ticks of 20 and 19 give 39
        // frames.
        state->videoFrames += statistics->videoSendFrameRate;
        // Summed only so that waitForAudio can see that some tick reported a nonzero bit rate.
        state->audioKilobits += statistics->audioSendBitRate;
        state->latest = statistics;
        state->changed.notify_all();
    };
}

bool StatisticsTally::waitForTicks(int count, std::chrono::milliseconds timeout) const {
    return waitUntil(timeout, [count](const State& s) { return s.ticks >= count; });
}

bool StatisticsTally::waitForVideoFrames(uint64_t frames, std::chrono::milliseconds timeout) const {
    return waitUntil(timeout, [frames](const State& s) { return s.videoFrames >= frames; });
}

bool StatisticsTally::waitForAudio(std::chrono::milliseconds timeout) const {
    return waitUntil(timeout, [](const State& s) { return s.audioKilobits > 0; });
}

int StatisticsTally::ticks() const {
    std::lock_guard lock(state_->mutex);
    return state_->ticks;
}

uint64_t StatisticsTally::videoFrames() const {
    std::lock_guard lock(state_->mutex);
    return state_->videoFrames;
}

StatisticsTally::Statistics StatisticsTally::latest() const {
    std::lock_guard lock(state_->mutex);
    return state_->latest;
}

// ------------------------------------------------------------------ configuration

std::shared_ptr<QZLiveStreamingParaCtxConfiguration> makeConfiguration(QZOutputStreamType type, int32_t hardware,
                                                                       uint64_t preset) {
    auto config = QZLiveStreamingParaCtxConfiguration::defaultLiveStreamingConfiguration();
    config->eOutStreamType = type;
    config->eHaraWareEncType = hardware;
    // Private-deployment mode, which the header ties to keeping service requests off the network.
    config->privateConfig = true;
    // No log upload left pending: the log files are cleaned when an object ends.
    config->uploadLog = false;
    // The preset's video configuration replaces the default one, so the external-capture flag
    // below must stay after this line to land on the new object.
    config->sQZVideoParaCtx = QZVideoParaCtxConfiguration::defaultVideoConfiguration(preset);
    config->sQZVideoParaCtx->isUseExternalCapture = true;
    config->sQZAudioParaCtx->isUseExternalCapture = true;
    return config;
}

std::pair<int, int> pushedSize(const QZLiveStreamingParaCtxConfiguration& config) {
    const auto& video = *config.sQZVideoParaCtx;
    const CGSize size = QZSwitchClassify::videoStreamingQualityConvertSize(
        video.videoStreamingQuality, video.interfaceOrientation, video.videoRenderMode);
    // The CGSize is truncated toward zero into integers.
    return {static_cast<int>(size.width), static_cast<int>(size.height)};
}

// ------------------------------------------------------------------ media

CMSampleBufferRef makeTestFrame(int width, int height, int64_t frameNumber, CMTime time) {
    CVPixelBufferRef buffer;
    CVPixelBufferAttributes attributes;
    if (CVPixelBufferCreate(width, height, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, &attributes, &buffer) !=
        kCVReturnSuccess) {
        return nullptr;
    }
    CVPixelBufferLockBaseAddress(buffer, 0);
    auto* luma = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
    const size_t lumaStride = CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
    // The bars move 4 pixels per frame and wrap at the width; for a width of 640, frame 5 gives a
    // shift of 20 and frame 160 wraps back to 0. The max(width, 1) guard keeps a zero width from
    // dividing by zero.
    const int shift = static_cast<int>(frameNumber * 4 % std::max(width, 1));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The conditional binds looser than +, so odd 32-pixel bands are 200 and even ones are
            // 60 + y % 64; with shift 0, x = 40 gives 200 and x = 10 on row 70 gives 66.
            luma[y * lumaStride + x] = static_cast<uint8_t>(((x + shift) / 32 % 2) ? 200 : 60 + y % 64);
        }
    }
    auto* chroma = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
    const size_t chromaStride = CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
    // The interleaved Cb/Cr plane has half the rows and columns, rounded up (a width of 5 gives 3
    // pairs); each pair sits at bytes 2x and 2x + 1.
    for (int y = 0; y < (height + 1) / 2; ++y) {
        for (int x = 0; x < (width + 1) / 2; ++x) {
            chroma[y * chromaStride + 2 * x] = static_cast<uint8_t>(96 + (x + shift) % 64);
            chroma[y * chromaStride + 2 * x + 1] = static_cast<uint8_t>(160 - y % 64);
        }
    }
    CVPixelBufferUnlockBaseAddress(buffer, 0);
    CMVideoFormatDescriptionRef format;
    if (CMVideoFormatDescriptionCreateForImageBuffer(buffer, &format) != noErr) return nullptr;
    // Only the presentation stamp is set; the duration and decode stamp are left invalid.
    CMSampleTimingInfo timing{kCMTimeInvalid, time, kCMTimeInvalid};
    CMSampleBufferRef sample;
    if (CMSampleBufferCreateReadyWithImageBuffer(buffer, format, &timing, &sample) != noErr) return nullptr;
    return sample;
}

// start_ is stamped here, and every due count in tick is measured from it.
MediaFeeder::MediaFeeder(std::shared_ptr<QZMediaCapture> capture, bool video, bool audio, int width, int height,
                         int fps)
    : capture_(capture),
      video_(video),
      audio_(audio),
      width_(width),
      height_(height),
      fps_(fps),
      start_(std::chrono::steady_clock::now()),
      queue_(dispatch_queue_create("com.zembrix.test.feeder")),
      timer_(dispatch_source_create_timer(queue_)) {
    // Ticks every 5 ms with 1 ms leeway; tick catches up on whatever fell due since the last one,
    // so late ticks do not lower the rate.
    dispatch_source_set_timer(timer_, DISPATCH_TIME_NOW, 5 * NSEC_PER_MSEC, NSEC_PER_MSEC);
    // The handler captures this, so stop must end it before the feeder is destroyed.
    dispatch_source_set_event_handler(timer_, [this] { tick(); });
    dispatch_resume(timer_);
}

MediaFeeder::~MediaFeeder() { stop(); }

void MediaFeeder::stop() {
    // A second stop, or the destructor after an explicit stop, returns here.
    if (!timer_) return;
    dispatch_source_cancel(timer_);
    // Wait for a tick in flight.
    dispatch_sync(queue_, [] {});
    timer_.reset();
}

void MediaFeeder::tick() {
    // The feeder holds the capture only weakly; once the capture is gone, each tick does nothing.
    const auto capture = capture_.lock();
    if (!capture) return;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    if (audio_) {
        constexpr int kBlock = 1024;
        constexpr double kRate = 44100;
        // The +1 sends one block at time zero; after 1.0 s, 44100 / 1024 = 43.07 truncates to 43,
        // so 44 blocks are due.
        const auto due = static_cast<int64_t>(elapsed * kRate / kBlock) + 1;
        while (audioBlocks_.load() < due) {
            std::vector<int16_t> samples(kBlock);
            for (auto& sample : samples) {
                // toneSample_ runs on across blocks, so the sine keeps its phase from one block to
                // the next; only the feeder's queue touches it.
                sample = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(toneSample_++) / kRate));
            }
            // One channel; the byte size is two per 16-bit sample, so 1024 samples make 2048
            // bytes.
            AudioBufferList list{AudioBuffer{1, static_cast<UInt32>(samples.size() * 2), samples.data()}};
            capture->externalInputAudioBufferList(list, kBlock);
            audioBlocks_.fetch_add(1);
        }
    }
    if (video_ && width_ > 0 && height_ > 0) {
        // At 20 fps and 1.0 s elapsed, 21 frames are due, counting the one sent at time zero.
        const auto due = static_cast<int64_t>(elapsed * fps_) + 1;
        while (videoFrames_.load() < due) {
            const int64_t n = videoFrames_.load();
            // Stamps are in milliseconds from the frame number: frame 3 at 20 fps is 150/1000.
            const auto frame = makeTestFrame(width_, height_, n, CMTimeMake(n * 1000 / fps_, 1000));
            // A frame that failed to build is skipped, but the counter still advances, so later
            // frame numbers and stamps keep their pace.
            if (frame) capture->externalInputSampleBuffer(frame);
            videoFrames_.fetch_add(1);
        }
    }
}

// ------------------------------------------------------------------ push helpers

NSErrorPtr startPush(QZMediaCapture& capture, std::chrono::milliseconds timeout) {
    // The completion holds its own copy of the result, so a completion arriving after a time-out
    // still writes to live memory.
    auto result = std::make_shared<Awaited<NSErrorPtr>>();
    capture.startLiveStream([result](const NSErrorPtr& error) { result->set(error); });
    // A time-out returns an error made here, in domain "test" with code -1, instead of the push's
    // own.
    if (!result->wait(timeout)) return NSError::make("test", -1, "start did not complete");
    return result->value();
}

// Works like startPush, for the stop completion.
NSErrorPtr stopPush(QZMediaCapture& capture, std::chrono::milliseconds timeout) {
    auto result = std::make_shared<Awaited<NSErrorPtr>>();
    capture.stopLiveStream([result](const NSErrorPtr& error) { result->set(error); });
    if (!result->wait(timeout)) return NSError::make("test", -1, "stop did not complete");
    return result->value();
}

} // namespace trv::capturetest
