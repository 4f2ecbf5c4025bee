/*
 * Turns MP3 or AAC packets into interleaved 16-bit PCM on demand. make() checks the formats and
 * opens a libavcodec decoder; for AAC it builds a two-byte AudioSpecificConfig. Each fill() first
 * drains fifo_ into the caller's buffer. When fifo_ is empty, it asks the input procedure for one
 * packet and hands it to decode(). decode() feeds the codec and, through receiveFrames() and
 * convert(), appends resampled samples to fifo_. The libswresample context is created from the
 * first decoded frame, so the codec's real output layout, sample format and rate decide the
 * conversion.
 */
#include "Platform/AudioToolbox/AudioPacketDecoder.h"

#include <algorithm>
#include <cstring>

#include "Platform/AudioToolbox/PcmResampler.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

namespace {

// Upper bound on source channels that make() accepts.
constexpr UInt32 kMaxChannels = 8;
// Largest packet fill() accepts, 65536 bytes; a larger size in a packet description ends the fill
// with kAudioConverterErr_InvalidInputSize.
constexpr UInt32 kMaxPacketBytes = 1 << 16;

// Returns the position of an exact rate in the AAC sampling-frequency table, or -1. For example,
// 44100 gives 4 and 22050 gives 7, while 44100.5 gives -1 because the comparison is exact.
int aacRateIndex(Float64 rate) {
    static constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    for (int i = 0; i < 13; ++i)
        if (rate == kRates[i]) return i;
    return -1;
}

}  // namespace

// Format checks happen before anything is allocated. A decoder whose codec cannot be opened is
// destroyed here, so the caller gets null instead of an unusable object.
std::unique_ptr<AudioPacketDecoder> AudioPacketDecoder::make(const AudioStreamBasicDescription& source,
                                                             const AudioStreamBasicDescription& destination) {
    const bool mp3 = source.mFormatID == kAudioFormatMPEGLayer3;
    const bool aac = source.mFormatID == kAudioFormatMPEG4AAC && source.mFramesPerPacket == 1024 &&
                     aacRateIndex(source.mSampleRate) >= 0;
    if ((!mp3 && !aac) || source.mChannelsPerFrame < 1 || source.mChannelsPerFrame > kMaxChannels ||
        !PcmIsInt16Interleaved(destination))
        return nullptr;
    std::unique_ptr<AudioPacketDecoder> decoder(new AudioPacketDecoder(source, destination));
    if (!decoder->open()) return nullptr;
    return decoder;
}

AudioPacketDecoder::~AudioPacketDecoder() { close(); }

// Each libav free call accepts null and nulls the pointer it is given. close() can therefore run
// twice, or on a half-opened decoder, as open() and the destructor both do.
void AudioPacketDecoder::close() {
    avcodec_free_context(&codec_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    swr_free(&swr_);
}

// Also serves as reset: it throws away the codec, the resampler, the queued samples and the ended
// state, then builds a fresh decoder. Later packets therefore start decoding from a clean state.
bool AudioPacketDecoder::open() {
    close();
    fifo_.clear();
    fifoRead_ = 0;
    ended_ = false;
    const bool aac = source_.mFormatID == kAudioFormatMPEG4AAC;
    const AVCodec* codec = avcodec_find_decoder(aac ? AV_CODEC_ID_AAC : AV_CODEC_ID_MP3);
    if (!codec) return false;
    codec_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!codec_ || !frame_ || !packet_) return false;
    // The rate and the default layout for the channel count are set before avcodec_open2, so the
    // decoder starts from the source description.
    codec_->sample_rate = static_cast<int>(source_.mSampleRate);
    av_channel_layout_default(&codec_->ch_layout, static_cast<int>(source_.mChannelsPerFrame));
    // Worked example: object type 2, 44100 Hz (index 4) and 2 channels give byte 0 = 2<<3 | 4>>1 =
    // 0x12 and byte 1 = (4&1)<<7 | 2<<3 = 0x10.
    if (aac) {
        // AudioSpecificConfig: object type, rate index, channel configuration.
        const int objectType = source_.mFormatFlags ? static_cast<int>(source_.mFormatFlags) : 2;
        const int rateIndex = aacRateIndex(source_.mSampleRate);
        // The extradata is allocated zeroed with libav's input padding. avcodec_free_context later
        // frees it together with the context.
        codec_->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!codec_->extradata) return false;
        codec_->extradata[0] = static_cast<uint8_t>(objectType << 3 | rateIndex >> 1);
        codec_->extradata[1] = static_cast<uint8_t>((rateIndex & 1) << 7 | source_.mChannelsPerFrame << 3);
        codec_->extradata_size = 2;
    }
    return avcodec_open2(codec_, codec, nullptr) >= 0;
}

