/*
 * Provides the doubles the pipeline tests drive the send loop with. RecordingEngine implements the
 * streaming engine interface and records every streaming and audio-initialisation call with its
 * entry and return times. It can also park those calls until the test releases them. All its state
 * sits behind one mutex and one condition variable that every change notifies. LogWaiter and
 * ErrorRecorder collect log lines and reported errors under a lock, so a test thread can wait for
 * them with a time-out.
 */
#pragma once
// Test doubles of the pipeline tests: an engine that records every call (and can hold a streaming
// call until the test releases it), a logger that waits for a line, and a recorder of the
// process-wide pipeline error block.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LiveStreaming/src/nMediaLiveStreaming.h"
#include "QZCommon/QZMediaCaptureUtils.h"
#include "TRVBasicModuleFramework/TRVAbstractLogger.h"
#include "TRVBasicModuleFramework/TRVLogger.h"

namespace trv::test {

using Clock = std::chrono::steady_clock;

// One recorded engine call; returned stays the default time point until the call comes back.
struct EngineCall {
    enum Kind { Video, Audio, InitAudio } kind = Audio;
    int64_t timestamp = 0;
    int64_t cts = 0;
    std::vector<uint8_t> data;
    bool sei = false;
    std::string timestampText;
    std::string customText;
    Clock::time_point entered;
    Clock::time_point returned;
};

class RecordingEngine : public IMediaLiveStream {
public:
    // Result of each streaming call (0 when unset); called on the send loop.
    std::function<uint32_t(const EngineCall&)> streamingResult;
    // The value InitAudioStream returns, since the hold step always yields QZ_OK for that kind of
    // call.
    uint32_t initAudioResult = QZ_OK;
    unsigned networkSleepTime = 0;

    // While holding, each streaming call (and the audio stream initialisation) waits in the engine
    // until release().
    void holdCalls(bool hold) {
        std::lock_guard lock(mutex_);
        hold_ = hold;
        // Clearing the hold wakes any parked call, because its wait also ends when hold_ is false.
        changed_.notify_all();
    }
    // The next held call (one not returned by an earlier await), or nothing on time-out.
    std::optional<EngineCall> awaitHeldCall(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        // heldSeq_ grows by one for each parked call, and awaitedSeq_ remembers the last one
        // handed out, so the same parked call is not reported twice.
        if (!changed_.wait_for(lock, timeout, [&] { return held_ && heldSeq_ != awaitedSeq_; })) return std::nullopt;
        awaitedSeq_ = heldSeq_;
        // Returns the last recorded call, which is the parked one unless another call was appended
        // after it.
        return calls_.back();
    }
    void release() {
        std::lock_guard lock(mutex_);
        // Releases are counted, so a release made before any call is parked lets the next parked
        // call through at once.
        ++releases_;
        changed_.notify_all();
    }
    // Waits until `count` streaming calls of the kind have returned.
    bool waitForCalls(EngineCall::Kind kind, size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        // Counts only calls that have come back, so a call still parked does not satisfy the wait.
        return changed_.wait_for(lock, timeout, [&] { return countLocked(kind, true) >= count; });
    }
    std::vector<EngineCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    size_t count(EngineCall::Kind kind) const {
        std::lock_guard lock(mutex_);
        return countLocked(kind, false);
    }
    size_t returnedCalls() const {
        std::lock_guard lock(mutex_);
        return returned_;
    }
    std::vector<SAudioParamContext> audioInits() const {
        std::lock_guard lock(mutex_);
        return audioInits_;
    }
    size_t audioEncodeTimes() const {
        std::lock_guard lock(mutex_);
        return audioEncodeTimes_;
    }

