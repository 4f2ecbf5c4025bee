#pragma once
// Background music from a local headerless PCM file that is already in the reader's client
// format, read with standard I/O. Like the local file reader it plays through a player input on
// the play mixer (read on the playback I/O thread) and, when the task sends, a sender input on
// the send mixer fed from a ring of the played blocks; it loops and reports play time and the end.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Audio/TRVAudioModule/TRVAudioFileReaderInput.h"

class TRVAudioLocalPcmFileReaderInput : public TRVAudioFileReaderInput,
                                        public TRVAudioMixerInputDataSource,
                                        public std::enable_shared_from_this<TRVAudioLocalPcmFileReaderInput> {
public:
    static constexpr int32_t kRingBytes = 64000;

    // Null (with the error stored when asked for) when the file cannot be opened. Only a local
    // regular file is accepted.
    static std::shared_ptr<TRVAudioLocalPcmFileReaderInput> initWithTask(
        const TRVAudioFileMixerTask& task, const AudioStreamBasicDescription& outputASBD,
        std::weak_ptr<TRVAudioFileReaderInputDelegate> delegate, uint64_t index, NSErrorPtr* error);
    ~TRVAudioLocalPcmFileReaderInput() override;

    void start() override;
    void pause() override;
    void resume() override;
    void stop() override;
    void updateTask(const TRVAudioFileMixerTask& task) override;
    void seekToFrame(int64_t frame) override;
    void seekToTime(int64_t milliseconds) override;
    int64_t frameIndex() override;
    int64_t currentPlayTime() override;
    // The player side's file read; answers the asked frame count.
    uint32_t read(AudioBufferList& list, uint32_t frames);
    // The sender side's ring read; answers the bytes delivered.
    uint64_t read(uint8_t* data, uint64_t size) override;
    void onRequire(AudioBufferList& list, uint32_t frames, int64_t reference, const std::string& uuid) override;
    static std::vector<std::string> supportedAudioFileTypes() { return {"pcm"}; }

    bool openAudioFile();
    void closeAudioFile();
    int64_t fileLengthFrames() const { return fileLengthFrames_; }
    int64_t currentLoops() const { return currentLoops_.load(); }
    uint64_t tagIndex() const { return tagIndex_; }
    std::optional<TRVAudioFileMixerTask> task();

private:
    TRVAudioLocalPcmFileReaderInput() = default;
    struct FileCloser {
        void operator()(FILE* f) const { std::fclose(f); }
    };
    int64_t frameIndexLocked();

    std::mutex taskMutex_;
    std::optional<TRVAudioFileMixerTask> task_;
    std::unique_ptr<FILE, FileCloser> pcmFile_;  // guarded by locker_
    AudioStreamBasicDescription clientDataFormat_{};
    int64_t fileLengthFrames_ = 0;
    bool isNeedSend_ = false;
    std::atomic<int64_t> currentLoops_{0};
    uint64_t tagIndex_ = 0;
    std::unique_ptr<TRVRingBuffer> circularBuffer_;
    std::mutex locker_;  // the file; the I/O thread only ever tries it
};
