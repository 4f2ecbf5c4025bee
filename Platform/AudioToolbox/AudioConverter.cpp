/*
 * Implements the AudioConverter calls over three kinds of converter, each held by an
 * OpaqueAudioConverter that an AudioConverterRef points to. AudioConverterNew picks the kind from
 * the two formats: 16-bit PCM to PCM through a PcmResampler, any source an AudioPacketDecoder
 * accepts to PCM through that decoder, or 16-bit PCM to AAC through libavcodec's AAC encoder. Each
 * public call checks its pointers, then dispatches on which of pcm_ and decoder_ is set; neither
 * set means the encoder. The encoder pulls interleaved samples through the caller's input
 * procedure into pending_, encodes them one codec frame at a time and hands out one packet per
 * output slot.
 */
#include "Platform/AudioToolbox/AudioConverter.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Platform/AudioToolbox/AudioPacketDecoder.h"
#include "Platform/AudioToolbox/PcmResampler.h"
#include "Platform/FFmpeg/FFmpegHandles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace {

constexpr UInt32 kAACFramesPerPacket = 1024;
constexpr UInt32 kMaxChannels = 8;

// The only PCM that the resampler path and the encoder read: signed 16-bit little-endian
// interleaved samples, one to eight channels, and one frame per packet at two bytes per channel.
// Stereo therefore has 4 bytes per frame and per packet.
bool isSupportedPCM(const AudioStreamBasicDescription& d) {
    const AudioFormatFlags flags = d.mFormatFlags;
    return d.mFormatID == kAudioFormatLinearPCM && d.mSampleRate > 0 && (flags & kAudioFormatFlagIsSignedInteger) &&
           !(flags & (kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsNonInterleaved)) &&
           d.mBitsPerChannel == 16 && d.mChannelsPerFrame >= 1 && d.mChannelsPerFrame <= kMaxChannels &&
           d.mBytesPerFrame == 2 * d.mChannelsPerFrame && d.mBytesPerPacket == d.mBytesPerFrame && d.mFramesPerPacket == 1;
}

bool isSupportedAAC(const AudioStreamBasicDescription& d, const AudioStreamBasicDescription& source) {
    // The encoder does no resampling or remixing, so the rate and channel count must match the
    // source. Zero sizes mean variable-size packets, and 0 frames per packet leaves the frame
    // count to the converter.
    return d.mFormatID == kAudioFormatMPEG4AAC && (d.mFormatFlags == 0 || d.mFormatFlags == kMPEG4Object_AAC_LC) &&
           d.mSampleRate == source.mSampleRate && d.mChannelsPerFrame == source.mChannelsPerFrame &&
           (d.mFramesPerPacket == 0 || d.mFramesPerPacket == kAACFramesPerPacket) && d.mBytesPerPacket == 0 &&
           d.mBytesPerFrame == 0;
}

}  // namespace

class OpaqueAudioConverter {
public:
    // The encoder form; packet_ is checked by open, which the caller runs next.
    explicit OpaqueAudioConverter(const AudioStreamBasicDescription& source)
        : source_(source), packet_(av_packet_alloc()) {}
    // A PCM-to-PCM converter (rate and channel count).
    OpaqueAudioConverter(const AudioStreamBasicDescription& source, std::unique_ptr<PcmResampler> pcm,
                         const AudioStreamBasicDescription& destination)
        : source_(source), pcm_(std::move(pcm)), destination_(destination) {}

    // An MP3 or AAC decoder to PCM.
    explicit OpaqueAudioConverter(std::unique_ptr<AudioPacketDecoder> decoder)
        : decoder_(std::move(decoder)) {}

    bool isPCM() const { return pcm_ != nullptr; }
    AudioPacketDecoder* decoder() const { return decoder_.get(); }

