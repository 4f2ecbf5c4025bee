/*
 * Provides the microphone and ear-back mixer sources, each backed by its own byte ring. The
 * capture side stores each block into the ring, and the owning mixer's pulls take exact amounts
 * from it. The source keeps a strong hold on its mixer input, while the input refers back only
 * weakly, so the pair forms no ownership cycle. The microphone source joins the send mixer at
 * creation. The ear-back source joins the play mixer only when asked.
 */
#include "Audio/TRVAudioModule/TRVAudioMicrophoneInput.h"

TRVAudioRingSource::TRVAudioRingSource() { TRVRingBufferInit(&circularBuffer_, kRingBytes, sizeof(TRVRingBuffer)); }

TRVAudioRingSource::~TRVAudioRingSource() { TRVRingBufferCleanup(&circularBuffer_); }

void TRVAudioRingSource::store(const AudioBufferList& list) {
    // Only the first buffer is stored, so the ring holds a single interleaved or mono stream.
    if (list.mBuffers.empty()) return;
    const AudioBuffer& first = list.mBuffers.front();
    TRVRingBufferStoreAll(&circularBuffer_, first.mData, first.mDataByteSize);
}

void TRVAudioRingSource::onRequire(AudioBufferList& list, uint32_t, int64_t, const std::string&) {
    if (list.mBuffers.empty()) return;
    AudioBuffer& first = list.mBuffers.front();
    TRVRingBufferTakeExact(&circularBuffer_, first.mData, first.mDataByteSize);
}

std::shared_ptr<TRVAudioMicrophoneInput> TRVAudioMicrophoneInput::initWithOutputASBD(const AudioStreamBasicDescription& format,
                                                                                     TRVAudioMixerManagerPtr sendMixer) {
    auto source = std::make_shared<TRVAudioMicrophoneInput>();
    source->sendMixer_ = sendMixer;
    // weak_from_this is valid here because the source was just made by make_shared.
    source->audioCaptureInput_ = std::make_shared<TRVAudioMixerInput>(format, source->weak_from_this());
    source->audioCaptureInput_->setRefID(0);
    // The input is enabled right after it is added.
    source->addAudioMixerInput();
    return source;
}

void TRVAudioMicrophoneInput::addAudioMixerInput() {
    const auto mixer = sendMixer_.lock();
    if (!mixer) return;
    mixer->addInput(audioCaptureInput_);
    mixer->setInputEnable(true, audioCaptureInput_);
}

void TRVAudioMicrophoneInput::removeAudioMixerInput() {
    if (const auto mixer = sendMixer_.lock()) mixer->removeInput(audioCaptureInput_);
}

std::shared_ptr<TRVAudioEarBackInput> TRVAudioEarBackInput::initWithOutputASBD(const AudioStreamBasicDescription& format,
                                                                               TRVAudioMixerManagerPtr playMixer) {
    auto source = std::make_shared<TRVAudioEarBackInput>();
    source->playMixer_ = playMixer;
    source->audioEarbackInput_ = std::make_shared<TRVAudioMixerInput>(format, source->weak_from_this());
    source->audioEarbackInput_->setRefID(4);
    return source;
}

void TRVAudioEarBackInput::addAudioMixerInput() {
    const auto mixer = playMixer_.lock();
    if (!mixer) return;
    mixer->addInput(audioEarbackInput_);
    // The remembered volume is applied before the input is enabled, so a restart keeps the last
    // level.
    mixer->setInputGain(playbackVolume_.load(), audioEarbackInput_);
    mixer->setInputEnable(true, audioEarbackInput_);
}

void TRVAudioEarBackInput::removeAudioMixerInput() {
    if (const auto mixer = playMixer_.lock()) mixer->removeInput(audioEarbackInput_);
}

void TRVAudioEarBackInput::changeEarBackVolume(float volume) {
    // An unchanged volume skips the mixer call. The stored value still governs a later add even
    // when the mixer is gone.
    if (volume == playbackVolume_.load()) return;
    playbackVolume_.store(volume);
    if (const auto mixer = playMixer_.lock()) mixer->setInputGain(volume, audioEarbackInput_);
}
