#pragma once
// Helpers of the capture-object tests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/NSError.h"
#include "Platform/Foundation/NSNotificationCenter.h"
#include "QZCommon/QZLiveStreamingParaCtxConfiguration.h"
#include "QZMediaCapture/QZMediaCapture.h"
#include "tests/support/EventWait.h"
#include "TRVBasicModuleFramework/TRVAbstractLogger.h"

namespace trv::capturetest {

using namespace std::chrono_literals;

// How long a push's step (going live, ending) may take before a test calls it lost. A safety net
// far above what the step takes even on a loaded machine, never a measure of its speed.
inline constexpr std::chrono::seconds kLiveBound{60};

// Lets the media modules finish the work their dropped objects queued (the processing module
// frees its GL objects on its own queue), so that none of it runs into the end of the process.
void settleMediaWork();

// A private documents folder (user defaults, log files) for the object's life. Its end settles
// the media work of the test first.
class TempDocuments {
public:
    TempDocuments();
    ~TempDocuments();
    TempDocuments(const TempDocuments&) = delete;
    TempDocuments& operator=(const TempDocuments&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Every "push" line the leveled logger writes while the capture lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    bool contains(const std::string& text) const;
    size_t count(const std::string& text) const;
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout) const;
    std::vector<std::string> lines() const;

    struct Logger;

private:
    std::shared_ptr<Logger> logger_;
};

// Counts the posts of one notification name.
class NotificationCounter {
public:
    explicit NotificationCounter(const std::string& name);
    ~NotificationCounter();
    NotificationCounter(const NotificationCounter&) = delete;
    NotificationCounter& operator=(const NotificationCounter&) = delete;
    int count() const;
    bool waitFor(int count, std::chrono::milliseconds timeout) const;
    const void* lastObject() const;

private:
    struct State {
        mutable std::mutex mutex;
        mutable std::condition_variable changed;
        int count = 0;
        const void* lastObject = nullptr;
    };
    std::shared_ptr<State> state_;
    NSNotificationObserverToken token_;
};

// A value a callback delivers once (or the latest of several), awaited with a time-out.
template <typename T>
class Awaited {
public:
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
        ++count_;
        changed_.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout, int count = 1) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, trv::test::eventWait(timeout), [&] { return count_ >= count; });
    }
    T value() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    int count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    T value_{};
    int count_ = 0;
};

// What a push's statistics told so far: each tick (one a second), the latest, and the video frames
// sent in all (a tick's frame rate is its second's count). Tests wait on these counts, which grow
// with the push's own work, rather than on time, which a loaded machine stretches.
class StatisticsTally {
public:
    using Statistics = std::shared_ptr<const QZStatisticsObject>;
    // The callback to hand to setOnStatisticInfoGot; it holds the tally's state, not the tally.
    QZMediaCapture::StatisticInfoBlock callback() const;
    // Waits until at least `count` ticks arrived.
    bool waitForTicks(int count, std::chrono::milliseconds timeout) const;
    // Waits until the ticks reported at least `frames` video frames sent in all.
    bool waitForVideoFrames(uint64_t frames, std::chrono::milliseconds timeout) const;
    // Waits until some tick reported audio sent.
    bool waitForAudio(std::chrono::milliseconds timeout) const;
    int ticks() const;
    uint64_t videoFrames() const;
    Statistics latest() const;

private:
    struct State {
        mutable std::mutex mutex;
        mutable std::condition_variable changed;
        int ticks = 0;
        uint64_t videoFrames = 0;
        uint64_t audioKilobits = 0;
        Statistics latest;
    };
    template <typename Done>
    bool waitUntil(std::chrono::milliseconds timeout, Done done) const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, trv::test::eventWait(timeout), [&] { return done(*state_); });
    }
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A push configuration for external video and PCM. Private-deployment mode keeps every service
// request off the network unless a test points the services at a local server; no dispatch
// answer leaves a log upload pending.
std::shared_ptr<QZLiveStreamingParaCtxConfiguration> makeConfiguration(QZOutputStreamType type,
                                                                       int32_t hardware = QZ_HRD_AV,
                                                                       uint64_t preset = 0);

// Size of the frames the configuration pushes (its quality level, orientation and render mode).
std::pair<int, int> pushedSize(const QZLiveStreamingParaCtxConfiguration& config);

// A 2 x 2 NV12 test picture of the given size whose bars move with the frame number.
CMSampleBufferRef makeTestFrame(int width, int height, int64_t frameNumber, CMTime time);

// Feeds a capture object with external video (moving bars) and PCM (a 440 Hz tone, 1024-sample
// blocks) at the pace of real capture, on its own queue, until stopped or destroyed.
class MediaFeeder {
public:
    MediaFeeder(std::shared_ptr<QZMediaCapture> capture, bool video, bool audio, int width = 0, int height = 0,
                int fps = 20);
    ~MediaFeeder();
    MediaFeeder(const MediaFeeder&) = delete;
    MediaFeeder& operator=(const MediaFeeder&) = delete;
    void stop();
    int64_t videoFrames() const { return videoFrames_.load(); }
    int64_t audioBlocks() const { return audioBlocks_.load(); }

private:
    void tick();

    std::weak_ptr<QZMediaCapture> capture_;
    const bool video_;
    const bool audio_;
    const int width_;
    const int height_;
    const int fps_;
    const std::chrono::steady_clock::time_point start_;
    dispatch_queue_t queue_;
    dispatch_source_t timer_;
    std::atomic<int64_t> videoFrames_{0};
    std::atomic<int64_t> audioBlocks_{0};
    int64_t toneSample_ = 0;  // queue only
};

// Starts a push and waits for its completion; the completion's error (null on success).
NSErrorPtr startPush(QZMediaCapture& capture, std::chrono::milliseconds timeout = 20s);
// Stops a push and waits for the completion on the main queue; its error.
NSErrorPtr stopPush(QZMediaCapture& capture, std::chrono::milliseconds timeout = 10s);

} // namespace trv::capturetest
