/*
 * Decodes a regular media file with libavformat and libavcodec and hands it to a capture object,
 * paced by presentation time, as NV12 sample buffers and 1024-sample blocks of mono 16-bit PCM.
 * open checks the path, picks the best video and audio streams and opens their decoders and a
 * resampler; keepDecodableStreams then drops any stream that yields no frame early in the file and
 * rewinds. start runs run once on the object's queue: it reads packets, sends each to its stream's
 * decoder, hands the frames out through deliver and replays the file with a growing time offset.
 * stop sets stopping_, wakes the paced wait and blocks on the queue until the loop has returned.
 */
#include "apps/qzpush/QZPushFileSource.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "Platform/AudioToolbox/CoreAudioTypes.h"
#include "Platform/CoreMedia/CMFormatDescription.h"
#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "Platform/CoreVideo/CVPixelBuffer.h"
#include "Platform/FFmpeg/FFmpegHandles.h"
#include "QZMediaCapture/QZMediaCapture.h"

namespace {

// Null when no decoder exists for the codec, the stream parameters cannot be copied in or the
// decoder will not open; open then treats that medium as absent.
AVCodecContextPtr openDecoder(AVStream* stream) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) return nullptr;
    AVCodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context || avcodec_parameters_to_context(context.get(), stream->codecpar) < 0) return nullptr;
    context->thread_count = 2;
    if (avcodec_open2(context.get(), codec, nullptr) < 0) return nullptr;
    return context;
}

// The part of a width x height picture that fills target width x height once scaled (the video
// module's default aspect-fill mode): the middle, cut to the target's aspect ratio, at even offsets.
void cropToAspect(AVFrame* frame, int targetWidth, int targetHeight) {
    // Widened to 64 bits so the cross products below cannot overflow int. Example 1920x1080 to
    // 720x1280: 1920*1280 > 1080*720, so keep = 1080*720/1280 = 607 columns, left = 1313/2 = 656
    // (already even), right = 1313-656 = 657, the odd column going to the right.
    const int64_t width = frame->width;
    const int64_t height = frame->height;
    // Any zero or negative size leaves the frame as it is.
    if (width <= 0 || height <= 0 || targetWidth <= 0 || targetHeight <= 0) return;
    if (width * targetHeight > height * targetWidth) {
        const int64_t keep = height * targetWidth / targetHeight;
        // Division binds before the mask; clearing the low bit keeps the offset even, so chroma
        // planes subsampled by two start on a whole sample.
        const int64_t left = (width - keep) / 2 & ~int64_t{1};
        frame->crop_left = static_cast<size_t>(left);
        frame->crop_right = static_cast<size_t>(width - keep - left);
    } else {
        const int64_t keep = width * targetHeight / targetWidth;
        const int64_t top = (height - keep) / 2 & ~int64_t{1};
        frame->crop_top = static_cast<size_t>(top);
        frame->crop_bottom = static_cast<size_t>(height - keep - top);
    }
    // Without the unaligned flag libavutil may crop less on the left or top to keep data pointers
    // aligned, which would shift the kept middle.
    av_frame_apply_cropping(frame, AV_FRAME_CROP_UNALIGNED);
}

// A stream of moving pictures: a picture codec with a frame size and rate. Text-mode art codecs are
// not: libavformat reads any bytes as them (random bytes named .bin become "bintext" video).
bool isPictureStream(const AVStream* stream) {
    const AVCodecParameters* p = stream->codecpar;
    switch (p->codec_id) {
        case AV_CODEC_ID_ANSI:
        case AV_CODEC_ID_BINTEXT:
        case AV_CODEC_ID_XBIN:
        case AV_CODEC_ID_IDF:
        case AV_CODEC_ID_NONE:
            return false;
        default:
            break;
    }
    // avg_frame_rate is preferred; r_frame_rate is used only when the average is unknown
    // (numerator 0).
    const AVRational rate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
    return p->codec_type == AVMEDIA_TYPE_VIDEO && p->width > 0 && p->height > 0 && rate.num > 0 && rate.den > 0;
}

} // namespace

