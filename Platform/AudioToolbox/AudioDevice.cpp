/*
 * Supplies audio devices that hand capture slices to a handler and pull render slices from one on
 * a steady beat. The current device is whatever setCurrentDevice stored; otherwise a PulseAudio
 * device when a server answers, otherwise the shared virtual device. Every stream is a LoopStream,
 * which runs one loop closure on its own dispatch queue until its destructor clears the running
 * flag and waits for the queue. Virtual streams pace themselves on absolute steady-clock deadlines
 * and route samples through an optional source and sink, while PulseAudio streams are paced by
 * blocking pa_simple reads and writes.
 */
#include "Platform/AudioToolbox/AudioDevice.h"

#include "Platform/CoreFoundation/Immortal.h"

#include <chrono>
#include <cmath>
#include <thread>

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>

namespace {

// The device chosen by setCurrentDevice; kept past exit for streams still running.
struct CurrentDevice {
    // Guards device; both currentDevice and setCurrentDevice take it.
    std::mutex mutex;
    std::shared_ptr<AudioDevice> device;
};
CurrentDevice& current() {
    static Immortal<CurrentDevice> c;
    return *c;
}

// The time stamp of the slice-th slice of a stream.
AudioTimeStamp sliceTimeStamp(UInt64 slice, UInt32 framesPerSlice) {
    AudioTimeStamp time;
    // Sample time counts frames from the stream's start, multiplied in UInt64 before converting:
    // slice 3 at 1024 frames per slice gives 3072.
    time.mSampleTime = static_cast<Float64>(slice * framesPerSlice);
    // Host time is read when the slice is handled, not derived from the sample time.
    time.mHostTime = dispatch_monotonic_now_ns();
    time.mFlags = kAudioTimeStampSampleHostTimeValid;
    return time;
}

// Runs `body` over and over on a queue of its own until the stream is destroyed; the destructor
// waits for the pass in flight.
class LoopStream : public AudioDeviceStream {
public:
    LoopStream(const std::string& label, std::function<bool(const std::atomic<bool>& running)> loop)
        : queue_(dispatch_queue_create(label)) {
        running_.store(true);
        // The loop reads running_ through this, so running_ must outlive the loop; the
        // destructor's wait on the same queue provides that. The loop's bool result is discarded.
        dispatch_async(queue_, [this, loop = std::move(loop)] { loop(running_); });
    }
    ~LoopStream() override {
        // Cleared first so the loop leaves at its next check; the empty block queued behind it
        // then returns only after the loop has finished.
        running_.store(false);
        dispatch_sync(queue_, [] {});
    }

private:
    dispatch_queue_t queue_;
    std::atomic<bool> running_{false};
};

}  // namespace

// An explicitly chosen device wins; without one, each call probes PulseAudio afresh (up to a
// second) and builds a new device rather than caching it.
std::shared_ptr<AudioDevice> AudioDevice::currentDevice() {
    {
        std::lock_guard lock(current().mutex);
        if (current().device) return current().device;
    }
    if (auto pulse = MakePulseAudioDevice()) return pulse;
    return VirtualAudioDevice::shared();
}

void AudioDevice::setCurrentDevice(std::shared_ptr<AudioDevice> device) {
    std::lock_guard lock(current().mutex);
    current().device = std::move(device);
}

// ------------------------------------------------------------------ virtual device

std::shared_ptr<VirtualAudioDevice> VirtualAudioDevice::shared() {
    static Immortal<std::shared_ptr<VirtualAudioDevice>> device(make());  // streams may still use it at exit
    return *device;
}

// Must be owned by a shared_ptr because openCapture and openPlayback call shared_from_this.
std::shared_ptr<VirtualAudioDevice> VirtualAudioDevice::make() {
    return std::shared_ptr<VirtualAudioDevice>(new VirtualAudioDevice);
}

void VirtualAudioDevice::setSource(Source source) {
    std::lock_guard lock(mutex_);
    source_ = std::move(source);
}

