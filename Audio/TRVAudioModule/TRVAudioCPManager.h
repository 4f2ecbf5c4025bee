/*
 * Declares four delegate interfaces the manager calls out to, and the manager, which implements
 * the capture, playback and session-wrapper callbacks itself. Every interface method has an empty
 * default body, so an implementer overrides only what it needs. The manager keeps each delegate as
 * a weak pointer inside a GuardedPointer, so a delegate that is gone is skipped and one can be
 * replaced from any thread, while the context, units and devices sit behind a single recursive
 * mutex.
 */
#pragma once
// The audio module's link to the hardware and the audio session: applies the session policy,
// saves and restores the application's settings, pins the route's devices, owns the capture
// input, the playback output and the capture converter, passes buffers between them and the
// module manager, and keeps capture and playback alive through interruptions, route changes,
// media-services resets and moves between background and foreground.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "Audio/TRVAudioModule/TRVAudioCaptureInput.h"
#include "Audio/TRVAudioModule/TRVAudioFormatConvert.h"
#include "Audio/TRVAudioModule/TRVAudioModuleParamContext.h"
#include "Audio/TRVAudioModule/TRVAudioPlaybackOutput.h"
#include "Audio/TRVAudioModule/TRVAudioSession.h"
#include "Platform/CoreFoundation/GuardedPointer.h"
#include "Platform/Foundation/NSNotificationCenter.h"

// Receives captured audio and supplies playback audio for the manager.
class TRVAudioCPSourceDelegate {
public:
    virtual ~TRVAudioCPSourceDelegate() = default;
    // Gets buffers already converted to the manager's target capture format.
    virtual void onCaptured(AudioBufferList& list, uint32_t frames) {}
    // Gets the unit's unconverted buffer in its own capture format, with the capture timestamp.
    virtual void onCaptured(AudioBufferList& list, uint32_t frames, const AudioTimeStamp* timestamp) {}
    // Without an override the speaker plays silence.
    virtual bool answersPlayback() const { return false; }
    // Called only when answersPlayback returns true; it has to fill every buffer in the list for
    // the given frame count.
    virtual void onPlayback(AudioBufferList& list, uint32_t frames) {}
};

// Receives the running and playing states that the capture and playback units report to the
// manager.
class TRVAudioCPStateDelegate {
public:
    virtual ~TRVAudioCPStateDelegate() = default;
    virtual void onTRVAudioCapturingState(bool running) {}
    virtual void onTRVAudioPlayingState(bool playing) {}
};

// Told of an interruption's begin before the manager stops the units, and of its end after the
// manager has restarted them; route changes arrive with the original notification.
class TRVAudioSessionDelegate {
public:
    virtual ~TRVAudioSessionDelegate() = default;
    virtual void TRVAudioSessionInterruptionBegan() {}
    virtual void TRVAudioSessionInterruptionEnded() {}
    virtual void TRVAudioRouteChanged(const NSNotification& notification) {}
    virtual void TRVAudioMacSessionNotifyRouteChange(bool changed) {}
};

// Each method answers one capture or playback notification name; the manager calls it when that
// notification is posted.
class TRVAudioCPLifeCycleDelegate {
public:
    virtual ~TRVAudioCPLifeCycleDelegate() = default;
    virtual void onTRVAudioCaptureInit() {}
    virtual void onTRVAudioCaptureUnInit() {}
    virtual void onTRVAudioCaptureInitFailed() {}
    virtual void onTRVAudioPlaybackInit() {}
    virtual void onTRVAudioPlaybackUnInit() {}
    virtual void onTRVAudioPlaybackInitFailed() {}
};

