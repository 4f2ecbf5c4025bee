/*
 * Provides audio components, audio unit instances and graphs of units on top of the platform's
 * audio device streams. Units form a pull chain: render() or a device callback reaches
 * renderLocked(), which pulls its input element from a connected unit or a render callback; a
 * mixer sums its buses and a converter resamples. Formats that are not set resolve through the
 * connection links in both directions. I/O units open device streams in start(): the playback
 * stream renders element 0 into the speaker block, and each captured block is exposed to the input
 * callback, during which rendering bus 1 returns that block. Every unit has a recursive mutex, and
 * a graph gives all its units the same one; render paths only try it and give silence when it is
 * busy. Buffers are sized in prepare(), so formats and the slice size should be set before
 * initialization.
 */
#include "Platform/AudioToolbox/AudioUnit.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/AudioToolbox/AudioDevice.h"
#include "Platform/AudioToolbox/PcmResampler.h"
#include "Platform/AudioToolbox/VoiceProcessor.h"

// The table below holds the only instances, and callers identify a component by the address of its
// entry.
struct OpaqueAudioComponent {
    AudioComponentDescription description;
};

namespace {

// Default for kAudioUnitProperty_MaximumFramesPerSlice; renderLocked refuses any larger slice.
constexpr UInt32 kDefaultMaxFrames = 1156;
// Bounds mixer input elements; buses_ has this many entries, so every element check against it
// also guards the array index.
constexpr UInt32 kMaxMixerBuses = 64;

// AudioComponentFindNext walks these in this order, so the order sets which match comes first.
const OpaqueAudioComponent kComponents[] = {
    {{kAudioUnitType_Output, kAudioUnitSubType_RemoteIO, kAudioUnitManufacturer_Apple, 0, 0}},
    {{kAudioUnitType_Output, kAudioUnitSubType_VoiceProcessingIO, kAudioUnitManufacturer_Apple, 0, 0}},
    {{kAudioUnitType_Output, kAudioUnitSubType_GenericOutput, kAudioUnitManufacturer_Apple, 0, 0}},
    {{kAudioUnitType_Mixer, kAudioUnitSubType_MultiChannelMixer, kAudioUnitManufacturer_Apple, 0, 0}},
    {{kAudioUnitType_FormatConverter, kAudioUnitSubType_AUConverter, kAudioUnitManufacturer_Apple, 0, 0}},
};

// Number of upcoming I/O unit initializations that are to fail, set through
// AudioUnitTestingFailInitializations; the next line holds the status they return.
std::atomic<int> gFailInitializations{0};
std::atomic<OSStatus> gFailStatus{kAudioUnitErr_FailedInitialization};

// A zero field in the wanted description matches anything; flags and masks are ignored. Example:
// {Output, 0, 0} matches each of the three output components.
bool matches(const AudioComponentDescription& want, const AudioComponentDescription& have) {
    return (!want.componentType || want.componentType == have.componentType) &&
           (!want.componentSubType || want.componentSubType == have.componentSubType) &&
           (!want.componentManufacturer || want.componentManufacturer == have.componentManufacturer);
}

using Key = std::pair<AudioUnitScope, AudioUnitElement>;

}  // namespace

// One unit. Everything but the device streams is guarded by lock_ (the graph's when the unit is
// in a graph); renders only try it.
class OpaqueAudioUnit {
public:
    // Every mixer bus starts at volume 1, enabled and centered. The unit uses its own mutex until
    // a graph replaces it through setLock.
    explicit OpaqueAudioUnit(const AudioComponentDescription& d)
        : description(d), lock_(std::make_shared<std::recursive_mutex>()) {
        for (auto& b : buses_) {
            b.volume = 1.0f;
            b.enable = 1.0f;
            b.pan = 0.0f;
        }
    }
    virtual ~OpaqueAudioUnit() = default;

    const AudioComponentDescription description;

    // Callers keep this copy while they lock, so the mutex stays alive even if setLock swaps it
    // meanwhile.
    std::shared_ptr<std::recursive_mutex> lock() const { return lock_; }
    // A graph gives all its units one mutex. Then one held lock covers the whole pull chain, since
    // renderLocked calls into source units without locking them again.
    void setLock(std::shared_ptr<std::recursive_mutex> lock) { lock_ = std::move(lock); }

    // Only these two subtypes open device streams; a generic output unit passes start and stop
    // without doing anything.
    bool isIO() const {
        return description.componentSubType == kAudioUnitSubType_RemoteIO ||
               description.componentSubType == kAudioUnitSubType_VoiceProcessingIO;
    }
    bool isVoiceProcessing() const { return description.componentSubType == kAudioUnitSubType_VoiceProcessingIO; }
    bool isMixer() const { return description.componentType == kAudioUnitType_Mixer; }
    bool isConverter() const { return description.componentType == kAudioUnitType_FormatConverter; }

