#pragma once
// The facade's small utilities: the errors it hands to the application, the process-wide sink of
// pipeline errors, a sample buffer's picture size and the statistics timer.

#include <cstdint>
#include <functional>
#include <string>

#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/NSError.h"

inline constexpr const char* QZMediaCaptureErrorDomain = "QZMediaCaptureErrorDomain";

// The pipeline errors of a push: the codes of the errors handed to the pipeline error block.
enum QZPipelineError : uint64_t {
    QZPipelineErrorVideoInit = 16,  // the engine refused the video stream's parameters
    QZPipelineErrorAudioInit = 17,  // the audio stream could not be initialised
    QZPipelineErrorVideoPush = 18,  // video encoding or sending gave up
    QZPipelineErrorAudioPush = 19,  // audio encoding or sending gave up
};

inline bool QZIsPipelineError(uint64_t code) {
    return code >= QZPipelineErrorVideoInit && code <= QZPipelineErrorAudioPush;
}

// Receives the pipeline errors of the running push.
using QZLiveStreamErrorBlock = std::function<void(const NSErrorPtr& error)>;

class QZMediaCaptureUtils {
public:
    QZMediaCaptureUtils() = delete;

    // True when code is 0. Otherwise logs the localised `operation` as an error (with the original in
    // parentheses when the translation differs) and, when `error`
    // is not null, stores there an error of code 0 with that description.
    static bool checkErrorCodeWithError(int32_t code, const std::string& operation, NSErrorPtr* error);
    // As above, failing when `result` is null.
    static bool checkResultWithError(const void* result, const std::string& operation, NSErrorPtr* error);
    static bool checkOSStatusResult(int32_t status, const std::string& operation, NSErrorPtr* error);

    // Installs the process-wide pipeline error block (an empty one clears it). Safe to call while
    // other threads report errors: a report in flight finishes with the block it started with.
    static void setErrorBlock(QZLiveStreamErrorBlock block);
    // Hands an error with the given code (a QZPipelineError) and the localised message to the
    // installed block, on the calling thread; nothing when no block is installed.
    static void checkLiveSteamError(const std::string& message, uint64_t code);

    // Width and height of the sample buffer's picture (plane 0 of a planar buffer); 0 x 0, with
    // an error line, when it carries no picture.
    static CMVideoDimensions getSampleBufferVideoDimensions(const CMSampleBufferRef& sampleBuffer);
};

// A started timer source on `queue` that first fires one interval from now and then every
// interval, with 100 ms leeway. Null when it cannot be made (no queue, or an interval that is not
// a positive finite number of seconds within range).
dispatch_source_t CreateDispatchStatisticTimer(double interval, const dispatch_queue_t& queue, dispatch_block_t block);

// Wall-clock milliseconds.
uint64_t getCurrentMS();
