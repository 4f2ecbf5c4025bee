/*
 * Keeps a video data output's format list, settings and delegate under one mutex and carries each
 * picture from the capture path to the delegate's queue. deliver copies the delegate and queue
 * under the lock and then queues either the picture or a late-drop report. The queued blocks share
 * inFlight_ and dropPending_ with deliver as atomics, so no lock is held while the delegate runs.
 */
#include "Platform/AVFoundation/AVCaptureOutput.h"

#include <algorithm>

std::vector<OSType> AVCaptureVideoDataOutput::availableVideoCVPixelFormatTypes() const {
    std::lock_guard lock(mutex_);
    return available_;
}

void AVCaptureVideoDataOutput::setAvailableVideoCVPixelFormatTypes(std::vector<OSType> formats) {
    std::lock_guard lock(mutex_);
    available_ = std::move(formats);
}

AVVideoSettings AVCaptureVideoDataOutput::videoSettings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void AVCaptureVideoDataOutput::setVideoSettings(AVVideoSettings settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
}

// Example: the settings ask for 420v but a test narrowed the list to {BGRA}, so the find fails and
// BGRA is returned; an empty list also gives BGRA.
OSType AVCaptureVideoDataOutput::deliveredPixelFormat() const {
    std::lock_guard lock(mutex_);
    if (std::find(available_.begin(), available_.end(), settings_.pixelFormatType) != available_.end())
        return settings_.pixelFormatType;
    return available_.empty() ? kCVPixelFormatType_32BGRA : available_.front();
}

void AVCaptureVideoDataOutput::setSampleBufferDelegate(
    std::weak_ptr<AVCaptureVideoDataOutputSampleBufferDelegate> delegate, dispatch_queue_t queue) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
    queue_ = std::move(queue);
}

void AVCaptureVideoDataOutput::deliver(const CMSampleBufferRef& sampleBuffer) {
    std::weak_ptr<AVCaptureVideoDataOutputSampleBufferDelegate> delegate;
    dispatch_queue_t queue;
    {
        std::lock_guard lock(mutex_);
        delegate = delegate_;
        queue = queue_;
    }
    // Nothing is queued without both a queue and a live delegate, so inFlight_ is never raised for
    // a picture that no one will handle.
    if (!queue || delegate.expired()) return;
    std::weak_ptr<AVCaptureVideoDataOutput> weakSelf = weak_from_this();
    if (discardsLate_.load() && inFlight_.load() > 0) {
        // The delegate is still busy: this picture is late. One drop report waits at a time.
        if (dropPending_.exchange(true)) return;
        CMSetAttachment(sampleBuffer, kCMSampleBufferAttachmentKey_DroppedFrameReason,
                        std::string(kCMSampleBufferDroppedFrameReason_FrameWasLate), kCMAttachmentMode_ShouldPropagate);
        dispatch_async(queue, [weakSelf, delegate, sampleBuffer] {
            const auto self = weakSelf.lock();
            if (!self) return;
            self->dropPending_.store(false);
            if (const auto receiver = delegate.lock())
                receiver->captureOutputDidDropSampleBuffer(self.get(), sampleBuffer, self->connection_.get());
        });
        return;
    }
    // Raised before the block is queued, so a picture arriving meanwhile already counts as late;
    // the block lowers it only after the delegate has returned.
    inFlight_.fetch_add(1);
    dispatch_async(queue, [weakSelf, delegate, sampleBuffer] {
        const auto self = weakSelf.lock();
        if (!self) return;
        if (const auto receiver = delegate.lock())
            receiver->captureOutputDidOutputSampleBuffer(self.get(), sampleBuffer, self->connection_.get());
        self->inFlight_.fetch_sub(1);
    });
}