    // Fills up to *ioPackets frames. When the input procedure runs dry (a non-zero status), what
    // was converted so far is delivered with that status.
    OSStatus fillPCM(AudioConverterComplexInputDataProc proc, void* userData, UInt32* ioPackets, AudioBufferList* out) {
        if (!proc || !ioPackets || !out || out->mBuffers.empty() || !out->mBuffers[0].mData) return kAudio_ParamError;
        AudioBuffer& target = out->mBuffers[0];
        // Capacity is the smaller of the frames asked for and the frames the buffer holds. Asking
        // for 1024 frames with a 2048-byte buffer of 4-byte stereo frames gives 512.
        const UInt32 capacity = std::min(*ioPackets, target.mDataByteSize / destination_.mBytesPerFrame);
        auto* samples = static_cast<int16_t*>(target.mData);
        UInt32 produced = 0;
        OSStatus status = noErr;
        while (produced < capacity) {
            // The resampler says how much input the remaining output needs. The input procedure
            // receives `this` as its converter and may lower given.
            const UInt32 asked = pcm_->inputFramesFor(capacity - produced);
            UInt32 given = asked;
            AudioBufferList input{AudioBuffer{source_.mChannelsPerFrame, 0, nullptr}};
            const int16_t* in = nullptr;
            // Output already buffered in the resampler needs no input.
            if (asked > 0) status = proc(this, &given, &input, nullptr, userData);
            // Nothing from a failing input call is read; convert below still runs once with no
            // input before the loop stops on that status.
            if (status != noErr) given = 0;
            if (given > asked || (given && (input.mBuffers.empty() || !input.mBuffers[0].mData ||
                                            input.mBuffers[0].mDataByteSize < given * source_.mBytesPerFrame))) {
                status = kAudioConverterErr_InvalidInputSize;
                break;
            }
            if (given) in = static_cast<const int16_t*>(input.mBuffers[0].mData);
            // Output is written as interleaved 16-bit samples after the frames already produced.
            const int made = pcm_->convert(in, given, samples + static_cast<size_t>(produced) * destination_.mChannelsPerFrame,
                                           capacity - produced);
            if (made < 0) {
                status = kAudioConverterErr_UnspecifiedError;
                break;
            }
            produced += static_cast<UInt32>(made);
            // Stops on a failing status, on an empty answer from the input procedure, or when the
            // resampler needs no input yet makes nothing, so the loop cannot spin.
            if (status != noErr || (asked > 0 && given == 0) || (asked == 0 && made == 0)) break;
        }
        *ioPackets = produced;
        // The byte size is set back to the bytes actually filled.
        target.mDataByteSize = produced * destination_.mBytesPerFrame;
        return status;
    }

