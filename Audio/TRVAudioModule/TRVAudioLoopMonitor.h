#pragma once
// Health figures of the audio module written to its log: the loop monitor counts the capture and
// playback callbacks and the audio they carry, one sample a second, and logs a minute at a time;
// the volume monitor samples the three mixers' input gains every 2 seconds and logs them every
// minute.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Audio/TRVAudioModule/TRVAudioTimer.h"
#include "Platform/AudioToolbox/CoreAudioTypes.h"

class TRVAudioLoopMonitorDelegate {
public:
    virtual ~TRVAudioLoopMonitorDelegate() = default;
    virtual void onAudioLoopMonitorFeedbackResetCapture() = 0;
    virtual void onAudioLoopMonitorFeedbackResetPlayback() = 0;
};

class TRVAudioLoopMonitor {
public:
    static std::shared_ptr<TRVAudioLoopMonitor> shareInstance();

    void audioLoopMonitorCreate();
    void audioLoopMonitorDestory();
    void audioCaptureLoopMonitor(const AudioBufferList* list, uint32_t frames);
    void audioPlaybackLoopMonitor(const AudioBufferList* list, uint32_t frames);
    // One tick: a sample of each figure, and the log line every 60 ticks.
    void audioLoopMonitor();
    void triggerFeedbackEvent() {}
    void setDelegate(std::weak_ptr<TRVAudioLoopMonitorDelegate> delegate);

    struct Side {
        int64_t count = 0;
        uint64_t frames = 0;
        double interval = 0;
        std::vector<std::string> countArray, frameArray, intervalArray;
    };
    // Copies for tests.
    Side captureSide();
    Side playbackSide();
    int64_t haveStatisticNum();

private:
    void count(std::mutex& lock, Side& side, uint32_t frames, double rate);
    static void sample(std::mutex& lock, Side& side);

    std::mutex stateMutex_;  // the timer, the tick counter and the delegate
    std::weak_ptr<TRVAudioLoopMonitorDelegate> delegate_;
    std::shared_ptr<TRVAudioTimer> audioTimer_;
    int64_t haveStatisticNum_ = 0;
    std::mutex audioCaptureLock_;
    Side capture_;
    std::mutex audioPlaybackLock_;
    Side playback_;
};

class TRVAudioVolumeMonitor {
public:
    static std::shared_ptr<TRVAudioVolumeMonitor> shareInstance();

    void audioVolumeMonitorCreate();
    void audioVolumeMonitorDestory();
    void audioVolumeMonitor();

private:
    std::mutex mutex_;
    std::shared_ptr<TRVAudioTimer> audioTimer_;
    int64_t haveStatisticNum_ = 0;
    std::vector<std::string> sendArray_, playArray_, recordArray_;
};
