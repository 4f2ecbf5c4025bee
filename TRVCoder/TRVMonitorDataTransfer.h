#pragma once
// Watches the flow of frames through the push pipeline. The stages count their work; once a
// second the monitor files each count of that second and starts it again at zero, every 60
// seconds it logs the lists and empties them, and it calls the audio-capture stall callback when
// 20 consecutive seconds without a captured audio block lie inside one 60-second window.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"

class TRVMonitorDataTransfer : public std::enable_shared_from_this<TRVMonitorDataTransfer> {
public:
    using AudioCaptureMonitorCallBack = std::function<void()>;

    static std::shared_ptr<TRVMonitorDataTransfer> shareInstance();
    // Drops the singleton; the next shareInstance() builds a fresh monitor.
    static void destoryInstance();

    // tickInterval is one second in a push; a monitor of its own may tick faster.
    explicit TRVMonitorDataTransfer(std::chrono::nanoseconds tickInterval = std::chrono::seconds(1));
    ~TRVMonitorDataTransfer();
    TRVMonitorDataTransfer(const TRVMonitorDataTransfer&) = delete;
    TRVMonitorDataTransfer& operator=(const TRVMonitorDataTransfer&) = delete;

    // Starts monitoring: counts and lists start empty, the first tick comes one interval later.
    void monitorDataInit();
    // Stops monitoring: no tick runs once it has returned.
    void monitorDataUnInit();

    // Called on the monitor queue when the audio-capture stall is seen (empty: none).
    void setAudioCaptureMonitorCallBack(AudioCaptureMonitorCallBack callBack);

    void videoCapture() { videoCaptureCount_.fetch_add(1, std::memory_order_relaxed); }
    void videoEncode() { videoEncodeCount_.fetch_add(1, std::memory_order_relaxed); }
    void videoSend() { videoSendCount_.fetch_add(1, std::memory_order_relaxed); }
    void videoSendFailedCountCollect() { videoSendFailedCount_.fetch_add(1, std::memory_order_relaxed); }
    void audioCapture() { audioCaptureCount_.fetch_add(1, std::memory_order_relaxed); }
    void audioEncode() { audioEncodeCount_.fetch_add(1, std::memory_order_relaxed); }
    void audioSend() { audioSendCount_.fetch_add(1, std::memory_order_relaxed); }
    void audioSendFailedCountCollect() { audioSendFailedCount_.fetch_add(1, std::memory_order_relaxed); }
    void videoSendTimeStamp(uint64_t timestamp);
    void audioSendTimeStamp(uint64_t timestamp);

    // One tick (the timer's work).
    void monitorData();

    // Per-second counts of the current 60-second window.
    struct Window {
        int64_t haveStatisticNum = 0;
        std::vector<int64_t> videoCapture, videoEncode, videoSend, videoSendFailed;
        std::vector<int64_t> audioCapture, audioEncode, audioSend, audioSendFailed;
        std::vector<std::string> videoSendTime, audioSendTime;  // a second's send stamps joined by "|"
    };
    Window window() const;

private:
    void monitorAudioCaptureData(const std::vector<int64_t>& audioCapture, int64_t haveStatisticNum);
    void resetLocked();

    const std::chrono::nanoseconds tickInterval_;
    const dispatch_queue_t monitorQueue_;
    std::mutex timerMutex_;
    dispatch_source_t monitorTime_;
    std::atomic<bool> isMonitoring_{false};

    std::mutex callBackMutex_;
    AudioCaptureMonitorCallBack audioCaptureMonitorCallBack_;
    bool stallReported_ = false;  // the callback ran in the current window (tick only)

    std::atomic<int64_t> videoCaptureCount_{0}, videoEncodeCount_{0}, videoSendCount_{0}, videoSendFailedCount_{0};
    std::atomic<int64_t> audioCaptureCount_{0}, audioEncodeCount_{0}, audioSendCount_{0}, audioSendFailedCount_{0};

    std::mutex videoSendTimeStampLock_;
    std::vector<std::string> videoSendTimeStampArray_;
    std::mutex audioSendTimeStampLock_;
    std::vector<std::string> audioSendTimeStampArray_;

    mutable std::mutex windowMutex_;  // the tick against init, uninit and readers
    Window window_;
};