    // ---- properties (lock held) ----
    OSStatus setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, const void* data,
                         UInt32 size) {
        switch (id) {
        // Formats are stored per scope and element. Only 16-bit interleaved PCM is accepted, I/O
        // units have elements 0 and 1 only, and mixer inputs are limited to kMaxMixerBuses.
        case kAudioUnitProperty_StreamFormat: {
            if (size != sizeof(AudioStreamBasicDescription) || !data) return kAudio_ParamError;
            if (scope != kAudioUnitScope_Input && scope != kAudioUnitScope_Output) return kAudioUnitErr_InvalidScope;
            AudioStreamBasicDescription f;
            std::memcpy(&f, data, sizeof f);
            if (!PcmIsInt16Interleaved(f)) return kAudioUnitErr_FormatNotSupported;
            if (isIO() && element > 1) return kAudioUnitErr_InvalidElement;
            if (isMixer() && scope == kAudioUnitScope_Input && element >= kMaxMixerBuses)
                return kAudioUnitErr_InvalidElement;
            formats_[{scope, element}] = f;
            // An initialized unit rebuilds its scratch buffers and resampler so that they match
            // the new format.
            if (initialized_) prepare();
            return noErr;
        }
        case kAudioUnitProperty_MaximumFramesPerSlice: {
            if (size != sizeof(UInt32) || !data) return kAudio_ParamError;
            // Any value is stored as it is; prepare treats 0 as 1.
            std::memcpy(&maxFrames_, data, sizeof(UInt32));
            if (initialized_) prepare();
            return noErr;
        }
        case kAudioUnitProperty_ElementCount: {
            if (!isMixer() || scope != kAudioUnitScope_Input) return kAudioUnitErr_InvalidProperty;
            if (size != sizeof(UInt32) || !data) return kAudio_ParamError;
            UInt32 count = 0;
            std::memcpy(&count, data, sizeof count);
            // Zero is accepted; the mixer then sums no buses and renders silence.
            if (count > kMaxMixerBuses) return kAudioUnitErr_InvalidPropertyValue;
            elementCount_ = count;
            return noErr;
        }
        // The scope is not checked. A non-null procedure makes the element's input a callback, and
        // a null one removes whatever input the element had.
        case kAudioUnitProperty_SetRenderCallback: {
            if (size != sizeof(AURenderCallbackStruct) || !data) return kAudio_ParamError;
            AURenderCallbackStruct cb;
            std::memcpy(&cb, data, sizeof cb);
            if (cb.inputProc) {
                inputs_[element] = Input{cb, nullptr, 0};
            } else {
                inputs_.erase(element);
            }
            return noErr;
        }
        case kAudioOutputUnitProperty_EnableIO: {
            if (!isIO()) return kAudioUnitErr_InvalidProperty;
            if (size != sizeof(UInt32) || !data) return kAudio_ParamError;
            UInt32 on = 0;
            std::memcpy(&on, data, sizeof on);
            // Only the microphone side (input scope, element 1) and the speaker side (output
            // scope, element 0) can be switched; start() reads both flags.
            if (scope == kAudioUnitScope_Input && element == 1) {
                inputEnabled_ = on != 0;
            } else if (scope == kAudioUnitScope_Output && element == 0) {
                outputEnabled_ = on != 0;
            } else {
                return kAudioUnitErr_InvalidElement;
            }
            return noErr;
        }
        case kAudioOutputUnitProperty_SetInputCallback: {
            if (!isIO()) return kAudioUnitErr_InvalidProperty;
            if (size != sizeof(AURenderCallbackStruct) || !data) return kAudio_ParamError;
            // This procedure is called from the capture thread once per captured block.
            std::memcpy(&inputCallback_, data, sizeof inputCallback_);
            return noErr;
        }
        case kAUVoiceIOProperty_VoiceProcessingEnableAGC: {
            if (description.componentSubType != kAudioUnitSubType_VoiceProcessingIO) return kAudioUnitErr_InvalidProperty;
            if (size != sizeof(UInt32) || !data) return kAudio_ParamError;
            // The value only takes effect when start() creates the voice processor.
            std::memcpy(&agc_, data, sizeof agc_);
            return noErr;
        }
        default:
            return kAudioUnitErr_InvalidProperty;
        }
    }

    OSStatus getProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, void* data,
                         UInt32* size) {
        if (!data || !size) return kAudio_ParamError;
        switch (id) {
        case kAudioUnitProperty_StreamFormat: {
            // The size must be at least the value's size and is set to the bytes written. Any
            // scope other than output is answered with the input format.
            if (*size < sizeof(AudioStreamBasicDescription)) return kAudio_ParamError;
            const auto f = scope == kAudioUnitScope_Output ? outputFormat(element) : inputFormat(element);
            if (!f) return kAudioUnitErr_FormatNotSupported;
            std::memcpy(data, &*f, sizeof *f);
            *size = sizeof *f;
            return noErr;
        }
        case kAudioUnitProperty_MaximumFramesPerSlice:
            if (*size < sizeof(UInt32)) return kAudio_ParamError;
            std::memcpy(data, &maxFrames_, sizeof(UInt32));
            *size = sizeof(UInt32);
            return noErr;
        case kAudioUnitProperty_ElementCount: {
            if (*size < sizeof(UInt32)) return kAudio_ParamError;
            // Everything but a mixer's input scope reports one element.
            const UInt32 count = isMixer() && scope == kAudioUnitScope_Input ? elementCount_ : 1;
            std::memcpy(data, &count, sizeof count);
            *size = sizeof count;
            return noErr;
        }
        case kAUVoiceIOProperty_VoiceProcessingEnableAGC:
            if (*size < sizeof(UInt32)) return kAudio_ParamError;
            std::memcpy(data, &agc_, sizeof agc_);
            *size = sizeof agc_;
            return noErr;
        default:
            return kAudioUnitErr_InvalidProperty;
        }
    }

    // Only mixers have parameters. The output scope takes only the volume of element 0, while each
    // input bus takes volume, enable and pan; values are stored without range checks.
    OSStatus setParameter(AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element, float value) {
        if (!isMixer()) return kAudioUnitErr_InvalidParameter;
        if (scope == kAudioUnitScope_Output) {
            if (id != kMultiChannelMixerParam_Volume || element != 0) return kAudioUnitErr_InvalidElement;
            outputVolume_ = value;
            return noErr;
        }
        if (scope != kAudioUnitScope_Input) return kAudioUnitErr_InvalidScope;
        if (element >= kMaxMixerBuses) return kAudioUnitErr_InvalidElement;
        Bus& bus = buses_[element];
        switch (id) {
        case kMultiChannelMixerParam_Volume: bus.volume = value; return noErr;
        case kMultiChannelMixerParam_Enable: bus.enable = value; return noErr;
        case kMultiChannelMixerParam_Pan: bus.pan = value; return noErr;
        default: return kAudioUnitErr_InvalidParameter;
        }
    }

    OSStatus getParameter(AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element, float* value) {
        if (!isMixer() || !value) return kAudioUnitErr_InvalidParameter;
        // In the output scope the output volume is returned whatever the parameter or element.
        if (scope == kAudioUnitScope_Output) {
            *value = outputVolume_;
            return noErr;
        }
        if (element >= kMaxMixerBuses) return kAudioUnitErr_InvalidElement;
        const Bus& bus = buses_[element];
        switch (id) {
        case kMultiChannelMixerParam_Volume: *value = bus.volume; return noErr;
        case kMultiChannelMixerParam_Enable: *value = bus.enable; return noErr;
        case kMultiChannelMixerParam_Pan: *value = bus.pan; return noErr;
        default: return kAudioUnitErr_InvalidParameter;
        }
    }

    // ---- connections (lock held) ----
    void connect(UInt32 input, OpaqueAudioUnit* source, UInt32 sourceBus) {
        inputs_[input] = Input{{}, source, sourceBus};
        source->downstream_[sourceBus] = {this, input};
    }
    void disconnect(UInt32 input) {
        auto it = inputs_.find(input);
        if (it == inputs_.end()) return;
        // The source's back link for that bus goes as well, so it no longer resolves its format
        // through this unit.
        if (it->second.unit) it->second.unit->downstream_.erase(it->second.bus);
        inputs_.erase(it);
    }
    // Drops every link to a unit that is being removed, so this unit keeps no pointer to it.
    void forgetUnit(OpaqueAudioUnit* unit) {
        for (auto it = inputs_.begin(); it != inputs_.end();) {
            it = it->second.unit == unit ? inputs_.erase(it) : std::next(it);
        }
        for (auto it = downstream_.begin(); it != downstream_.end();) {
            it = it->second.first == unit ? downstream_.erase(it) : std::next(it);
        }
    }
    std::vector<std::pair<UInt32, OpaqueAudioUnit*>> connections() const {
        std::vector<std::pair<UInt32, OpaqueAudioUnit*>> out;
        // Callback inputs are listed with a null unit.
        for (const auto& [element, input] : inputs_) out.emplace_back(element, input.unit);
        return out;
    }

    // ---- life ----
    OSStatus initialize() {
        // Test failures apply to I/O units only. The check on fetch_sub's result makes concurrent
        // callers fail no more times than the stored count; for example, a count of 2 fails the
        // next two initializations and the third succeeds.
        if (isIO() && gFailInitializations.load() > 0) {
            if (gFailInitializations.fetch_sub(1) > 0) return gFailStatus.load();
        }
        // Scratch buffers are sized now, outside the render path.
        initialized_ = true;
        prepare();
        return noErr;
    }
    // Scratch buffers and device streams are kept; AudioUnitUninitialize stops the streams before
    // calling this.
    OSStatus uninitialize() {
        initialized_ = false;
        return noErr;
    }
    bool initialized() const { return initialized_; }

    // I/O units only: opens the device streams of the enabled sides. Called without the lock,
    // so that a stop can wait for a callback that tries it.
    OSStatus start() {
        if (!isIO()) return noErr;
        // streamMutex_ serializes start and stop. A unit whose streams are already open returns
        // noErr at once.
        std::lock_guard startLock(streamMutex_);
        if (captureStream_ || playbackStream_) return noErr;
        AudioStreamBasicDescription captureFormat{};
        AudioStreamBasicDescription playFormat{};
        bool capture = false;
        bool play = false;
        bool gainControl = false;
        UInt32 frames = 0;
        {
            // Formats and flags are copied under the lock, so the device callbacks capture copies
            // and never read formats_.
            std::lock_guard lock(*lock_);
            if (!initialized_) return kAudioUnitErr_Uninitialized;
            // The slice is clamped to 1..1024 frames.
            frames = std::min<UInt32>(std::max<UInt32>(maxFrames_, 1), 1024);
            if (inputEnabled_) {
                // The microphone side delivers what bus 1 outputs; the speaker side plays what
                // element 0 takes.
                const auto f = outputFormat(1);
                if (!f) return kAudioUnitErr_FormatNotSupported;
                captureFormat = *f;
                capture = true;
                gainControl = agc_ != 0;
            }
            if (outputEnabled_) {
                const auto f = inputFormat(0);
                if (!f) return kAudioUnitErr_FormatNotSupported;
                playFormat = *f;
                play = true;
            }
        }
        const auto device = AudioDevice::currentDevice();
        // Each slice is about 23 ms at 44.1 kHz (the session's usual I/O buffer).
        const UInt32 slice = std::min<UInt32>(frames, 1024);
        if (capture && isVoiceProcessing()) {
            // Formats the library cannot take are captured as they come.
            voiceProcessor_ = VoiceProcessor::make(captureFormat, gainControl);
            // The copy buffer is sized before the stream opens, so the capture callback normally
            // does not allocate.
            voiceBlock_.assign(static_cast<size_t>(slice) * captureFormat.mChannelsPerFrame, 0);
        }
        if (capture) {
            // Both callbacks capture this, so the streams have to be reset before the unit is
            // destroyed; stop() does that, and Dispose calls stop().
            captureStream_ = device->openCapture(
                captureFormat, slice, [this, captureFormat](const AudioBuffer& block, UInt32 n, const AudioTimeStamp& t) {
                    deliverCapture(captureFormat, block, n, t);
                });
            if (!captureStream_) {
                voiceProcessor_.reset();
                return kAudioUnitErr_NoDevice;
            }
        }
        if (play) {
            playbackStream_ = device->openPlayback(
                playFormat, slice, [this, playFormat](AudioBuffer& block, UInt32 n, const AudioTimeStamp& t) {
                    renderPlayback(block, n, t);
                    // What the speaker plays is the echo the capture side cancels.
                    if (isVoiceProcessing()) {
                        VoiceEchoReference::shared().write(static_cast<const int16_t*>(block.mData), n,
                                                           playFormat.mChannelsPerFrame, playFormat.mSampleRate);
                    }
                });
            if (!playbackStream_) {
                // When opening playback fails, the capture side is undone too, so no half-started
                // unit is left.
                captureStream_.reset();
                voiceProcessor_.reset();
                return kAudioUnitErr_NoDevice;
            }
        }
        // Set only once every enabled side has opened.
        running_.store(true);
        return noErr;
    }
    OSStatus stop() {
        if (!isIO()) return noErr;
        std::lock_guard startLock(streamMutex_);
        // The voice processor is reset only after both streams, following the comment on that
        // line.
        running_.store(false);
        captureStream_.reset();
        playbackStream_.reset();
        voiceProcessor_.reset();  // no capture callback runs any more
        return noErr;
    }
    bool running() const { return running_.load(); }

    // Notifications cannot be removed; each one is called before and after every renderLocked.
    OSStatus addRenderNotify(AURenderCallback proc, void* refCon) {
        if (!proc) return kAudio_ParamError;
        notifies_.push_back({proc, refCon});
        return noErr;
    }

    // ---- rendering ----
    OSStatus render(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32 bus, UInt32 frames,
                    AudioBufferList* io) {
        if (!io || io->mBuffers.empty()) return kAudio_ParamError;
        // The microphone bus is served from the block being delivered, without the lock, because
        // the capture thread is already inside the input callback.
        if (isIO() && bus == 1) return renderMicrophone(frames, io);
        // A render never waits: when the lock is busy the caller gets a silent buffer and noErr.
        std::unique_lock lock(*lock_, std::try_to_lock);
        if (!lock.owns_lock()) {
            silence(io, flags);
            return noErr;
        }
        return renderLocked(flags, time, bus, frames, io);
    }

