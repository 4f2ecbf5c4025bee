#include "Platform/AudioToolbox/VoiceProcessor.h"

#include <algorithm>
#include <cmath>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "Platform/CoreFoundation/Immortal.h"

namespace {

constexpr float kScale = 32768.0f;

// The microphone level the gain control steers: kUnityLevel is the captured signal as it is, each
// level step above or below it kLevelStepDb more or less (-64 to +63.5 dB over the range).
constexpr int kMaxLevel = 255;
constexpr int kUnityLevel = 128;
constexpr float kLevelStepDb = 0.5f;

float levelGain(int level) {
    return std::pow(10.0f, static_cast<float>(level - kUnityLevel) * kLevelStepDb / 20.0f);
}

// The library's rates: whole 10 ms chunks, at most its highest native rate.
bool supportedRate(Float64 rate) {
    return rate >= 8000 && rate <= 48000 && std::floor(rate) == rate && static_cast<int>(rate) % 100 == 0;
}

}  // namespace

// ------------------------------------------------------------------ reference

VoiceEchoReference& VoiceEchoReference::shared() {
    static Immortal<VoiceEchoReference> reference;  // audio threads may still write at exit
    return *reference;
}

void VoiceEchoReference::write(const int16_t* samples, UInt32 frames, UInt32 channels, Float64 sampleRate) {
    if (!owner_.load() || !samples || channels == 0) return;
    std::unique_lock lock(producer_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    rate_.store(static_cast<int>(sampleRate));
    const size_t head = head_.load(std::memory_order_relaxed);
    const size_t tail = tail_.load(std::memory_order_acquire);
    if (frames > kCapacity - (head - tail)) return;  // the capture side fell behind: drop the block
    for (UInt32 i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (UInt32 c = 0; c < channels; ++c) sum += samples[static_cast<size_t>(i) * channels + c];
        ring_[(head + i) % kCapacity] = sum / (kScale * static_cast<float>(channels));
    }
    head_.store(head + frames, std::memory_order_release);
}

bool VoiceEchoReference::claim(const void* owner) {
    const void* none = nullptr;
    if (!owner || !owner_.compare_exchange_strong(none, owner)) return false;
    tail_.store(head_.load(std::memory_order_acquire), std::memory_order_release);
    return true;
}

void VoiceEchoReference::release(const void* owner) {
    const void* expected = owner;
    owner_.compare_exchange_strong(expected, nullptr);
}

bool VoiceEchoReference::readChunk(const void* owner, float* out, size_t samples) {
    if (owner_.load() != owner || samples == 0 || samples > kCapacity) return false;
    const size_t head = head_.load(std::memory_order_acquire);
    const size_t tail = tail_.load(std::memory_order_relaxed);
    if (head - tail < samples) return false;
    for (size_t i = 0; i < samples; ++i) out[i] = ring_[(tail + i) % kCapacity];
    tail_.store(tail + samples, std::memory_order_release);
    return true;
}

// ------------------------------------------------------------------ processor

std::unique_ptr<VoiceProcessor> VoiceProcessor::make(const AudioStreamBasicDescription& format, bool gainControl) {
    const UInt32 channels = format.mChannelsPerFrame;
    if (!supportedRate(format.mSampleRate) || channels == 0 || channels > 2) return nullptr;
    // The library takes ownership of the options it is given.
    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(std::make_unique<webrtc::ExtendedFilter>(true).release());
    config.Set<webrtc::DelayAgnostic>(std::make_unique<webrtc::DelayAgnostic>(true).release());
    // The experimental gain control drives an analog microphone level that this device has not.
    config.Set<webrtc::ExperimentalAgc>(std::make_unique<webrtc::ExperimentalAgc>(false).release());
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    if (!apm) return nullptr;
    const int rate = static_cast<int>(format.mSampleRate);
    const auto layout = channels == 1 ? webrtc::AudioProcessing::kMono : webrtc::AudioProcessing::kStereo;
    if (apm->Initialize(rate, rate, rate, layout, layout, webrtc::AudioProcessing::kMono) != webrtc::AudioProcessing::kNoError)
        return nullptr;
    auto* echo = apm->echo_cancellation();
    if (echo->enable_drift_compensation(false) != 0 || echo->Enable(true) != 0) return nullptr;
    if (gainControl) {
        // The library's adaptive gain control steers a microphone level; this device has none, so
        // the processor applies that level itself as a gain before processing (see kLevelStepDb).
        // Its own digital stand-in for the level (kAdaptiveDigital) moves in finer steps and took
        // about 16 s to raise a -40 dBFS talker; this way it takes about 5.
        auto* agc = apm->gain_control();
        if (agc->set_analog_level_limits(0, kMaxLevel) != 0 || agc->set_mode(webrtc::GainControl::kAdaptiveAnalog) != 0 ||
            agc->Enable(true) != 0)
            return nullptr;
    }
    return std::make_unique<VoiceProcessor>(Key{}, std::move(apm), rate, channels);
}

VoiceProcessor::VoiceProcessor(Key, std::unique_ptr<webrtc::AudioProcessing> apm, int sampleRate, UInt32 channels)
    : apm_(std::move(apm)), sampleRate_(sampleRate), channels_(channels), chunk_(static_cast<size_t>(sampleRate / 100)),
      planes_(channels, std::vector<float>(chunk_)) {
    holdsReference_ = VoiceEchoReference::shared().claim(this);
    // Room for the usual slices, so that the capture thread does not allocate.
    pendingIn_.reserve((chunk_ + 4096) * channels_);
    // One chunk of silence first: every call can then return as many frames as it was given.
    readyOut_.assign(chunk_ * channels_, 0.0f);
    readyOut_.reserve((2 * chunk_ + 4096) * channels_);
    reference_.resize(480);
}

VoiceProcessor::~VoiceProcessor() {
    if (holdsReference_) VoiceEchoReference::shared().release(this);
}

// One reference chunk per captured chunk (both are 10 ms), so that the echo keeps one distance
// from its reference whatever the order the two device threads run in; a backlog beyond what a
// room echoes is skipped through, so that the distance stays within the canceller's reach.
void VoiceProcessor::feedReference() {
    if (!holdsReference_) return;
    constexpr size_t kMaxBacklogChunks = 12;
    if (!feedReferenceChunk()) return;
    const int rate = VoiceEchoReference::shared().sampleRate();
    while (VoiceEchoReference::shared().kept() > kMaxBacklogChunks * static_cast<size_t>(rate / 100) &&
           feedReferenceChunk()) {
    }
}

bool VoiceProcessor::feedReferenceChunk() {
    auto& reference = VoiceEchoReference::shared();
    const int rate = reference.sampleRate();
    if (!supportedRate(rate)) return false;
    const size_t samples = static_cast<size_t>(rate / 100);
    if (reference_.size() < samples) reference_.resize(samples);
    if (!reference.readChunk(this, reference_.data(), samples)) return false;
    float* plane = reference_.data();
    const webrtc::StreamConfig config(rate, 1);
    apm_->ProcessReverseStream(&plane, config, config, &plane);
    return true;
}

void VoiceProcessor::processChunk() {
    for (size_t i = 0; i < chunk_; ++i) {
        for (UInt32 c = 0; c < channels_; ++c) planes_[c][i] = pendingIn_[i * channels_ + c];
    }
    pendingIn_.erase(pendingIn_.begin(), pendingIn_.begin() + static_cast<std::ptrdiff_t>(chunk_ * channels_));
    auto* agc = apm_->gain_control();
    const bool gainControl = agc->is_enabled();
    if (gainControl) applyLevel();
    float* pointers[2] = {planes_[0].data(), channels_ > 1 ? planes_[1].data() : nullptr};
    const webrtc::StreamConfig config(sampleRate_, static_cast<int>(channels_));
    feedReference();
    // The echo path's delay is estimated by the library (delay-agnostic mode).
    apm_->set_stream_delay_ms(0);
    // The level this chunk was captured at goes in; the level for the next chunk comes out.
    if (gainControl) agc->set_stream_analog_level(level_);
    apm_->ProcessStream(pointers, config, config, pointers);
    if (gainControl) level_ = std::clamp(agc->stream_analog_level(), 0, kMaxLevel);
    for (size_t i = 0; i < chunk_; ++i) {
        for (UInt32 c = 0; c < channels_; ++c) readyOut_.push_back(planes_[c][i]);
    }
}

// The level's gain, moved from the last chunk's over this chunk so that a new level does not click.
void VoiceProcessor::applyLevel() {
    const float target = levelGain(level_);
    const float step = (target - appliedGain_) / static_cast<float>(chunk_);
    for (size_t i = 0; i < chunk_; ++i) {
        const float gain = appliedGain_ + step * static_cast<float>(i + 1);
        for (UInt32 c = 0; c < channels_; ++c) planes_[c][i] *= gain;
    }
    appliedGain_ = target;
}

void VoiceProcessor::process(int16_t* samples, UInt32 frames) {
    if (!samples || frames == 0) return;
    const size_t count = static_cast<size_t>(frames) * channels_;
    for (size_t i = 0; i < count; ++i) pendingIn_.push_back(static_cast<float>(samples[i]) / kScale);
    while (pendingIn_.size() >= chunk_ * channels_) processChunk();
    const size_t ready = std::min(count, readyOut_.size());
    for (size_t i = 0; i < ready; ++i) {
        const float v = std::nearbyint(readyOut_[i] * kScale);
        samples[i] = static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
    }
    std::fill(samples + ready, samples + count, 0);
    readyOut_.erase(readyOut_.begin(), readyOut_.begin() + static_cast<std::ptrdiff_t>(ready));
}