void VirtualAudioDevice::setSink(Sink sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

// The phase lives behind a shared_ptr, so every copy of the returned function continues one
// waveform across calls. At 440 Hz and 48000 Hz the step is about 0.0576 rad per frame, and fmod
// keeps the phase within [0, 2π).
VirtualAudioDevice::Source VirtualAudioDevice::toneSource(double frequency, int16_t amplitude) {
    auto phase = std::make_shared<double>(0.0);
    return [phase, frequency, amplitude](int16_t* samples, UInt32 frames, UInt32 channels, Float64 rate) {
        const double step = 2.0 * M_PI * frequency / rate;
        for (UInt32 i = 0; i < frames; ++i) {
            const auto v = static_cast<int16_t>(std::lrint(amplitude * std::sin(*phase)));
            // Every channel of a frame gets the same value.
            for (UInt32 c = 0; c < channels; ++c) samples[i * channels + c] = v;
            *phase = std::fmod(*phase + step, 2.0 * M_PI);
        }
    };
}

// The source is copied under the lock and called outside it, so a slow source never blocks
// setSource and a source may call setSource itself. Without a source the caller's samples are left
// untouched.
void VirtualAudioDevice::capture(int16_t* samples, UInt32 frames, UInt32 channels, Float64 rate) {
    Source source;
    {
        std::lock_guard lock(mutex_);
        source = source_;
    }
    if (source) source(samples, frames, channels, rate);
}

// Same copy-then-call pattern as capture; without a sink the rendered samples are simply dropped.
void VirtualAudioDevice::play(const int16_t* samples, UInt32 frames, UInt32 channels, Float64 rate) {
    Sink sink;
    {
        std::lock_guard lock(mutex_);
        sink = sink_;
    }
    if (sink) sink(samples, frames, channels, rate);
}

// One stream of the virtual device: a slice every frames/rate seconds, on absolute deadlines so
// that the pace does not drift.
class VirtualAudioStream : public AudioDeviceStream {
public:
    VirtualAudioStream(std::shared_ptr<VirtualAudioDevice> device, bool capture, const AudioStreamBasicDescription& format,
                       UInt32 framesPerSlice, AudioDevice::CaptureHandler onCapture, AudioDevice::RenderHandler onRender)
        : device_(std::move(device)), capture_(capture) {
        (capture_ ? device_->captureStreams_ : device_->playbackStreams_).fetch_add(1);
        const UInt32 channels = format.mChannelsPerFrame;
        const Float64 rate = format.mSampleRate;
        // The loop holds its own reference, so the device stays alive for as long as the loop can
        // run.
        auto dev = device_;
        loop_ = std::make_unique<LoopStream>(
            capture ? "trv.audio.device.in" : "trv.audio.device.out",
            [dev, capture, channels, rate, framesPerSlice, onCapture = std::move(onCapture),
             onRender = std::move(onRender)](const std::atomic<bool>& running) {
                std::vector<int16_t> samples(static_cast<size_t>(framesPerSlice) * channels);
                // One slice lasts frames/rate seconds: 1024 frames at 48000 Hz is about 21.3 ms.
                const auto period = std::chrono::duration<double>(framesPerSlice / rate);
                const auto start = std::chrono::steady_clock::now();
                UInt64 slice = 0;
                while (running.load()) {
                    // Slice k fires at start + (k+1) periods, measured from start rather than from
                    // the last wake, so a late wake does not shift later slices. The first slice
                    // comes one period after start.
                    std::this_thread::sleep_until(
                        start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period * (slice + 1)));
                    // Rechecked after sleeping so a stopping stream delivers no further slice; the
                    // destructor may wait up to one period here.
                    if (!running.load()) break;
                    const AudioTimeStamp time = sliceTimeStamp(slice, framesPerSlice);
                    // The byte size is frames × channels × 2, for example 1024 × 2 × 2 = 4096.
                    AudioBuffer block{channels, static_cast<UInt32>(samples.size() * sizeof(int16_t)), samples.data()};
                    if (capture) {
                        // Zeroed so capture with no source delivers silence.
                        std::fill(samples.begin(), samples.end(), 0);
                        dev->capture(samples.data(), framesPerSlice, channels, rate);
                        onCapture(block, framesPerSlice, time);
                    } else {
                        // Zeroed so a handler that writes nothing plays silence.
                        std::fill(samples.begin(), samples.end(), 0);
                        onRender(block, framesPerSlice, time);
                        dev->play(samples.data(), framesPerSlice, channels, rate);
                    }
                    ++slice;
                }
                return true;
            });
    }
    ~VirtualAudioStream() override {
        // The loop is stopped before the count drops, so no slice runs for an uncounted stream.
        loop_.reset();
        (capture_ ? device_->captureStreams_ : device_->playbackStreams_).fetch_sub(1);
    }

private:
    std::shared_ptr<VirtualAudioDevice> device_;
    const bool capture_;
    std::unique_ptr<LoopStream> loop_;
};