    // Opens the codec with the current settings; false when libavcodec refuses them.
    bool open() {
        // Dropped first, so a failed reopen leaves no half-set codec, and fill returns an error
        // until an open succeeds.
        context_.reset();
        frame_.reset();
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!codec || !packet_) return false;
        AVCodecContextPtr context(avcodec_alloc_context3(codec));
        if (!context) return false;
        // The encoder takes planar float samples; encodePending converts the 16-bit interleaved
        // input to that form.
        context->sample_fmt = AV_SAMPLE_FMT_FLTP;
        context->sample_rate = static_cast<int>(source_.mSampleRate);
        context->profile = FF_PROFILE_AAC_LOW;
        // A bit rate of 0 leaves the choice to the codec.
        context->bit_rate = bitRate_;
        av_channel_layout_default(&context->ch_layout, static_cast<int>(source_.mChannelsPerFrame));
        if (avcodec_open2(context.get(), codec, nullptr) < 0) return false;
        AVFramePtr frame(av_frame_alloc());
        if (!frame) return false;
        frame->format = AV_SAMPLE_FMT_FLTP;
        // The frame is sized to the codec's frame size, which also becomes the number of frames
        // pullInput gathers per packet.
        frame->nb_samples = context->frame_size;
        frame->sample_rate = context->sample_rate;
        if (av_channel_layout_copy(&frame->ch_layout, &context->ch_layout) < 0 || av_frame_get_buffer(frame.get(), 0) < 0)
            return false;
        codecFrameSize_ = static_cast<UInt32>(context->frame_size);
        context_ = std::move(context);
        frame_ = std::move(frame);
        // A successful open starts a new stream: samples pulled but not yet encoded, and any held
        // packet, are dropped.
        pending_.clear();
        hasPacket_ = false;
        endOfInput_ = false;
        flushing_ = false;
        finished_ = false;
        started_ = false;
        return true;
    }

    OSStatus setBitRate(UInt32 bitRate) {
        // The bit rate is fixed once fill has run; AudioConverterReset clears started_ and allows
        // a change again.
        if (started_) return kAudioConverterErr_OperationNotSupported;
        const int64_t previous = bitRate_;
        bitRate_ = bitRate;
        if (!open()) {
            // On failure the previous rate is restored and the codec reopened with it; if that
            // also fails, context_ stays empty.
            bitRate_ = previous;
            open();
            return kAudioConverterErr_UnspecifiedError;
        }
        return noErr;
    }
    // Reads back the open codec's rate, which may differ from the rate that was set.
    UInt32 bitRate() const { return static_cast<UInt32>(context_ ? context_->bit_rate : bitRate_); }

    OSStatus reset() { return open() ? noErr : kAudioConverterErr_UnspecifiedError; }

    OSStatus fill(AudioConverterComplexInputDataProc proc, void* userData, UInt32* ioPackets, AudioBufferList* out,
                  AudioStreamPacketDescription* descriptions) {
        if (!proc || !ioPackets || !out || out->mBuffers.empty() || !out->mBuffers[0].mData) return kAudio_ParamError;
        if (!context_) return kAudioConverterErr_UnspecifiedError;
        started_ = true;
        AudioBuffer& target = out->mBuffers[0];
        const UInt32 wanted = *ioPackets;
        // capacity counts bytes and wanted counts packets; each packet goes into the buffer whole,
        // at offset used.
        const UInt32 capacity = target.mDataByteSize;
        auto* bytes = static_cast<uint8_t*>(target.mData);
        UInt32 written = 0;
        UInt32 used = 0;
        OSStatus status = noErr;

        auto emit = [&](const uint8_t* data, UInt32 size) {
            if (size) std::memcpy(bytes + used, data, size);
            // Each description gives the packet's offset and size with 0 frames, and descriptions
            // needs room for wanted entries.
            if (descriptions) descriptions[written] = {static_cast<SInt64>(used), 0, size};
            used += size;
            ++written;
        };

        // Each pass does one step, in this order. It hands out a held packet, stops once the codec
        // is drained, or takes the next packet while flushing. Otherwise it gathers one codec
        // frame of input and encodes it, or at end of input encodes the short remainder and starts
        // the flush.
        while (written < wanted) {
            if (hasPacket_) {
                const auto size = static_cast<UInt32>(packet_->size);
                // used cannot exceed capacity, because a packet is copied only when it fits, so
                // this subtraction cannot wrap.
                if (size > capacity - used) {
                    // Kept for the next fill; a buffer too small for even one packet is the caller's error.
                    if (written == 0) status = kAudioConverterErr_InvalidOutputSize;
                    break;
                }
                emit(packet_->data, size);
                av_packet_unref(packet_.get());
                hasPacket_ = false;
                continue;
            }
            if (finished_) break;
            if (flushing_) {
                status = receive(nullptr);
                if (status != noErr) break;
                continue;
            }
            // A failing input status ends this fill with that status; frames already gathered stay
            // in pending_ for the next call.
            status = pullInput(proc, userData);
            if (status != noErr) break;
            if (pendingFrames() >= codecFrameSize_) {
                bool producedNothing = false;
                status = encodePending(codecFrameSize_, &producedNothing);
                if (status != noErr) break;
                // The codec holds its first frame back: that packet is reported empty.
                if (producedNothing) emit(nullptr, 0);
                continue;
            }
            // pullInput returns noErr short of a full frame only at end of input, so this step
            // handles the last, shorter frame.
            if (endOfInput_) {
                if (pendingFrames() > 0) {
                    bool producedNothing = false;
                    // With 2500 frames in all and a frame size of 1024, this final frame holds
                    // 452; any packet it makes is held and handed out on a later pass.
                    status = encodePending(pendingFrames(), &producedNothing);
                    if (status != noErr) break;
                }
                flushing_ = true;
                // A null frame tells the codec that no more input follows; later passes drain its
                // delayed packets until it reports EOF.
                if (avcodec_send_frame(context_.get(), nullptr) < 0) {
                    status = kAudioConverterErr_UnspecifiedError;
                    break;
                }
                continue;
            }
            break;
        }
        *ioPackets = written;
        target.mDataByteSize = used;
        return status;
    }