// The whole decoding state of one source, filled by open and used afterwards only by
// keepDecodableStreams and run. An index of -1 marks a medium as absent, and hasVideo and hasAudio
// read only the indexes.
struct QZPushFileSource::Decoder {
    AVFormatInputPtr input;
    int videoIndex = -1;
    int audioIndex = -1;
    AVCodecContextPtr video;
    AVCodecContextPtr audio;
    AVFramePtr frame;
    AVPacketPtr packet;
    SwsContextPtr scaler;
    SwrContextPtr resampler;
    int width = 0;
    int height = 0;
    int sampleRate = 0;
    std::vector<int16_t> pcm;  // resampled audio waiting for a whole block
};

std::unique_ptr<QZPushFileSource> QZPushFileSource::open(const std::string& path, bool wantVideo, bool wantAudio,
                                                         int width, int height, int sampleRate, std::string* error) {
    // Only a regular file: a FIFO or a device could block the open forever.
    struct stat info {};
    // A failed stat gets the same message as a failed open, since both mean the file could not be
    // reached.
    if (::stat(path.c_str(), &info) != 0) {
        *error = "cannot open " + path;
        return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {
        *error = path + " is not a regular file";
        return nullptr;
    }
    auto decoder = std::make_unique<Decoder>();
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
        *error = "cannot open " + path;
        return nullptr;
    }
    // From here the context belongs to the Decoder, so every early return below releases it
    // together with the Decoder.
    decoder->input.reset(raw);
    if (avformat_find_stream_info(raw, nullptr) < 0) {
        *error = "cannot read the streams of " + path;
        return nullptr;
    }
    decoder->width = width;
    decoder->height = height;
    decoder->sampleRate = sampleRate;
    if (wantVideo) {
        // A negative index (no video stream) or a stream that is not a picture stream leaves video
        // null, and the line after resets the index to -1.
        decoder->videoIndex = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (decoder->videoIndex >= 0 && isPictureStream(raw->streams[decoder->videoIndex]))
            decoder->video = openDecoder(raw->streams[decoder->videoIndex]);
        if (!decoder->video) decoder->videoIndex = -1;
    }
    if (wantAudio) {
        decoder->audioIndex = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (decoder->audioIndex >= 0) decoder->audio = openDecoder(raw->streams[decoder->audioIndex]);
        if (decoder->audio) {
            AVChannelLayout mono;
            av_channel_layout_default(&mono, 1);
            SwrContext* swr = nullptr;
            // Converts whatever layout, format and rate the decoder reports to mono S16 at the
            // push's rate; if that cannot be set up the audio decoder is dropped, so the medium
            // counts as absent rather than unconvertible.
            if (swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_S16, sampleRate, &decoder->audio->ch_layout,
                                    decoder->audio->sample_fmt, decoder->audio->sample_rate, 0, nullptr) < 0 ||
                swr_init(swr) < 0) {
                swr_free(&swr);
                decoder->audio.reset();
            } else {
                decoder->resampler.reset(swr);
            }
        }
        if (!decoder->audio) decoder->audioIndex = -1;
    }
    decoder->frame.reset(av_frame_alloc());
    decoder->packet.reset(av_packet_alloc());
    if (!decoder->frame || !decoder->packet) {
        *error = "out of memory";
        return nullptr;
    }
    // Needs the frame and packet allocated above, because it decodes with them.
    keepDecodableStreams(*decoder);
    if (decoder->videoIndex < 0 && decoder->audioIndex < 0) {
        *error = path + " holds no decodable " + (wantVideo && wantAudio ? "video or audio" : wantVideo ? "video" : "audio");
        return nullptr;
    }
    // Passkey is private, so open is the only way to build a source and every source owns a
    // checked Decoder.
    auto source = std::make_unique<QZPushFileSource>(Passkey{});
    source->decoder_ = std::move(decoder);
    return source;
}