private:
    // An input is either a render callback or a connection; a non-null unit marks a connection.
    struct Input {
        AURenderCallbackStruct callback;
        OpaqueAudioUnit* unit = nullptr;
        UInt32 bus = 0;
    };
    // mix() reads the volume and the enable value; zero enable skips the bus.
    struct Bus {
        float volume;
        float enable;
        float pan;
    };

    // Only formats stored through setProperty, with no resolving through connections.
    std::optional<AudioStreamBasicDescription> explicitFormat(AudioUnitScope scope, AudioUnitElement element) const {
        auto it = formats_.find({scope, element});
        if (it == formats_.end()) return std::nullopt;
        return it->second;
    }

public:
    // The format this unit delivers on an output bus: set, else what the connected input wants.
    std::optional<AudioStreamBasicDescription> outputFormat(UInt32 bus, int depth = 0) const {
        if (auto f = explicitFormat(kAudioUnitScope_Output, bus)) return f;
        if (depth > 8) return std::nullopt;
        auto it = downstream_.find(bus);
        if (it != downstream_.end()) return it->second.first->inputFormat(it->second.second, depth + 1);
        if (isConverter() || isMixer()) {
            // An unconnected mixer or converter renders in the format of its input.
            if (auto f = explicitFormat(kAudioUnitScope_Input, 0)) return f;
        }
        return std::nullopt;
    }
    // The format this unit takes on an input element: set, else (mixer, generic output, I/O
    // speaker side) its output format or what the connected source delivers.
    std::optional<AudioStreamBasicDescription> inputFormat(UInt32 element, int depth = 0) const {
        if (auto f = explicitFormat(kAudioUnitScope_Input, element)) return f;
        if (depth > 8) return std::nullopt;
        if (isConverter()) return std::nullopt;
        if (isIO()) {
            auto it = inputs_.find(element);
            if (it != inputs_.end() && it->second.unit) return it->second.unit->outputFormat(it->second.bus, depth + 1);
            return std::nullopt;
        }
        return outputFormat(0, depth + 1);
    }