private:
    // pending_ holds samples, not frames, so the count is divided by the channel count.
    UInt32 pendingFrames() const { return static_cast<UInt32>(pending_.size() / source_.mChannelsPerFrame); }

    // Asks the input procedure for exactly the frames that complete the next packet.
    OSStatus pullInput(AudioConverterComplexInputDataProc proc, void* userData) {
        const UInt32 channels = source_.mChannelsPerFrame;
        while (!endOfInput_ && pendingFrames() < codecFrameSize_) {
            // With 1024 frames per packet and 600 pending, this asks for 424; a procedure may give
            // fewer and is then asked again.
            const UInt32 asked = codecFrameSize_ - pendingFrames();
            UInt32 given = asked;
            AudioBufferList input{AudioBuffer{channels, 0, nullptr}};
            const OSStatus status = proc(this, &given, &input, nullptr, userData);
            if (status != noErr) return status;
            // An answer of zero frames marks the end of input for the rest of the stream.
            if (given == 0) {
                endOfInput_ = true;
                break;
            }
            // More frames than asked for, no buffer, or fewer bytes than the given frames need is
            // refused as an invalid input size.
            if (given > asked || input.mBuffers.empty()) return kAudioConverterErr_InvalidInputSize;
            const AudioBuffer& buffer = input.mBuffers[0];
            const size_t byteCount = static_cast<size_t>(given) * source_.mBytesPerFrame;
            if (!buffer.mData || buffer.mDataByteSize < byteCount) return kAudioConverterErr_InvalidInputSize;
            const auto* samples = static_cast<const int16_t*>(buffer.mData);
            pending_.insert(pending_.end(), samples, samples + static_cast<size_t>(given) * channels);
        }
        return noErr;
    }

    // Encodes the first `frames` pending frames; *producedNothing when the codec kept them back.
    OSStatus encodePending(UInt32 frames, bool* producedNothing) {
        // The codec may still reference the frame from the last send, so it is made writable
        // before it is refilled.
        if (av_frame_make_writable(frame_.get()) < 0) return kAudioConverterErr_UnspecifiedError;
        const UInt32 channels = source_.mChannelsPerFrame;
        frame_->nb_samples = static_cast<int>(frames);
        for (UInt32 c = 0; c < channels; ++c) {
            auto* plane = reinterpret_cast<float*>(frame_->extended_data[c]);
            // Scales each sample into -1 to 1, so -32768 gives -1.0 and 32767 gives 0.99997;
            // channel c of frame i comes from index i x channels + c.
            for (UInt32 i = 0; i < frames; ++i) plane[i] = static_cast<float>(pending_[i * channels + c]) / 32768.0f;
        }
        // The encoded frames are removed from the front of pending_, and any later frames are
        // kept.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(frames) * channels);
        if (avcodec_send_frame(context_.get(), frame_.get()) < 0) return kAudioConverterErr_UnspecifiedError;
        return receive(producedNothing);
    }

    OSStatus receive(bool* producedNothing) {
        // Takes at most one packet per call and keeps it in packet_ until fill copies it out.
        const int result = avcodec_receive_packet(context_.get(), packet_.get());
        if (result == 0) {
            hasPacket_ = true;
            if (producedNothing) *producedNothing = false;
            return noErr;
        }
        // EAGAIN means the codec needs more input before it has a packet, so it is not an error.
        if (result == AVERROR(EAGAIN)) {
            if (producedNothing) *producedNothing = true;
            return noErr;
        }
        // EOF is libavcodec's sign that the flushed codec has no packets left; fill then stops
        // until a reset reopens it.
        if (result == AVERROR_EOF) {
            finished_ = true;
            return noErr;
        }
        return kAudioConverterErr_UnspecifiedError;
    }

    const AudioStreamBasicDescription source_{};
    std::unique_ptr<PcmResampler> pcm_;
    std::unique_ptr<AudioPacketDecoder> decoder_;
    AudioStreamBasicDescription destination_{};
    int64_t bitRate_ = 0;  // 0: the codec's own choice
    AVCodecContextPtr context_;
    AVFramePtr frame_;
    AVPacketPtr packet_;
    // Replaced by the codec's own frame size when the codec is opened.
    UInt32 codecFrameSize_ = kAACFramesPerPacket;
    std::vector<int16_t> pending_;  // interleaved frames pulled but not yet encoded
    bool hasPacket_ = false;        // packet_ holds a packet not yet handed out
    bool endOfInput_ = false;
    bool flushing_ = false;
    bool finished_ = false;
    bool started_ = false;
};

