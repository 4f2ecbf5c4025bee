/*
 * Counts the push pipeline's work on a dispatch timer. Stages bump atomic counters and append send
 * stamps from their own threads. Each tick runs on the monitor queue: it swaps every counter back
 * to zero, files the values into the current window and drains the stamp lists. Init resets all
 * state and arms the timer; uninit disarms it and waits for a running tick before resetting. Locks
 * are taken in the order timerMutex_, then windowMutex_, then a stamp lock, and the stall callback
 * is called with no lock held.
 */
#include "TRVCoder/TRVMonitorDataTransfer.h"
#include "Platform/Dispatch/DispatchSingleton.h"

#include <utility>

#include "TRVBasicModuleFramework/TRVLogger.h"

namespace {

// Ticks per window: at one-second ticks, one report every 60 seconds.
constexpr int64_t kWindowTicks = 60;
constexpr int64_t kStallSeconds = 20;
// The timer may fire up to 100 ms after its due time.
constexpr uint64_t kLeewayNs = 100 * NSEC_PER_MSEC;

// Puts the separator only between items: an empty vector gives an empty string, and a single value
// gives just that value.
template <typename T, typename Format>
std::string join(const std::vector<T>& values, const char* separator, Format format) {
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) text += separator;
        text += format(values[i]);
    }
    return text;
}

std::string joinCounts(const std::vector<int64_t>& values) {
    return join(values, ", ", [](int64_t v) { return std::to_string(v); });
}

std::string joinTexts(const std::vector<std::string>& values, const char* separator) {
    return join(values, separator, [](const std::string& v) { return v; });
}

}  // namespace

// Returns the process-wide monitor; the factory passed here builds it with the default one-second
// tick.
std::shared_ptr<TRVMonitorDataTransfer> TRVMonitorDataTransfer::shareInstance() {
    return DispatchSingleton<TRVMonitorDataTransfer>::shared([] { return std::make_shared<TRVMonitorDataTransfer>(); });
}

void TRVMonitorDataTransfer::destoryInstance() {
    DispatchSingleton<TRVMonitorDataTransfer>::reset();
}

// A zero or negative interval would leave the timer with no period, so it falls back to one
// second.
TRVMonitorDataTransfer::TRVMonitorDataTransfer(std::chrono::nanoseconds tickInterval)
    : tickInterval_(tickInterval.count() > 0 ? tickInterval : std::chrono::seconds(1)),
      monitorQueue_(dispatch_queue_create("com.zembrix.monitorDataTransfer")) {}

// Ticks hold only a weak pointer, so a tick that fires during destruction finds no monitor;
// cancelling stops further firings.
TRVMonitorDataTransfer::~TRVMonitorDataTransfer() {
    isMonitoring_ = false;
    std::lock_guard lock(timerMutex_);
    if (monitorTime_) dispatch_source_cancel(monitorTime_);
}

void TRVMonitorDataTransfer::monitorDataInit() {
    QZLogInfo("监控数据流开始");
    std::lock_guard timerLock(timerMutex_);
    // Cancelling the previous timer keeps a repeated init from running two timers at once.
    if (monitorTime_) dispatch_source_cancel(monitorTime_);
    {
        std::lock_guard lock(windowMutex_);
        resetLocked();
    }
    // Set before the timer is resumed, because the handler skips every tick while this is false.
    isMonitoring_ = true;
    monitorTime_ = dispatch_source_create_timer(monitorQueue_);
    const auto interval = static_cast<uint64_t>(tickInterval_.count());
    dispatch_source_set_timer(monitorTime_, dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(interval)), interval,
                              kLeewayNs);
    // A weak capture keeps the timer from holding the monitor alive.
    std::weak_ptr<TRVMonitorDataTransfer> weakSelf = weak_from_this();
    dispatch_source_set_event_handler(monitorTime_, [weakSelf] {
        auto self = weakSelf.lock();
        if (self && self->isMonitoring_) self->monitorData();
    });
    dispatch_resume(monitorTime_);
}

void TRVMonitorDataTransfer::monitorDataUnInit() {
    QZLogInfo("监控数据流结束");
    // Cleared first, so a tick that is already queued returns without filing anything.
    isMonitoring_ = false;
    dispatch_source_t timer;
    {
        std::lock_guard lock(timerMutex_);
        timer = std::move(monitorTime_);
    }
    if (timer) dispatch_source_cancel(timer);
    // A tick already running finishes before the lists are cleared.
    if (!monitorQueue_->isCurrent()) dispatch_sync(monitorQueue_, [] {});
    std::lock_guard lock(windowMutex_);
    resetLocked();
}

void TRVMonitorDataTransfer::setAudioCaptureMonitorCallBack(AudioCaptureMonitorCallBack callBack) {
    std::lock_guard lock(callBackMutex_);
    audioCaptureMonitorCallBack_ = std::move(callBack);
}

void TRVMonitorDataTransfer::videoSendTimeStamp(uint64_t timestamp) {
    std::lock_guard lock(videoSendTimeStampLock_);
    // Kept as decimal text; the next tick joins this second's stamps with "|".
    videoSendTimeStampArray_.push_back(std::to_string(timestamp));
}

