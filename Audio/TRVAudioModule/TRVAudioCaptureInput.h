#pragma once
// Records the microphone through one I/O unit (voice-processing when the module pre-processes
// audio, plain remote I/O otherwise) and hands every captured buffer to its source delegate on
// the capture I/O thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Audio/TRVAudioModule/TRVAudioModuleParamContext.h"
#include "Platform/AudioToolbox/AudioUnit.h"
#include "Platform/CoreFoundation/GuardedPointer.h"

class TRVAudioCaptureSourceDelegate {
public:
    virtual ~TRVAudioCaptureSourceDelegate() = default;
    virtual void onCaptured(AudioBufferList& list, uint32_t frames) {}
    virtual void onCaptured(AudioBufferList& list, uint32_t frames, const AudioTimeStamp* timestamp) {}
};

class TRVAudioCaptureStateDelegate {
public:
    virtual ~TRVAudioCaptureStateDelegate() = default;
    virtual void onTRVAudioCapturingState(bool running) {}
    virtual void onTRVAudioCaptureStreamFormat(const AudioStreamBasicDescription& format) {}
};

class TRVAudioCaptureInput {
public:
    // Builds the unit and, when the parameters ask for it, starts it; the outcome is posted.
    static std::shared_ptr<TRVAudioCaptureInput> initWithParaCtx(std::shared_ptr<TRVAudioModuleParamContext> param,
                                                                 std::weak_ptr<TRVAudioCaptureSourceDelegate> sourceDelegate,
                                                                 std::weak_ptr<TRVAudioCaptureStateDelegate> stateDelegate);
    TRVAudioCaptureInput(std::shared_ptr<TRVAudioModuleParamContext> param,
                         std::weak_ptr<TRVAudioCaptureSourceDelegate> sourceDelegate,
                         std::weak_ptr<TRVAudioCaptureStateDelegate> stateDelegate);
    ~TRVAudioCaptureInput();
    TRVAudioCaptureInput(const TRVAudioCaptureInput&) = delete;
    TRVAudioCaptureInput& operator=(const TRVAudioCaptureInput&) = delete;

    // Closes any unit first, so that a reopen never leaks the old one.
    void openAudioCapture();
    void closeAudioCapture();
    void resetAudioCapture();
    bool startAudioCapture();
    bool stopAudioCapture();
    bool updateCaptureFormat(const AudioStreamBasicDescription& format);
    bool setupAudioCapture();
    bool configAudioCapture();
    bool initializeAudioCapture();
    bool uninitializeAudioCapture();
    bool destroyAudioCapture();

    bool isCaptureing() const { return isCaptureing_.load(); }
    AudioStreamBasicDescription captureFormat() const;

private:
    static OSStatus captureCallback(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                    const AudioTimeStamp* inTimeStamp, UInt32 inBusNumber, UInt32 inNumberFrames,
                                    AudioBufferList* ioData);
    OSStatus onCapture(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32 bus, UInt32 frames);

    const std::shared_ptr<TRVAudioModuleParamContext> param_;
    const bool isUseAudioPreProcess_;
    const std::weak_ptr<TRVAudioCaptureSourceDelegate> captureDelegate_;
    const std::weak_ptr<TRVAudioCaptureStateDelegate> stateDelegate_;
    std::recursive_mutex unitMutex_;  // the unit's life (open, close, start, stop)
    std::atomic<bool> isCaptureing_{false};
    std::atomic<bool> isFirstAudio_{false};
    std::atomic<AudioUnit> inputAudioUnit_{nullptr};
    std::atomic<uint64_t> startAudioTime_{0};
    std::atomic<uint64_t> firstAudioTime_{0};
    // The format the I/O thread renders in, published before the unit can call back.
    GuardedPointer<std::shared_ptr<const AudioStreamBasicDescription>> captureFormat_;
};
