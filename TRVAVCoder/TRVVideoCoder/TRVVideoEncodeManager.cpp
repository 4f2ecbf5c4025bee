/*
 * Owns a software encoder and an optional hardware video encoder and routes every call to the
 * active one, originEncoder_. Creation validates the parameters, picks the plug-in or the internal
 * software encoder by whether a plug-in is registered, and also makes a hardware encoder on system
 * version 8.0 or later. It starts on hardware only when hardware is asked for and available.
 * Frames, errors and log lines come back through the manager as the encoders' delegate. mutex_
 * guards the pointers and flags, and calls into encoders and delegates are made after it is
 * released.
 */
#include "TRVAVCoder/TRVVideoCoder/TRVVideoEncodeManager.h"

#include "TRVAVCoder/TRVVideoCoder/TRVPlginManager.h"
#include "TRVBasicModuleFramework/TRVLogger.h"

std::shared_ptr<TRVVideoEncodeManager> TRVVideoEncodeManager::initWithVideoParaCtx(
    std::shared_ptr<TRVVideoEncodeParam> param, std::weak_ptr<TRVAVCoderExternalDDLogDelegate> logDelegate,
    const TRVVideoEncoderFactory& factory) {
    if (!validParam(param)) return nullptr;

    std::shared_ptr<TRVVideoEncodeManager> manager(new TRVVideoEncodeManager());
    // Set before the first line, so that creation is already logged.
    manager->logDelegate_ = std::move(logDelegate);
    manager->logOut("videoEncoder init");
    manager->videoEncodeParam_ = param;
    const bool wantsHardware = param->isUseHwEncoder;

    std::shared_ptr<TRVVideoOriginEncoder> software;
    // A registered plug-in replaces the internal software encoder; a missing maker for the chosen
    // kind leaves software null and creation fails.
    if (TRVPlginManager::sharedManager()->getH264EncodePluginClass()) {
        manager->logOut("videoEncoder init sw external");
        if (factory.makeExternalEncoder) software = factory.makeExternalEncoder(param);
    } else {
        manager->logOut("videoEncoder init sw internal");
        if (factory.makeInternalEncoder) software = factory.makeInternalEncoder(param);
    }
    if (!software) {
        QZLogError("TRVVideoEncodeManager: the software video encoder could not be created");
        return nullptr;
    }

    // Made whether or not it was asked for, so that a failing software encoder can fall back.
    std::shared_ptr<TRVVideoOriginEncoder> hardware;
    // With no version query the version counts as 0.0, so no hardware encoder is made.
    const double systemVersion = factory.systemVersion ? factory.systemVersion() : 0.0;
    if (systemVersion >= 8.0 && factory.makeHardwareEncoder) hardware = factory.makeHardwareEncoder(param);

    std::shared_ptr<TRVVideoOriginEncoder> active;
    {
        std::lock_guard lock(manager->mutex_);
        manager->swEncoder_ = software;
        manager->hwEncoder_ = hardware;
        // For example, when hardware is wanted but systemVersion is 7.0, hardware is null, so the
        // software encoder starts and isUseHwEncoder_ is false.
        manager->isUseHwEncoder_ = wantsHardware && hardware;
        manager->originEncoder_ = manager->isUseHwEncoder_ ? hardware : software;
        active = manager->originEncoder_;
    }
    manager->logOut(active == hardware ? "videoEncoder use hwEncoder" : "videoEncoder use swEncoder");
    // Called outside the lock, as with every call into an encoder here.
    manager->adopt(active);
    // Set only after every step has succeeded; a returned manager clears the plug-in registration
    // when it is destroyed.
    manager->ownsPluginRegistration_ = true;
    return manager;
}

TRVVideoEncodeManager::~TRVVideoEncodeManager() {
    // After this the registered plug-in class is gone, and the next sharedManager() starts empty.
    if (ownsPluginRegistration_) TRVPlginManager::destoryInstance();
}

bool TRVVideoEncodeManager::validParam(const std::shared_ptr<TRVVideoEncodeParam>& param) {
    if (!param) {
        QZLogError("TRVVideoEncodeManager: no video encode parameters");
        return false;
    }
    // Zero sizes and rates pass; only negative values are rejected.
    if (param->width < 0 || param->height < 0 || param->maxFramerate < 0 || param->maxBitrate < 0 ||
        param->targetBitrate < 0 || param->gopSize < 0) {
        QZLogError("TRVVideoEncodeManager: invalid video encode parameters %lldx%lld fps=%lld bitrate=%lld "
                   "target=%lld gop=%lld",
                   static_cast<long long>(param->width), static_cast<long long>(param->height),
                   static_cast<long long>(param->maxFramerate), static_cast<long long>(param->maxBitrate),
                   static_cast<long long>(param->targetBitrate), static_cast<long long>(param->gopSize));
        return false;
    }
    return true;
}

void TRVVideoEncodeManager::adopt(const std::shared_ptr<TRVVideoOriginEncoder>& encoder) {
    // Before the delegates: a session opened now logs no more than one opened at creation did.
    encoder->willBecomeActive();
    // Weak pointers, so an encoder never keeps the manager alive.
    encoder->setDelegate(weak_from_this());
    encoder->setLogDelegate(weak_from_this());
}

