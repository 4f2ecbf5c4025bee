#pragma once
// Background-music readers. TRVAudioFileReaderInput is the abstract reader through which the
// facade holds one, and the part every reader shares; TRVAudioLocalFileReaderInput plays a local
// media file: the player input on the play mixer reads the file on the playback I/O thread, and
// the sender input on the send mixer takes the very same PCM from a ring that the player side fills.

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

// The abstract reader. Every reader plays through a player input on the play mixer and, when its
// task sends, a sender input on the send mixer fed from a ring of the played blocks; the controls,
// the send ring, the loop count and the mixer's pull are the same for all of them and live here.
// A reader supplies the file: opening, the player read, seeking and the position.
class TRVAudioFileReaderInput : public TRVAudioMixerInputDataSource,
                                public std::enable_shared_from_this<TRVAudioFileReaderInput> {
public:
    static constexpr int32_t kRingBytes = 64000;

    TRVAudioFileReaderInput() = default;
    ~TRVAudioFileReaderInput() override;
    TRVAudioFileReaderInput(const TRVAudioFileReaderInput&) = delete;
    TRVAudioFileReaderInput& operator=(const TRVAudioFileReaderInput&) = delete;

    // Start adds the inputs to the mixers with the task's gains and enables them; pause and resume
    // disable and enable them; stop disables and removes them. None looks at the present state or
    // moves the file position. A reader without inputs does nothing.
    virtual void start();
    virtual void pause();
    virtual void resume();
    virtual void stop();
    // Takes over a changed loop count (restarting the count of loops left) and changed gains.
    virtual void updateTask(const TRVAudioFileMixerTask& task);
    virtual void seekToFrame(int64_t) {}
    // Seeks to the frame at the file's rate.
    virtual void seekToTime(int64_t milliseconds);
    // The player side's file read; answers the frames delivered.
    virtual uint32_t read(AudioBufferList&, uint32_t) { return 0; }
    // The sender side's ring read: the asked bytes or silence; answers the bytes delivered.
    virtual uint64_t read(uint8_t* data, uint64_t size);
    virtual int64_t frameIndex() { return 0; }
    // Milliseconds of the position kept in the reader's info at the file's rate.
    virtual int64_t currentPlayTime();
    // The mixer's pull: silence when not playing, the player read for the player input, the ring
    // for the sender input, silence for anyone else.
    void onRequire(AudioBufferList& list, uint32_t frames, int64_t reference, const std::string& uuid) override;
    static std::optional<std::vector<std::string>> supportedAudioFileTypes() { return std::nullopt; }
    // A non-empty URL whose scheme is exactly "file".
    static bool canHandleUrl(const std::string& url);

    bool isPlaying() const { return isPlaying_.load(); }
    const TRVAudioMixerInputPtr& playerInput() const { return playerInput_; }
    const TRVAudioMixerInputPtr& senderInput() const { return senderInput_; }
    const std::shared_ptr<TRVAudioFileReaderInfo>& readerInfo() const { return readerInfo_; }
    int64_t currentLoops() const { return currentLoops_.load(); }
    uint64_t tagIndex() const { return tagIndex_; }
    // Empty once the task completed.
    std::optional<TRVAudioFileMixerTask> task();

protected:
    // Creation shared by the readers: the task, loop count, info record, client format, delegate
    // and index; the player input and, when the task sends, the ring and the sender input; then
    // the reader's openAudioFile. A failed opening stores the reader error when asked for.
    bool setUpWithTask(const TRVAudioFileMixerTask& task, const AudioStreamBasicDescription& outputASBD,
                       std::weak_ptr<TRVAudioFileReaderInputDelegate> delegate, uint64_t index, NSErrorPtr* error);
    virtual bool openAudioFile() { return false; }
    // The rate of the file's frames, which positions and play times count in.
    virtual double fileSampleRate() const { return 0; }
    // Back to frame 0 for the next loop; runs with locker_ held.
    virtual void rewindLocked() {}
    // The end of the file, with locker_ held: loops left (or endless) rewind; the count never goes
    // below zero, so a finished task that is resumed does not loop forever. With none left the
    // task completes (not playing, task dropped); answers whether it did.
    bool endOfFileLocked();
    // After a player read: a block that was read goes to the send ring (all or nothing) and its
    // play time to the delegate; a completed task is reported.
    void afterPlayerRead(const AudioBuffer& first, bool readSomething, bool completed);
    // The path of a local regular file named by a file URL or a plain path; empty for anything
    // else (another scheme, a missing file, a folder, a device or FIFO).
    static std::string regularFilePathOf(const std::string& url);

    std::atomic<bool> isPlaying_{false};
    TRVAudioMixerInputPtr playerInput_;
    TRVAudioMixerInputPtr senderInput_;
    std::shared_ptr<TRVAudioFileReaderInfo> readerInfo_;
    std::weak_ptr<TRVAudioFileReaderInputDelegate> delegate_;
    AudioStreamBasicDescription clientDataFormat_{};
    bool isNeedSend_ = false;
    std::atomic<int64_t> currentLoops_{0};
    uint64_t tagIndex_ = 0;
    std::unique_ptr<TRVRingBuffer> circularBuffer_;
    std::mutex locker_;  // the file: reads against seeks; the I/O thread only ever tries it

private:
    void enableInputs(bool enable);

    std::mutex taskMutex_;
    std::optional<TRVAudioFileMixerTask> task_;
};

class TRVAudioLocalFileReaderInput : public TRVAudioFileReaderInput {
public:
    // Null (with the error stored when asked for) when the file cannot be opened. Only a local
    // regular file is accepted: no other URL scheme, no device, no FIFO.
    static std::shared_ptr<TRVAudioLocalFileReaderInput> initWithTask(const TRVAudioFileMixerTask& task,
                                                                      const AudioStreamBasicDescription& outputASBD,
                                                                      std::weak_ptr<TRVAudioFileReaderInputDelegate> delegate,
                                                                      uint64_t index, NSErrorPtr* error);
    TRVAudioLocalFileReaderInput() = default;
    ~TRVAudioLocalFileReaderInput() override;

    void seekToFrame(int64_t frame) override;
    int64_t frameIndex() override;
    std::optional<AudioFileInfoDictionary> metadata();
    uint32_t read(AudioBufferList& list, uint32_t frames) override;
    using TRVAudioFileReaderInput::read;
    static std::vector<std::string> supportedAudioFileTypes();

private:
    bool openAudioFile() override;
    double fileSampleRate() const override { return fileDataFormat_.mSampleRate; }
    void rewindLocked() override;

    ExtAudioFileRef audioFileRef_ = nullptr;
    AudioFileID audioFileID_ = nullptr;
    AudioStreamBasicDescription fileDataFormat_{};
    int64_t fileLengthFrames_ = 0;
};