private:
    static void silence(AudioBufferList* io, AudioUnitRenderActionFlags* flags) {
        for (auto& b : io->mBuffers) {
            // Every buffer with memory is zeroed, and the flag tells the caller the output is
            // silence.
            if (b.mData) std::memset(b.mData, 0, b.mDataByteSize);
        }
        if (flags) *flags |= kAudioUnitRenderAction_OutputIsSilence;
    }

    // Buffers for the largest slice; made outside the render path.
    void prepare() {
        const UInt32 frames = std::max<UInt32>(maxFrames_, 1);
        if (isConverter()) {
            const auto in = explicitFormat(kAudioUnitScope_Input, 0);
            const auto out = outputFormat(0);
            resampler_.reset();
            if (in && out) resampler_ = PcmResampler::make(*in, *out);
            if (in) {
                const double ratio = out ? in->mSampleRate / out->mSampleRate : 1.0;
                const size_t inFrames = static_cast<size_t>(std::ceil(frames * ratio)) + 64;
                convertIn_.assign(inFrames * in->mChannelsPerFrame, 0);
            }
            scratchList_.mBuffers.assign(1, AudioBuffer{});
        }
        if (isMixer()) {
            const auto out = outputFormat(0);
            const UInt32 channels = out ? out->mChannelsPerFrame : 2;
            mixSum_.assign(static_cast<size_t>(frames) * channels, 0.0f);
            busScratch_.assign(static_cast<size_t>(frames) * channels, 0);
            scratchList_.mBuffers.assign(1, AudioBuffer{});
        }
        ownData_.assign(static_cast<size_t>(frames) * 8, 0);
    }

    // A connected unit is rendered directly with renderLocked, under the lock the caller already
    // holds. A callback gets the element number as its bus.
    OSStatus pullInput(UInt32 element, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32 frames,
                       AudioBufferList* list) {
        auto it = inputs_.find(element);
        if (it == inputs_.end()) return kAudioUnitErr_NoConnection;
        const Input& input = it->second;
        if (input.unit) return input.unit->renderLocked(flags, time, input.bus, frames, list);
        if (input.callback.inputProc) return input.callback.inputProc(input.callback.inputProcRefCon, flags, time, element, frames, list);
        return kAudioUnitErr_NoConnection;
    }

    // Slices over maxFrames_ are refused, so prepare's buffers are large enough. Example: 512
    // frames of 16-bit stereo need 2048 bytes; a larger buffer is accepted and its size cut down
    // to that.
    OSStatus renderLocked(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32 bus, UInt32 frames,
                          AudioBufferList* io) {
        if (!initialized_) return kAudioUnitErr_Uninitialized;
        if (frames > maxFrames_) return kAudioUnitErr_TooManyFramesToProcess;
        const auto out = outputFormat(bus);
        if (!out) return kAudioUnitErr_FormatNotSupported;
        const UInt32 bytes = frames * out->mBytesPerFrame;
        AudioBuffer& target = io->mBuffers[0];
        // A caller buffer without memory is pointed at ownData_, which is grown if the slice needs
        // more; the pointer stays valid until this unit renders again.
        if (!target.mData) {
            if (ownData_.size() * sizeof(int16_t) < bytes) ownData_.resize(bytes / sizeof(int16_t) + 1);
            target.mData = ownData_.data();
            target.mDataByteSize = bytes;
        }
        if (target.mDataByteSize < bytes) return kAudio_ParamError;
        target.mDataByteSize = bytes;
        target.mNumberChannels = out->mChannelsPerFrame;

        for (const auto& n : notifies_) {
            // Each notification gets its own copy of the flags, so changes it makes do not reach
            // the caller.
            AudioUnitRenderActionFlags pre = (flags ? *flags : 0) | kAudioUnitRenderAction_PreRender;
            n.inputProc(n.inputProcRefCon, &pre, time, bus, frames, io);
        }
        OSStatus status = noErr;
        if (isMixer()) {
            status = mix(flags, time, frames, *out, io);
        } else if (isConverter()) {
            status = convert(flags, time, frames, *out, io);
        } else {
            // Generic output and I/O units pass their element 0 input straight through into the
            // caller's buffer.
            status = pullInput(0, flags, time, frames, io);
        }
        for (const auto& n : notifies_) {
            AudioUnitRenderActionFlags post = (flags ? *flags : 0) | kAudioUnitRenderAction_PostRender;
            n.inputProc(n.inputProcRefCon, &post, time, bus, frames, io);
        }
        return status;
    }

    OSStatus convert(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32 frames,
                     const AudioStreamBasicDescription& out, AudioBufferList* io) {
        const auto in = explicitFormat(kAudioUnitScope_Input, 0);
        if (!in) return kAudioUnitErr_FormatNotSupported;
        auto* target = static_cast<int16_t*>(io->mBuffers[0].mData);
        if (!resampler_) {
            resampler_ = PcmResampler::make(*in, out);
            if (!resampler_) return kAudioUnitErr_FormatNotSupported;
        }
        // The existing comment covers the same-format case; this branch ends the conversion there.
        if (resampler_->passThrough()) {
            // Same format: the source renders straight into the destination.
            return pullInput(0, flags, time, frames, io);
        }
        // The resampler says how many source frames it needs for the requested output. The staging
        // buffer is zeroed first, so a source that fails or writes less leaves silence and not old
        // samples.
        const UInt32 want = resampler_->inputFramesFor(frames);
        const size_t needSamples = static_cast<size_t>(want) * in->mChannelsPerFrame;
        if (convertIn_.size() < needSamples) convertIn_.resize(needSamples);
        OSStatus status = noErr;
        if (want > 0) {
            std::fill_n(convertIn_.begin(), needSamples, 0);
            AudioBuffer& b = scratchList_.mBuffers[0];
            b = AudioBuffer{in->mChannelsPerFrame, want * in->mBytesPerFrame, convertIn_.data()};
            status = pullInput(0, flags, time, want, &scratchList_);
        }
        // The samples are resampled even when the pull failed, and the pull's status is returned.
        // Frames the resampler did not make are zeroed: the offset counts int16 samples and the
        // length counts bytes.
        const int made = resampler_->convert(convertIn_.data(), want, target, frames);
        if (made < 0) return kAudioUnitErr_FormatNotSupported;
        if (static_cast<UInt32>(made) < frames) {
            std::memset(target + static_cast<size_t>(made) * out.mChannelsPerFrame, 0,
                        static_cast<size_t>(frames - made) * out.mBytesPerFrame);
        }
        return status;
    }

    OSStatus mix(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32 frames,
                 const AudioStreamBasicDescription& out, AudioBufferList* io) {
        const size_t samples = static_cast<size_t>(frames) * out.mChannelsPerFrame;
        if (mixSum_.size() < samples) mixSum_.resize(samples);
        if (busScratch_.size() < samples) busScratch_.resize(samples);
        std::fill_n(mixSum_.begin(), samples, 0.0f);
        // Only elements below elementCount_ are mixed. A bus is skipped when it is disabled, has
        // no input, or its render fails.
        for (UInt32 element = 0; element < elementCount_; ++element) {
            const Bus& bus = buses_[element];
            if (bus.enable == 0.0f) continue;
            if (inputs_.find(element) == inputs_.end()) continue;
            AudioBuffer& b = scratchList_.mBuffers[0];
            // The buffer is reset for each bus because a source may point mData at its own memory,
            // which is why the sum reads mData afterwards and not busScratch_.
            b = AudioBuffer{out.mChannelsPerFrame, static_cast<UInt32>(samples * sizeof(int16_t)), busScratch_.data()};
            std::fill_n(busScratch_.begin(), samples, 0);
            AudioUnitRenderActionFlags busFlags = 0;
            if (pullInput(element, &busFlags, time, frames, &scratchList_) != noErr) continue;
            const auto* src = static_cast<const int16_t*>(scratchList_.mBuffers[0].mData);
            if (!src) continue;
            const float gain = bus.volume;
            for (size_t i = 0; i < samples; ++i) mixSum_[i] += static_cast<float>(src[i]) * gain;
        }
        auto* target = static_cast<int16_t*>(io->mBuffers[0].mData);
        const float volume = outputVolume_;
        for (size_t i = 0; i < samples; ++i) {
            // Buses are summed in float with their volumes, then scaled by the output volume,
            // rounded and clamped. Example: 30000 + 10000 at volume 1 gives 40000, which is
            // written as 32767.
            const float v = std::nearbyint(mixSum_[i] * volume);
            target[i] = static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
        }
        // Silence is never flagged on a mixed slice, even when every bus was skipped.
        if (flags) *flags &= ~kAudioUnitRenderAction_OutputIsSilence;
        return noErr;
    }

    // The microphone element: the block the device delivered for this callback.
    OSStatus renderMicrophone(UInt32 frames, AudioBufferList* io) {
        if (!currentBlock_ || frames > currentFrames_) return kAudioUnitErr_CannotDoInCurrentContext;
        AudioBuffer& target = io->mBuffers[0];
        const UInt32 bytes = std::min(currentBlock_->mDataByteSize, frames * currentBytesPerFrame_);
        if (!target.mData) {
            target.mData = currentBlock_->mData;
            target.mDataByteSize = bytes;
            return noErr;
        }
        if (target.mDataByteSize < bytes) return kAudio_ParamError;
        std::memcpy(target.mData, currentBlock_->mData, bytes);
        target.mDataByteSize = bytes;
        return noErr;
    }

    // The lock is only tried, to copy the callback, and a busy lock drops the whole block. Voice
    // processing works on a copy in voiceBlock_, and only if the block holds at least frames times
    // channels samples; 512 frames of mono need 512 samples.
    void deliverCapture(const AudioStreamBasicDescription& format, const AudioBuffer& block, UInt32 frames,
                        const AudioTimeStamp& time) {
        AURenderCallbackStruct callback;
        {
            std::unique_lock lock(*lock_, std::try_to_lock);
            if (!lock.owns_lock()) return;
            callback = inputCallback_;
        }
        if (!callback.inputProc) return;
        AudioBuffer processed = block;
        const size_t samples = block.mDataByteSize / sizeof(int16_t);
        if (voiceProcessor_ && block.mData && samples >= static_cast<size_t>(frames) * format.mChannelsPerFrame) {
            // voiceBlock_ grows here only if the device delivers more than the slice it was sized
            // for.
            if (voiceBlock_.size() < samples) voiceBlock_.resize(samples);
            std::memcpy(voiceBlock_.data(), block.mData, samples * sizeof(int16_t));
            voiceProcessor_->process(voiceBlock_.data(), frames);
            processed.mData = voiceBlock_.data();
        }
        currentBlock_ = &processed;
        currentFrames_ = frames;
        currentBytesPerFrame_ = format.mBytesPerFrame;
        AudioUnitRenderActionFlags flags = 0;
        // The list is null because the callback fetches the samples itself through AudioUnitRender
        // on bus 1.
        callback.inputProc(callback.inputProcRefCon, &flags, &time, 1, frames, nullptr);
        currentBlock_ = nullptr;
    }

    // The speaker block is rendered from element 0. When no input is set, the block is left as the
    // device gave it. If the source pointed the buffer elsewhere, at most the block's size is
    // copied back into it.
    void renderPlayback(AudioBuffer& block, UInt32 frames, const AudioTimeStamp& time) {
        std::unique_lock lock(*lock_, std::try_to_lock);
        if (!lock.owns_lock()) return;  // the block stays silent
        AudioBufferList list{block};
        AudioUnitRenderActionFlags flags = 0;
        if (inputs_.count(0)) pullInput(0, &flags, &time, frames, &list);
        if (list.mBuffers[0].mData != block.mData && list.mBuffers[0].mData) {
            std::memcpy(block.mData, list.mBuffers[0].mData, std::min(block.mDataByteSize, list.mBuffers[0].mDataByteSize));
        }
    }

    std::shared_ptr<std::recursive_mutex> lock_;
    // Keyed by scope and element.
    std::map<Key, AudioStreamBasicDescription> formats_;
    std::map<UInt32, Input> inputs_;
    std::map<UInt32, std::pair<OpaqueAudioUnit*, UInt32>> downstream_;  // output bus -> (unit, its input)
    std::vector<AURenderCallbackStruct> notifies_;
    UInt32 maxFrames_ = kDefaultMaxFrames;
    // A mixer mixes only bus 0 until ElementCount raises this.
    UInt32 elementCount_ = 1;
    float outputVolume_ = 1.0f;
    std::array<Bus, kMaxMixerBuses> buses_;
    bool initialized_ = false;
    // Automatic gain control is on unless set to 0.
    UInt32 agc_ = 1;
    // I/O
    bool inputEnabled_ = false;
    // Playback is enabled by default; the microphone side is not.
    bool outputEnabled_ = true;
    AURenderCallbackStruct inputCallback_{};
    // This lock is kept apart from lock_, so start and stop never hold the render lock while they
    // open or close streams.
    std::mutex streamMutex_;
    std::unique_ptr<AudioDeviceStream> captureStream_;
    std::unique_ptr<AudioDeviceStream> playbackStream_;
    std::atomic<bool> running_{false};
    const AudioBuffer* currentBlock_ = nullptr;  // capture thread only
    // Voice processing of the captured blocks: made by start(), used by the capture thread only.
    std::unique_ptr<VoiceProcessor> voiceProcessor_;
    std::vector<int16_t> voiceBlock_;
    // Both values are set together with currentBlock_ for the length of one input callback.
    UInt32 currentFrames_ = 0;
    UInt32 currentBytesPerFrame_ = 2;
    // Render scratch, made by prepare().
    std::unique_ptr<PcmResampler> resampler_;
    std::vector<int16_t> convertIn_;
    std::vector<float> mixSum_;
    std::vector<int16_t> busScratch_;
    std::vector<int16_t> ownData_;
    // One buffer, repointed before each pull by the converter and the mixer.
    AudioBufferList scratchList_;
};

