/*
 * Getters and setters of the encoder base. The delegates, the log sink and the parameters are all
 * set and read under the one mutex, so any thread may call them. Delegates are held as weak
 * pointers and handed out as strong ones, which are null once their owner is gone.
 */
#include "TRVAVCoder/TRVVideoCoder/TRVVideoOriginEncoder.h"

TRVVideoOriginEncoder::TRVVideoOriginEncoder(std::shared_ptr<TRVVideoEncodeParam> param)
    : videoEncodeParam_(std::move(param)) {}

void TRVVideoOriginEncoder::setDelegate(std::weak_ptr<TRVVideoOriginEncoderDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<TRVVideoOriginEncoderDelegate> TRVVideoOriginEncoder::delegate() const {
    std::lock_guard lock(mutex_);
    // The strong pointer keeps the delegate alive for as long as the caller holds it, even if its
    // owner drops it in the meantime.
    return delegate_.lock();
}

void TRVVideoOriginEncoder::setLogDelegate(std::weak_ptr<TRVVideoLogDelegate> logDelegate) {
    std::lock_guard lock(mutex_);
    logDelegate_ = std::move(logDelegate);
}

std::shared_ptr<TRVVideoLogDelegate> TRVVideoOriginEncoder::logDelegate() const {
    std::lock_guard lock(mutex_);
    return logDelegate_.lock();
}

void TRVVideoOriginEncoder::setVideoEncodeParam(std::shared_ptr<TRVVideoEncodeParam> param) {
    std::lock_guard lock(mutex_);
    videoEncodeParam_ = std::move(param);
}

std::shared_ptr<TRVVideoEncodeParam> TRVVideoOriginEncoder::videoEncodeParam() const {
    std::lock_guard lock(mutex_);
    return videoEncodeParam_;
}