// Keeps the chosen streams that give a decoded frame within the first packets of the file, then
// rewinds: a stream that decodes nothing would push nothing while the other medium queues up.
void QZPushFileSource::keepDecodableStreams(Decoder& d) {
    // Stops at 500 packets, at the end of the file or as soon as every opened stream has given one
    // frame.
    constexpr int kPacketsToTry = 500;
    bool videoDecodes = false;
    bool audioDecodes = false;
    for (int i = 0; i < kPacketsToTry && ((d.video && !videoDecodes) || (d.audio && !audioDecodes)); ++i) {
        if (av_read_frame(d.input.get(), d.packet.get()) < 0) break;
        const bool isVideo = d.video && d.packet->stream_index == d.videoIndex;
        const bool isAudio = d.audio && d.packet->stream_index == d.audioIndex;
        AVCodecContext* codec = isVideo ? d.video.get() : isAudio ? d.audio.get() : nullptr;
        // One receive per send: a decoder that needs several packets before its first frame simply
        // gets another chance with the next packet of its stream.
        if (codec && avcodec_send_packet(codec, d.packet.get()) >= 0 && avcodec_receive_frame(codec, d.frame.get()) >= 0) {
            (isVideo ? videoDecodes : audioDecodes) = true;
            av_frame_unref(d.frame.get());
        }
        av_packet_unref(d.packet.get());
    }
    if (!videoDecodes) {
        d.video.reset();
        d.videoIndex = -1;
    }
    if (!audioDecodes) {
        d.audio.reset();
        d.resampler.reset();
        d.audioIndex = -1;
    }
    // Seeks all streams back to timestamp 0 and flushes the decoders, so the packets consumed here
    // are decoded again from the start by run.
    av_seek_frame(d.input.get(), -1, 0, AVSEEK_FLAG_BACKWARD);
    if (d.video) avcodec_flush_buffers(d.video.get());
    if (d.audio) avcodec_flush_buffers(d.audio.get());
}

QZPushFileSource::QZPushFileSource(Passkey) {}

// Stopping in the destructor makes run, which captures this, finish before the members it uses are
// destroyed.
QZPushFileSource::~QZPushFileSource() { stop(); }

bool QZPushFileSource::hasVideo() const { return decoder_->videoIndex >= 0; }
bool QZPushFileSource::hasAudio() const { return decoder_->audioIndex >= 0; }

// started_ under the mutex makes a second start do nothing. stopping_ is never cleared, so a
// source stopped before start returns from run at its first paced wait.
void QZPushFileSource::start(std::weak_ptr<QZMediaCapture> capture) {
    {
        std::lock_guard lock(mutex_);
        if (started_) return;
        started_ = true;
    }
    dispatch_async(queue_, [this, capture = std::move(capture)] { run(capture); });
}

void QZPushFileSource::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so a thread inside wait_until cannot miss it between checking the
        // predicate and sleeping.
        stopping_ = true;
    }
    wake_.notify_all();
    // Returns once the reading loop has ended.
    dispatch_sync(queue_, [] {});
}