    uint32_t InitOutMedia(const char*, QZOutputFormatType, QZOutputStreamType, QosControlMessage, std::string*) override {
        return QZ_OK;
    }
    uint32_t InitVideoStream(const SVideoParamContext*) override { return QZ_OK; }
    uint32_t InitAudioStream(const SAudioParamContext* ctx) override {
        {
            std::lock_guard lock(mutex_);
            // The context is stored before the hold, so audioInits() shows it even while the call
            // is parked.
            audioInits_.push_back(*ctx);
        }
        EngineCall call;
        call.kind = EngineCall::InitAudio;
        const uint32_t result = stream(std::move(call));
        return result == QZ_OK ? initAudioResult : result;
    }
    void GetDefaultVideoParamCtx(SVideoParamContext*) override {}
    void GetDefaultAudioParamCtx(SAudioParamContext* ctx) override {
        *ctx = SAudioParamContext{};
        ctx->nb_samples = 1024;
        ctx->sample_fmt = 1;
    }
    void SetVideoParamCtx(const SVideoParamContext*) override {}
    uint32_t VideoAvcStreaming(const uint8_t* data, int length, int64_t timestamp, int64_t cts, bool sei,
                               const char* timestampText, const char* customText) override {
        EngineCall call;
        call.kind = EngineCall::Video;
        call.timestamp = timestamp;
        call.cts = cts;
        // A null pointer or non-positive length records an empty payload instead of reading from
        // data.
        if (data && length > 0) call.data.assign(data, data + length);
        call.sei = sei;
        call.timestampText = timestampText ? timestampText : "";
        call.customText = customText ? customText : "";
        return stream(std::move(call));
    }
    uint32_t AudioAvcStreaming(const uint8_t* data, int length, int64_t timestamp) override {
        EngineCall call;
        call.kind = EngineCall::Audio;
        call.timestamp = timestamp;
        if (data && length > 0) call.data.assign(data, data + length);
        return stream(std::move(call));
    }
    uint32_t ReleaseVideoStream() override { return QZ_OK; }
    uint32_t ReleaseAudioStream() override { return QZ_OK; }
    uint32_t UnitOutMedia() override { return QZ_OK; }
    void SetAudioRelease() override {}
    void SetVideoRelease() override {}
    bool GetOutMediaHeaderWritten() override { return true; }
    void GetVideoRate(unsigned int& bitrate, unsigned int& frameRate) override { bitrate = frameRate = 0; }
    bool VideoDetectNeedSkip() override { return false; }
    void VideoEncodeTime(unsigned long long) override {}
    void AudioEncodeTime(unsigned long long) override {
        std::lock_guard lock(mutex_);
        ++audioEncodeTimes_;
    }
    unsigned int GetNetworkSleepTime() override { return networkSleepTime; }
    unsigned int GetLastSendTime() override { return 0; }
    uint32_t SetOption(QZMediaOption, void*, bool) override { return QZ_OK; }
    uint32_t GetOption(QZMediaOption, void*) override { return QZ_OK; }

private:
    // Appends the call, parks it while holding, then runs streamingResult. The index is kept
    // rather than a reference because calls_ may grow and reallocate while the mutex is released.
    uint32_t stream(EngineCall call) {
        std::unique_lock lock(mutex_);
        call.entered = Clock::now();
        calls_.push_back(call);
        const size_t index = calls_.size() - 1;
        if (hold_) {
            held_ = true;
            ++heldSeq_;
            changed_.notify_all();
            // Wakes on a pending release, which it consumes, or when holding is switched off,
            // which consumes nothing.
            changed_.wait(lock, [&] { return releases_ > 0 || !hold_; });
            if (releases_ > 0) --releases_;
            held_ = false;
        }
        // InitAudio calls never run streamingResult; the function is copied under the lock so a
        // concurrent reassignment cannot race with it.
        auto result = call.kind == EngineCall::InitAudio ? nullptr : streamingResult;
        // The callback runs unlocked so it can call the engine's accessors without deadlocking on
        // mutex_.
        lock.unlock();
        const uint32_t r = result ? result(call) : QZ_OK;
        lock.lock();
        calls_[index].returned = Clock::now();
        ++returned_;
        changed_.notify_all();
        return r;
    }
    size_t countLocked(EngineCall::Kind kind, bool returnedOnly) const {
        return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const EngineCall& c) {
            // A default time point means the call has not come back yet.
            return c.kind == kind && (!returnedOnly || c.returned != Clock::time_point{});
        }));
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<EngineCall> calls_;
    std::vector<SAudioParamContext> audioInits_;
    size_t audioEncodeTimes_ = 0;
    size_t returned_ = 0;
    bool hold_ = false;
    bool held_ = false;
    uint64_t heldSeq_ = 0;
    uint64_t awaitedSeq_ = 0;
    uint64_t releases_ = 0;
};

// Registered with the leveled logger for its lifetime; waits for lines that contain a text.
class LogWaiter : public TRVAbstractLogger {
public:
    static std::shared_ptr<LogWaiter> install() {
        auto waiter = std::make_shared<LogWaiter>();
        TRVLogger::addLogger(waiter, TRVLogLevelAll);
        return waiter;
    }
    static void uninstall(const std::shared_ptr<LogWaiter>& waiter) {
        if (waiter) TRVLogger::removeLogger(waiter);
    }
    void logMessage(const TRVLogMessage& message) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(message.message);
        changed_.notify_all();
    }
    bool waitFor(const std::string& text, size_t occurrences = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return countLocked(text) >= occurrences; });
    }
    size_t count(const std::string& text) {
        // Flushes the logger first so buffered lines are counted; waitFor does not flush and only
        // waits for lines to arrive.
        TRVLogger::flush();
        std::lock_guard lock(mutex_);
        return countLocked(text);
    }

private:
    size_t countLocked(const std::string& text) const {
        return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
            // A line matches when it contains the text anywhere, so one line can count toward
            // several texts.
            return line.find(text) != std::string::npos;
        }));
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// Installs the process-wide pipeline error block and records what reaches it.
class ErrorRecorder {
public:
    struct Error {
        long code;
        std::string description;
    };
    ErrorRecorder() {
        // The block captures this, which is why copying is deleted.
        QZMediaCaptureUtils::setErrorBlock([this](const NSErrorPtr& error) {
            std::lock_guard lock(mutex_);
            errors_.push_back({error->code, error->localizedDescription()});
            changed_.notify_all();
        });
    }
    // Clears the block so no error reaches a destroyed recorder.
    ~ErrorRecorder() { QZMediaCaptureUtils::setErrorBlock({}); }
    ErrorRecorder(const ErrorRecorder&) = delete;
    ErrorRecorder& operator=(const ErrorRecorder&) = delete;

    bool waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return errors_.size() >= count; });
    }
    std::vector<Error> errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Error> errors_;
};

}  // namespace trv::test
