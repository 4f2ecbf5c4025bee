#pragma once
// Local MP4 recording: H.264 video (libx264) and AAC audio encoded with libavcodec and written
// with libavformat. Frames and PCM are handed over without blocking the caller (a video frame is
// retained, PCM is copied) and encoded in order on the recorder's own serial queue; what the
// record mode does not name is ignored. The file is complete once stopRecording has returned.
//
// The file is a fragmented MP4 (a fragment from each video key frame, or each second of audio
// alone), written out fragment by fragment: what is on disk plays up to the last fragment when the
// process dies or the disk fills. A failed write reaches the error block when it happens.
//
// Timing: each medium starts at the moment its first frame or block arrived after the start;
// video then follows the frames' presentation times, audio the number of samples.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/AudioToolbox/CoreAudioTypes.h"
#include "Platform/CoreFoundation/GuardedPointer.h"
#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/NSError.h"
#include "TRVBasicModuleFramework/TRVMp4RecorderParam.h"

enum TRVMp4RecordMode : int32_t {
    TRVMp4RecordModeAudioVideo = 0,
    TRVMp4RecordModeAudioOnly = 1,
    TRVMp4RecordModeVideoOnly = 2,
};

inline constexpr const char* TRVMp4RecorderErrorDomain = "TRVMp4RecorderErrorDomain";

class TRVMp4Recorder {
public:
    // Called once, on the recorder's queue, when encoding or writing fails (also the last writes
    // of stopRecording); the recording then takes nothing more (stopRecording still closes the
    // file). The error's description names the step and the file; a failed write carries the
    // errno beneath it (NSPOSIXErrorDomain).
    using ErrorBlock = std::function<void(const NSErrorPtr& error)>;

    // Frames waiting for the encoder beyond these counts are dropped (logged).
    static constexpr int64_t kMaxPendingVideoFrames = 30;
    static constexpr int64_t kMaxPendingAudioBlocks = 500;

    TRVMp4Recorder();
    // Finishes a recording still running.
    ~TRVMp4Recorder();
    TRVMp4Recorder(const TRVMp4Recorder&) = delete;
    TRVMp4Recorder& operator=(const TRVMp4Recorder&) = delete;

    // Creates the file (a path, or a "file://" URL) with the tracks the mode names. False (logged)
    // when a recording already runs, the mode or the video size is invalid, or the file or an
    // encoder cannot be opened.
    bool startRecordMp4(const std::string& fileURL, const std::shared_ptr<TRVMp4RecorderParam>& param,
                        int32_t recordMode, ErrorBlock errorBlock);
    // One video frame (a sample buffer holding an image buffer). Audio goes through
    // recordAudioBufferList; isVideo false is ignored.
    void record(const CMSampleBufferRef& sampleBuffer, bool isVideo);
    // Interleaved linear PCM (signed 16-bit or 32-bit float) as the description says; the first
    // buffer of the list is copied.
    void recordAudioBufferList(const AudioBufferList& bufferList, uint32_t samplesNumber,
                               const AudioStreamBasicDescription& description);
    // Encodes what was handed over, finishes and closes the file; nothing when not recording.
    void stopRecording();
    bool isRecording() const { return writer_.load() != nullptr; }

    struct Writer;

private:
    static int64_t millisecondsSince(const Writer& writer);

    const dispatch_queue_t queue_;
    std::mutex controlMutex_;  // one start at a time
    GuardedPointer<std::shared_ptr<Writer>> writer_;
};