// All times are measured from one steady-clock start; a frame is due at loopOffset plus its time
// since the stream's first timestamp.
void QZPushFileSource::run(std::weak_ptr<QZMediaCapture> weakCapture) {
    Decoder& d = *decoder_;
    const auto start = std::chrono::steady_clock::now();
    double loopOffset = 0;   // seconds of the passes already played
    double passLength = 0;   // the longest presentation time seen in this pass
    // Waits until the presentation time; false when stopping.
    const auto waitUntil = [&](double seconds) {
        std::unique_lock lock(mutex_);
        return !wake_.wait_until(lock, start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(seconds)),
                                 [&] { return stopping_; });
    };
    const auto deliver = [&](AVCodecContext* codec, AVStream* stream, bool isVideo) {
        while (avcodec_receive_frame(codec, d.frame.get()) >= 0) {
            // Missing timestamps count as 0 and negative results are clamped to 0, so such frames
            // are due at once.
            const int64_t pts = d.frame->best_effort_timestamp != AV_NOPTS_VALUE ? d.frame->best_effort_timestamp : 0;
            const int64_t first = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
            const double seconds = std::max(0.0, static_cast<double>(pts - first) * av_q2d(stream->time_base));
            // The latest frame time of the pass becomes the step added to loopOffset when the file
            // ends.
            passLength = std::max(passLength, seconds);
            if (!waitUntil(loopOffset + seconds)) return false;
            // The capture is locked per frame; once it is gone run ends instead of decoding into
            // nothing.
            const auto capture = weakCapture.lock();
            if (!capture) return false;
            if (isVideo) {
                cropToAspect(d.frame.get(), d.width, d.height);
                // sws_getCachedContext reuses the given context when size and formats are
                // unchanged and otherwise frees it and makes a new one, hence release rather than
                // get.
                d.scaler.reset(sws_getCachedContext(d.scaler.release(), d.frame->width, d.frame->height,
                                                    static_cast<AVPixelFormat>(d.frame->format), d.width, d.height,
                                                    AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr));
                CVPixelBufferRef buffer;
                if (!d.scaler || CVPixelBufferCreate(d.width, d.height, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                                                     nullptr, &buffer) != kCVReturnSuccess) {
                    // continue skips only this frame; the loop keeps draining the decoder's
                    // remaining frames.
                    continue;
                }
                CVPixelBufferLockBaseAddress(buffer, 0);
                // NV12 has two planes, luma and interleaved chroma; strides come from the buffer
                // because its rows may be padded.
                uint8_t* planes[4] = {static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0)),
                                      static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1)), nullptr,
                                      nullptr};
                int strides[4] = {static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(buffer, 0)),
                                  static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(buffer, 1)), 0, 0};
                sws_scale(d.scaler.get(), d.frame->data, d.frame->linesize, 0, d.frame->height, planes, strides);
                CVPixelBufferUnlockBaseAddress(buffer, 0);
                CMVideoFormatDescriptionRef format;
                if (CMVideoFormatDescriptionCreateForImageBuffer(buffer, &format) != noErr) continue;
                // Only the presentation time is set, in milliseconds including the loop offset:
                // 12.55 s becomes 12550/1000.
                const CMSampleTimingInfo timing{kCMTimeInvalid,
                                                CMTimeMake(static_cast<int64_t>((loopOffset + seconds) * 1000), 1000),
                                                kCMTimeInvalid};
                CMSampleBufferRef sample;
                if (CMSampleBufferCreateReadyWithImageBuffer(buffer, format, &timing, &sample) == noErr) {
                    capture->externalInputSampleBuffer(sample);
                }
            } else {
                // An upper bound on output samples including any the resampler still buffers; mono
                // output means one int16 per sample.
                const int capacity = swr_get_out_samples(d.resampler.get(), d.frame->nb_samples);
                if (capacity <= 0) continue;
                std::vector<int16_t> out(static_cast<size_t>(capacity));
                uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(out.data())};
                const int converted = swr_convert(d.resampler.get(), outPlanes, capacity,
                                                  const_cast<const uint8_t**>(d.frame->extended_data), d.frame->nb_samples);
                if (converted <= 0) continue;
                // Only the converted samples are appended, which may be fewer than capacity.
                d.pcm.insert(d.pcm.end(), out.begin(), out.begin() + converted);
                constexpr size_t kBlock = 1024;
                // Whole 1024-sample blocks only: with 2300 samples pending two blocks go out and
                // 252 wait for the next frame.
                while (d.pcm.size() >= kBlock) {
                    AudioBufferList list{AudioBuffer{1, static_cast<UInt32>(kBlock * sizeof(int16_t)), d.pcm.data()}};
                    capture->externalInputAudioBufferList(list, kBlock);
                    d.pcm.erase(d.pcm.begin(), d.pcm.begin() + kBlock);
                }
            }
        }
        return true;
    };
    for (;;) {
        const int read = av_read_frame(d.input.get(), d.packet.get());
        if (read < 0) {
            // End of the file: play it again from the start.
            if (passLength <= 0) return;
            // The next pass begins 50 ms after the last frame: a last frame at 9.96 s puts the
            // first frame of the next pass at 10.01 s.
            loopOffset += passLength + 0.05;
            passLength = 0;
            if (av_seek_frame(d.input.get(), -1, 0, AVSEEK_FLAG_BACKWARD) < 0) return;
            if (d.video) avcodec_flush_buffers(d.video.get());
            if (d.audio) avcodec_flush_buffers(d.audio.get());
            continue;
        }
        AVCodecContext* codec = nullptr;
        bool isVideo = false;
        // An index of -1 never matches a packet, so packets of absent or unwanted streams get no
        // codec and are only released.
        if (d.packet->stream_index == d.videoIndex) {
            codec = d.video.get();
            isVideo = true;
        } else if (d.packet->stream_index == d.audioIndex) {
            codec = d.audio.get();
        }
        bool go = true;
        // A packet the decoder refuses is skipped; only deliver's false ends the loop.
        if (codec && avcodec_send_packet(codec, d.packet.get()) >= 0) {
            go = deliver(codec, d.input->streams[d.packet->stream_index], isVideo);
        }
        av_packet_unref(d.packet.get());
        // deliver is false after stop or once the capture has gone.
        if (!go) return;
    }
}