std::unique_ptr<AudioDeviceStream> VirtualAudioDevice::openCapture(const AudioStreamBasicDescription& format,
                                                                   UInt32 framesPerSlice, CaptureHandler handler) {
    // Only the rate, the channel count, the slice size and the handler are checked; samples are
    // treated as 16-bit interleaved.
    if (format.mSampleRate <= 0 || format.mChannelsPerFrame == 0 || framesPerSlice == 0 || !handler) return nullptr;
    return std::make_unique<VirtualAudioStream>(shared_from_this(), true, format, framesPerSlice, std::move(handler),
                                                nullptr);
}

std::unique_ptr<AudioDeviceStream> VirtualAudioDevice::openPlayback(const AudioStreamBasicDescription& format,
                                                                    UInt32 framesPerSlice, RenderHandler handler) {
    if (format.mSampleRate <= 0 || format.mChannelsPerFrame == 0 || framesPerSlice == 0 || !handler) return nullptr;
    return std::make_unique<VirtualAudioStream>(shared_from_this(), false, format, framesPerSlice, nullptr,
                                                std::move(handler));
}

// ------------------------------------------------------------------ PulseAudio

bool PulseAudioServerReachable(const char* server) {
    // Connects without autospawn and iterates the main loop without blocking, polling every 2 ms
    // for up to one second; true only once the context reaches READY.
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return false;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "TRVLiveStreaming");
    bool ready = false;
    if (context && pa_context_connect(context, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < deadline) {
            pa_mainloop_iterate(loop, 0, nullptr);
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY) {
                ready = true;
                break;
            }
            // Ends early once the context has failed or terminated instead of waiting out the
            // deadline.
            if (!PA_CONTEXT_IS_GOOD(state)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Disconnects only after a successful connect; the context and the loop are released on
        // every path.
        pa_context_disconnect(context);
    }
    if (context) pa_context_unref(context);
    pa_mainloop_free(loop);
    return ready;
}

namespace {

struct PulseSimpleDeleter {
    void operator()(pa_simple* s) const { pa_simple_free(s); }
};

class PulseAudioDevice : public AudioDevice {
public:
    explicit PulseAudioDevice(std::string server) : server_(std::move(server)) {}
    std::string name() const override { return "pulseaudio"; }

