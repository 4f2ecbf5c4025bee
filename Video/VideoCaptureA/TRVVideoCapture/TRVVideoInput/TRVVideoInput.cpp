/*
 * Holds the delegates and the capture context that every input shares, and the file check that the
 * file inputs use.
 */
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoInput.h"

#include <filesystem>
#include <system_error>

TRVVideoInput::TRVVideoInput(std::shared_ptr<TRVVideoParaCtx> param,
                             std::weak_ptr<TRVVideoInputDelegate> captureDelegate,
                             std::weak_ptr<TRVVideoInputLogDelegate> logDelegate,
                             std::weak_ptr<TRVVideoInputDataDelegate> dataDelegate)
    : delegate_(std::move(captureDelegate)),
      logDelegate_(std::move(logDelegate)),
      dataDelegate_(std::move(dataDelegate)),
      param_(std::move(param)) {}

// Each getter locks the shared delegate mutex and returns null once the delegate has been
// destroyed. The setters replace the pointer under the same mutex.
std::shared_ptr<TRVVideoInputDelegate> TRVVideoInput::delegate() const {
    std::lock_guard lock(delegateMutex_);
    return delegate_.lock();
}

void TRVVideoInput::setDelegate(std::weak_ptr<TRVVideoInputDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<TRVVideoInputLogDelegate> TRVVideoInput::logDelegate() const {
    std::lock_guard lock(delegateMutex_);
    return logDelegate_.lock();
}

void TRVVideoInput::setLogDelegate(std::weak_ptr<TRVVideoInputLogDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    logDelegate_ = std::move(delegate);
}

std::shared_ptr<TRVVideoInputDataDelegate> TRVVideoInput::dataDelegate() const {
    std::lock_guard lock(delegateMutex_);
    return dataDelegate_.lock();
}

void TRVVideoInput::setDataDelegate(std::weak_ptr<TRVVideoInputDataDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    dataDelegate_ = std::move(delegate);
}

bool TRVVideoInput::fileExistWithFilePath(const std::string& filePath) {
    if (filePath.empty()) return false;
    std::error_code ec;
    const auto status = std::filesystem::status(filePath, ec);
    // Any error while reading the status counts as missing.
    if (ec || !std::filesystem::exists(status)) return false;
    // std::filesystem::status follows symbolic links, so a link to a regular file passes.
    return !std::filesystem::is_directory(status);
}

void TRVVideoInput::deliver(const CMSampleBufferRef& sampleBuffer) {
    // The delegate is locked once, so it stays alive for the call; when there is none, the frame
    // is dropped.
    if (auto receiver = delegate()) receiver->videoInputDidCaptureSampleBuffer(this, sampleBuffer);
}
