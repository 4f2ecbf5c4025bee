#pragma once
// Background music from an http or https URL, played like a local file: a player input on the
// play mixer and, when the task sends, a sender input on the send mixer fed from a ring of the
// played blocks. The file is downloaded, parsed and decoded by a TRVAudioStream; the player side
// takes the decoded PCM on the playback I/O thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Audio/TRVAudioModule/TRVAudioFileReaderInput.h"
#include "Audio/TRVAudioModule/TRVAudioStream.h"

class TRVAudioRemoteFileReaderInput : public TRVAudioFileReaderInput,
                                      public TRVAudioMixerInputDataSource,
                                      public TRVAudioStreamDelegate,
                                      public std::enable_shared_from_this<TRVAudioRemoteFileReaderInput> {
public:
    static constexpr int32_t kRingBytes = 64000;

    // Null (with the error stored when asked for) for an empty URL or one that is not http or
    // https. Nothing is downloaded before start.
    static std::shared_ptr<TRVAudioRemoteFileReaderInput> initWithTask(
        const TRVAudioFileMixerTask& task, const AudioStreamBasicDescription& outputASBD,
        std::weak_ptr<TRVAudioFileReaderInputDelegate> delegate, uint64_t index, NSErrorPtr* error);
    ~TRVAudioRemoteFileReaderInput() override;

    void start() override;
    void pause() override;
    void resume() override;
    void stop() override;
    void updateTask(const TRVAudioFileMixerTask& task) override;
    void seekToFrame(int64_t frame) override;
    void seekToTime(int64_t milliseconds) override;
    int64_t frameIndex() override { return 0; }
    int64_t currentPlayTime() override;
    // The player side's read of decoded PCM; answers what the decoder answered (0: the end).
    uint32_t read(AudioBufferList& list, uint32_t frames);
    // The sender side's ring read; answers the bytes delivered.
    uint64_t read(uint8_t* data, uint64_t size) override;
    void onRequire(AudioBufferList& list, uint32_t frames, int64_t reference, const std::string& uuid) override;
    static std::vector<std::string> supportedAudioFileTypes();

    // TRVAudioStreamDelegate.
    void readyToParse() override;
    void happenError() override;

    int64_t currentLoops() const { return currentLoops_.load(); }
    uint64_t tagIndex() const { return tagIndex_; }
    std::optional<TRVAudioFileMixerTask> task();
    const std::shared_ptr<TRVAudioStream>& audioStream() const { return _audioStream; }

private:
    TRVAudioRemoteFileReaderInput() = default;
    bool openAudioFile();

    std::mutex taskMutex_;
    std::optional<TRVAudioFileMixerTask> task_;
    std::shared_ptr<TRVAudioStream> _audioStream;
    AudioStreamBasicDescription _clientDataFormat{};
    bool isNeedSend_ = false;
    std::atomic<int64_t> currentLoops_{0};
    uint64_t tagIndex_ = 0;
    std::unique_ptr<TRVRingBuffer> circularBuffer_;
    std::mutex locker_;  // decoder reads against seekToFrame; only ever tried
};
