#pragma once
// Background-music readers. TRVAudioFileReaderInput is the abstract reader through which the
// facade holds one; TRVAudioLocalFileReaderInput plays a local media file: the player input on
// the play mixer reads the file on the playback I/O thread, and the sender input on the send mixer
// takes the very same PCM from a ring that the player side fills.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Audio/TRVAudioModule/TRVAudioFileMixerTask.h"
#include "Audio/TRVAudioModule/TRVAudioMixerManager.h"
#include "Audio/TRVAudioModule/TRVRingBuffer.h"
#include "Platform/AudioToolbox/ExtendedAudioFile.h"
#include "Platform/Foundation/NSError.h"

inline constexpr const char* TRVAudioFileReaderInputDomain = "TRVAudioFileReaderInputDomain";

class TRVAudioFileReaderInputDelegate {
public:
    virtual ~TRVAudioFileReaderInputDelegate() = default;
    virtual void onAudioFileReaderInputTaskComplete(uint64_t index) = 0;
    virtual void onAudioFileReaderInputCurrentPlayTime(int64_t milliseconds, uint64_t index) {}
};

struct TRVAudioFileReaderInfo {
    std::string sourceURL;
    ExtAudioFileRef audioFileRef = nullptr;
    AudioFileID audioFileID = nullptr;
    AudioStreamBasicDescription fileDataFormat{};
    AudioStreamBasicDescription clientDataFormat{};
    int64_t fileLengthFrames = 0;
    int64_t duration = 0;  // milliseconds
    std::atomic<int64_t> frameIndex{0};
    std::optional<AudioFileInfoDictionary> metadata;
};

class TRVAudioFileReaderInput {
public:
    virtual ~TRVAudioFileReaderInput() = default;
    virtual void start() {}
    virtual void pause() {}
    virtual void resume() {}
    virtual void stop() {}
    virtual void updateTask(const TRVAudioFileMixerTask&) {}
    virtual void seekToFrame(int64_t) {}
    virtual void seekToTime(int64_t) {}
    virtual uint64_t read(uint8_t*, uint64_t) { return 0; }
    virtual int64_t frameIndex() { return 0; }
    virtual int64_t currentPlayTime() { return 0; }
    static std::optional<std::vector<std::string>> supportedAudioFileTypes() { return std::nullopt; }
    // A non-empty URL whose scheme is exactly "file".
    static bool canHandleUrl(const std::string& url);

    bool isPlaying() const { return isPlaying_.load(); }
    const TRVAudioMixerInputPtr& playerInput() const { return playerInput_; }
    const TRVAudioMixerInputPtr& senderInput() const { return senderInput_; }
    const std::shared_ptr<TRVAudioFileReaderInfo>& readerInfo() const { return readerInfo_; }

protected:
    std::atomic<bool> isPlaying_{false};
    TRVAudioMixerInputPtr playerInput_;
    TRVAudioMixerInputPtr senderInput_;
    std::shared_ptr<TRVAudioFileReaderInfo> readerInfo_;
    std::weak_ptr<TRVAudioFileReaderInputDelegate> delegate_;
};

class TRVAudioLocalFileReaderInput : public TRVAudioFileReaderInput,
                                     public TRVAudioMixerInputDataSource,
                                     public std::enable_shared_from_this<TRVAudioLocalFileReaderInput> {
public:
    static constexpr int32_t kRingBytes = 64000;

    // Null (with the error stored when asked for) when the file cannot be opened. Only a local
    // regular file is accepted: no other URL scheme, no device, no FIFO.
    static std::shared_ptr<TRVAudioLocalFileReaderInput> initWithTask(const TRVAudioFileMixerTask& task,
                                                                      const AudioStreamBasicDescription& outputASBD,
                                                                      std::weak_ptr<TRVAudioFileReaderInputDelegate> delegate,
                                                                      uint64_t index, NSErrorPtr* error);
    TRVAudioLocalFileReaderInput();
    ~TRVAudioLocalFileReaderInput() override;

    void start() override;
    void pause() override;
    void resume() override;
    void stop() override;
    void updateTask(const TRVAudioFileMixerTask& task) override;
    void seekToFrame(int64_t frame) override;
    void seekToTime(int64_t milliseconds) override;
    int64_t frameIndex() override;
    int64_t currentPlayTime() override;
    std::optional<AudioFileInfoDictionary> metadata();
    // The player side's file read; answers the frames read.
    uint32_t read(AudioBufferList& list, uint32_t frames);
    // The sender side's ring read; answers the bytes delivered.
    uint64_t read(uint8_t* data, uint64_t size) override;
    void onRequire(AudioBufferList& list, uint32_t frames, int64_t reference, const std::string& uuid) override;
    static std::vector<std::string> supportedAudioFileTypes();

    int64_t currentLoops() const { return currentLoops_.load(); }
    uint64_t tagIndex() const { return tagIndex_; }
    std::optional<TRVAudioFileMixerTask> task();

private:
    bool openAudioFile();

    std::mutex taskMutex_;
    std::optional<TRVAudioFileMixerTask> task_;
    ExtAudioFileRef audioFileRef_ = nullptr;
    AudioFileID audioFileID_ = nullptr;
    AudioStreamBasicDescription fileDataFormat_{};
    AudioStreamBasicDescription clientDataFormat_{};
    int64_t fileLengthFrames_ = 0;
    bool isNeedSend_ = false;
    std::atomic<int64_t> currentLoops_{0};
    uint64_t tagIndex_ = 0;
    std::unique_ptr<TRVRingBuffer> circularBuffer_;
    std::mutex locker_;  // file reads against seeks; only ever tried
};
