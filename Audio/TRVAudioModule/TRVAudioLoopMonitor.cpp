/*
 * Keeps two once-a-second monitors of audio health behind timers. The capture and playback
 * callbacks add to per-side running counters under their own side lock. Each tick moves those
 * counters into string arrays and zeroes them; on the 60th tick the arrays are joined into one log
 * line and emptied. The volume monitor reads the three mixers' gains every 2 seconds and logs
 * after 30 samples. Destroy stops the timer before resetting the state, and create always destroys
 * first.
 */
#include "Audio/TRVAudioModule/TRVAudioLoopMonitor.h"

#include "Platform/CoreFoundation/Immortal.h"

#include "Audio/TRVAudioModule/TRVAudioCPManager.h"
#include "Audio/TRVAudioModule/TRVAudioManager.h"
#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"

namespace {

// Joins with ", ": {"1","2"} gives "1, 2", and an empty vector gives an empty string.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out;
}

}  // namespace

std::shared_ptr<TRVAudioLoopMonitor> TRVAudioLoopMonitor::shareInstance() {
    static Immortal<std::shared_ptr<TRVAudioLoopMonitor>> instance(std::make_shared<TRVAudioLoopMonitor>());
    return *instance;
}

void TRVAudioLoopMonitor::setDelegate(std::weak_ptr<TRVAudioLoopMonitorDelegate> delegate) {
    std::lock_guard lock(stateMutex_);
    delegate_ = std::move(delegate);
}

void TRVAudioLoopMonitor::audioLoopMonitorCreate() {
    TRVAudioLog(1, "[Audio][LoopMonitor] Create");
    // Destroying first means a repeated create leaves one timer and starts from zeroed figures.
    audioLoopMonitorDestory();
    std::weak_ptr<TRVAudioLoopMonitor> weak = shareInstance();
    // The tick reaches the shared instance through a weak pointer, so a tick after the instance is
    // gone does nothing.
    auto timer = TRVAudioTimer::repeatingTimerWithTimeInterval(1000, [weak] {
        if (const auto self = weak.lock()) self->audioLoopMonitor();
    });
    std::lock_guard lock(stateMutex_);
    audioTimer_ = std::move(timer);
}

void TRVAudioLoopMonitor::audioLoopMonitorDestory() {
    std::shared_ptr<TRVAudioTimer> timer;
    {
        std::lock_guard lock(stateMutex_);
        // The timer is taken out under the lock but invalidated outside it, because a tick in
        // flight needs stateMutex_ in audioLoopMonitor to finish.
        timer = std::move(audioTimer_);
    }
    if (timer) {
        TRVAudioLog(1, "[Audio][LoopMonitor] Destory");
        timer->invalidate();  // waits for a tick in flight
    }
    std::lock_guard lock(stateMutex_);
    haveStatisticNum_ = 0;
    // Lock order is stateMutex_ then the side lock; both sides lose their counters and their
    // unlogged arrays.
    for (auto* side : {&capture_, &playback_}) {
        std::lock_guard sideLock(side == &capture_ ? audioCaptureLock_ : audioPlaybackLock_);
        *side = Side{};
    }
}

void TRVAudioLoopMonitor::count(std::mutex& lock, Side& side, uint32_t frames, double rate) {
    std::lock_guard guard(lock);
    side.count += 1;
    side.frames += frames;
    // Example: 480 frames at 48000 Hz add 10 ms. With an unknown rate of 0 the call is still
    // counted but adds no time.
    if (rate > 0) side.interval += frames * 1000.0 / rate;
}

void TRVAudioLoopMonitor::audioCaptureLoopMonitor(const AudioBufferList*, uint32_t frames) {
    // The sample rate is read from the manager on every callback.
    count(audioCaptureLock_, capture_, frames, TRVAudioCPManager::sharedInstance()->captureFormat().mSampleRate);
}

void TRVAudioLoopMonitor::audioPlaybackLoopMonitor(const AudioBufferList*, uint32_t frames) {
    count(audioPlaybackLock_, playback_, frames, TRVAudioCPManager::sharedInstance()->playbackFormat().mSampleRate);
}

void TRVAudioLoopMonitor::sample(std::mutex& lock, Side& side) {
    std::lock_guard guard(lock);
    side.countArray.push_back(std::to_string(side.count));
    // The milliseconds are truncated to whole numbers in the string.
    side.intervalArray.push_back(std::to_string(static_cast<long>(side.interval)));
    side.frameArray.push_back(std::to_string(side.frames));
    side.count = 0;
    side.frames = 0;
    side.interval = 0;
}

