#pragma once
// Call recording: what the module sends (the send mix) together with what it plays (the play
// mix), mixed by the record mixer and written to a file (ADTS AAC, or WAV without an encoder).

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Audio/TRVAudioModule/TRVAudioFileWriter.h"
#include "Audio/TRVAudioModule/TRVAudioMixerManager.h"
#include "Audio/TRVAudioModule/TRVRingBuffer.h"

class TRVAudioCallRecord : public TRVAudioMixerInputDataSource, public std::enable_shared_from_this<TRVAudioCallRecord> {
public:
    static constexpr int32_t kRingBytes = 64000;

    // Makes the record (reference 3) and playback (reference 2) inputs and adds them to the mixer.
    static std::shared_ptr<TRVAudioCallRecord> initWithOutputASBD(const AudioStreamBasicDescription& output,
                                                                  const AudioStreamBasicDescription& record,
                                                                  const AudioStreamBasicDescription& playback,
                                                                  TRVAudioMixerManagerPtr recordMixer);
    TRVAudioCallRecord();
    ~TRVAudioCallRecord() override;

    bool startRecordFilePath(const std::string& path);
    void stopRecord();
    std::optional<std::string> recordingFilePath();
    bool isRecording() const { return isRecording_.load(); }
    void onRequireRecordInput(const AudioBufferList& list, uint32_t frames);
    void onRequirePlaybackInput(const AudioBufferList& list, uint32_t frames);
    void onWriter(const AudioBufferList& list, uint32_t frames);
    void onRequire(AudioBufferList& list, uint32_t frames, int64_t reference, const std::string& uuid) override;
    const TRVAudioMixerInputPtr& recordInput() const { return recordInput_; }
    const TRVAudioMixerInputPtr& playbackInput() const { return playbackInput_; }

private:
    std::atomic<bool> isRecording_{false};
    TRVAudioMixerInputPtr recordInput_;
    TRVAudioMixerInputPtr playbackInput_;
    TRVRingBuffer recordCircularBuffer_;
    TRVRingBuffer playbackCircularBuffer_;
    AudioStreamBasicDescription outputASBD_{};
    // Taken by the capture thread only with try_lock; the writer it copies stays alive for its write.
    std::mutex writerMutex_;
    std::shared_ptr<TRVAudioFileWriter> recordWriter_;
};
