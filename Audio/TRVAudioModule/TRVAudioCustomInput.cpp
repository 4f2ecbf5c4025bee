/*
 * Feeds host-supplied PCM into the play mixer and the send mixer through two rings of kRingBytes
 * each. initWithTask builds the object inside a shared_ptr, creates the two mixer inputs and the
 * rings, then registers the inputs. The host writes blocks with inputAudioData, and each mixer
 * thread pulls its side through onRequire, which routes by reference ID. ringsMutex_ and running_
 * guard every ring access, so after stopCustomInput each ring call becomes a no-op, a 0 or
 * silence.
 */
#include "Audio/TRVAudioModule/TRVAudioCustomInput.h"

#include <algorithm>
#include <cstring>

#include "Audio/TRVAudioModule/TRVAudioManager.h"
#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"

std::shared_ptr<TRVAudioCustomInput> TRVAudioCustomInput::initWithTask(const TRVAudioCustomInputTask& task) {
    // The object is put in a shared_ptr before set-up because setUpAudioCustomInputModule calls
    // weak_from_this, which yields an empty pointer for an object that no shared_ptr owns yet.
    std::shared_ptr<TRVAudioCustomInput> input(new TRVAudioCustomInput);
    input->needPlay_ = task.needPlay;
    input->needSend_ = task.needSend;
    input->needCacheClear_ = task.needCacheClear;
    input->audioDescription_ = task.audioDescription;
    input->setUpAudioCustomInputModule();
    input->startAudioCustomInput();
    return input;
}

TRVAudioCustomInput::~TRVAudioCustomInput() {
    std::lock_guard lock(ringsMutex_);
    // stopCustomInput may already have cleaned the rings; running_ keeps them from being cleaned
    // twice.
    if (!running_) return;
    TRVRingBufferCleanup(&circularPlayBuffer_);
    TRVRingBufferCleanup(&circularSendBuffer_);
}

void TRVAudioCustomInput::setUpAudioCustomInputModule() {
    playerInput_ = std::make_shared<TRVAudioMixerInput>(audioDescription_, weak_from_this());
    playerInput_->setRefID(kPlayerRefID);
    senderInput_ = std::make_shared<TRVAudioMixerInput>(audioDescription_, weak_from_this());
    senderInput_->setRefID(kSenderRefID);
    std::lock_guard lock(ringsMutex_);
    TRVRingBufferInit(&circularPlayBuffer_, kRingBytes, sizeof(TRVRingBuffer));
    TRVRingBufferInit(&circularSendBuffer_, kRingBytes, sizeof(TRVRingBuffer));
    running_ = true;
}

void TRVAudioCustomInput::startAudioCustomInput() {
    const auto manager = TRVAudioManager::sharedInstance();
    // Each mixer is optional, and a missing one leaves that side unregistered. A side that is not
    // wanted still goes into its mixer, but is muted with gain 0.
    if (const auto play = manager->playMixerManager()) {
        play->addInput(playerInput_);
        play->setInputGain(1.0f, playerInput_);
        play->setInputEnable(true, playerInput_);
        if (!needPlay_) play->setInputGain(0.0f, playerInput_);
    }
    if (const auto send = manager->sendMixerManager()) {
        send->addInput(senderInput_);
        if (!needSend_) send->setInputGain(0.0f, senderInput_);
    }
    TRVAudioLog(1, "audio custom input started");
}

void TRVAudioCustomInput::inputAudioData(const void* data, int32_t size) {
    // Null data and non-positive sizes are dropped, so the cast to uint32_t below never wraps.
    if (!data || size <= 0) return;
    std::lock_guard lock(ringsMutex_);
    if (!running_) return;
    TRVRingBufferStoreAll(&circularPlayBuffer_, data, static_cast<uint32_t>(size));
    TRVRingBufferStoreAll(&circularSendBuffer_, data, static_cast<uint32_t>(size));
}

