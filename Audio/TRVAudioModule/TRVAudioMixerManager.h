#pragma once
// An offline mixer: a never-started graph of one format converter per input in front of a
// multichannel mixer bus and a generic output unit. The module pulls one mix at a time into a
// buffer it supplies, on the audio thread that needs it; inputs come and go meanwhile.

#include <memory>
#include <mutex>
#include <string>

#include "Audio/TRVAudioModule/TRVAudioMixerInputs.h"
#include "Platform/AudioToolbox/AudioUnit.h"

class TRVAudioMixerManager {
public:
    static constexpr uint32_t kMaxFramesPerSlice = 4096;

    // Null when the graph cannot be built.
    static std::shared_ptr<TRVAudioMixerManager> initWithOutputFormat(const AudioStreamBasicDescription& format);
    explicit TRVAudioMixerManager(const AudioStreamBasicDescription& format);
    ~TRVAudioMixerManager();
    TRVAudioMixerManager(const TRVAudioMixerManager&) = delete;
    TRVAudioMixerManager& operator=(const TRVAudioMixerManager&) = delete;

    bool setupAudioMixer();
    void tearDown();
    bool addInput(const TRVAudioMixerInputPtr& input);
    // Always takes the input off its bus and out of the graph, even when a platform step fails.
    bool removeInput(const TRVAudioMixerInputPtr& input);
    bool updateInput(const TRVAudioMixerInputPtr& input);
    // Renders one mix of `frames` frames into the list's first buffer (replacing what it held).
    bool pull(AudioBufferList& list, uint32_t frames);
    void setInputGain(float gain, const TRVAudioMixerInputPtr& input);
    void setInputEnable(bool enable, const TRVAudioMixerInputPtr& input);
    float getInputGain(const TRVAudioMixerInputPtr& input);
    std::string getAllInputGain();

    const AudioStreamBasicDescription& outputFormat() const { return outputFormat_; }
    const TRVAudioMixerInputs& inputs() const { return inputs_; }
    // The mixer's input element count (for tests and the volume monitor).
    uint32_t mixerElementCount();

private:
    bool setElementCount(uint32_t count);

    const AudioStreamBasicDescription outputFormat_;
    std::recursive_mutex mutex_;  // the graph fields; a pull only reads them after set-up
    AUGraph auGraph_ = nullptr;
    AudioUnit mixerUnit_ = nullptr;
    AUNode mixerNode_ = 0;
    AudioUnit outputUnit_ = nullptr;
    AUNode outputNode_ = 0;
    TRVAudioMixerInputs inputs_;
    AudioTimeStamp renderTimeStamp_;
};
using TRVAudioMixerManagerPtr = std::shared_ptr<TRVAudioMixerManager>;
