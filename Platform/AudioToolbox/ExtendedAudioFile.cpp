/*
 * Implements the extended-audio-file calls on top of libavformat, libavcodec and libswresample.
 * ExtAudioFileOpenURL makes a Reader, which demuxes the best audio stream, decodes it and
 * resamples it into a FIFO of interleaved 16-bit client samples. ExtAudioFileCreateWithURL makes a
 * Writer, which converts client PCM with PcmResampler, buffers it to the encoder's frame size and
 * encodes it to WAV or ADTS AAC. Both share the OpaqueExtAudioFile base (mutex, file and client
 * formats). The public functions pick the subclass with dynamic_cast and hold the mutex. A client
 * format must be set before reading or writing, and ExtAudioFileDispose finishes a writer before
 * deleting it.
 */
#include "Platform/AudioToolbox/ExtendedAudioFile.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/AudioToolbox/AudioConverter.h"
#include "Platform/AudioToolbox/PcmResampler.h"
#include "Platform/FFmpeg/FFmpegHandles.h"
#include "Platform/Foundation/NSRegularFile.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libswresample/swresample.h>
}

namespace {

// The local path of a file URL or plain path; empty for any other scheme.
std::string localPath(const std::string& url) {
    static const std::string kFile = "file://";
    if (url.rfind(kFile, 0) == 0) return url.substr(kFile.size());
    // Any other scheme, or "file:" without the slashes, yields an empty string, which both open
    // functions turn into kAudioFileUnsupportedFileTypeError.
    if (url.find("://") != std::string::npos || url.rfind("file:", 0) == 0) return {};
    return url;
}

}  // namespace

// The base shared by Reader and Writer. The virtual destructor lets ExtAudioFileDispose delete
// through this type, and hasClientFormat gates reading and writing.
class OpaqueExtAudioFile {
public:
    virtual ~OpaqueExtAudioFile() = default;
    std::mutex mutex;
    AudioStreamBasicDescription fileFormat{};
    AudioStreamBasicDescription clientFormat{};
    bool hasClientFormat = false;
};

namespace {

class Reader : public OpaqueExtAudioFile {
public:
    OSStatus open(const std::string& path) {
        // Opened here, regular files only (a FIFO would hang libavformat's open, a device never
        // ends); libavformat reopens the same file through the descriptor's /proc entry.
        const auto file = NSRegularFile::open(path, {});
        // file stays in scope until open returns, so the /proc path built from its descriptor
        // still names an open file when avformat_open_input reopens it.
        if (!file) return kAudioFileInvalidFileError;
        AVFormatContext* raw = nullptr;
        AVDictionary* options = nullptr;
        // The whitelist limits libavformat to the file protocol for this input.
        av_dict_set(&options, "protocol_whitelist", "file", 0);
        const std::string url = "file:/proc/self/fd/" + std::to_string(file->fd());
        const int opened = avformat_open_input(&raw, url.c_str(), nullptr, &options);
        av_dict_free(&options);
        if (opened < 0) return kAudioFileInvalidFileError;
        // Ownership is taken only after a successful open; on failure avformat_open_input frees
        // the context itself.
        format_.reset(raw);
        if (avformat_find_stream_info(format_.get(), nullptr) < 0) return kAudioFileInvalidFileError;
        const AVCodec* codec = nullptr;
        streamIndex_ = av_find_best_stream(format_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (streamIndex_ < 0 || !codec) return kAudioFileUnsupportedFileTypeError;
        AVStream* stream = format_->streams[streamIndex_];
        codec_.reset(avcodec_alloc_context3(codec));
        if (!codec_ || avcodec_parameters_to_context(codec_.get(), stream->codecpar) < 0 ||
            avcodec_open2(codec_.get(), codec, nullptr) < 0)
            return kAudioFileUnsupportedFileTypeError;
        frame_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
        // Rate and channels must be positive: they become fileFormat fields, and the rate is the
        // denominator of the frame time base used in seek and appendFrame.
        const int rate = codec_->sample_rate;
        const int channels = codec_->ch_layout.nb_channels;
        if (rate <= 0 || channels <= 0) return kAudioFileInvalidFileError;
        fileFormat.mSampleRate = rate;
        fileFormat.mChannelsPerFrame = static_cast<UInt32>(channels);
        // AAC is reported as compressed, with 1024 frames per packet and zero byte sizes. Every
        // other codec is reported as packed signed 16-bit PCM, whatever its decoded sample format;
        // for stereo that is 4 bytes per frame and per packet.
        if (codec_->codec_id == AV_CODEC_ID_AAC) {
            fileFormat.mFormatID = kAudioFormatMPEG4AAC;
            fileFormat.mFramesPerPacket = 1024;
        } else {
            fileFormat.mFormatID = kAudioFormatLinearPCM;
            fileFormat.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
            fileFormat.mBitsPerChannel = 16;
            fileFormat.mBytesPerFrame = fileFormat.mBytesPerPacket = 2 * fileFormat.mChannelsPerFrame;
            fileFormat.mFramesPerPacket = 1;
        }
        // The stream duration is rescaled from the stream time base to frames: 90000 ticks at
        // 1/90000 with a 44100 rate gives 44100 frames. Otherwise the container duration in
        // AV_TIME_BASE units is used; if neither is known the length stays 0.
        if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
            lengthFrames_ = av_rescale_q(stream->duration, stream->time_base, AVRational{1, rate});
        } else if (format_->duration > 0) {
            lengthFrames_ = av_rescale_q(format_->duration, AVRational{1, AV_TIME_BASE}, AVRational{1, rate});
        }
        // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, so all container tags are
        // copied; a repeated key keeps its last value.
        const AVDictionaryEntry* tag = nullptr;
        while ((tag = av_dict_get(format_->metadata, "", tag, AV_DICT_IGNORE_SUFFIX))) info_[tag->key] = tag->value;
        return noErr;
    }

