#pragma once
// The older self-contained capture and playback device: one object sets up the audio session,
// opens two I/O units of the same kind (voice-processing or remote I/O), one for the microphone
// and one for the speaker, hands captured PCM to its capture delegate, asks its playback delegate
// for the PCM to play, and keeps both units alive through interruptions, route changes,
// media-services events and moves between background and foreground.
//
// Threads: creation, the controls and the event handlers run on the caller's and the notification
// poster's threads, one at a time (the units' life is guarded); the capture callback runs on the
// capture I/O thread and the render callback on the playback I/O thread, and the delegates must
// accept calls there.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Audio/TRVAudioModule/TRVAudioModuleParamContext.h"
#include "Audio/TRVAudioModule/TRVAudioSession.h"
#include "Platform/AudioToolbox/AudioUnit.h"
#include "Platform/Foundation/NSNotificationCenter.h"

class TRVAudioCaptureDataDelegate {
public:
    virtual ~TRVAudioCaptureDataDelegate() = default;
    // Captured PCM in the capture format, valid only during the call.
    virtual void onCaptured(AudioBufferList& list, uint32_t frames) {}
    virtual void onCaptured(AudioBufferList& list, uint32_t frames, const AudioTimeStamp* timestamp) {}
    // Fill the unit's list with `frames` frames in the playback format; without an override the
    // speaker plays silence.
    virtual void onPlayback(AudioBufferList& list, uint32_t frames);
    virtual void TRVAudioSessionInterruptionBegan() {}
    virtual void TRVAudioSessionInterruptionEnded() {}
    virtual void TRVAudioRouteChanged(const NSNotification& notification) {}
};

class TRVAudioCaptureSetUpDelegate {
public:
    virtual ~TRVAudioCaptureSetUpDelegate() = default;
    virtual void onTRVAudioCaptureInit() {}
    virtual void onTRVAudioCaptureStarted() {}
};