void TRVMonitorDataTransfer::audioSendTimeStamp(uint64_t timestamp) {
    std::lock_guard lock(audioSendTimeStampLock_);
    audioSendTimeStampArray_.push_back(std::to_string(timestamp));
}

void TRVMonitorDataTransfer::monitorData() {
    bool stalled = false;
    {
        std::lock_guard lock(windowMutex_);
        Window& w = window_;
        ++w.haveStatisticNum;
        // Each exchange reads and zeroes a counter in one step, so an increment made meanwhile is
        // not lost: it lands in the next second's count.
        w.videoCapture.push_back(videoCaptureCount_.exchange(0));
        w.videoEncode.push_back(videoEncodeCount_.exchange(0));
        w.videoSend.push_back(videoSendCount_.exchange(0));
        w.videoSendFailed.push_back(videoSendFailedCount_.exchange(0));
        {
            std::lock_guard stampLock(videoSendTimeStampLock_);
            w.videoSendTime.push_back(joinTexts(videoSendTimeStampArray_, "|"));
            videoSendTimeStampArray_.clear();
        }
        w.audioCapture.push_back(audioCaptureCount_.exchange(0));
        w.audioEncode.push_back(audioEncodeCount_.exchange(0));
        w.audioSend.push_back(audioSendCount_.exchange(0));
        w.audioSendFailed.push_back(audioSendFailedCount_.exchange(0));
        {
            std::lock_guard stampLock(audioSendTimeStampLock_);
            w.audioSendTime.push_back(joinTexts(audioSendTimeStampArray_, "|"));
            audioSendTimeStampArray_.clear();
        }

        // The stall check: 20 consecutive seconds without audio inside this window, once per window.
        if (w.haveStatisticNum < kStallSeconds) {
            // The first 19 ticks of a window clear the mark, so each window can report at most one
            // stall.
            stallReported_ = false;
        } else {
            // Looks for 20 consecutive zeros in the window's per-second audio counts. Example:
            // counts of 5 for ticks 1 to 5 and 0 from tick 6 on. The run reaches 20 at tick 25 and
            // the callback fires once; the later ticks of that window find stallReported_ already
            // set.
            int64_t run = 0;
            for (int64_t count : w.audioCapture) {
                run = count == 0 ? run + 1 : 0;
                if (run == kStallSeconds) {
                    if (!stallReported_) {
                        stallReported_ = true;
                        stalled = true;
                    }
                    break;
                }
            }
        }

        // At the 60th tick the lists are logged as one JSON-like line. Each field holds the
        // window's seconds separated by ", ", and the window then starts over empty.
        if (w.haveStatisticNum == kWindowTicks) {
            w.haveStatisticNum = 0;
            const std::string text = "{\"videoCaptureArray\":\"" + joinCounts(w.videoCapture) +
                                     "\", \"videoEncodeArray\":\"" + joinCounts(w.videoEncode) +
                                     "\", \"videoSendArray\":\"" + joinCounts(w.videoSend) +
                                     "\", \"videoSendFailedCountArray\":\"" + joinCounts(w.videoSendFailed) +
                                     "\", \"videoSendTimeStampArray\":\"" + joinTexts(w.videoSendTime, ", ") +
                                     "\", \"audioCaptureArray\":\"" + joinCounts(w.audioCapture) +
                                     "\", \"audioEncodeArray\":\"" + joinCounts(w.audioEncode) +
                                     "\", \"audioSendArray\":\"" + joinCounts(w.audioSend) +
                                     "\", \"audioSendFailedCountArray\":\"" + joinCounts(w.audioSendFailed) +
                                     "\", \"audioSendTimeStampArray\":\"" + joinTexts(w.audioSendTime, ", ") + "\"}";
            QZLogInfo("监控数据流传递:%s", text.c_str());
            const int64_t keep = w.haveStatisticNum;
            w = Window{};
            w.haveStatisticNum = keep;
        }
    }
    // The callback is copied under its mutex and run with no lock held, so it may call back into
    // the monitor without deadlocking.
    if (!stalled) return;
    AudioCaptureMonitorCallBack callBack;
    {
        std::lock_guard lock(callBackMutex_);
        callBack = audioCaptureMonitorCallBack_;
    }
    if (callBack) callBack();
}

TRVMonitorDataTransfer::Window TRVMonitorDataTransfer::window() const {
    // Returns a copy taken under the lock, so readers never see a tick half filed.
    std::lock_guard lock(windowMutex_);
    return window_;
}

// Callers hold windowMutex_, and the stamp locks are taken after it in the same order as in the
// tick. Zeroing every counter and list drops anything counted before init or after uninit.
void TRVMonitorDataTransfer::resetLocked() {
    window_ = Window{};
    stallReported_ = false;
    for (auto* counter : {&videoCaptureCount_, &videoEncodeCount_, &videoSendCount_, &videoSendFailedCount_,
                          &audioCaptureCount_, &audioEncodeCount_, &audioSendCount_, &audioSendFailedCount_})
        counter->store(0);
    {
        std::lock_guard lock(videoSendTimeStampLock_);
        videoSendTimeStampArray_.clear();
    }
    std::lock_guard lock(audioSendTimeStampLock_);
    audioSendTimeStampArray_.clear();
}
