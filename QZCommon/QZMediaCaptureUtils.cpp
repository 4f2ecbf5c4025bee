#include "QZCommon/QZMediaCaptureUtils.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <sys/time.h>

#include "Platform/CoreFoundation/Immortal.h"
#include "Platform/Foundation/NSBundle.h"
#include "TRVBasicModuleFramework/TRVLogger.h"

namespace {

// The pipeline error block. Readers copy the pointer out under the mutex and call outside it, so
// a replacement never destroys a block that is still running. Never destroyed: a push's release
// clears it on a queue thread, which may still run while the process exits.
struct ErrorBlockSlot {
    std::mutex mutex;
    std::shared_ptr<const QZLiveStreamErrorBlock> block;
};

ErrorBlockSlot& errorBlockSlot() {
    static Immortal<ErrorBlockSlot> slot;
    return *slot;
}

constexpr uint64_t kStatisticTimerLeewayNs = 100 * NSEC_PER_MSEC;
// Longest interval whose nanoseconds still fit the signed offset of dispatch_time.
constexpr double kMaxTimerIntervalSeconds = 9.0e9;

bool failWithError(const std::string& operation, NSErrorPtr* error) {
    const std::string description = NSLocalizedString(operation);
    if (error) *error = NSError::make(QZMediaCaptureErrorDomain, 0, description);
    // A translated message keeps the original beside it, so that a log reads the same in any language.
    if (description == operation) {
        QZLogError("%s", description.c_str());
    } else {
        QZLogError("%s (%s)", description.c_str(), operation.c_str());
    }
    return false;
}

} // namespace

bool QZMediaCaptureUtils::checkErrorCodeWithError(int32_t code, const std::string& operation, NSErrorPtr* error) {
    if (code == 0) return true;
    return failWithError(operation, error);
}

bool QZMediaCaptureUtils::checkResultWithError(const void* result, const std::string& operation, NSErrorPtr* error) {
    if (result) return true;
    return failWithError(operation, error);
}

bool QZMediaCaptureUtils::checkOSStatusResult(int32_t status, const std::string& operation, NSErrorPtr* error) {
    return checkErrorCodeWithError(status, operation, error);
}

void QZMediaCaptureUtils::setErrorBlock(QZLiveStreamErrorBlock block) {
    std::shared_ptr<const QZLiveStreamErrorBlock> replacement;
    if (block) replacement = std::make_shared<const QZLiveStreamErrorBlock>(std::move(block));
    {
        auto& slot = errorBlockSlot();
        std::lock_guard lock(slot.mutex);
        slot.block.swap(replacement);
    }
    // The previous block is released here, outside the lock, in case its captures call back in.
}

void QZMediaCaptureUtils::checkLiveSteamError(const std::string& message, uint64_t code) {
    std::shared_ptr<const QZLiveStreamErrorBlock> block;
    {
        auto& slot = errorBlockSlot();
        std::lock_guard lock(slot.mutex);
        block = slot.block;
    }
    if (!block) return;
    (*block)(NSError::make(QZMediaCaptureErrorDomain, static_cast<long>(code), NSLocalizedString(message)));
}

CMVideoDimensions QZMediaCaptureUtils::getSampleBufferVideoDimensions(const CMSampleBufferRef& sampleBuffer) {
    const CVImageBufferRef image = CMSampleBufferGetImageBuffer(sampleBuffer);
    if (!image) {
        QZLogError("no picture in the sample buffer, dimensions 0 x 0");
        return {};
    }
    const bool locked = CVPixelBufferLockBaseAddress(image, 0) == kCVReturnSuccess;
    size_t width = 0;
    size_t height = 0;
    if (CVPixelBufferIsPlanar(image)) {
        width = CVPixelBufferGetWidthOfPlane(image, 0);
        height = CVPixelBufferGetHeightOfPlane(image, 0);
    } else {
        width = CVPixelBufferGetWidth(image);
        height = CVPixelBufferGetHeight(image);
    }
    if (locked) CVPixelBufferUnlockBaseAddress(image, 0);
    return CMVideoDimensions{static_cast<int32_t>(width), static_cast<int32_t>(height)};
}

dispatch_source_t CreateDispatchStatisticTimer(double interval, const dispatch_queue_t& queue, dispatch_block_t block) {
    if (!queue || !std::isfinite(interval) || interval <= 0 || interval > kMaxTimerIntervalSeconds) {
        QZLogError("statistic timer not created: interval %f", interval);
        return nullptr;
    }
    const auto intervalNs = static_cast<uint64_t>(interval * static_cast<double>(NSEC_PER_SEC));
    if (intervalNs == 0) {
        QZLogError("statistic timer not created: interval %f", interval);
        return nullptr;
    }
    dispatch_source_t timer = dispatch_source_create_timer(queue);
    if (!timer) return nullptr;
    dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(intervalNs)), intervalNs,
                              kStatisticTimerLeewayNs);
    dispatch_source_set_event_handler(timer, std::move(block));
    dispatch_resume(timer);
    return timer;
}

uint64_t getCurrentMS() {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_usec) / 1000;
}