// Has to be owned by a shared_ptr: setup and unit creation pass weak_from_this, which is empty
// otherwise.
class TRVAudioCPManager : public TRVAudioCaptureSourceDelegate,
                          public TRVAudioCaptureStateDelegate,
                          public TRVAudioPlaySourceDelegate,
                          public TRVAudioPlayStateDelegate,
                          public TRVAudioSessionNotifyDelegate,
                          public std::enable_shared_from_this<TRVAudioCPManager> {
public:
    // Only this path installs the lifecycle relays.
    static std::shared_ptr<TRVAudioCPManager> sharedInstance();
    TRVAudioCPManager();
    ~TRVAudioCPManager() override;

    // Requires a non-null param; a playback rate of 0 in it is replaced by the capture rate.
    void setupAudioCPWithParaCtx(std::shared_ptr<TRVAudioModuleParamContext> param,
                                 std::weak_ptr<TRVAudioCPSourceDelegate> sourceDelegate,
                                 std::weak_ptr<TRVAudioCPStateDelegate> stateDelegate);
    // Removes the observers added by setup and restores the saved session configuration, but
    // leaves the units and the context alone; capture and playback are destroyed through their own
    // calls.
    void destoryAudioCP();
    // Builds the capture unit and a converter from its format to the target capture format.
    void createAudioCapture();
    void destoryAudioCapture();
    void createAudioPlayback();
    void destoryAudioPlayback();
    // With true, returns false without any change when the session already matches the context.
    bool setupAVAudioSession(bool skipWhenMatching);
    void updateDevice();
    void updateInputDevice(const TRVAudioiOSDevicePtr& device);
    void updateOutputDevice(const TRVAudioiOSDevicePtr& device);

    void resetAudioCapture();
    bool startAudioCapture();
    bool stopAudioCapture();
    bool updateCaptureFormat(const AudioStreamBasicDescription& format);
    // Creates the capture unit when there is none.
    void openAudioCapture();
    void resetAudioPlayback();
    bool startAudioPlayback();
    bool stopAudioPlayback();
    bool updatePlaybackFormat(const AudioStreamBasicDescription& format);
    bool updateRenderFormat(const AudioStreamBasicDescription& format);
    // The unit's own capture format when a unit exists, otherwise the target format.
    AudioStreamBasicDescription captureFormat();
    AudioStreamBasicDescription playbackFormat();
    bool isCaptureing();
    bool isPlaying();
    bool hasCaptureInput();
    bool hasPlaybackOutput();

    void setSessionDelegate(std::weak_ptr<TRVAudioSessionDelegate> delegate) { sessionDelegate_.store(std::move(delegate)); }
    void setLifeCycleDelegate(std::weak_ptr<TRVAudioCPLifeCycleDelegate> delegate) {
        lifeCycleDelegate_.store(std::move(delegate));
    }
    // While set, setup does not save and destroy does not restore the application's session
    // configuration.
    void setIsReseting(bool resetting) { isReseting_.store(resetting); }
    bool isReseting() const { return isReseting_.load(); }
    bool isEnterBackground() const { return isEnterBackground_.load(); }
    // Set when an interruption begins; cleared only by a route change or a foreground return that
    // restarts the units.
    bool wasAudioInterreputed() const { return wasAudioInterreputed_.load(); }
    std::shared_ptr<TRVAudioModuleParamContext> param();
    TRVAudioiOSDevicePtr inputDevice();
    TRVAudioiOSDevicePtr outputDevice();

    // Capture input and playback output.
    void onCaptured(AudioBufferList& list, uint32_t frames) override;
    void onCaptured(AudioBufferList& list, uint32_t frames, const AudioTimeStamp* timestamp) override;
    void onTRVAudioCapturingState(bool running) override;
    void onTRVAudioCaptureStreamFormat(const AudioStreamBasicDescription& format) override;
    void onPlayback(AudioBufferList& list, uint32_t frames) override;
    // The manager takes no part in the render callback.
    void onRender(AudioBufferList& list, uint32_t frames) override {}
    void onTRVAudioPlayingState(bool playing) override;
    // Session wrapper.
    void TRVAudioSessionNotifyInterruptionisBegan(bool began) override;
    void TRVAudioSessionNotifyRouteChangeNewDeviceAvailableOrOldDeviceUnavailable(bool other,
                                                                                 const NSNotification& notify) override;
    void TRVAudioSessionNotifyMediaServicesWereLost() override;
    void TRVAudioSessionNotifyMediaServicesWereReset() override;
    // The secondary-audio hint is not acted on here.
    void TRVAudioSessionNotifySilenceSecondaryAudioHintIsBagan(bool began) override {}

private:
    void observeLifeCycle();
    void updateAudioSessionAfterEvent(bool active);
    void handleEnterBackground();
    void handleEnterForeground();
    AudioStreamBasicDescription targetCaptureFormat();
    std::shared_ptr<TRVAudioCaptureInput> capture();
    std::shared_ptr<TRVAudioPlaybackOutput> player();

    std::atomic<bool> isReseting_{false};
    // Keeps the end of an interruption from restarting the units while the application is in the
    // background.
    std::atomic<bool> isEnterBackground_{false};
    std::atomic<bool> wasAudioInterreputed_{false};
    // Read on the capture and playback paths without mutex_.
    GuardedPointer<std::weak_ptr<TRVAudioCPSourceDelegate>> sourceDelegate_;
    GuardedPointer<std::weak_ptr<TRVAudioCPStateDelegate>> stateDelegate_;
    GuardedPointer<std::weak_ptr<TRVAudioSessionDelegate>> sessionDelegate_;
    GuardedPointer<std::weak_ptr<TRVAudioCPLifeCycleDelegate>> lifeCycleDelegate_;
    std::recursive_mutex mutex_;  // the objects below (not taken on the I/O threads)
    std::shared_ptr<TRVAudioModuleParamContext> param_;
    std::shared_ptr<TRVAudioCaptureInput> capture_;
    std::shared_ptr<TRVAudioPlaybackOutput> player_;
    // The capture thread reads the converter without a lock.
    GuardedPointer<std::shared_ptr<TRVAudioFormatConvert>> converter_;
    // The last device pinned; an equal device is not pinned again.
    TRVAudioiOSDevicePtr inputDevice_;
    TRVAudioiOSDevicePtr outputDevice_;
    // Built once in the constructor; each converter is handed this same completion.
    TRVAudioFormatConvert::Completion captureCompletion_;
    // Registered once, through sharedInstance, and removed only in the destructor.
    std::vector<NSNotificationObserverToken> lifeCycleTokens_;
    // Added by setup when empty and swapped out by destoryAudioCP.
    std::vector<NSNotificationObserverToken> applicationTokens_;
};