// A failed reopen leaves no working decoder, so the error is reported here instead of in a later
// fill.
OSStatus AudioPacketDecoder::reset() { return open() ? noErr : kAudioConverterErr_UnspecifiedError; }

OSStatus AudioPacketDecoder::fill(AudioConverterRef self, AudioConverterComplexInputDataProc proc, void* userData,
                                  UInt32* ioFrames, AudioBufferList* out) {
    // Only the first output buffer is written; it must already have memory.
    if (!proc || !ioFrames || !out || out->mBuffers.empty() || !out->mBuffers[0].mData) return kAudio_ParamError;
    if (!codec_) return kAudioConverterErr_UnspecifiedError;
    AudioBuffer& target = out->mBuffers[0];
    const UInt32 channels = destination_.mChannelsPerFrame;
    // Output is limited by both the requested frames and the buffer's room. Example: 4096 frames
    // requested and 8192 bytes of stereo 16-bit room (4 bytes per frame) give a capacity of 2048
    // frames.
    const UInt32 capacity = std::min(*ioFrames, target.mDataByteSize / destination_.mBytesPerFrame);
    auto* samples = static_cast<int16_t*>(target.mData);
    UInt32 produced = 0;
    OSStatus status = noErr;
    while (produced < capacity) {
        // Frames still queued: the unread samples divided by the channel count.
        const size_t stored = (fifo_.size() - fifoRead_) / channels;
        if (stored > 0) {
            const size_t n = std::min<size_t>(stored, capacity - produced);
            std::memcpy(samples + static_cast<size_t>(produced) * channels, fifo_.data() + fifoRead_, n * channels * sizeof(int16_t));
            fifoRead_ += n * channels;
            produced += static_cast<UInt32>(n);
            // Once everything queued has been handed out, the vector is emptied and the read index
            // reset, so fifo_ does not keep growing over the stream.
            if (fifoRead_ == fifo_.size()) {
                fifo_.clear();
                fifoRead_ = 0;
            }
            continue;
        }
        // After the end of the input has been drained, only queued samples can still come out; the
        // input procedure is not asked again.
        if (ended_) break;
        UInt32 packets = 1;
        // One buffer, described with the source's channel count and no data; the input procedure
        // points it at the packet.
        AudioBufferList input{AudioBuffer{source_.mChannelsPerFrame, 0, nullptr}};
        AudioStreamPacketDescription* description = nullptr;
        status = proc(self, &packets, &input, &description, userData);
        if (status != noErr) break;
        if (packets == 0) {
            // The end of the input: what the codec and the resampler hold comes out.
            ended_ = true;
            // A null packet puts the codec into draining. receiveFrames then collects the frames
            // it still holds until it reports the end, and convert with no input flushes what the
            // resampler buffered.
            avcodec_send_packet(codec_, nullptr);
            status = receiveFrames();
            if (status != noErr) break;
            convert(nullptr, 0);
            continue;
        }
        // An input list left empty counts as a buffer without data and is rejected below.
        const AudioBuffer& buffer = input.mBuffers.empty() ? AudioBuffer{} : input.mBuffers[0];
        // With a description, the packet is taken from its offset and size within the buffer;
        // without one, the whole buffer is the packet. Example: offset 100 and size 417 in a
        // 1000-byte buffer are accepted; offset 700 and size 417 end at 1117 and are rejected. The
        // sum is taken in 64 bits before it is compared.
        SInt64 offset = description ? description->mStartOffset : 0;
        UInt32 size = description ? description->mDataByteSize : buffer.mDataByteSize;
        if (!buffer.mData || packets != 1 || offset < 0 || size == 0 || size > kMaxPacketBytes ||
            static_cast<uint64_t>(offset) + size > buffer.mDataByteSize) {
            status = kAudioConverterErr_InvalidInputSize;
            break;
        }
        status = decode(static_cast<const uint8_t*>(buffer.mData) + offset, size);
        if (status != noErr) break;
    }
    *ioFrames = produced;
    // The byte size reports the frames actually written, including when the loop stopped on an
    // error.
    target.mDataByteSize = produced * destination_.mBytesPerFrame;
    return status;
}

