#pragma once
// What the movie-file and raw-YUV-file inputs share: the start and stop rules, the status, the
// frame queue and the paced publishing of one frame at a time.
//
// A start answers error 1000 at once while the input is started, checks the frame rate (error
// 1003 below 1) and then continues on the global queue: a path that is not a regular local file
// answers 1001 (the input stays started until stopCapture), else the reader is set up and the
// first frame read. Each frame read is published one frame interval (1000 / videoFps ms) later
// by a one-shot strict timer on the frame queue, and the next read starts when it fires. Every
// start opens a new generation: a timer armed by an earlier generation still delivers its frame
// but starts no further reads.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/NSError.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoFileInputError.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoInput.h"

enum TRVVideoFileInputStatus : int64_t {
    TRVVideoFileInputStatusIdle = 0,
    TRVVideoFileInputStatusStarted = 1,
    TRVVideoFileInputStatusStopped = 2,
};

class TRVVideoFileInputBase : public TRVVideoInput {
public:
    using Completion = std::function<void(const NSErrorPtr& error)>;

    using TRVVideoInput::TRVVideoInput;
    ~TRVVideoFileInputBase() override = default;

    // The completion (may be empty) gets nil or the error; see above for the threads.
    void startCaptureWithFilePath(const std::string& filePath, Completion completion);
    virtual void stopCapture();

    int64_t status() const { return status_.load(); }
    // The serial queue "com.zembrix.filecapturer.video" on which frames are delivered (made on
    // first use).
    dispatch_queue_t frameQueue();

protected:
    // Keeps the file of a start that passed the checks.
    virtual void setFile(const std::string& filePath) = 0;
    // Sets the reader up for the generation, reports to the completion (when given) and reads
    // the first frame.
    virtual void setupReaderOnError(uint64_t generation, const Completion& completion) = 0;
    // Reads frames until one can be published, or ends the reading.
    virtual void readNextBuffer(uint64_t generation) = 0;

    // Arms the one-shot timer that hands the (owned) sample buffer on one frame interval from
    // now; when it fires the next read of the generation is queued first.
    void publishSampleBuffer(CMSampleBufferRef sampleBuffer, uint64_t generation);
    // Queues readNextBuffer on the global queue.
    void readNextAsync(uint64_t generation);
    // True while the generation is the current one.
    bool isCurrentGeneration(uint64_t generation) const { return generation_.load() == generation; }
    void setStatus(int64_t status) { status_.store(status); }
    // One frame interval in nanoseconds, or 0 when the frame rate is below 1.
    uint64_t frameIntervalNs() const;

private:
    dispatch_source_t createStrictTimer();

    std::atomic<int64_t> status_{TRVVideoFileInputStatusIdle};
    std::atomic<uint64_t> generation_{0};
    std::once_flag frameQueueOnce_;
    dispatch_queue_t frameQueue_;
    // One-shot timers armed and not fired yet (a stop and a new start can leave two).
    std::mutex timersMutex_;
    std::vector<dispatch_source_t> armedTimers_;
};
