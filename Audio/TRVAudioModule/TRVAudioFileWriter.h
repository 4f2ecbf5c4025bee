#pragma once
// Writes PCM blocks to a file: ADTS AAC when an AAC encoder is present and the caller allows it
// (preferred type 0 or 1), WAV in the client format otherwise (type 2). The file is created
// private to the user (0600). Writes only try the lock, so an audio thread never waits for the
// closing of the file.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/AudioToolbox/ExtendedAudioFile.h"

class TRVAudioFileWriter {
public:
    // Null when the file cannot be created.
    static std::shared_ptr<TRVAudioFileWriter> initWithFilePath(const std::string& path,
                                                                const AudioStreamBasicDescription& format,
                                                                uint64_t preferType);
    TRVAudioFileWriter() = default;
    ~TRVAudioFileWriter();
    TRVAudioFileWriter(const TRVAudioFileWriter&) = delete;
    TRVAudioFileWriter& operator=(const TRVAudioFileWriter&) = delete;

    // 0 written, -1 skipped (busy or no file), else the platform's error.
    int32_t write(const AudioBufferList& list, uint32_t samples);
    void finishWrite();
    const std::string& filePath() const { return filePath_; }
    static bool AACEncodingAvailable();

private:
    std::mutex outputAudioFileLock_;
    ExtAudioFileRef audioFile_ = nullptr;
    std::string filePath_;
};