void TRVVideoEncodeManager::setDelegate(std::weak_ptr<TRVVideoEncodeManagerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void TRVVideoEncodeManager::setLogDelegate(std::weak_ptr<TRVAVCoderExternalDDLogDelegate> logDelegate) {
    std::lock_guard lock(mutex_);
    logDelegate_ = std::move(logDelegate);
}

bool TRVVideoEncodeManager::encodeSampleBuffer(const CMSampleBufferRef& sampleBuffer, uint64_t timeStamp) {
    if (!sampleBuffer) {
        QZLogError("TRVVideoEncodeManager: no sample buffer to encode at %llu", static_cast<unsigned long long>(timeStamp));
        return false;
    }
    // originEncoder_ is never null after creation: it starts as a non-null encoder, and a switch
    // only picks swEncoder_ or a non-null hwEncoder_.
    originEncoder()->encodeSampleBuffer(sampleBuffer, timeStamp);
    return true;
}

void TRVVideoEncodeManager::setVideoRate(uint32_t bitrate, uint32_t framerate) {
    originEncoder()->setVideoRate(bitrate, framerate);
}

void TRVVideoEncodeManager::nextFrameForceIFrame() { originEncoder()->nextFrameForceIFrame(); }

bool TRVVideoEncodeManager::resetCompressionSession() { return originEncoder()->resetCompressionSession(); }

void TRVVideoEncodeManager::resetOutputClock() {
    std::shared_ptr<TRVVideoOriginEncoder> software;
    std::shared_ptr<TRVVideoOriginEncoder> hardware;
    {
        std::lock_guard lock(mutex_);
        software = swEncoder_;
        hardware = hwEncoder_;
    }
    // Both encoders are reset, whether active or not.
    if (software) software->resetOutputClock();
    if (hardware) hardware->resetOutputClock();
}

bool TRVVideoEncodeManager::setVideoEncodeParam(std::shared_ptr<TRVVideoEncodeParam> param) {
    if (!validParam(param)) return false;
    std::shared_ptr<TRVVideoOriginEncoder> active;
    {
        std::lock_guard lock(mutex_);
        videoEncodeParam_ = param;
        active = originEncoder_;
    }
    // Only the active encoder gets the new parameters; the other keeps those it had.
    active->setVideoEncodeParam(std::move(param));
    return true;
}

bool TRVVideoEncodeManager::requestSwitchEncoder() {
    std::shared_ptr<TRVVideoOriginEncoder> active;
    const char* line = nullptr;
    {
        std::lock_guard lock(mutex_);
        // Hardware to software always succeeds; software to hardware needs a hardware encoder, or
        // else nothing changes and false is returned.
        if (isUseHwEncoder_) {
            originEncoder_ = swEncoder_;
            isUseHwEncoder_ = false;
            line = "hwEncoder switch to swEncoder";
        } else if (hwEncoder_) {
            originEncoder_ = hwEncoder_;
            isUseHwEncoder_ = true;
            line = "h264Encoder switch to hwEncoder";
        }
        active = originEncoder_;
    }
    if (!line) {
        logOut("videoEncoder requestSwitchEncoder failed");
        return false;
    }
    logOut(line);
    // The newly active encoder is prepared and given the manager as its delegate again, as at
    // creation.
    adopt(active);
    return true;
}

bool TRVVideoEncodeManager::isUseHwEncoder() const {
    std::lock_guard lock(mutex_);
    return isUseHwEncoder_;
}

std::shared_ptr<TRVVideoOriginEncoder> TRVVideoEncodeManager::swEncoder() const {
    std::lock_guard lock(mutex_);
    return swEncoder_;
}

std::shared_ptr<TRVVideoOriginEncoder> TRVVideoEncodeManager::hwEncoder() const {
    std::lock_guard lock(mutex_);
    return hwEncoder_;
}

std::shared_ptr<TRVVideoOriginEncoder> TRVVideoEncodeManager::originEncoder() const {
    std::lock_guard lock(mutex_);
    return originEncoder_;
}

std::shared_ptr<TRVVideoEncodeParam> TRVVideoEncodeManager::videoEncodeParam() const {
    std::lock_guard lock(mutex_);
    return videoEncodeParam_;
}

void TRVVideoEncodeManager::videoEncodeFrame(const std::shared_ptr<TRVVideoFrame>& frame) {
    if (!frame) {
        QZLogError("TRVVideoEncodeManager: the encoder delivered no frame");
        return;
    }
    if (auto receiver = currentDelegate()) receiver->videoEncodeManagerFrame(frame);
}

void TRVVideoEncodeManager::videoEncodeError(const NSErrorPtr& error) {
    if (auto receiver = currentDelegate()) receiver->videoEncodeManagerError(error);
}

// Encoder log lines go out through the manager's own log delegate.
void TRVVideoEncodeManager::videoDDLog(const std::string& line) { logOut(line); }

std::shared_ptr<TRVVideoEncodeManagerDelegate> TRVVideoEncodeManager::currentDelegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void TRVVideoEncodeManager::logOut(const std::string& line) const {
    // The receiver is copied under the lock and called after it, so a log delegate that calls back
    // into the manager does not block on mutex_.
    std::shared_ptr<TRVAVCoderExternalDDLogDelegate> receiver;
    {
        std::lock_guard lock(mutex_);
        receiver = logDelegate_.lock();
    }
    if (receiver) receiver->externalDDLog(line);
}