    SInt64 lengthFrames() const { return lengthFrames_; }
    const AudioFileInfoDictionary& info() const { return info_; }

    OSStatus setClientFormat(const AudioStreamBasicDescription& client) {
        // Only interleaved 16-bit PCM is accepted, but its rate and channel count may differ from
        // the file's. The resampler is rebuilt on every call.
        if (!PcmIsInt16Interleaved(client)) return kExtAudioFileError_NonPCMClientFormat;
        clientFormat = client;
        hasClientFormat = true;
        return resetResampler();
    }

    // Fills only mBuffers[0]. The capacity in frames comes from its byte size: 4096 bytes of
    // stereo (4 bytes per frame) gives 1024, so asking for 2000 frames yields at most 1024. A null
    // mData gives capacity 0 and returns 0 frames without decoding.
    OSStatus read(UInt32* ioFrames, AudioBufferList* io) {
        if (!hasClientFormat) return kExtAudioFileError_NonPCMClientFormat;
        AudioBuffer& target = io->mBuffers[0];
        const UInt32 channels = clientFormat.mChannelsPerFrame;
        const UInt32 capacity = target.mData ? target.mDataByteSize / clientFormat.mBytesPerFrame : 0;
        const UInt32 wanted = std::min(*ioFrames, capacity);
        // Decoding continues until the FIFO holds enough interleaved samples or the decoder is
        // fully drained. Near the end fewer frames come back, and 0 frames means the stream is
        // exhausted.
        while (fifo_.size() < static_cast<size_t>(wanted) * channels && !drained_) {
            const OSStatus status = decodeSome();
            if (status != noErr) return status;
        }
        const UInt32 got = std::min<UInt32>(wanted, static_cast<UInt32>(fifo_.size() / channels));
        auto* out = static_cast<int16_t*>(target.mData);
        const size_t samples = static_cast<size_t>(got) * channels;
        std::copy_n(fifo_.begin(), samples, out);
        fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<std::ptrdiff_t>(samples));
        *ioFrames = got;
        // The buffer's byte size is rewritten to what was actually copied.
        target.mDataByteSize = got * clientFormat.mBytesPerFrame;
        // Counted in client frames since the last seek; tell() converts this back to file frames.
        deliveredClientFrames_ += got;
        return noErr;
    }