OSStatus AudioPacketDecoder::decode(const uint8_t* data, UInt32 size) {
    // The bytes are copied into a packet libav allocates, which carries libav's zeroed padding
    // after the data.
    if (av_new_packet(packet_, static_cast<int>(size)) < 0) return kAudioConverterErr_UnspecifiedError;
    std::memcpy(packet_->data, data, size);
    const int sent = avcodec_send_packet(codec_, packet_);
    av_packet_unref(packet_);
    // A damaged packet is dropped; the stream goes on with the next one.
    if (sent < 0 && sent != AVERROR_INVALIDDATA) return kAudioConverterErr_UnspecifiedError;
    return receiveFrames();
}

// EAGAIN means the codec wants more input, and EOF means a drain has finished; both end the loop
// without an error. A frame reported as invalid is skipped.
OSStatus AudioPacketDecoder::receiveFrames() {
    while (true) {
        const int r = avcodec_receive_frame(codec_, frame_);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return noErr;
        if (r == AVERROR_INVALIDDATA) continue;
        if (r < 0) return kAudioConverterErr_UnspecifiedError;
        // The resampler is made once, from the first decoded frame's layout, sample format and
        // rate, converting to interleaved S16 at the destination rate and channel count.
        if (!swr_) {
            AVChannelLayout outLayout;
            av_channel_layout_default(&outLayout, static_cast<int>(destination_.mChannelsPerFrame));
            const int made = swr_alloc_set_opts2(&swr_, &outLayout, AV_SAMPLE_FMT_S16,
                                                 static_cast<int>(destination_.mSampleRate), &frame_->ch_layout,
                                                 static_cast<AVSampleFormat>(frame_->format), frame_->sample_rate, 0, nullptr);
            av_channel_layout_uninit(&outLayout);
            if (made < 0 || !swr_ || swr_init(swr_) < 0) {
                av_frame_unref(frame_);
                return kAudioConverterErr_FormatNotSupported;
            }
        }
        convert(const_cast<const uint8_t**>(frame_->extended_data), frame_->nb_samples);
        av_frame_unref(frame_);
    }
}

// With no resampler there is nothing to convert or flush. Otherwise fifo_ is grown by the
// resampler's upper estimate plus 16 frames, converted into directly, then cut back to the frames
// actually made; a negative result adds nothing.
void AudioPacketDecoder::convert(const uint8_t** in, int count) {
    if (!swr_) return;
    const int capacity = swr_get_out_samples(swr_, count) + 16;
    const size_t at = fifo_.size();
    fifo_.resize(at + static_cast<size_t>(capacity) * destination_.mChannelsPerFrame);
    uint8_t* out[1] = {reinterpret_cast<uint8_t*>(fifo_.data() + at)};
    const int made = swr_convert(swr_, out, capacity, in, count);
    fifo_.resize(at + static_cast<size_t>(std::max(made, 0)) * destination_.mChannelsPerFrame);
}
