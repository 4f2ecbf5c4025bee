#pragma once
// The single entry of the audio module. Builds the module from a parameter context and takes it
// down again; owns the play, send and record mixers, the microphone and ear-back sources, the call
// recorder and the debug dumps; drives capture and playback through the capture-playback manager;
// runs the send road (captured PCM into the encoder's hands) and the play road (the play mix into
// the speaker).
//
// The audio threads read the module's objects from one snapshot, published once set-up has made
// them all and withdrawn before free drops them.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Audio/TRVAudioModule/TRVAudioCPManager.h"
#include "Audio/TRVAudioModule/TRVAudioCallRecord.h"
#include "Audio/TRVAudioModule/TRVAudioFileWriter.h"
#include "Audio/TRVAudioModule/TRVAudioLoopMonitor.h"
#include "Audio/TRVAudioModule/TRVAudioMicrophoneInput.h"
#include "Audio/TRVAudioModule/TRVAudioMixerManager.h"
#include "Audio/TRVAudioModule/TRVAudioModuleParamContext.h"
#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"
#include "Platform/CoreFoundation/GuardedPointer.h"

class TRVAudioModuleDelegate {
public:
    virtual ~TRVAudioModuleDelegate() = default;
    // The frame count the send road goes on with; 0 drops the buffer.
    virtual uint32_t onAudioModuleCaptured(AudioBufferList& list, uint32_t frames) { return frames; }
    virtual void onAudioModuleEncode(AudioBufferList& list, uint32_t frames) {}
    virtual void onAudioModulePlayback(AudioBufferList& list, uint32_t frames) {}
};

class TRVAudioModuleSessionDelegate {
public:
    virtual ~TRVAudioModuleSessionDelegate() = default;
    virtual void onAudioSessionInterruptionBegan() {}
    virtual void onAudioSessionInterruptionEnded() {}
    virtual void onAudioRouteChanged(const NSNotification& notification) {}
    virtual void onTRVAudioMacSessionNotifyRouteChange(bool changed) {}
};

class TRVAudioManagerLogDelegate {
public:
    virtual ~TRVAudioManagerLogDelegate() = default;
    virtual void didOutputAudioModuleLog(const std::string& log, uint32_t level) = 0;
};

// The capture and playback life-cycle events as the capture-playback manager relays them, and the
// module's own two.
class TRVAudioModuleDeviceStateDelegate : public TRVAudioCPLifeCycleDelegate {
public:
    virtual void onTRVAudioModuleCreateComplete() {}
    virtual void onTRVAudioModuleFreeComplete() {}
};

class TRVAudioModuleRunningStateDelegate {
public:
    virtual ~TRVAudioModuleRunningStateDelegate() = default;
    virtual void onTRVAudioCapturingState(bool running) {}
    virtual void onTRVAudioPlayingState(bool playing) {}
};