    // Exact: lands just before, then decodes up to the frame asked for.
    OSStatus seek(SInt64 frame) {
        // A negative target is rejected before any state changes.
        if (frame < 0) return kExtAudioFileError_InvalidSeek;
        AVStream* stream = format_->streams[streamIndex_];
        // The target frame is converted from 1/sampleRate into the stream's time base.
        const SInt64 ts = av_rescale_q(frame, AVRational{1, static_cast<int>(fileFormat.mSampleRate)}, stream->time_base);
        // A backward seek lands on a keyframe at or before the target. If that fails,
        // AVSEEK_FLAG_ANY allows a non-keyframe.
        if (av_seek_frame(format_.get(), streamIndex_, ts, AVSEEK_FLAG_BACKWARD) < 0 &&
            av_seek_frame(format_.get(), streamIndex_, ts, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) < 0)
            return kExtAudioFileError_InvalidSeek;
        // The decoder buffers, the FIFO and both end flags are cleared so decoding resumes from
        // the new position. skipUntil_ makes appendFrame drop the samples before the target, and
        // baseFileFrame_ anchors tell().
        avcodec_flush_buffers(codec_.get());
        fifo_.clear();
        drained_ = false;
        inputEnded_ = false;
        skipUntil_ = frame;
        baseFileFrame_ = frame;
        deliveredClientFrames_ = 0;
        // The resampler is rebuilt so that samples it held from the old position are not emitted.
        return hasClientFormat ? resetResampler() : noErr;
    }

    // Returns the seek base plus the delivered client frames scaled to the file rate. After
    // seeking to 1000 and reading 441 frames at a 44100 client rate from a 48000 file: 1000 + 441
    // × 48000/44100 = 1480.
    SInt64 tell() const {
        const double ratio = hasClientFormat ? fileFormat.mSampleRate / clientFormat.mSampleRate : 1.0;
        return baseFileFrame_ + static_cast<SInt64>(static_cast<double>(deliveredClientFrames_) * ratio);
    }

private:
    // Builds the resampler: the input is the decoder's layout, sample format and rate; the output
    // is interleaved S16 at the client rate with the default layout for the client channel count.
    // swr_ is replaced even when initialisation fails, in which case an error is returned.
    OSStatus resetResampler() {
        AVChannelLayout outLayout;
        av_channel_layout_default(&outLayout, static_cast<int>(clientFormat.mChannelsPerFrame));
        SwrContext* raw = nullptr;
        const int made = swr_alloc_set_opts2(&raw, &outLayout, AV_SAMPLE_FMT_S16, static_cast<int>(clientFormat.mSampleRate),
                                             &codec_->ch_layout, codec_->sample_fmt, codec_->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&outLayout);
        swr_.reset(raw);
        if (made < 0 || !raw || swr_init(raw) < 0) return kExtAudioFileError_NonPCMClientFormat;
        return noErr;
    }

    // Decodes one packet's worth (or drains at the end) into the FIFO.
    OSStatus decodeSome() {
        if (!inputEnded_) {
            const int r = av_read_frame(format_.get(), packet_.get());
            if (r < 0) {
                inputEnded_ = true;
                avcodec_send_packet(codec_.get(), nullptr);
            } else {
                if (packet_->stream_index == streamIndex_) avcodec_send_packet(codec_.get(), packet_.get());
                av_packet_unref(packet_.get());
            }
        }
        while (true) {
            const int r = avcodec_receive_frame(codec_.get(), frame_.get());
            // EAGAIN means the decoder needs more input, so control returns to read's loop.
            if (r == AVERROR(EAGAIN)) return noErr;
            // EOF means the decoder is fully drained: samples still held by the resampler are
            // flushed and drained_ stops read from asking for more.
            if (r == AVERROR_EOF) {
                flushResampler();
                drained_ = true;
                return noErr;
            }
            if (r < 0) return kAudioFileInvalidFileError;
            appendFrame();
            av_frame_unref(frame_.get());
        }
    }

    // After a seek, trims the decoded frame to the target. For a target of 1000 and a frame whose
    // first sample is 900 with 1024 samples, offset is 100 and 924 samples remain. Frames that end
    // at or before the target are dropped whole. Trimming stops after the first frame that reaches
    // the target or has no timestamp.
    void appendFrame() {
        AVStream* stream = format_->streams[streamIndex_];
        int offset = 0;
        int count = frame_->nb_samples;
        if (skipUntil_ >= 0) {
            const int64_t pts = frame_->best_effort_timestamp;
            if (pts != AV_NOPTS_VALUE) {
                const SInt64 first = av_rescale_q(pts, stream->time_base, AVRational{1, static_cast<int>(fileFormat.mSampleRate)});
                if (first + count <= skipUntil_) return;
                if (first < skipUntil_) offset = static_cast<int>(skipUntil_ - first);
            }
            skipUntil_ = -1;
        }
        count -= offset;
        if (count <= 0) return;
        const int bytesPerSample = av_get_bytes_per_sample(codec_->sample_fmt);
        const bool planar = av_sample_fmt_is_planar(codec_->sample_fmt);
        const int channels = codec_->ch_layout.nb_channels;
        const uint8_t* in[AV_NUM_DATA_POINTERS] = {};
        // A planar format advances each channel plane by offset samples; an interleaved format
        // advances its single plane by offset × channels samples.
        for (int c = 0; c < (planar ? channels : 1) && c < AV_NUM_DATA_POINTERS; ++c)
            in[c] = frame_->extended_data[c] + static_cast<size_t>(offset) * bytesPerSample * (planar ? 1 : channels);
        convert(in, count);
    }