void TRVAudioCustomInput::cleanCustomAudioData() {
    std::lock_guard lock(ringsMutex_);
    if (!running_) return;
    TRVRingBufferClear(&circularPlayBuffer_);
    TRVRingBufferClear(&circularSendBuffer_);
}

void TRVAudioCustomInput::stopCustomInput() {
    // The inputs leave the mixers first. The rings are then torn down under the lock, so a pull
    // that comes later sees running_ false.
    const auto manager = TRVAudioManager::sharedInstance();
    if (const auto play = manager->playMixerManager()) play->removeInput(playerInput_);
    if (const auto send = manager->sendMixerManager()) send->removeInput(senderInput_);
    std::lock_guard lock(ringsMutex_);
    if (!running_) return;
    running_ = false;
    TRVRingBufferCleanup(&circularPlayBuffer_);
    TRVRingBufferCleanup(&circularSendBuffer_);
}

int32_t TRVAudioCustomInput::buffered(TRVRingBuffer& ring) {
    std::lock_guard lock(ringsMutex_);
    if (!running_) return 0;
    int32_t stored = 0;
    TRVRingBufferTail(&ring, &stored);
    return stored;
}

int32_t TRVAudioCustomInput::playBufferedBytes() { return buffered(circularPlayBuffer_); }
int32_t TRVAudioCustomInput::sendBufferedBytes() { return buffered(circularSendBuffer_); }

void TRVAudioCustomInput::onRequire(AudioBufferList& list, uint32_t, int64_t reference, const std::string&) {
    if (list.mBuffers.empty()) return;
    AudioBuffer& first = list.mBuffers.front();
    if (!first.mData) return;
    // The mixer thread only tries the lock, so it never waits on a producer. A busy lock, a
    // stopped input or an unknown reference all give a silent first buffer, and only the first
    // buffer of the list is ever filled.
    std::unique_lock lock(ringsMutex_, std::try_to_lock);
    if (!lock.owns_lock() || !running_ || (reference != kPlayerRefID && reference != kSenderRefID)) {
        std::memset(first.mData, 0, first.mDataByteSize);
        return;
    }
    if (reference == kPlayerRefID) {
        takeFromRing(circularPlayBuffer_, first, "audio custom input playbuffer availableBytes > halfSecondData");
    } else {
        takeFromRing(circularSendBuffer_, first, "audio custom input sendbuffer availableBytes > halfSecondData");
    }
}

void TRVAudioCustomInput::takeFromRing(TRVRingBuffer& ring, AudioBuffer& out, const char* overflowLog) {
    if (needCacheClear_) {
        // Half a second of the supplied format; a longer backlog loses its oldest 0.4 s (whole
        // frames, so that the channels stay in step).
        const uint32_t bytesPerFrame = std::max<uint32_t>(audioDescription_.mBytesPerFrame, 1);
        // bytesPerFrame is clamped to 1, so a zero mBytesPerFrame still yields a threshold.
        // Example: at 16000 Hz mono 16-bit, with 2 bytes per frame, halfSecond is 16000 bytes.
        // With 20000 bytes stored, trimFrames is 6400, so 12800 bytes are consumed and 7200
        // remain.
        const auto halfSecond = static_cast<int32_t>(audioDescription_.mSampleRate * bytesPerFrame * 0.5);
        int32_t stored = 0;
        TRVRingBufferTail(&ring, &stored);
        if (stored > halfSecond) {
            const auto trimFrames = static_cast<int32_t>(audioDescription_.mSampleRate * 0.5 * 0.8);
            // The min keeps the consume within what is actually stored.
            TRVRingBufferConsume(&ring, std::min(stored, trimFrames * static_cast<int32_t>(bytesPerFrame)));
            TRVAudioLog(1, "%s", overflowLog);
        }
    }
    TRVRingBufferTakeExact(&ring, out.mData, out.mDataByteSize);
}