class TRVAudioManager : public TRVAudioModuleUtilLogDelegate,
                        public TRVAudioCPSourceDelegate,
                        public TRVAudioCPStateDelegate,
                        public TRVAudioSessionDelegate,
                        public TRVAudioCPLifeCycleDelegate,
                        public TRVAudioLoopMonitorDelegate,
                        public std::enable_shared_from_this<TRVAudioManager> {
public:
    static std::shared_ptr<TRVAudioManager> sharedInstance();
    TRVAudioManager() = default;
    ~TRVAudioManager() override;

    // Always true: a part that fails is logged by its component and the module runs without it.
    bool setupAudioCaptureWithParaCtx(std::shared_ptr<TRVAudioModuleParamContext> param,
                                      std::weak_ptr<TRVAudioModuleDelegate> dataDelegate,
                                      std::weak_ptr<TRVAudioManagerLogDelegate> logDelegate);
    void freeAudioModuleResource();
    void resetAudioCapture();
    void resetAudioPlayback();
    void openAudioCapture();
    bool startAudioCapture();
    bool stopAudioCapture();
    bool startAudioPlayback();
    bool stopAudioPlayback();
    bool isCaptureing();
    bool isPlaying();
    bool updateCaptureFormat(const AudioStreamBasicDescription& format);
    bool updatePlaybackFormat(const AudioStreamBasicDescription& format);
    AudioStreamBasicDescription captureFormat();
    AudioStreamBasicDescription playbackFormat();

    void startEarBack();
    void stopEarBack();
    void changeEarBackVolume(float volume);
    bool startRecordFilePath(const std::string& path);
    void stopRecord();
    std::optional<std::string> recordingFilePath();

    TRVAudioMixerManagerPtr playMixerManager() const;
    TRVAudioMixerManagerPtr sendMixerManager() const;
    TRVAudioMixerManagerPtr recordMixerManager() const;
    std::shared_ptr<TRVAudioCallRecord> callRecord() const;
    void setIsReseting(bool resetting);
    bool isReseting() const { return isReseting_.load(); }
    void setDataDelegate(std::weak_ptr<TRVAudioModuleDelegate> d) { dataDelegate_.store(std::move(d)); }
    void setSessionDelegate(std::weak_ptr<TRVAudioModuleSessionDelegate> d) { sessionDelegate_.store(std::move(d)); }
    void setLogDelegate(std::weak_ptr<TRVAudioManagerLogDelegate> d) { logDelegate_.store(std::move(d)); }
    void setDeviceStateDelegate(std::weak_ptr<TRVAudioModuleDeviceStateDelegate> d) { deviceStateDelegate_.store(std::move(d)); }
    void setRunningStateDelegate(std::weak_ptr<TRVAudioModuleRunningStateDelegate> d) {
        runningStateDelegate_.store(std::move(d));
    }

    // The adopted protocols.
    void didOutputAudioModuleUtilLog(const std::string& log, uint32_t level) override;
    void onCaptured(AudioBufferList& list, uint32_t frames) override;
    bool answersPlayback() const override { return true; }
    void onPlayback(AudioBufferList& list, uint32_t frames) override;
    void onTRVAudioCapturingState(bool running) override;
    void onTRVAudioPlayingState(bool playing) override;
    void TRVAudioSessionInterruptionBegan() override;
    void TRVAudioSessionInterruptionEnded() override;
    void TRVAudioRouteChanged(const NSNotification& notification) override;
    void TRVAudioMacSessionNotifyRouteChange(bool changed) override;
    void onTRVAudioCaptureInit() override;
    void onTRVAudioCaptureUnInit() override;
    void onTRVAudioCaptureInitFailed() override;
    void onTRVAudioPlaybackInit() override;
    void onTRVAudioPlaybackUnInit() override;
    void onTRVAudioPlaybackInitFailed() override;
    void onAudioLoopMonitorFeedbackResetCapture() override { resetAudioCapture(); }
    void onAudioLoopMonitorFeedbackResetPlayback() override { resetAudioPlayback(); }

private:
    // Everything the two roads touch, made whole before it is published.
    struct Module {
        TRVAudioMixerManagerPtr playMixer;
        TRVAudioMixerManagerPtr sendMixer;
        TRVAudioMixerManagerPtr recordMixer;
        std::shared_ptr<TRVAudioCallRecord> callRecord;
        std::shared_ptr<TRVAudioMicrophoneInput> audioCaptureInput;
        std::shared_ptr<TRVAudioEarBackInput> earBackInput;
        std::shared_ptr<TRVAudioFileWriter> sendDumpFile;
        std::shared_ptr<TRVAudioFileWriter> playbackDumpFile;
        std::shared_ptr<TRVAudioFileWriter> recordDumpFile;
        bool dumpFileOpen = false;
    };
    std::shared_ptr<const Module> module() const { return module_.load(); }
    void openDumps(Module& m);

    std::atomic<bool> isReseting_{false};
    std::recursive_mutex mutex_;  // setup, free, ear-back and recording changes
    bool cpSetUp_ = false;
    std::shared_ptr<TRVAudioModuleParamContext> audioModuleParam_;
    GuardedPointer<std::shared_ptr<const Module>> module_;
    GuardedPointer<std::weak_ptr<TRVAudioModuleDelegate>> dataDelegate_;
    GuardedPointer<std::weak_ptr<TRVAudioModuleSessionDelegate>> sessionDelegate_;
    GuardedPointer<std::weak_ptr<TRVAudioModuleDeviceStateDelegate>> deviceStateDelegate_;
    GuardedPointer<std::weak_ptr<TRVAudioModuleRunningStateDelegate>> runningStateDelegate_;
    GuardedPointer<std::weak_ptr<TRVAudioManagerLogDelegate>> logDelegate_;
};