    void convert(const uint8_t** in, int count) {
        // The output capacity is libswresample's estimate plus 16 frames of headroom. scratch_
        // holds that many interleaved frames, and only made × channels samples are appended to the
        // FIFO.
        const int outCapacity = swr_get_out_samples(swr_.get(), count) + 16;
        scratch_.resize(static_cast<size_t>(outCapacity) * clientFormat.mChannelsPerFrame);
        uint8_t* out[1] = {reinterpret_cast<uint8_t*>(scratch_.data())};
        const int made = swr_convert(swr_.get(), out, outCapacity, in, count);
        if (made > 0) fifo_.insert(fifo_.end(), scratch_.begin(), scratch_.begin() + made * clientFormat.mChannelsPerFrame);
    }

    void flushResampler() {
        // swr_ is null when no client format has been set, so there is nothing to flush.
        if (!swr_) return;
        const int outCapacity = swr_get_out_samples(swr_.get(), 0) + 16;
        scratch_.resize(static_cast<size_t>(outCapacity) * clientFormat.mChannelsPerFrame);
        uint8_t* out[1] = {reinterpret_cast<uint8_t*>(scratch_.data())};
        // Null input tells libswresample to emit the samples it is still holding.
        const int made = swr_convert(swr_.get(), out, outCapacity, nullptr, 0);
        if (made > 0) fifo_.insert(fifo_.end(), scratch_.begin(), scratch_.begin() + made * clientFormat.mChannelsPerFrame);
    }

    AVFormatInputPtr format_;
    AVCodecContextPtr codec_;
    AVFramePtr frame_;
    AVPacketPtr packet_;
    SwrContextPtr swr_;
    int streamIndex_ = -1;
    SInt64 lengthFrames_ = 0;
    AudioFileInfoDictionary info_;
    // Interleaved 16-bit client samples that have been decoded but not yet read.
    std::deque<int16_t> fifo_;
    std::vector<int16_t> scratch_;
    bool inputEnded_ = false;
    bool drained_ = false;
    // -1 means no trimming is pending; otherwise it is the first file frame to keep.
    SInt64 skipUntil_ = -1;
    SInt64 baseFileFrame_ = 0;
    SInt64 deliveredClientFrames_ = 0;
};

