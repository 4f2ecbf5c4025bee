/*
 * Each double appends what it receives under a mutex and notifies a condition variable. Its wait
 * methods block on that variable until a count is reached, returning false if the timeout passes
 * first. Attach registers one EncoderReceiver as both the frame/error delegate and the log
 * delegate of any encoder type that has setDelegate and setLogDelegate. MakeParam builds an encode
 * parameter from a size, frame rate and bitrate. VideoEngineDouble gives fixed answers to the push
 * engine interface and records what the video side passes in. PipelineErrors replaces the
 * process-wide error block for as long as it lives.
 */
#pragma once
// Test doubles of the video coder tests: a receiver of what an encoder hands up (frames, errors,
// log lines) with waits, an engine that records the video calls, and a recorder of the
// process-wide pipeline error block.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LiveStreaming/src/nMediaLiveStreaming.h"
#include "QZCommon/QZMediaCaptureUtils.h"
#include "TRVAVCoder/TRVVideoCoder/TRVVideoOriginEncoder.h"

namespace trv::test {

// Stands in for the video encode manager below one encoder.
class EncoderReceiver : public TRVVideoOriginEncoderDelegate, public TRVVideoLogDelegate {
public:
    // Encoder callbacks append under the lock. notify_all wakes every waiter, so each wait
    // re-checks its own predicate; one condition variable serves the frame, error and log lists.
    void videoEncodeFrame(const std::shared_ptr<TRVVideoFrame>& frame) override {
        std::lock_guard lock(mutex_);
        frames_.push_back(frame);
        changed_.notify_all();
    }
    void videoEncodeError(const NSErrorPtr& error) override {
        std::lock_guard lock(mutex_);
        errors_.push_back(error);
        changed_.notify_all();
    }
    void videoDDLog(const std::string& line) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
        changed_.notify_all();
    }
    // Frames that arrived before the call also count, so call reset() first to wait only for new
    // ones. The predicate is checked before blocking, so a count already reached returns true at
    // once.
    bool waitForFrames(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
    }
    bool waitForErrors(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return errors_.size() >= count; });
    }
    // Only exact whole-line matches count. With count = 2 the wait lasts until the same text has
    // been logged twice.
    bool waitForLine(const std::string& text, size_t count = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return countLocked(text) >= count; });
    }
    // Returns a copy taken under the lock, so the caller can iterate while callbacks keep
    // appending.
    std::vector<std::shared_ptr<TRVVideoFrame>> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::vector<NSErrorPtr> errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    size_t count(const std::string& text) {
        std::lock_guard lock(mutex_);
        return countLocked(text);
    }
    // Clears all three lists without notifying. A waiter already blocked keeps waiting for its
    // count against the emptied lists.
    void reset() {
        std::lock_guard lock(mutex_);
        frames_.clear();
        errors_.clear();
        lines_.clear();
    }

private:
    // Needs mutex_ held. It is called from the wait predicate, where wait_for holds the lock, and
    // from count().
    size_t countLocked(const std::string& text) const {
        return static_cast<size_t>(
            std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l == text; }));
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<TRVVideoFrame>> frames_;
    std::vector<NSErrorPtr> errors_;
    std::vector<std::string> lines_;
};

// Returns the receiver so the test can wait on and inspect what the encoder reports.
template <class Encoder>
std::shared_ptr<EncoderReceiver> Attach(const std::shared_ptr<Encoder>& encoder) {
    auto receiver = std::make_shared<EncoderReceiver>();
    encoder->setDelegate(receiver);
    encoder->setLogDelegate(receiver);
    return receiver;
}

// Example: MakeParam(1280, 720) gives start, max and target bitrate 500000, minimum 250000, max
// frame rate 20 and a GOP of 40 frames. An odd bitrate's minimum is rounded down by integer
// division.
inline std::shared_ptr<TRVVideoEncodeParam> MakeParam(int64_t width, int64_t height, int64_t fps = 20,
                                                      int64_t bitrate = 500000, bool bFrames = false) {
    auto p = std::make_shared<TRVVideoEncodeParam>();
    p->width = width;
    p->height = height;
    p->startBitrate = p->maxBitrate = p->targetBitrate = bitrate;
    p->minBitrate = bitrate / 2;
    p->maxFramerate = fps;
    p->gopSize = 2 * fps;
    p->isYUV = true;
    p->isUseHwBFrame = bFrames;
    return p;
}

// The video side of a push engine, recorded.
class VideoEngineDouble : public IMediaLiveStream {
public:
    // One SetOption call as seen: the option key and its flag.
    struct Option {
        QZMediaOption key;
        bool flag;
    };
    // Result that InitVideoStream returns. A test changes it before the encoder initialises to
    // make the engine report failure.
    uint32_t initVideoResult = QZ_OK;
    // Rates that GetVideoRate hands back; both stay 0 until a test sets them.
    unsigned int rateBitrate = 0;
    unsigned int rateFps = 0;
    // When empty, VideoDetectNeedSkip answers false; otherwise the function's result is passed
    // through.
    std::function<bool()> skip;  // VideoDetectNeedSkip

