#pragma once
// Background music from an http or https URL, played like a local file (the base's player and
// sender inputs, send ring, loops and controls). The file is downloaded, parsed and decoded by a
// TRVAudioStream; the player side takes the decoded PCM on the playback I/O thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Audio/TRVAudioModule/TRVAudioFileReaderInput.h"
#include "Audio/TRVAudioModule/TRVAudioStream.h"

class TRVAudioRemoteFileReaderInput : public TRVAudioFileReaderInput, public TRVAudioStreamDelegate {
public:
    // Null (with the error stored when asked for) for an empty URL or one that is not http or
    // https. Nothing is downloaded before start.
    static std::shared_ptr<TRVAudioRemoteFileReaderInput> initWithTask(
        const TRVAudioFileMixerTask& task, const AudioStreamBasicDescription& outputASBD,
        std::weak_ptr<TRVAudioFileReaderInputDelegate> delegate, uint64_t index, NSErrorPtr* error);
    ~TRVAudioRemoteFileReaderInput() override;

    // The controls of the base, and the decoder's: start opens the request, pause and resume
    // stop and restart decoding, stop ends the download.
    void start() override;
    void pause() override;
    void resume() override;
    void stop() override;
    // Clears the send ring; the frame is not used (the position is the decoder's).
    void seekToFrame(int64_t frame) override;
    void seekToTime(int64_t milliseconds) override;
    int64_t currentPlayTime() override;
    // The player side's read of decoded PCM; answers what the decoder answered (0: the end).
    uint32_t read(AudioBufferList& list, uint32_t frames) override;
    using TRVAudioFileReaderInput::read;
    static std::vector<std::string> supportedAudioFileTypes();

    // TRVAudioStreamDelegate.
    void readyToParse() override;
    void happenError() override;

    const std::shared_ptr<TRVAudioStream>& audioStream() const { return _audioStream; }

private:
    TRVAudioRemoteFileReaderInput() = default;
    bool openAudioFile() override;
    void rewindLocked() override;

    std::shared_ptr<TRVAudioStream> _audioStream;
};
