#pragma once
// Reads a raw PCM file (16-bit mono at `samplate`) on the audio timer and hands it to a delegate
// in 2048-byte blocks (1024 frames) at the pace of the media clock. TRVAudioPCMInput joins such a
// reader to a custom input so that the file plays into both mixes.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Audio/TRVAudioModule/TRVAudioCustomInput.h"
#include "Audio/TRVAudioModule/TRVAudioTimer.h"
#include "Platform/Foundation/NSError.h"
#include "Platform/Foundation/NSRegularFile.h"

inline constexpr const char* TRVAudioPcmFileInputErrorDomain = "com.zembrix.TRVAudioPcmFileInput";
inline constexpr const char* TRVUnderlyingErrorKey = "NSUnderlyingError";

struct TRVAudioPcmFileInputParam {
    bool readCycle = false;         // start again at the end of the file
    bool readCompleteStop = false;  // stop at the end of the file
    float samplate = 0;             // the file's sample rate; it sets the pace
};

class TRVReadPcmAudioFileManagerDelegate {
public:
    virtual ~TRVReadPcmAudioFileManagerDelegate() = default;
    virtual void didReadAudioBufferList(AudioBufferList& list, uint32_t frames) {}
    virtual void didReadAudioFileComplete() {}
};

class TRVAudioPcmFileInput : public std::enable_shared_from_this<TRVAudioPcmFileInput> {
public:
    static constexpr uint32_t kBlockBytes = 2048;
    static constexpr uint32_t kBlockFrames = kBlockBytes / 2;
    enum Status : int64_t { kNew = 0, kStarted = 1, kStopped = 2 };
    using Completion = std::function<void(const NSErrorPtr& error)>;

    TRVAudioPcmFileInput(const TRVAudioPcmFileInputParam& param, std::weak_ptr<TRVReadPcmAudioFileManagerDelegate> delegate);
    ~TRVAudioPcmFileInput();
    TRVAudioPcmFileInput(const TRVAudioPcmFileInput&) = delete;
    TRVAudioPcmFileInput& operator=(const TRVAudioPcmFileInput&) = delete;

    // Error 1000 at once when started; else continues on a global queue: 1001 when the path is no
    // readable file, 1002 when it does not end in ".pcm"; no error once the file is open and the
    // timer about to run.
    void startCaptureWithFilePath(const std::string& path, Completion completion);
    // No tick runs once this returns (unless called from a tick).
    void stopCapture();
    static bool fileExistWithFilePath(const std::string& path);
    // The timer's work: publishes every block due by the media clock since the start.
    void readNextBuffer();
    void publishBufferList(AudioBufferList& list);

    int64_t status() const { return status_.load(); }
    std::string fileURL();
    // Milliseconds between ticks: the time of one block at the file's rate.
    double tickIntervalMs() const;

private:
    enum class BlockResult { kPublish, kStop };
    void setUp(uint64_t generation, const std::string& path, const Completion& completion);
    BlockResult readBlock(std::vector<uint8_t>& block);
    static NSErrorPtr makeError(long code, const std::string& text);

    const TRVAudioPcmFileInputParam param_;
    const std::weak_ptr<TRVReadPcmAudioFileManagerDelegate> delegate_;
    std::atomic<int64_t> status_{kNew};
    std::mutex mutex_;  // everything below
    uint64_t generation_ = 0;
    std::string fileURL_;
    NSFileStream pcmFile_;
    std::shared_ptr<TRVAudioTimer> timer_;
    uint64_t startNs_ = 0;
    uint64_t publishedBlocks_ = 0;
};

class TRVAudioPCMInput : public TRVReadPcmAudioFileManagerDelegate,
                         public std::enable_shared_from_this<TRVAudioPCMInput> {
public:
    void startAudioPCMInputTask(const TRVAudioCustomInputTask& task);
    void stopAudioPCMInput();
    bool isWorking() const { return isWorking_.load(); }
    std::shared_ptr<TRVAudioCustomInput> customInput();

    void didReadAudioBufferList(AudioBufferList& list, uint32_t frames) override;
    void didReadAudioFileComplete() override {}

private:
    std::mutex mutex_;
    TRVAudioCustomInputTask task_;
    std::shared_ptr<TRVAudioCustomInput> customInput_;
    std::shared_ptr<TRVAudioPcmFileInput> pcmFileInput_;
    std::atomic<bool> isWorking_{false};
};