    // Each accessor returns a copy made under the lock.
    std::vector<SVideoParamContext> videoInits() const { return locked(videoInits_); }
    std::vector<SVideoParamContext> videoParamCtxs() const { return locked(videoParamCtxs_); }
    std::vector<Option> options() const { return locked(options_); }
    size_t encodeTimes() const {
        std::lock_guard lock(mutex_);
        return encodeTimes_;
    }

    uint32_t InitOutMedia(const char*, QZOutputFormatType, QZOutputStreamType, QosControlMessage, std::string*) override {
        return QZ_OK;
    }
    // Copies the whole context on each call, so a test sees every initialisation in order. ctx is
    // dereferenced unchecked.
    uint32_t InitVideoStream(const SVideoParamContext* ctx) override {
        std::lock_guard lock(mutex_);
        videoInits_.push_back(*ctx);
        return initVideoResult;
    }
    uint32_t InitAudioStream(const SAudioParamContext*) override { return QZ_OK; }
    // Starting from a value-initialised context, only spare0 is set, so a test can tell whether
    // the encoder built on this default.
    void GetDefaultVideoParamCtx(SVideoParamContext* ctx) override {
        *ctx = SVideoParamContext{};
        ctx->spare0 = 77;  // a default the fill must keep
    }
    void GetDefaultAudioParamCtx(SAudioParamContext* ctx) override { *ctx = SAudioParamContext{}; }
    void SetVideoParamCtx(const SVideoParamContext* ctx) override {
        std::lock_guard lock(mutex_);
        videoParamCtxs_.push_back(*ctx);
    }
    uint32_t VideoAvcStreaming(const uint8_t*, int, int64_t, int64_t, bool, const char*, const char*) override {
        return QZ_OK;
    }
    uint32_t AudioAvcStreaming(const uint8_t*, int, int64_t) override { return QZ_OK; }
    uint32_t ReleaseVideoStream() override { return QZ_OK; }
    uint32_t ReleaseAudioStream() override { return QZ_OK; }
    uint32_t UnitOutMedia() override { return QZ_OK; }
    void SetAudioRelease() override {}
    void SetVideoRelease() override {}
    bool GetOutMediaHeaderWritten() override { return true; }
    // Reports the test-set rate fields through the reference outputs.
    void GetVideoRate(unsigned int& bitrate, unsigned int& frameRate) override {
        bitrate = rateBitrate;
        frameRate = rateFps;
    }
    bool VideoDetectNeedSkip() override { return skip && skip(); }
    // Counts calls only; the time passed in is dropped.
    void VideoEncodeTime(unsigned long long) override {
        std::lock_guard lock(mutex_);
        ++encodeTimes_;
    }
    void AudioEncodeTime(unsigned long long) override {}
    unsigned int GetNetworkSleepTime() override { return 0; }
    unsigned int GetLastSendTime() override { return 0; }
    // Records each key and flag in call order. The value pointer is neither read nor kept, and the
    // result is always QZ_OK.
    uint32_t SetOption(QZMediaOption key, void*, bool flag) override {
        std::lock_guard lock(mutex_);
        options_.push_back({key, flag});
        return QZ_OK;
    }
    uint32_t GetOption(QZMediaOption, void*) override { return QZ_OK; }

private:
    // Copies a recorded vector while holding the mutex. mutex_ is mutable so the const accessors
    // can lock it.
    template <class T>
    std::vector<T> locked(const std::vector<T>& v) const {
        std::lock_guard lock(mutex_);
        return v;
    }
    mutable std::mutex mutex_;
    std::vector<SVideoParamContext> videoInits_;
    std::vector<SVideoParamContext> videoParamCtxs_;
    std::vector<Option> options_;
    size_t encodeTimes_ = 0;
};

// Installs the process-wide pipeline error block and records what reaches it.
class PipelineErrors {
public:
    // The block captures this, so the object must outlive any error still being reported; copying
    // is deleted for that reason. Only error->code is kept, and it is read without a null check.
    PipelineErrors() {
        QZMediaCaptureUtils::setErrorBlock([this](const NSErrorPtr& error) {
            std::lock_guard lock(mutex_);
            codes_.push_back(error->code);
            changed_.notify_all();
        });
    }
    // Installs an empty block on destruction, so later errors no longer reach this recorder.
    ~PipelineErrors() { QZMediaCaptureUtils::setErrorBlock({}); }
    PipelineErrors(const PipelineErrors&) = delete;
    PipelineErrors& operator=(const PipelineErrors&) = delete;
    // Same shape as EncoderReceiver's waits, with a 10 second default. Returns true once count
    // codes have been recorded.
    bool waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return codes_.size() >= count; });
    }
    std::vector<long> codes() {
        std::lock_guard lock(mutex_);
        return codes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<long> codes_;
};

}  // namespace trv::test
