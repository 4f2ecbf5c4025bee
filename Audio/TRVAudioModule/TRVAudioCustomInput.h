#pragma once
// PCM that the host supplies block by block, mixed into both the speaker mix and the sent mix:
// one ring per side feeds one input of the play mixer and one of the send mixer. A backlog past
// half a second is cut so that a producer running ahead cannot delay the mix without bound.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Audio/TRVAudioModule/TRVAudioMixerInput.h"
#include "Audio/TRVAudioModule/TRVRingBuffer.h"

struct TRVAudioCustomInputTask {
    bool needPlay = true;
    bool needSend = true;
    bool needCacheClear = true;
    AudioStreamBasicDescription audioDescription{};
    std::string pcmFilePath;
};

class TRVAudioCustomInput : public TRVAudioMixerInputDataSource,
                            public std::enable_shared_from_this<TRVAudioCustomInput> {
public:
    static constexpr int32_t kRingBytes = 64000;
    static constexpr int64_t kPlayerRefID = 1;
    static constexpr int64_t kSenderRefID = 2;

    // Set up and started: both inputs are in the module's mixers (when the module runs).
    static std::shared_ptr<TRVAudioCustomInput> initWithTask(const TRVAudioCustomInputTask& task);
    ~TRVAudioCustomInput() override;

    // Stores the block into each ring, all or nothing per ring; ignored once stopped.
    void inputAudioData(const void* data, int32_t size);
    void cleanCustomAudioData();
    void stopCustomInput();
    void onRequire(AudioBufferList& list, uint32_t frames, int64_t reference, const std::string& uuid) override;

    bool needPlay() const { return needPlay_; }
    bool needSend() const { return needSend_; }
    bool needCacheClear() const { return needCacheClear_; }
    const AudioStreamBasicDescription& audioDescription() const { return audioDescription_; }
    const TRVAudioMixerInputPtr& playerInput() const { return playerInput_; }
    const TRVAudioMixerInputPtr& senderInput() const { return senderInput_; }
    // Bytes waiting in a ring (0 once stopped).
    int32_t playBufferedBytes();
    int32_t sendBufferedBytes();

private:
    TRVAudioCustomInput() = default;
    void setUpAudioCustomInputModule();
    void startAudioCustomInput();
    void takeFromRing(TRVRingBuffer& ring, AudioBuffer& out, const char* overflowLog);
    int32_t buffered(TRVRingBuffer& ring);

    bool needPlay_ = true;
    bool needSend_ = true;
    bool needCacheClear_ = true;
    AudioStreamBasicDescription audioDescription_{};
    TRVAudioMixerInputPtr playerInput_;
    TRVAudioMixerInputPtr senderInput_;
    // The rings live while running; producers lock, the mixer threads only try (silence when busy).
    std::mutex ringsMutex_;
    bool running_ = false;
    TRVRingBuffer circularPlayBuffer_;
    TRVRingBuffer circularSendBuffer_;
};