void TRVAudioLoopMonitor::audioLoopMonitor() {
    int64_t ticks = 0;
    {
        std::lock_guard lock(stateMutex_);
        // Ticks run 1 to 59 and then 60, where the counter is reset so the next minute starts
        // again at 1.
        ticks = ++haveStatisticNum_;
        if (ticks == 60) haveStatisticNum_ = 0;
    }
    sample(audioCaptureLock_, capture_);
    sample(audioPlaybackLock_, playback_);
    triggerFeedbackEvent();
    // Every tick samples, but only the 60th joins and logs the 60 collected samples.
    if (ticks != 60) return;
    std::map<std::string, std::string> dictionary;
    {
        std::lock_guard lock(audioCaptureLock_);
        dictionary["audioCaptureArray"] = joined(capture_.countArray);
        dictionary["captureIntervalArray"] = joined(capture_.intervalArray);
        dictionary["captureFrameArray"] = joined(capture_.frameArray);
        // Emptied once joined, so each log line covers one minute.
        capture_.countArray.clear();
        capture_.intervalArray.clear();
        capture_.frameArray.clear();
    }
    {
        std::lock_guard lock(audioPlaybackLock_);
        dictionary["audioPlaybackArray"] = joined(playback_.countArray);
        dictionary["playbackIntervalArray"] = joined(playback_.intervalArray);
        dictionary["playbackFrameArray"] = joined(playback_.frameArray);
        playback_.countArray.clear();
        playback_.intervalArray.clear();
        playback_.frameArray.clear();
    }
    TRVAudioLog(1, "[Audio][LoopMonitor] :%s", TRVAudioModuleUtil::dictionaryDescription(dictionary).c_str());
}

TRVAudioLoopMonitor::Side TRVAudioLoopMonitor::captureSide() {
    std::lock_guard lock(audioCaptureLock_);
    // Returns a copy under the side lock, arrays included.
    return capture_;
}

TRVAudioLoopMonitor::Side TRVAudioLoopMonitor::playbackSide() {
    std::lock_guard lock(audioPlaybackLock_);
    return playback_;
}

int64_t TRVAudioLoopMonitor::haveStatisticNum() {
    std::lock_guard lock(stateMutex_);
    return haveStatisticNum_;
}

std::shared_ptr<TRVAudioVolumeMonitor> TRVAudioVolumeMonitor::shareInstance() {
    static Immortal<std::shared_ptr<TRVAudioVolumeMonitor>> instance(std::make_shared<TRVAudioVolumeMonitor>());
    return *instance;
}

void TRVAudioVolumeMonitor::audioVolumeMonitorCreate() {
    TRVAudioLog(1, "[Audio][VolumeMonitor] Create");
    audioVolumeMonitorDestory();
    std::weak_ptr<TRVAudioVolumeMonitor> weak = shareInstance();
    auto timer = TRVAudioTimer::repeatingTimerWithTimeInterval(2000, [weak] {
        if (const auto self = weak.lock()) self->audioVolumeMonitor();
    });
    std::lock_guard lock(mutex_);
    audioTimer_ = std::move(timer);
}

void TRVAudioVolumeMonitor::audioVolumeMonitorDestory() {
    std::shared_ptr<TRVAudioTimer> timer;
    {
        std::lock_guard lock(mutex_);
        timer = std::move(audioTimer_);
    }
    if (timer) {
        TRVAudioLog(1, "[Audio][VolumeMonitor] Destory");
        timer->invalidate();
    }
    std::lock_guard lock(mutex_);
    haveStatisticNum_ = 0;
    sendArray_.clear();
    playArray_.clear();
    recordArray_.clear();
}

void TRVAudioVolumeMonitor::audioVolumeMonitor() {
    const auto manager = TRVAudioManager::sharedInstance();
    // A missing mixer is recorded as "{}" so the three arrays stay the same length.
    auto gains = [](const TRVAudioMixerManagerPtr& mixer) { return mixer ? mixer->getAllInputGain() : std::string("{}"); };
    // Gains are read before mutex_ is taken, so no mixer call runs under the monitor's lock.
    const std::string send = gains(manager->sendMixerManager());
    const std::string play = gains(manager->playMixerManager());
    const std::string record = gains(manager->recordMixerManager());
    std::lock_guard lock(mutex_);
    ++haveStatisticNum_;
    sendArray_.push_back(send);
    playArray_.push_back(play);
    recordArray_.push_back(record);
    // 30 samples at one per 2 seconds give one log line a minute.
    if (haveStatisticNum_ != 30) return;
    haveStatisticNum_ = 0;
    const std::map<std::string, std::string> dictionary{
        {"sendArray", joined(sendArray_)}, {"playArray", joined(playArray_)}, {"recordArray", joined(recordArray_)}};
    TRVAudioLog(1, "[Audio][VolumeMonitor] :%s", TRVAudioModuleUtil::dictionaryDescription(dictionary).c_str());
    sendArray_.clear();
    playArray_.clear();
    recordArray_.clear();
}