OSStatus AudioConverterNew(const AudioStreamBasicDescription* inSourceFormat,
                           const AudioStreamBasicDescription* inDestinationFormat, AudioConverterRef* outAudioConverter) {
    if (!inSourceFormat || !inDestinationFormat || !outAudioConverter) return kAudio_ParamError;
    *outAudioConverter = nullptr;
    // PCM to PCM is tried first. A source this check refuses goes on to the decoder below, even
    // with a PCM destination.
    if (isSupportedPCM(*inSourceFormat) && inDestinationFormat->mFormatID == kAudioFormatLinearPCM) {
        auto pcm = PcmResampler::make(*inSourceFormat, *inDestinationFormat);
        if (!pcm) return kAudioConverterErr_FormatNotSupported;
        auto converter = std::make_unique<OpaqueAudioConverter>(*inSourceFormat, std::move(pcm), *inDestinationFormat);
        *outAudioConverter = converter.release();  // owned by the caller until AudioConverterDispose
        return noErr;
    }
    if (inDestinationFormat->mFormatID == kAudioFormatLinearPCM) {
        // Any source the decoder accepts, whether compressed or a PCM refused above, gets a
        // decoder converter.
        auto decoder = AudioPacketDecoder::make(*inSourceFormat, *inDestinationFormat);
        if (!decoder) return kAudioConverterErr_FormatNotSupported;
        *outAudioConverter = std::make_unique<OpaqueAudioConverter>(std::move(decoder)).release();
        return noErr;
    }
    // What remains is the encoder, which needs supported PCM in and matching AAC out.
    if (!isSupportedPCM(*inSourceFormat) || !isSupportedAAC(*inDestinationFormat, *inSourceFormat))
        return kAudioConverterErr_FormatNotSupported;
    auto converter = std::make_unique<OpaqueAudioConverter>(*inSourceFormat);
    // open runs here, so a codec that refuses the settings fails creation rather than the first
    // fill.
    if (!converter->open()) return kAudioConverterErr_FormatNotSupported;
    *outAudioConverter = converter.release();
    return noErr;
}

OSStatus AudioConverterNewSpecific(const AudioStreamBasicDescription* inSourceFormat,
                                   const AudioStreamBasicDescription* inDestinationFormat, UInt32 inNumberClassDescriptions,
                                   const AudioClassDescription* inClassDescriptions,
                                   AudioConverterRef* outAudioConverter) {
    if (!outAudioConverter || (inNumberClassDescriptions > 0 && !inClassDescriptions)) return kAudio_ParamError;
    *outAudioConverter = nullptr;
    bool hasAACEncoder = false;
    for (UInt32 i = 0; i < inNumberClassDescriptions; ++i) {
        const AudioClassDescription& d = inClassDescriptions[i];
        // Only an AAC encoder class, software or hardware, is accepted. Which one is listed does
        // not change the converter made, and without such an entry even a PCM or decoding
        // converter is refused.
        if (d.mType == kAudioEncoderComponentType && d.mSubType == kAudioFormatMPEG4AAC &&
            (d.mManufacturer == kAppleSoftwareAudioCodecManufacturer ||
             d.mManufacturer == kAppleHardwareAudioCodecManufacturer)) {
            hasAACEncoder = true;
            break;
        }
    }
    if (!hasAACEncoder) return kAudioConverterErr_FormatNotSupported;
    return AudioConverterNew(inSourceFormat, inDestinationFormat, outAudioConverter);
}

