/*
 * Creates and owns one input of the type held in the parameter object and serves as its three
 * delegates. It passes frames, log lines and reloads on to its own weakly held receivers. Calls
 * meant for another input type are ignored, and a type switch drops the old input before it builds
 * the new one.
 */
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoInputMixManager.h"

#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoCameraInput.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoExternalInput.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoFileInput.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoYuvFileInput.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleDefine.h"

std::shared_ptr<TRVVideoInputMixManager> TRVVideoInputMixManager::initWithParam(
    std::shared_ptr<TRVVideoInputParam> param, std::weak_ptr<TRVVideoInputCaptureDelegate> captureDelegate,
    std::weak_ptr<TRVVideoInputCaptureLogDelegate> logDelegate,
    std::weak_ptr<TRVVideoCaptureReloadDataDelegate> dataDelegate) {
    // A null parameter object gets a default one, whose type then chooses the input.
    if (!param) param = std::make_shared<TRVVideoInputParam>();
    // The manager is made through make_shared so that shared_from_this works in setupVideoInput;
    // this is why the input is built here and not in the constructor.
    auto manager = std::make_shared<TRVVideoInputMixManager>(std::move(param), Key{});
    // The receivers are set before the input is built, so anything the input reports while being
    // set up finds them.
    manager->delegate_ = std::move(captureDelegate);
    manager->logDelegate_ = std::move(logDelegate);
    manager->dataDelegate_ = std::move(dataDelegate);
    manager->setupVideoInput();
    return manager;
}

TRVVideoInputMixManager::TRVVideoInputMixManager(std::shared_ptr<TRVVideoInputParam> param, Key)
    : param_(std::move(param)) {}

std::shared_ptr<TRVVideoInput> TRVVideoInputMixManager::currentVideoInput() const {
    std::lock_guard lock(mutex_);
    return videoInput_;
}

void TRVVideoInputMixManager::setupVideoInput() {
    // The old input goes before the new one exists.
    std::shared_ptr<TRVVideoInput> old;
    {
        std::lock_guard lock(mutex_);
        // The reference is taken out under the lock and released outside it. The old input is
        // destroyed there unless a pending timer or a caller still holds it.
        old = std::move(videoInput_);
        videoInput_.reset();
    }
    old.reset();

    auto self = shared_from_this();
    // The manager is cast to each input protocol; the input holds these weakly, so it does not
    // keep the manager alive.
    std::weak_ptr<TRVVideoInputDelegate> capture = std::static_pointer_cast<TRVVideoInputDelegate>(self);
    std::weak_ptr<TRVVideoInputLogDelegate> log = std::static_pointer_cast<TRVVideoInputLogDelegate>(self);
    std::weak_ptr<TRVVideoInputDataDelegate> data = std::static_pointer_cast<TRVVideoInputDataDelegate>(self);
    std::shared_ptr<TRVVideoInput> input;
    switch (param_->type()) {
        case TRVVideoInputTypeExternal:
            // Every input kind gets the same context object, param_->param().
            input = std::make_shared<TRVVideoExternalInput>(param_->param(), capture, log, data);
            break;
        case TRVVideoInputTypeFile:
            input = std::make_shared<TRVVideoFileInput>(param_->param(), capture, log, data);
            break;
        case TRVVideoInputTypeYuvFile:
            input = std::make_shared<TRVVideoYuvFileInput>(param_->param(), capture, log, data);
            break;
        // The camera type and any unknown type both lead here.
        default:
            // A camera that cannot be set up yields no input.
            input = TRVVideoCameraInput::initWithParaCtx(param_->param(), capture, log, data);
            break;
    }
    // The stored input may be null.
    std::lock_guard lock(mutex_);
    videoInput_ = std::move(input);
}

void TRVVideoInputMixManager::switchVideoInput(int64_t type) {
    // The same type keeps the running input. Any other type replaces it even while it is
    // capturing.
    if (param_->type() == type) return;
    param_->setType(type);
    setupVideoInput();
}

void TRVVideoInputMixManager::externalInputPixelBuf(const CMSampleBufferRef& sampleBuffer) {
    // The type is checked first; the cast then fails when there is no input or it is of another
    // class.
    if (param_->type() != TRVVideoInputTypeExternal) return;
    if (auto external = std::dynamic_pointer_cast<TRVVideoExternalInput>(currentVideoInput()))
        external->externalInputPixelBuf(sampleBuffer);
}

void TRVVideoInputMixManager::startCaptureWithFilePath(const std::string& filePath,
                                                       TRVVideoFileInputBase::Completion completion) {
    const int64_t type = param_->type();
    // With another type or no file input, this returns without calling the completion.
    if (type != TRVVideoInputTypeFile && type != TRVVideoInputTypeYuvFile) return;
    if (auto file = std::dynamic_pointer_cast<TRVVideoFileInputBase>(currentVideoInput()))
        file->startCaptureWithFilePath(filePath, std::move(completion));
}

void TRVVideoInputMixManager::stopCapture() {
    const int64_t type = param_->type();
    if (type != TRVVideoInputTypeFile && type != TRVVideoInputTypeYuvFile) return;
    // Stops only a file input; for any other type the call does nothing.
    if (auto file = std::dynamic_pointer_cast<TRVVideoFileInputBase>(currentVideoInput())) file->stopCapture();
}

void TRVVideoInputMixManager::setDelegate(std::weak_ptr<TRVVideoInputCaptureDelegate> delegate) {
    // mutex_ guards the receivers and videoInput_ alike.
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void TRVVideoInputMixManager::setLogDelegate(std::weak_ptr<TRVVideoInputCaptureLogDelegate> delegate) {
    std::lock_guard lock(mutex_);
    logDelegate_ = std::move(delegate);
}

void TRVVideoInputMixManager::setDataDelegate(std::weak_ptr<TRVVideoCaptureReloadDataDelegate> delegate) {
    std::lock_guard lock(mutex_);
    dataDelegate_ = std::move(delegate);
}

// The receiver is copied under the lock and called after it is released, so it may call the
// setters without waiting. The sending input is not checked, so the last armed frame of a replaced
// file input still reaches the receiver.
void TRVVideoInputMixManager::videoInputDidCaptureSampleBuffer(TRVVideoInput*, const CMSampleBufferRef& sampleBuffer) {
    std::shared_ptr<TRVVideoInputCaptureDelegate> receiver;
    {
        std::lock_guard lock(mutex_);
        receiver = delegate_.lock();
    }
    if (receiver) receiver->didOutputVideoCaptureSampleBuffer(sampleBuffer);
}

void TRVVideoInputMixManager::videoInputDidLog(TRVVideoInput*, const std::string& log) {
    std::shared_ptr<TRVVideoInputCaptureLogDelegate> receiver;
    {
        std::lock_guard lock(mutex_);
        receiver = logDelegate_.lock();
    }
    // Each log line is forwarded on the thread of the input that sent it, and only while a log
    // receiver is alive.
    if (receiver) receiver->disOutputVideoCaptureLog(log);
}

void TRVVideoInputMixManager::videoInputDidReloadData(TRVVideoInput*, const std::shared_ptr<TRVVideoParaCtx>& param) {
    std::shared_ptr<TRVVideoCaptureReloadDataDelegate> receiver;
    {
        std::lock_guard lock(mutex_);
        receiver = dataDelegate_.lock();
    }
    // A reload passes on the input's own context object unchanged.
    if (receiver) receiver->videoCaptureReloadData(param);
}
