#pragma once
// The audio hardware behind the I/O units: a duplex device that opens capture and playback
// streams of 16-bit signed interleaved PCM at the rate and channel count asked for.
//
// A stream runs from its opening to its destruction on a dispatch queue of its own (its I/O
// thread); the destructor stops it and returns only once no callback is in flight any more.
//
// Two backends: VirtualAudioDevice, clocked by its own thread, whose microphone is a source that
// tests (or the sample application) set and whose speaker hands every played block to a sink;
// and PulseAudio (PulseAudioDevice.h), used whenever a PulseAudio server is reachable.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/AudioToolbox/CoreAudioTypes.h"
#include "Platform/Dispatch/Dispatch.h"

class AudioDeviceStream {
public:
    virtual ~AudioDeviceStream() = default;
};

class AudioDevice {
public:
    // The captured block (one interleaved buffer) and its time stamp (sample time and host time).
    using CaptureHandler = std::function<void(const AudioBuffer& block, UInt32 frames, const AudioTimeStamp& time)>;
    // Fill `block` (one interleaved buffer of frames × bytes per frame) with what is to be played.
    using RenderHandler = std::function<void(AudioBuffer& block, UInt32 frames, const AudioTimeStamp& time)>;

    virtual ~AudioDevice() = default;
    virtual std::string name() const = 0;
    // A running stream, or null when the device cannot open one in that format.
    virtual std::unique_ptr<AudioDeviceStream> openCapture(const AudioStreamBasicDescription& format,
                                                           UInt32 framesPerSlice, CaptureHandler handler) = 0;
    virtual std::unique_ptr<AudioDeviceStream> openPlayback(const AudioStreamBasicDescription& format,
                                                            UInt32 framesPerSlice, RenderHandler handler) = 0;

    // The device the I/O units use: the one set with setCurrentDevice, else PulseAudio when a
    // server is reachable (checked when a unit is created), else the shared virtual device.
    static std::shared_ptr<AudioDevice> currentDevice();
    // Null restores the automatic choice.
    static void setCurrentDevice(std::shared_ptr<AudioDevice> device);
};

// A duplex device without hardware: each open stream is clocked by its own thread at the real
// pace of its rate, one slice at a time. The microphone delivers what the source writes (silence
// without one); the speaker hands each rendered block to the sink.
class VirtualAudioDevice : public AudioDevice, public std::enable_shared_from_this<VirtualAudioDevice> {
public:
    // Fill `samples` (frames × channels interleaved) with the next captured samples.
    using Source = std::function<void(int16_t* samples, UInt32 frames, UInt32 channels, Float64 sampleRate)>;
    using Sink = std::function<void(const int16_t* samples, UInt32 frames, UInt32 channels, Float64 sampleRate)>;

    static std::shared_ptr<VirtualAudioDevice> shared();
    static std::shared_ptr<VirtualAudioDevice> make();

    std::string name() const override { return "virtual"; }
    std::unique_ptr<AudioDeviceStream> openCapture(const AudioStreamBasicDescription& format, UInt32 framesPerSlice,
                                                   CaptureHandler handler) override;
    std::unique_ptr<AudioDeviceStream> openPlayback(const AudioStreamBasicDescription& format, UInt32 framesPerSlice,
                                                    RenderHandler handler) override;

    void setSource(Source source);
    void setSink(Sink sink);
    // A sine tone of that frequency and amplitude as the microphone.
    static Source toneSource(double frequency, int16_t amplitude);
    int openCaptureStreams() const { return captureStreams_.load(); }
    int openPlaybackStreams() const { return playbackStreams_.load(); }

private:
    friend class VirtualAudioStream;
    VirtualAudioDevice() = default;
    void capture(int16_t* samples, UInt32 frames, UInt32 channels, Float64 rate);
    void play(const int16_t* samples, UInt32 frames, UInt32 channels, Float64 rate);

    mutable std::mutex mutex_;
    Source source_;
    Sink sink_;
    std::atomic<int> captureStreams_{0};
    std::atomic<int> playbackStreams_{0};
};

// Whether a PulseAudio server answers (without starting one).
bool PulseAudioServerReachable(const char* server = nullptr);
// A device on the PulseAudio server (null: the default server), or null when none answers.
std::shared_ptr<AudioDevice> MakePulseAudioDevice(const char* server = nullptr);