// A null start searches from the first entry; otherwise the search resumes after the given entry,
// found by address. Example: searching for the output type after the RemoteIO entry returns the
// voice-processing entry. A pointer that is not in the table never matches, so the result is null.
AudioComponent AudioComponentFindNext(AudioComponent inComponent, const AudioComponentDescription* inDesc) {
    if (!inDesc) return nullptr;
    bool passed = inComponent == nullptr;
    for (const auto& c : kComponents) {
        if (!passed) {
            passed = &c == inComponent;
            continue;
        }
        if (matches(*inDesc, c.description)) return &c;
    }
    return nullptr;
}

// A standalone unit keeps its own mutex.
OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance) {
    if (!inComponent || !outInstance) return kAudio_ParamError;
    *outInstance = new OpaqueAudioUnit(inComponent->description);  // owned by the caller until Dispose
    return noErr;
}

OSStatus AudioComponentInstanceDispose(AudioComponentInstance inInstance) {
    if (!inInstance) return kAudio_ParamError;
    // Stopping first ends the device callbacks that capture the unit before it is deleted.
    inInstance->stop();
    std::unique_ptr<OpaqueAudioUnit> owned(inInstance);
    return noErr;
}

OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData, UInt32 inDataSize) {
    if (!inUnit) return kAudio_ParamError;
    // The shared pointer is copied, so the mutex outlives the call even if the unit's lock
    // changes.
    const auto lock = inUnit->lock();
    std::lock_guard guard(*lock);
    return inUnit->setProperty(inID, inScope, inElement, inData, inDataSize);
}

OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void* outData, UInt32* ioDataSize) {
    if (!inUnit) return kAudio_ParamError;
    const auto lock = inUnit->lock();
    std::lock_guard guard(*lock);
    return inUnit->getProperty(inID, inScope, inElement, outData, ioDataSize);
}

OSStatus AudioUnitSetParameter(AudioUnit inUnit, AudioUnitParameterID inID, AudioUnitScope inScope,
                               AudioUnitElement inElement, AudioUnitParameterValue inValue, UInt32) {
    if (!inUnit) return kAudio_ParamError;
    const auto lock = inUnit->lock();
    std::lock_guard guard(*lock);
    return inUnit->setParameter(inID, inScope, inElement, inValue);
}

OSStatus AudioUnitGetParameter(AudioUnit inUnit, AudioUnitParameterID inID, AudioUnitScope inScope,
                               AudioUnitElement inElement, AudioUnitParameterValue* outValue) {
    if (!inUnit) return kAudio_ParamError;
    const auto lock = inUnit->lock();
    std::lock_guard guard(*lock);
    return inUnit->getParameter(inID, inScope, inElement, outValue);
}

OSStatus AudioUnitInitialize(AudioUnit inUnit) {
    if (!inUnit) return kAudio_ParamError;
    const auto lock = inUnit->lock();
    std::lock_guard guard(*lock);
    return inUnit->initialize();
}

