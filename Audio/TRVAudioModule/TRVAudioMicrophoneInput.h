#pragma once
// Mixer sources of the captured microphone: each stores every captured block into its ring on
// the capture side and answers its mixer's pulls from it. The microphone source feeds the send
// mixer (reference 0), the ear-back source the play mixer (reference 4, ear monitoring).

#include <atomic>
#include <memory>

#include "Audio/TRVAudioModule/TRVAudioMixerManager.h"
#include "Audio/TRVAudioModule/TRVRingBuffer.h"

// A source over one 64000-byte ring: stores blocks all or nothing, answers pulls exactly or with
// silence.
class TRVAudioRingSource : public TRVAudioMixerInputDataSource {
public:
    static constexpr int32_t kRingBytes = 64000;
    ~TRVAudioRingSource() override;
    void store(const AudioBufferList& list);
    void onRequire(AudioBufferList& list, uint32_t frames, int64_t reference, const std::string& uuid) override;

protected:
    TRVAudioRingSource();
    TRVRingBuffer circularBuffer_;
};

class TRVAudioMicrophoneInput : public TRVAudioRingSource, public std::enable_shared_from_this<TRVAudioMicrophoneInput> {
public:
    // Creates the ring and the mixer input and adds itself to the send mixer.
    static std::shared_ptr<TRVAudioMicrophoneInput> initWithOutputASBD(const AudioStreamBasicDescription& format,
                                                                       TRVAudioMixerManagerPtr sendMixer);
    void addAudioMixerInput();
    void removeAudioMixerInput();
    void storeAudioCaptureData(const AudioBufferList& list) { store(list); }
    const TRVAudioMixerInputPtr& audioCaptureInput() const { return audioCaptureInput_; }

private:
    TRVAudioMixerInputPtr audioCaptureInput_;
    std::weak_ptr<TRVAudioMixerManager> sendMixer_;
};

class TRVAudioEarBackInput : public TRVAudioRingSource, public std::enable_shared_from_this<TRVAudioEarBackInput> {
public:
    // Creates the ring and the mixer input; it joins the play mixer only with addAudioMixerInput.
    static std::shared_ptr<TRVAudioEarBackInput> initWithOutputASBD(const AudioStreamBasicDescription& format,
                                                                    TRVAudioMixerManagerPtr playMixer);
    void addAudioMixerInput();
    void removeAudioMixerInput();
    void changeEarBackVolume(float volume);
    void storeAudioEarBackData(const AudioBufferList& list) { store(list); }
    float playbackVolume() const { return playbackVolume_.load(); }
    const TRVAudioMixerInputPtr& audioEarbackInput() const { return audioEarbackInput_; }

private:
    TRVAudioMixerInputPtr audioEarbackInput_;
    std::weak_ptr<TRVAudioMixerManager> playMixer_;
    std::atomic<float> playbackVolume_{0.5f};
};
