#pragma once
// The processing behind the voice-processing I/O unit: echo cancellation against what the
// speaker plays, with optional automatic gain control, on the WebRTC audio processing module
// (Debian's webrtc-audio-processing 0.3). The gain control's microphone level is applied here, as
// a gain before processing: the device has no level of its own.
//
// Why that library: it is packaged and maintained in Debian, its echo canceller estimates the
// echo path's delay itself (the device streams here run on clocks of their own, so no delay is
// known exactly), and it carries the gain control the unit's AGC property asks for.
//
// Threads: the playback unit hands what it plays to VoiceEchoReference on its playback thread;
// the capture unit's VoiceProcessor reads it on the capture thread, so the library is only ever
// called from one thread. The reference crosses through a lock-free ring; neither side waits.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/AudioToolbox/CoreAudioTypes.h"

namespace webrtc {
class AudioProcessing;
}

// What the speaker side of the voice-processing units plays, for the one capture processor that
// holds it. Nothing is kept while no processor holds it.
class VoiceEchoReference {
public:
    static VoiceEchoReference& shared();

    // Playback thread: one played block (16-bit interleaved). A second speaker writing at the
    // same moment is left out rather than waited for.
    void write(const int16_t* samples, UInt32 frames, UInt32 channels, Float64 sampleRate);

    // Capture side. claim() answers false when another processor holds the reference; it drops
    // whatever was kept, so echo from before the claim is not matched against new capture.
    bool claim(const void* owner);
    void release(const void* owner);
    // Owner only: the rate of what is kept, and (when at least 10 ms of it is kept) moves 10 ms
    // of it (mono) into `out`, which holds rate / 100 samples. Answers whether it did.
    int sampleRate() const { return rate_.load(); }
    size_t kept() const { return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire); }
    bool readChunk(const void* owner, float* out, size_t samples);

private:
    static constexpr size_t kCapacity = 1 << 16;  // over a second at 48 kHz
    std::vector<float> ring_ = std::vector<float>(kCapacity);
    std::atomic<size_t> head_{0};  // written by the producer
    std::atomic<size_t> tail_{0};  // written by the owner
    std::atomic<int> rate_{0};
    std::atomic<const void*> owner_{nullptr};
    std::mutex producer_;
};

// One capture stream's processing. Works in the library's 10 ms chunks, so what it returns lags
// what it is given by one chunk.
class VoiceProcessor {
public:
    // Null when the library cannot process that format (rates that are not a whole number of
    // samples per 10 ms, more than two channels).
    static std::unique_ptr<VoiceProcessor> make(const AudioStreamBasicDescription& format, bool gainControl);
    ~VoiceProcessor();
    VoiceProcessor(const VoiceProcessor&) = delete;
    VoiceProcessor& operator=(const VoiceProcessor&) = delete;

    // Capture thread: processes `frames` frames of 16-bit interleaved samples in place.
    void process(int16_t* samples, UInt32 frames);
    bool holdsReference() const { return holdsReference_; }

private:
    struct Key {
        explicit Key() = default;
    };

public:
    VoiceProcessor(Key, std::unique_ptr<webrtc::AudioProcessing> apm, int sampleRate, UInt32 channels);

private:
    void feedReference();
    bool feedReferenceChunk();
    void processChunk();
    void applyLevel();

    std::unique_ptr<webrtc::AudioProcessing> apm_;
    const int sampleRate_;
    const UInt32 channels_;
    const size_t chunk_;  // frames per 10 ms
    bool holdsReference_ = false;
    std::vector<float> pendingIn_;   // interleaved, not yet a whole chunk
    std::vector<float> readyOut_;    // interleaved, processed and not yet returned
    std::vector<std::vector<float>> planes_;  // one chunk, one plane per channel
    std::vector<float> reference_;   // one reference chunk
    int level_ = 128;                // the gain control's microphone level for the next chunk
    float appliedGain_ = 1.0f;       // that level's gain as applied to the last chunk
};