    std::unique_ptr<AudioDeviceStream> openCapture(const AudioStreamBasicDescription& format, UInt32 framesPerSlice,
                                                   CaptureHandler handler) override {
        auto stream = open(PA_STREAM_RECORD, format, framesPerSlice);
        // The stream is opened before the handler is checked; on either failure the unique_ptr
        // frees whatever was opened.
        if (!stream || !handler) return nullptr;
        const UInt32 channels = format.mChannelsPerFrame;
        const UInt32 bytes = framesPerSlice * format.mBytesPerFrame;
        // Moved into a shared_ptr so the copyable loop closure can hold it; the stream is freed
        // when the last copy of the closure goes.
        std::shared_ptr<pa_simple> shared(stream.release(), PulseSimpleDeleter{});
        return std::make_unique<LoopStream>(
            "trv.audio.pulse.in", [shared, channels, bytes, framesPerSlice, handler](const std::atomic<bool>& running) {
                std::vector<uint8_t> data(bytes);
                UInt64 slice = 0;
                while (running.load()) {
                    int error = 0;
                    // The read blocks until a full slice arrives, so the server sets the pace, and
                    // running is seen only between reads. A read error ends the loop with the
                    // stream still open.
                    if (pa_simple_read(shared.get(), data.data(), data.size(), &error) < 0) break;
                    // Slices are numbered only for successful reads.
                    const AudioTimeStamp time = sliceTimeStamp(slice++, framesPerSlice);
                    AudioBuffer block{channels, bytes, data.data()};
                    handler(block, framesPerSlice, time);
                }
                return true;
            });
    }

    std::unique_ptr<AudioDeviceStream> openPlayback(const AudioStreamBasicDescription& format, UInt32 framesPerSlice,
                                                    RenderHandler handler) override {
        auto stream = open(PA_STREAM_PLAYBACK, format, framesPerSlice);
        if (!stream || !handler) return nullptr;
        const UInt32 channels = format.mChannelsPerFrame;
        const UInt32 bytes = framesPerSlice * format.mBytesPerFrame;
        std::shared_ptr<pa_simple> shared(stream.release(), PulseSimpleDeleter{});
        return std::make_unique<LoopStream>(
            "trv.audio.pulse.out", [shared, channels, bytes, framesPerSlice, handler](const std::atomic<bool>& running) {
                std::vector<uint8_t> data(bytes);
                UInt64 slice = 0;
                while (running.load()) {
                    // Cleared each pass so a handler that writes nothing sends silence.
                    std::fill(data.begin(), data.end(), 0);
                    const AudioTimeStamp time = sliceTimeStamp(slice++, framesPerSlice);
                    AudioBuffer block{channels, bytes, data.data()};
                    handler(block, framesPerSlice, time);
                    int error = 0;
                    // A write error ends the loop; the handler has already run for that slice.
                    if (pa_simple_write(shared.get(), data.data(), data.size(), &error) < 0) break;
                }
                return true;
            });
    }

private:
    std::unique_ptr<pa_simple, PulseSimpleDeleter> open(pa_stream_direction_t direction,
                                                        const AudioStreamBasicDescription& format, UInt32 framesPerSlice) {
        // The sample spec is always S16LE whatever the format flags say; only the bit depth, the
        // channel count and the rate are checked.
        if (format.mBitsPerChannel != 16 || format.mChannelsPerFrame == 0 || format.mSampleRate <= 0) return nullptr;
        pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(format.mSampleRate),
                            static_cast<uint8_t>(format.mChannelsPerFrame)};
        // Fragments and minimum requests are one slice long and the playback target is two slices;
        // maxlength and prebuf of -1 leave those to the server.
        const uint32_t bytes = framesPerSlice * format.mBytesPerFrame;
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.fragsize = bytes;
        attr.tlength = bytes * 2;
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = bytes;
        int error = 0;
        // An empty server_ passes null, which selects the default server. The error code is
        // ignored, and a null result yields a null unique_ptr.
        pa_simple* s = pa_simple_new(server_.empty() ? nullptr : server_.c_str(), "TRVLiveStreaming", direction, nullptr,
                                     direction == PA_STREAM_RECORD ? "capture" : "playback", &spec, nullptr, &attr,
                                     &error);
        return std::unique_ptr<pa_simple, PulseSimpleDeleter>(s);
    }

    const std::string server_;
};

}  // namespace

std::shared_ptr<AudioDevice> MakePulseAudioDevice(const char* server) {
    if (!PulseAudioServerReachable(server)) return nullptr;
    // A null server is stored as an empty string, which open turns back into null.
    return std::make_shared<PulseAudioDevice>(server ? server : "");
}