OSStatus AudioUnitUninitialize(AudioUnit inUnit) {
    if (!inUnit) return kAudio_ParamError;
    // Streams stop before the lock is taken, because start and stop run without it.
    inUnit->stop();
    const auto lock = inUnit->lock();
    std::lock_guard guard(*lock);
    return inUnit->uninitialize();
}

OSStatus AudioOutputUnitStart(AudioUnit ci) {
    if (!ci) return kAudio_ParamError;
    // A generic output unit is accepted, but its start does nothing and returns noErr.
    if (!ci->isIO() && ci->description.componentSubType != kAudioUnitSubType_GenericOutput)
        return kAudioUnitErr_InvalidProperty;
    return ci->start();
}

OSStatus AudioOutputUnitStop(AudioUnit ci) {
    if (!ci) return kAudio_ParamError;
    return ci->stop();
}

OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* inTimeStamp,
                         UInt32 inOutputBusNumber, UInt32 inNumberFrames, AudioBufferList* ioData) {
    // A zero-frame render is refused here, before the unit is reached.
    if (!inUnit || !ioData || inNumberFrames == 0) return kAudio_ParamError;
    return inUnit->render(ioActionFlags, inTimeStamp, inOutputBusNumber, inNumberFrames, ioData);
}

OSStatus AudioUnitAddRenderNotify(AudioUnit inUnit, AURenderCallback inProc, void* inProcUserData) {
    if (!inUnit) return kAudio_ParamError;
    const auto lock = inUnit->lock();
    std::lock_guard guard(*lock);
    return inUnit->addRenderNotify(inProc, inProcUserData);
}

// ------------------------------------------------------------------ graphs

class OpaqueAUGraph {
public:
    // The description stays while the graph is closed; the unit exists only while it is open.
    struct Node {
        AudioComponentDescription description;
        std::unique_ptr<OpaqueAudioUnit> unit;
    };
    // Handed to every node's unit, so one mutex guards the whole graph.
    std::shared_ptr<std::recursive_mutex> lock = std::make_shared<std::recursive_mutex>();
    std::map<AUNode, Node> nodes;
    // Node ids start at 1 and are never reused.
    AUNode nextNode = 1;
    bool open = false;
    bool initialized = false;
    std::atomic<bool> running{false};

    Node* find(AUNode node) {
        auto it = nodes.find(node);
        return it == nodes.end() ? nullptr : &it->second;
    }
    // The first matching component is used, and the new unit shares the graph's mutex.
    OSStatus instantiate(Node& node) {
        AudioComponent component = AudioComponentFindNext(nullptr, &node.description);
        if (!component) return kAUGraphErr_NodeNotFound;
        node.unit = std::make_unique<OpaqueAudioUnit>(component->description);
        node.unit->setLock(lock);
        return noErr;
    }
    // The first I/O unit in node-id order; a graph with only generic output has no head.
    OpaqueAudioUnit* head() {
        for (auto& [id, node] : nodes) {
            if (node.unit && node.unit->isIO()) return node.unit.get();
        }
        return nullptr;
    }
};

OSStatus NewAUGraph(AUGraph* outGraph) {
    if (!outGraph) return kAudio_ParamError;
    *outGraph = new OpaqueAUGraph;  // owned by the caller until DisposeAUGraph
    return noErr;
}

OSStatus DisposeAUGraph(AUGraph inGraph) {
    if (!inGraph) return kAudio_ParamError;
    // The head stops outside the lock; the units are destroyed under it as the nodes are cleared.
    if (auto* head = inGraph->head()) head->stop();
    std::unique_ptr<OpaqueAUGraph> owned(inGraph);
    std::lock_guard guard(*owned->lock);
    owned->nodes.clear();
    return noErr;
}

OSStatus AUGraphAddNode(AUGraph inGraph, const AudioComponentDescription* inDescription, AUNode* outNode) {
    if (!inGraph || !inDescription || !outNode) return kAudio_ParamError;
    // The component is checked before the lock is taken, so an unknown description uses up no node
    // id.
    if (!AudioComponentFindNext(nullptr, inDescription)) return kAUGraphErr_NodeNotFound;
    std::lock_guard guard(*inGraph->lock);
    const AUNode id = inGraph->nextNode++;
    auto& node = inGraph->nodes[id];
    node.description = *inDescription;
    if (inGraph->open) {
        const OSStatus status = inGraph->instantiate(node);
        if (status != noErr) return status;
        // A node added to an initialized graph is initialized at once; the status is not returned.
        if (inGraph->initialized) node.unit->initialize();
    }
    *outNode = id;
    return noErr;
}

OSStatus AUGraphRemoveNode(AUGraph inGraph, AUNode inNode) {
    if (!inGraph) return kAudio_ParamError;
    std::unique_ptr<OpaqueAudioUnit> removed;
    {
        std::lock_guard guard(*inGraph->lock);
        auto* node = inGraph->find(inNode);
        if (!node) return kAUGraphErr_NodeNotFound;
        // The unit leaves the map under the lock, and every other unit drops its links to it. It
        // is stopped outside the lock and deleted when removed goes out of scope, after the stop.
        removed = std::move(node->unit);
        inGraph->nodes.erase(inNode);
        if (removed) {
            for (auto& [id, other] : inGraph->nodes) {
                if (other.unit) other.unit->forgetUnit(removed.get());
            }
        }
    }
    if (removed) removed->stop();
    return noErr;
}

OSStatus AUGraphOpen(AUGraph inGraph) {
    if (!inGraph) return kAudio_ParamError;
    std::lock_guard guard(*inGraph->lock);
    // Opening twice does nothing. Each node gets a unit, in node-id order.
    if (inGraph->open) return noErr;
    for (auto& [id, node] : inGraph->nodes) {
        const OSStatus status = inGraph->instantiate(node);
        if (status != noErr) return status;
    }
    inGraph->open = true;
    return noErr;
}

OSStatus AUGraphClose(AUGraph inGraph) {
    if (!inGraph) return kAudio_ParamError;
    if (auto* head = inGraph->head()) head->stop();
    std::lock_guard guard(*inGraph->lock);
    // Destroying the units also drops all connections; reopening creates unconnected units.
    for (auto& [id, node] : inGraph->nodes) node.unit.reset();
    inGraph->open = false;
    inGraph->initialized = false;
    return noErr;
}