// Closes the AVIO handle before freeing the context, because avformat_free_context leaves an
// output pb open.
struct FormatOutputDeleter {
    void operator()(AVFormatContext* c) const {
        if (!c) return;
        if (c->pb) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};

class Writer : public OpaqueExtAudioFile {
public:
    // Accepts only WAV with interleaved 16-bit PCM, or ADTS with an AAC format ID. A zero channel
    // count is treated as 1, and AAC gets 64000 bits per second per channel, so stereo gets
    // 128000. The time base 1/rate makes pts count samples.
    OSStatus create(const std::string& path, AudioFileTypeID type, const AudioStreamBasicDescription& format) {
        const bool adts = type == kAudioFileAAC_ADTSType;
        if (!adts && type != kAudioFileWAVEType) return kAudioFileUnsupportedFileTypeError;
        if (adts ? format.mFormatID != kAudioFormatMPEG4AAC : !PcmIsInt16Interleaved(format))
            return kAudioFileUnsupportedFileTypeError;
        fileFormat = format;
        AVFormatContext* raw = nullptr;
        if (avformat_alloc_output_context2(&raw, nullptr, adts ? "adts" : "wav", nullptr) < 0 || !raw)
            return kAudioFileUnspecifiedError;
        output_.reset(raw);
        const int channels = static_cast<int>(format.mChannelsPerFrame ? format.mChannelsPerFrame : 1);
        const int rate = static_cast<int>(format.mSampleRate);
        const AVCodec* codec = avcodec_find_encoder(adts ? AV_CODEC_ID_AAC : AV_CODEC_ID_PCM_S16LE);
        if (!codec) return kAudioFileUnsupportedFileTypeError;
        codec_.reset(avcodec_alloc_context3(codec));
        codec_->sample_rate = rate;
        codec_->sample_fmt = adts ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16;
        codec_->time_base = AVRational{1, rate};
        av_channel_layout_default(&codec_->ch_layout, channels);
        if (adts) {
            codec_->bit_rate = 64000 * channels;
            codec_->profile = FF_PROFILE_AAC_LOW;
        }
        if (avcodec_open2(codec_.get(), codec, nullptr) < 0) return kAudioFileUnsupportedFileTypeError;
        AVStream* stream = avformat_new_stream(output_.get(), nullptr);
        if (!stream || avcodec_parameters_from_context(stream->codecpar, codec_.get()) < 0)
            return kAudioFileUnspecifiedError;
        stream->time_base = codec_->time_base;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "protocol_whitelist", "file", 0);
        const std::string url = "file:" + path;
        const int opened = avio_open2(&output_->pb, url.c_str(), AVIO_FLAG_WRITE, nullptr, &options);
        av_dict_free(&options);
        if (opened < 0) return kAudioFilePermissionsError;
        if (avformat_write_header(output_.get(), nullptr) < 0) return kAudioFileUnspecifiedError;
        // AAC frames must be the encoder's frame_size; PCM is simply chunked by 1024 frames.
        frameSize_ = adts ? codec_->frame_size : 1024;
        frame_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
        // finish writes a trailer only when this is set.
        headerWritten_ = true;
        return noErr;
    }

    OSStatus setClientFormat(const AudioStreamBasicDescription& client) {
        if (!PcmIsInt16Interleaved(client)) return kExtAudioFileError_NonPCMClientFormat;
        // The conversion target keeps the client's layout but takes the file's rate and channels:
        // a 44100 mono client writing to a 48000 stereo file converts to 48000 stereo at 4 bytes
        // per frame.
        AudioStreamBasicDescription pcm = client;
        pcm.mSampleRate = codec_->sample_rate;
        pcm.mChannelsPerFrame = static_cast<UInt32>(codec_->ch_layout.nb_channels);
        pcm.mBytesPerFrame = pcm.mBytesPerPacket = 2 * pcm.mChannelsPerFrame;
        resampler_ = PcmResampler::make(client, pcm);
        if (!resampler_) return kExtAudioFileError_NonPCMClientFormat;
        clientFormat = client;
        hasClientFormat = true;
        return noErr;
    }

    OSStatus write(UInt32 frames, const AudioBufferList* data) {
        // Zero frames is a no-op, even before a client format has been set.
        if (frames == 0) return noErr;
        if (!hasClientFormat || !data || data->mBuffers.empty() || !data->mBuffers[0].mData) return kAudio_ParamError;
        // The frame count is clamped to what mBuffers[0] actually holds.
        const UInt32 available = data->mBuffers[0].mDataByteSize / clientFormat.mBytesPerFrame;
        frames = std::min(frames, available);
        const int channels = codec_->ch_layout.nb_channels;
        const uint32_t outCapacity = static_cast<uint32_t>(resampler_->inputFramesFor(frames) + frames * 2 + 64);
        scratch_.resize(static_cast<size_t>(outCapacity) * channels);
        const int made = resampler_->convert(static_cast<const int16_t*>(data->mBuffers[0].mData), frames, scratch_.data(),
                                             outCapacity);
        if (made < 0) return kAudioFileUnspecifiedError;
        pending_.insert(pending_.end(), scratch_.begin(), scratch_.begin() + made * channels);
        // Encodes only whole frameSize_ chunks: with 1024-frame chunks and 2500 pending frames,
        // two frames are encoded and 452 frames wait for the next write or finish.
        while (pending_.size() >= static_cast<size_t>(frameSize_) * channels) {
            const OSStatus status = encode(frameSize_);
            if (status != noErr) return status;
        }
        return noErr;
    }

