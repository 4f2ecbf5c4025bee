/*
 * Builds the audio encode chain. initWithAudioParaCtx checks the parameters and always creates the
 * software AAC encoder. It adds a hardware encoder when one is requested and the factory can make
 * it. One of the two becomes the active originEncoder_, with the manager as its delegate and log
 * delegate. Frames, errors and log lines come back through audioEncodeFrame, audioEncodeError and
 * externalDDLog, and are passed on to the weakly held receivers.
 */
#include "TRVAVCoder/TRVAudioCoder/TRVAudioEncodeManager.h"

#include "TRVBasicModuleFramework/TRVLogger.h"

std::shared_ptr<TRVAudioEncodeManager> TRVAudioEncodeManager::initWithAudioParaCtx(
    std::shared_ptr<TRVAudioEncodeParam> param, std::weak_ptr<TRVAVCoderExternalDDLogDelegate> logDelegate,
    const TRVAudioEncoderFactory& factory) {
    if (!param) {
        QZLogError("TRVAudioEncodeManager: no audio encode parameters");
        return nullptr;
    }
    if (param->samplerate <= 0 || param->numOfChannels <= 0 || param->frameSize <= 0 || param->bitrate < 0) {
        QZLogError("TRVAudioEncodeManager: invalid audio encode parameters samplerate=%lld channels=%lld "
                   "frameSize=%lld bitrate=%lld",
                   static_cast<long long>(param->samplerate), static_cast<long long>(param->numOfChannels),
                   static_cast<long long>(param->frameSize), static_cast<long long>(param->bitrate));
        return nullptr;
    }

    std::shared_ptr<TRVAudioEncodeManager> manager(new TRVAudioEncodeManager());
    // The log delegate is set first so that the "audioEncoder init" line already reaches it.
    manager->logDelegate_ = std::move(logDelegate);
    manager->logOut("audioEncoder init");
    manager->audioEncodeParam_ = param;
    const bool wantsHardware = param->isUseHwEncoder;

    // The AAC encoder is made even when hardware is requested, so it is there as the fallback; if
    // it cannot be made, no manager is returned.
    if (factory.makeAACEncoder) manager->aacEncoder_ = factory.makeAACEncoder(param);
    if (!manager->aacEncoder_) {
        QZLogError("TRVAudioEncodeManager: the AAC encoder could not be created");
        return nullptr;
    }
    if (wantsHardware && factory.makeHardwareEncoder) manager->hwEncoder_ = factory.makeHardwareEncoder(param);

    // When hardware is requested but its encoder could not be made, the AAC encoder is used
    // instead and isUseHwEncoder_ reports false.
    if (wantsHardware && manager->hwEncoder_) {
        manager->originEncoder_ = manager->hwEncoder_;
        manager->isUseHwEncoder_ = true;
        manager->logOut("audioEncoder use hwEncoder");
    } else {
        manager->originEncoder_ = manager->aacEncoder_;
        manager->isUseHwEncoder_ = false;
        manager->logOut("audioEncoder use aacEncoder");
    }
    manager->originEncoder_->setDelegate(manager);
    manager->originEncoder_->setLogDelegate(manager);
    return manager;
}

void TRVAudioEncodeManager::setDelegate(std::weak_ptr<TRVAudioEncodeManagerDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = std::move(delegate);
}

void TRVAudioEncodeManager::setLogDelegate(std::weak_ptr<TRVAVCoderExternalDDLogDelegate> logDelegate) {
    std::lock_guard lock(delegateMutex_);
    logDelegate_ = std::move(logDelegate);
}

bool TRVAudioEncodeManager::encodeAudioBuffer(const std::vector<uint8_t>& pcm, uint64_t timeStamp) {
    if (pcm.empty()) {
        QZLogError("TRVAudioEncodeManager: empty PCM block at %llu refused", static_cast<unsigned long long>(timeStamp));
        return false;
    }
    // originEncoder_ is never null here, since creation returns null rather than a manager without
    // an active encoder.
    originEncoder_->encodeAudioBuffer(pcm, timeStamp);
    return true;
}

// Only the active encoder is reset; the other one keeps its state.
bool TRVAudioEncodeManager::resetCompressionSession() { return originEncoder_->resetCompressionSession(); }

void TRVAudioEncodeManager::audioEncodeFrame(const std::shared_ptr<TRVAudioFrame>& frame) {
    if (!frame) {
        QZLogError("TRVAudioEncodeManager: the encoder delivered no frame");
        return;
    }
    std::shared_ptr<TRVAudioEncodeManagerDelegate> receiver;
    {
        std::lock_guard lock(delegateMutex_);
        // The lock guards only the copy of the weak reference. The receiver is called after the
        // lock is released, so a receiver that calls setDelegate or setLogDelegate from its
        // callback does not block on the non-recursive mutex.
        receiver = delegate_.lock();
    }
    if (receiver) receiver->audioEncodeManagerFrame(frame);
}

void TRVAudioEncodeManager::audioEncodeError(const NSErrorPtr& error) {
    std::shared_ptr<TRVAudioEncodeManagerDelegate> receiver;
    {
        std::lock_guard lock(delegateMutex_);
        receiver = delegate_.lock();
    }
    if (receiver) receiver->audioEncodeManagerError(error);
}

void TRVAudioEncodeManager::externalDDLog(const std::string& line) { logOut(line); }

void TRVAudioEncodeManager::logOut(const std::string& line) const {
    std::shared_ptr<TRVAVCoderExternalDDLogDelegate> receiver;
    {
        std::lock_guard lock(delegateMutex_);
        receiver = logDelegate_.lock();
    }
    if (receiver) receiver->externalDDLog(line);
}