OSStatus AUGraphNodeInfo(AUGraph inGraph, AUNode inNode, AudioComponentDescription* outDescription,
                         AudioUnit* outAudioUnit) {
    if (!inGraph) return kAudio_ParamError;
    std::lock_guard guard(*inGraph->lock);
    auto* node = inGraph->find(inNode);
    if (!node) return kAUGraphErr_NodeNotFound;
    if (outDescription) *outDescription = node->description;
    if (outAudioUnit) {
        // While the graph is closed a node has no unit to return.
        if (!node->unit) return kAUGraphErr_InvalidConnection;
        *outAudioUnit = node->unit.get();
    }
    return noErr;
}

OSStatus AUGraphConnectNodeInput(AUGraph inGraph, AUNode inSourceNode, UInt32 inSourceOutputNumber, AUNode inDestNode,
                                 UInt32 inDestInputNumber) {
    if (!inGraph) return kAudio_ParamError;
    std::lock_guard guard(*inGraph->lock);
    auto* source = inGraph->find(inSourceNode);
    auto* dest = inGraph->find(inDestNode);
    if (!source || !dest) return kAUGraphErr_NodeNotFound;
    // Both units must exist, so the graph has to be open; a node cannot feed itself. The
    // destination element is disconnected first, so its old source loses its back link.
    if (!source->unit || !dest->unit || source == dest) return kAUGraphErr_InvalidConnection;
    dest->unit->disconnect(inDestInputNumber);
    dest->unit->connect(inDestInputNumber, source->unit.get(), inSourceOutputNumber);
    return noErr;
}

OSStatus AUGraphDisconnectNodeInput(AUGraph inGraph, AUNode inDestNode, UInt32 inDestInputNumber) {
    if (!inGraph) return kAudio_ParamError;
    std::lock_guard guard(*inGraph->lock);
    auto* dest = inGraph->find(inDestNode);
    if (!dest) return kAUGraphErr_NodeNotFound;
    if (dest->unit) dest->unit->disconnect(inDestInputNumber);
    return noErr;
}

OSStatus AUGraphSetNodeInputCallback(AUGraph inGraph, AUNode inDestNode, UInt32 inDestInputNumber,
                                     const AURenderCallbackStruct* inInputCallback) {
    if (!inGraph || !inInputCallback) return kAudio_ParamError;
    std::lock_guard guard(*inGraph->lock);
    auto* dest = inGraph->find(inDestNode);
    if (!dest) return kAUGraphErr_NodeNotFound;
    if (!dest->unit) return kAUGraphErr_InvalidConnection;
    // Goes through the unit's own property code, which replaces any connection on that element.
    return dest->unit->setProperty(kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, inDestInputNumber,
                                   inInputCallback, sizeof *inInputCallback);
}

OSStatus AUGraphInitialize(AUGraph inGraph) {
    if (!inGraph) return kAudio_ParamError;
    std::lock_guard guard(*inGraph->lock);
    // Units exist only in an open graph. They are initialized in node-id order, and the first
    // failure is returned with the graph still marked uninitialized.
    if (!inGraph->open) return kAudioUnitErr_Uninitialized;
    for (auto& [id, node] : inGraph->nodes) {
        const OSStatus status = node.unit->initialize();
        if (status != noErr) return status;
    }
    inGraph->initialized = true;
    return noErr;
}

OSStatus AUGraphUninitialize(AUGraph inGraph) {
    if (!inGraph) return kAudio_ParamError;
    // The head stops before the lock is taken, as in close and dispose.
    if (auto* head = inGraph->head()) head->stop();
    std::lock_guard guard(*inGraph->lock);
    for (auto& [id, node] : inGraph->nodes) {
        if (node.unit) node.unit->uninitialize();
    }
    inGraph->initialized = false;
    inGraph->running.store(false);
    return noErr;
}

OSStatus AUGraphStart(AUGraph inGraph) {
    if (!inGraph) return kAudio_ParamError;
    OpaqueAudioUnit* head = nullptr;
    {
        // The head is found under the lock and started outside it; running is set only if start
        // succeeds.
        std::lock_guard guard(*inGraph->lock);
        if (!inGraph->initialized) return kAudioUnitErr_Uninitialized;
        head = inGraph->head();
        if (!head) return kAUGraphErr_OutputNodeErr;
    }
    const OSStatus status = head->start();
    if (status == noErr) inGraph->running.store(true);
    return status;
}

OSStatus AUGraphStop(AUGraph inGraph) {
    if (!inGraph) return kAudio_ParamError;
    OpaqueAudioUnit* head = nullptr;
    {
        std::lock_guard guard(*inGraph->lock);
        head = inGraph->head();
    }
    if (head) head->stop();
    inGraph->running.store(false);
    return noErr;
}

OSStatus AUGraphIsRunning(AUGraph inGraph, Boolean* outIsRunning) {
    if (!inGraph || !outIsRunning) return kAudio_ParamError;
    *outIsRunning = inGraph->running.load();
    return noErr;
}

OSStatus AUGraphUpdate(AUGraph inGraph, Boolean* outIsUpdated) {
    if (!inGraph) return kAudio_ParamError;
    // Changes take effect at once, so the graph always reports itself as updated.
    if (outIsUpdated) *outIsUpdated = true;
    return noErr;
}

void CAShow(void* inObject) {
    // Prints only when the TRV_CASHOW environment variable is set. Each subtype's four bytes are
    // printed as characters in memory order, and each input's source is looked up by node.
    if (!inObject || !std::getenv("TRV_CASHOW")) return;
    auto* graph = static_cast<OpaqueAUGraph*>(inObject);
    std::lock_guard guard(*graph->lock);
    std::printf("AudioUnitGraph %p: %zu nodes, %s\n", inObject, graph->nodes.size(),
                graph->initialized ? "initialized" : "not initialized");
    for (const auto& [id, node] : graph->nodes) {
        std::printf("  node %d: '%.4s'\n", id, reinterpret_cast<const char*>(&node.description.componentSubType));
        if (!node.unit) continue;
        for (const auto& [element, source] : node.unit->connections()) {
            for (const auto& [otherId, other] : graph->nodes) {
                if (other.unit.get() == source) std::printf("    input %u <- node %d\n", element, otherId);
            }
        }
    }
}

void AudioUnitTestingFailInitializations(int count, OSStatus status) {
    // The status is stored before the count, so an initialization that sees the new count also
    // reads the new status.
    gFailStatus.store(status);
    gFailInitializations.store(count);
}