    // Encodes any short leftover chunk, sends a null frame to flush the encoder, writes the
    // remaining packets and the trailer, then closes the output. Clearing headerWritten_ makes a
    // second call a no-op, so the destructor after ExtAudioFileDispose does nothing more.
    OSStatus finish() {
        if (!headerWritten_) return noErr;
        const int channels = codec_->ch_layout.nb_channels;
        if (!pending_.empty()) encode(static_cast<int>(pending_.size() / channels));
        avcodec_send_frame(codec_.get(), nullptr);
        drain();
        av_write_trailer(output_.get());
        headerWritten_ = false;
        output_.reset();
        return noErr;
    }

    ~Writer() override { finish(); }

private:
    // Takes frames × channels interleaved samples from the front of pending_. For AAC (planar
    // float) each sample is divided by 32768, so 16384 becomes 0.5 and -32768 becomes -1.0; for
    // PCM the samples are copied unchanged.
    OSStatus encode(int frames) {
        const int channels = codec_->ch_layout.nb_channels;
        av_frame_unref(frame_.get());
        frame_->nb_samples = frames;
        frame_->format = codec_->sample_fmt;
        frame_->sample_rate = codec_->sample_rate;
        av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout);
        if (av_frame_get_buffer(frame_.get(), 0) < 0) return kAudioFileUnspecifiedError;
        if (codec_->sample_fmt == AV_SAMPLE_FMT_FLTP) {
            for (int c = 0; c < channels; ++c) {
                auto* plane = reinterpret_cast<float*>(frame_->extended_data[c]);
                for (int i = 0; i < frames; ++i) plane[i] = static_cast<float>(pending_[static_cast<size_t>(i) * channels + c]) / 32768.0f;
            }
        } else {
            std::copy_n(pending_.begin(), static_cast<size_t>(frames) * channels, reinterpret_cast<int16_t*>(frame_->data[0]));
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(frames) * channels);
        frame_->pts = pts_;
        // pts advances by the frames sent, in the 1/rate codec time base.
        pts_ += frames;
        if (avcodec_send_frame(codec_.get(), frame_.get()) < 0) return kAudioFileUnspecifiedError;
        return drain();
    }

    // Writes every packet the encoder has ready. Timestamps are rescaled from the codec time base
    // to the stream's, which the muxer may have changed when writing the header. Stream 0 is the
    // only stream.
    OSStatus drain() {
        while (true) {
            const int r = avcodec_receive_packet(codec_.get(), packet_.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return noErr;
            if (r < 0) return kAudioFileUnspecifiedError;
            av_packet_rescale_ts(packet_.get(), codec_->time_base, output_->streams[0]->time_base);
            packet_->stream_index = 0;
            if (av_interleaved_write_frame(output_.get(), packet_.get()) < 0) return kAudioFileUnspecifiedError;
        }
    }

    std::unique_ptr<AVFormatContext, FormatOutputDeleter> output_;
    AVCodecContextPtr codec_;
    AVFramePtr frame_;
    AVPacketPtr packet_;
    std::unique_ptr<PcmResampler> resampler_;
    std::vector<int16_t> scratch_;
    std::deque<int16_t> pending_;
    int frameSize_ = 1024;
    int64_t pts_ = 0;
    bool headerWritten_ = false;
};

// Null when the handle is the other kind of file.
Reader* asReader(ExtAudioFileRef f) { return dynamic_cast<Reader*>(f); }
Writer* asWriter(ExtAudioFileRef f) { return dynamic_cast<Writer*>(f); }

}  // namespace

OSStatus ExtAudioFileOpenURL(const std::string& inURL, ExtAudioFileRef* outExtAudioFile) {
    if (!outExtAudioFile) return kAudio_ParamError;
    *outExtAudioFile = nullptr;
    const std::string path = localPath(inURL);
    if (path.empty()) return kAudioFileUnsupportedFileTypeError;
    auto reader = std::make_unique<Reader>();
    const OSStatus status = reader->open(path);
    if (status != noErr) return status;
    *outExtAudioFile = reader.release();  // owned by the caller until ExtAudioFileDispose
    return noErr;
}

