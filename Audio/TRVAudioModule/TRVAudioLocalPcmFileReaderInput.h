#pragma once
// Background music from a local headerless PCM file that is already in the reader's client
// format, read with standard I/O. Like the local file reader it plays through a player input on
// the play mixer (read on the playback I/O thread) and, when the task sends, a sender input on
// the send mixer fed from a ring of the played blocks; it loops and reports play time and the end.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Audio/TRVAudioModule/TRVAudioFileReaderInput.h"
#include "Platform/Foundation/NSRegularFile.h"

class TRVAudioLocalPcmFileReaderInput : public TRVAudioFileReaderInput {
public:
    // Null (with the error stored when asked for) when the file cannot be opened. Only a local
    // regular file is accepted.
    static std::shared_ptr<TRVAudioLocalPcmFileReaderInput> initWithTask(
        const TRVAudioFileMixerTask& task, const AudioStreamBasicDescription& outputASBD,
        std::weak_ptr<TRVAudioFileReaderInputDelegate> delegate, uint64_t index, NSErrorPtr* error);
    ~TRVAudioLocalPcmFileReaderInput() override;

    void seekToFrame(int64_t frame) override;
    int64_t frameIndex() override;
    // The player side's file read; answers the asked frame count.
    uint32_t read(AudioBufferList& list, uint32_t frames) override;
    using TRVAudioFileReaderInput::read;
    static std::vector<std::string> supportedAudioFileTypes() { return {"pcm"}; }

    bool openAudioFile() override;
    void closeAudioFile();
    int64_t fileLengthFrames() const { return fileLengthFrames_; }

private:
    TRVAudioLocalPcmFileReaderInput() = default;
    double fileSampleRate() const override { return clientDataFormat_.mSampleRate; }
    void rewindLocked() override;
    int64_t frameIndexLocked();

    NSFileStream pcmFile_;  // guarded by locker_
    int64_t fileLengthFrames_ = 0;
};
