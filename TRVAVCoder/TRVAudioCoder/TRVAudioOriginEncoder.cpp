/*
 * Shared state of the audio encoders: the delegates and parameters are read and written under one
 * mutex, and an atomic failure counter decides when errors reach the delegate.
 */
#include "TRVAVCoder/TRVAudioCoder/TRVAudioOriginEncoder.h"

TRVAudioOriginEncoder::TRVAudioOriginEncoder(std::shared_ptr<TRVAudioEncodeParam> param)
    : audioParam_(std::move(param)) {}

void TRVAudioOriginEncoder::setDelegate(std::weak_ptr<TRVAudioOriginEncoderDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<TRVAudioOriginEncoderDelegate> TRVAudioOriginEncoder::delegate() const {
    std::lock_guard lock(mutex_);
    // Locks the weak pointer under the mutex; the caller uses the strong pointer after the lock is
    // released.
    return delegate_.lock();
}

void TRVAudioOriginEncoder::setLogDelegate(std::weak_ptr<TRVAudioLogDelegate> logDelegate) {
    std::lock_guard lock(mutex_);
    logDelegate_ = std::move(logDelegate);
}

std::shared_ptr<TRVAudioLogDelegate> TRVAudioOriginEncoder::logDelegate() const {
    std::lock_guard lock(mutex_);
    return logDelegate_.lock();
}

void TRVAudioOriginEncoder::setAudioParam(std::shared_ptr<TRVAudioEncodeParam> param) {
    std::lock_guard lock(mutex_);
    audioParam_ = std::move(param);
}

std::shared_ptr<TRVAudioEncodeParam> TRVAudioOriginEncoder::audioParam() const {
    std::lock_guard lock(mutex_);
    return audioParam_;
}

void TRVAudioOriginEncoder::audioEncodeError() {
    // fetch_add returns the old value, so count is this failure's number: failures 1 to 5 stay
    // silent, and the sixth and each later one are reported.
    const uint32_t count = failedCount_.fetch_add(1) + 1;
    if (count < 6) return;
    if (auto receiver = delegate()) receiver->audioEncodeError(NSError::make(NSOSStatusErrorDomain, -1));
}