// The unnamed cookie and flags arguments are not used.
OSStatus ExtAudioFileCreateWithURL(const std::string& inURL, AudioFileTypeID inFileType,
                                   const AudioStreamBasicDescription* inStreamDesc, const void*, UInt32,
                                   ExtAudioFileRef* outExtAudioFile) {
    if (!outExtAudioFile || !inStreamDesc) return kAudio_ParamError;
    *outExtAudioFile = nullptr;
    const std::string path = localPath(inURL);
    if (path.empty()) return kAudioFileUnsupportedFileTypeError;
    auto writer = std::make_unique<Writer>();
    const OSStatus status = writer->create(path, inFileType, *inStreamDesc);
    if (status != noErr) return status;
    *outExtAudioFile = writer.release();  // owned by the caller until ExtAudioFileDispose
    return noErr;
}

OSStatus ExtAudioFileDispose(ExtAudioFileRef inExtAudioFile) {
    if (!inExtAudioFile) return kAudio_ParamError;
    // Takes ownership for deletion. The lock waits for any call that holds the mutex, and is
    // released before the object is deleted because locals are destroyed in reverse order.
    std::unique_ptr<OpaqueExtAudioFile> owned(inExtAudioFile);
    std::lock_guard lock(owned->mutex);
    if (auto* writer = dynamic_cast<Writer*>(owned.get())) writer->finish();
    return noErr;
}

OSStatus ExtAudioFileGetProperty(ExtAudioFileRef f, ExtAudioFilePropertyID id, UInt32* ioSize, void* out) {
    if (!f || !ioSize || !out) return kAudio_ParamError;
    std::lock_guard lock(f->mutex);
    // Copies only when the caller's size is large enough, then reports the exact size written.
    auto put = [&](const void* value, UInt32 size) {
        if (*ioSize < size) return kAudioFileBadPropertySizeError;
        std::memcpy(out, value, size);
        *ioSize = size;
        return noErr;
    };
    switch (id) {
    case kExtAudioFileProperty_FileDataFormat: return put(&f->fileFormat, sizeof f->fileFormat);
    // Before a client format is set, this returns the zero-initialised description.
    case kExtAudioFileProperty_ClientDataFormat: return put(&f->clientFormat, sizeof f->clientFormat);
    case kExtAudioFileProperty_FileLengthFrames: {
        auto* reader = asReader(f);
        // The file length is known only for readers.
        if (!reader) return kAudioFileUnsupportedPropertyError;
        const SInt64 length = reader->lengthFrames();
        return put(&length, sizeof length);
    }
    case kExtAudioFileProperty_AudioFile: {
        // The handle itself serves as the AudioFileID, which AudioFileGetProperty accepts for
        // readers.
        AudioFileID file = f;
        return put(&file, sizeof file);
    }
    default: return kAudioFileUnsupportedPropertyError;
    }
}

OSStatus ExtAudioFileSetProperty(ExtAudioFileRef f, ExtAudioFilePropertyID id, UInt32 size, const void* data) {
    if (!f || !data) return kAudio_ParamError;
    if (id != kExtAudioFileProperty_ClientDataFormat) return kAudioFileUnsupportedPropertyError;
    // The size must match exactly; the description is copied out before the lock is taken.
    if (size != sizeof(AudioStreamBasicDescription)) return kAudioFileBadPropertySizeError;
    AudioStreamBasicDescription client;
    std::memcpy(&client, data, sizeof client);
    std::lock_guard lock(f->mutex);
    if (auto* reader = asReader(f)) return reader->setClientFormat(client);
    if (auto* writer = asWriter(f)) return writer->setClientFormat(client);
    return kAudioFileUnsupportedPropertyError;
}

OSStatus ExtAudioFileRead(ExtAudioFileRef f, UInt32* ioNumberFrames, AudioBufferList* ioData) {
    if (!f || !ioNumberFrames || !ioData || ioData->mBuffers.empty()) return kAudio_ParamError;
    auto* reader = asReader(f);
    if (!reader) return kAudioFileNotOpenError;
    std::lock_guard lock(f->mutex);
    return reader->read(ioNumberFrames, ioData);
}

OSStatus ExtAudioFileSeek(ExtAudioFileRef f, SInt64 inFrameOffset) {
    auto* reader = f ? asReader(f) : nullptr;
    if (!reader) return kAudio_ParamError;
    std::lock_guard lock(f->mutex);
    return reader->seek(inFrameOffset);
}