OSStatus AudioConverterDispose(AudioConverterRef inAudioConverter) {
    if (!inAudioConverter) return kAudio_ParamError;
    // Deletes the converter and everything it owns; the reference must not be used afterwards.
    delete inAudioConverter;
    return noErr;
}

OSStatus AudioConverterReset(AudioConverterRef inAudioConverter) {
    if (!inAudioConverter) return kAudio_ParamError;
    // A PCM converter keeps no state to drop here; a decoder resets itself, and an encoder reopens
    // its codec.
    if (inAudioConverter->isPCM()) return noErr;
    if (inAudioConverter->decoder()) return inAudioConverter->decoder()->reset();
    return inAudioConverter->reset();
}

OSStatus AudioConverterSetProperty(AudioConverterRef inAudioConverter, AudioConverterPropertyID inPropertyID,
                                   UInt32 inPropertyDataSize, const void* inPropertyData) {
    if (!inAudioConverter || !inPropertyData) return kAudio_ParamError;
    // The encode bit rate is the only property, and a decoder converter refuses even that.
    if (inPropertyID != kAudioConverterEncodeBitRate || inAudioConverter->decoder())
        return kAudioConverterErr_PropertyNotSupported;
    if (inPropertyDataSize != sizeof(UInt32)) return kAudioConverterErr_BadPropertySizeError;
    UInt32 bitRate = 0;
    // Copied with memcpy, so inPropertyData needs no alignment.
    std::memcpy(&bitRate, inPropertyData, sizeof bitRate);
    return inAudioConverter->setBitRate(bitRate);
}

OSStatus AudioConverterGetProperty(AudioConverterRef inAudioConverter, AudioConverterPropertyID inPropertyID,
                                   UInt32* ioPropertyDataSize, void* outPropertyData) {
    if (!inAudioConverter || !ioPropertyDataSize || !outPropertyData) return kAudio_ParamError;
    if (inPropertyID != kAudioConverterEncodeBitRate || inAudioConverter->decoder()) return kAudioConverterErr_PropertyNotSupported;
    // A larger buffer is accepted, and the size is set back to the four bytes written.
    if (*ioPropertyDataSize < sizeof(UInt32)) return kAudioConverterErr_BadPropertySizeError;
    const UInt32 bitRate = inAudioConverter->bitRate();
    std::memcpy(outPropertyData, &bitRate, sizeof bitRate);
    *ioPropertyDataSize = sizeof(UInt32);
    return noErr;
}

OSStatus AudioConverterFillComplexBuffer(AudioConverterRef inAudioConverter,
                                         AudioConverterComplexInputDataProc inInputDataProc, void* inInputDataProcUserData,
                                         UInt32* ioOutputDataPacketSize, AudioBufferList* outOutputData,
                                         AudioStreamPacketDescription* outPacketDescription) {
    if (!inAudioConverter) return kAudio_ParamError;
    // Dispatches in the order decoder, resampler, encoder. The decoder receives the reference so
    // it can pass it on to the input procedure.
    if (inAudioConverter->decoder())
        return inAudioConverter->decoder()->fill(inAudioConverter, inInputDataProc, inInputDataProcUserData,
                                                 ioOutputDataPacketSize, outOutputData);
    if (inAudioConverter->isPCM())
        return inAudioConverter->fillPCM(inInputDataProc, inInputDataProcUserData, ioOutputDataPacketSize, outOutputData);
    return inAudioConverter->fill(inInputDataProc, inInputDataProcUserData, ioOutputDataPacketSize, outOutputData,
                                  outPacketDescription);
}