class TRVAudioCaptureDevice : public TRVAudioSessionNotifyDelegate,
                              public std::enable_shared_from_this<TRVAudioCaptureDevice> {
public:
    enum State : int64_t { kCreated = 0, kSetUp = 1, kInitialized = 2, kStarted = 3 };

    // Sets up the session, observes its events and builds and starts both units; null when a unit
    // step fails (whatever units exist are then disposed of).
    static std::shared_ptr<TRVAudioCaptureDevice> initWithParaCtx(
        std::shared_ptr<TRVAudioModuleParamContext> param, std::weak_ptr<TRVAudioCaptureSetUpDelegate> captureInitDelegate);
    TRVAudioCaptureDevice(std::shared_ptr<TRVAudioModuleParamContext> param,
                          std::weak_ptr<TRVAudioCaptureSetUpDelegate> captureInitDelegate);
    ~TRVAudioCaptureDevice() override;
    TRVAudioCaptureDevice(const TRVAudioCaptureDevice&) = delete;
    TRVAudioCaptureDevice& operator=(const TRVAudioCaptureDevice&) = delete;

    void openAudioCaptureDevice();
    void closeAudioCaptureDevice();
    void resetAudioCaptureDevice();

    bool setupAVAudioSession();
    bool setupAudioComponentInstance();
    bool setupIOAudioUnit();
    bool setupInputAudioUnit();
    bool setupOutputAudioUnit();
    bool initializeAudioUnit();
    bool startAudioUnit();
    bool stopAudioUnit();
    bool uninitializeAudioUnit();
    bool destroyAudioComponentInstance();

    // Pins the session's input to the device's port (and data source); an equal device changes nothing.
    void setDevice(const TRVAudioiOSDevicePtr& device);
    TRVAudioiOSDevicePtr device();
    void setupNotification();
    void handleMediaEnterBackground(const NSNotification& notification);
    void handleMediaEnterForeground(const NSNotification& notification);
    void updateAudioSessionAfterEvent(bool active);

    void TRVAudioSessionNotifyInterruptionisBegan(bool began) override;
    void TRVAudioSessionNotifyRouteChangeNewDeviceAvailableOrOldDeviceUnavailable(bool other,
                                                                                 const NSNotification& notify) override;
    void TRVAudioSessionNotifyMediaServicesWereLost() override;
    void TRVAudioSessionNotifyMediaServicesWereReset() override;
    void TRVAudioSessionNotifySilenceSecondaryAudioHintIsBagan(bool began) override;

    void setCaptureDelegate(std::weak_ptr<TRVAudioCaptureDataDelegate> d) { captureDelegate_.store(std::move(d)); }
    void setPlaybackDelegate(std::weak_ptr<TRVAudioCaptureDataDelegate> d) { playbackDelegate_.store(std::move(d)); }
    void setDelegate(std::weak_ptr<TRVAudioCaptureDataDelegate> d) { delegate_.store(std::move(d)); }
    std::shared_ptr<TRVAudioCaptureDataDelegate> captureDelegate() const { return captureDelegate_.load().lock(); }
    std::shared_ptr<TRVAudioCaptureDataDelegate> playbackDelegate() const { return playbackDelegate_.load().lock(); }
    std::shared_ptr<TRVAudioCaptureDataDelegate> delegate() const { return delegate_.load().lock(); }

    int64_t state() const { return state_.load(); }
    bool isEnterBackground() const { return isEnterBackground_.load(); }
    bool wasAudioInterreputed() const { return wasAudioInterreputed_.load(); }
    bool isUseAudioPreProcess() const { return isUseAudioPreProcess_; }
    double preferredSampleRate() const { return preferredSampleRate_.load(); }
    AudioUnit inputAudioUnit() const { return inputAudioUnit_.load(); }
    AudioUnit outputAudioUnit() const { return outputAudioUnit_.load(); }
    AudioStreamBasicDescription captureFormat() const;
    AudioStreamBasicDescription playbackFormat() const;
    AudioStreamBasicDescription renderFormat() const { return {}; }

    // The unit callbacks' work (their context is the device).
    OSStatus onInput(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32 bus, UInt32 frames);
    OSStatus onRender(AudioUnitRenderActionFlags* flags, UInt32 frames, AudioBufferList* list);

private:
    // Initialises both units once: every failure is logged with the text; true when both succeeded.
    bool initializeBoth(const char* text);
    bool uninitializeBoth(const char* text);
    bool stopBoth(const char* text);
    void restartAfterInterruption();
    void endObserving();

    const std::shared_ptr<TRVAudioModuleParamContext> param_;
    const bool isUseAudioPreProcess_;
    const std::weak_ptr<TRVAudioCaptureSetUpDelegate> captureInitDelegate_;
    std::atomic<bool> isEnterBackground_{false};
    std::atomic<bool> wasAudioInterreputed_{false};
    std::atomic<std::weak_ptr<TRVAudioCaptureDataDelegate>> captureDelegate_;
    std::atomic<std::weak_ptr<TRVAudioCaptureDataDelegate>> playbackDelegate_;
    std::atomic<std::weak_ptr<TRVAudioCaptureDataDelegate>> delegate_;
    std::recursive_mutex unitMutex_;  // the units' life: every step from set-up to disposal
    std::atomic<int64_t> state_{kCreated};
    std::atomic<AudioUnit> inputAudioUnit_{nullptr};
    std::atomic<AudioUnit> outputAudioUnit_{nullptr};
    std::atomic<double> preferredSampleRate_{0};
    std::mutex deviceMutex_;
    TRVAudioiOSDevicePtr device_;
    // Read by the I/O threads; published before the units start.
    std::atomic<std::shared_ptr<const AudioStreamBasicDescription>> captureFormat_;
    std::atomic<std::shared_ptr<const AudioStreamBasicDescription>> playbackFormat_;
    std::mutex tokensMutex_;
    std::vector<NSNotificationObserverToken> applicationTokens_;
};

// The input unit's input callback and the output unit's render callback; the context is the device.
OSStatus TRVAudioCaptureDeviceInputProc(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                        const AudioTimeStamp* inTimeStamp, UInt32 inBusNumber, UInt32 inNumberFrames,
                                        AudioBufferList* ioData);
OSStatus TRVAudioCaptureDeviceOutputProc(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                         const AudioTimeStamp* inTimeStamp, UInt32 inBusNumber, UInt32 inNumberFrames,
                                         AudioBufferList* ioData);