OSStatus ExtAudioFileTell(ExtAudioFileRef f, SInt64* outFrameOffset) {
    auto* reader = f ? asReader(f) : nullptr;
    if (!reader || !outFrameOffset) return kAudio_ParamError;
    std::lock_guard lock(f->mutex);
    *outFrameOffset = reader->tell();
    return noErr;
}

OSStatus ExtAudioFileWrite(ExtAudioFileRef f, UInt32 inNumberFrames, const AudioBufferList* ioData) {
    auto* writer = f ? asWriter(f) : nullptr;
    if (!writer) return kAudio_ParamError;
    std::lock_guard lock(f->mutex);
    return writer->write(inNumberFrames, ioData);
}

OSStatus ExtAudioFileWriteAsync(ExtAudioFileRef f, UInt32 inNumberFrames, const AudioBufferList* ioData) {
    // Zero frames with null data counts as a priming call: it succeeds for any non-null handle.
    // Everything else behaves like the synchronous write.
    if (inNumberFrames == 0 && !ioData) return f ? noErr : kAudio_ParamError;
    return ExtAudioFileWrite(f, inNumberFrames, ioData);
}

OSStatus AudioFileGetPropertyInfo(AudioFileID f, AudioFilePropertyID id, UInt32* outDataSize, UInt32* isWritable) {
    if (!f) return kAudio_ParamError;
    if (id != kAudioFilePropertyInfoDictionary) return kAudioFileUnsupportedPropertyError;
    // The size reported is that of the C++ dictionary object, because AudioFileGetProperty assigns
    // into such an object rather than copying bytes.
    if (outDataSize) *outDataSize = sizeof(AudioFileInfoDictionary);
    if (isWritable) *isWritable = 0;
    return noErr;
}

OSStatus AudioFileGetProperty(AudioFileID f, AudioFilePropertyID id, UInt32* ioDataSize, void* out) {
    auto* reader = f ? asReader(f) : nullptr;
    if (!reader || !ioDataSize || !out) return kAudio_ParamError;
    if (id != kAudioFilePropertyInfoDictionary) return kAudioFileUnsupportedPropertyError;
    if (*ioDataSize < sizeof(AudioFileInfoDictionary)) return kAudioFileBadPropertySizeError;
    *static_cast<AudioFileInfoDictionary*>(out) = reader->info();
    return noErr;
}

namespace {

// The specifier must be exactly one AudioFormatID. AAC yields a single encoder description when
// libavcodec has an AAC encoder; anything else yields an empty list.
std::vector<AudioClassDescription> encodersOf(UInt32 specifierSize, const void* specifier) {
    if (specifierSize != sizeof(AudioFormatID) || !specifier) return {};
    AudioFormatID format = 0;
    std::memcpy(&format, specifier, sizeof format);
    if (format == kAudioFormatMPEG4AAC && avcodec_find_encoder(AV_CODEC_ID_AAC))
        return {AudioClassDescription{kAudioEncoderComponentType, kAudioFormatMPEG4AAC, kAppleSoftwareAudioCodecManufacturer}};
    return {};
}

}  // namespace

OSStatus AudioFormatGetPropertyInfo(AudioFormatPropertyID id, UInt32 specifierSize, const void* specifier,
                                    UInt32* outPropertyDataSize) {
    if (id != kAudioFormatProperty_Encoders) return kAudioFormatUnsupportedPropertyError;
    if (!outPropertyDataSize) return kAudio_ParamError;
    *outPropertyDataSize = static_cast<UInt32>(encodersOf(specifierSize, specifier).size() * sizeof(AudioClassDescription));
    return noErr;
}

OSStatus AudioFormatGetProperty(AudioFormatPropertyID id, UInt32 specifierSize, const void* specifier,
                                UInt32* ioPropertyDataSize, void* outPropertyData) {
    if (id != kAudioFormatProperty_Encoders) return kAudioFormatUnsupportedPropertyError;
    if (!ioPropertyDataSize || !outPropertyData) return kAudio_ParamError;
    const auto encoders = encodersOf(specifierSize, specifier);
    const UInt32 size = static_cast<UInt32>(encoders.size() * sizeof(AudioClassDescription));
    // A buffer too small for the whole list is rejected; on success the size is set to the bytes
    // actually copied.
    if (*ioPropertyDataSize < size) return kAudioFileBadPropertySizeError;
    if (size) std::memcpy(outPropertyData, encoders.data(), size);
    *ioPropertyDataSize = size;
    return noErr;
}
