/*
 * Records camera frames and PCM audio into a fragmented MP4 with FFmpeg: H.264 video and AAC audio
 * through one muxer. startRecordMp4 validates the parameters and opens the encoders, file and
 * header on the caller's thread, and only then publishes the Writer through the atomic writer_.
 * The capture calls read writer_, bound the work in flight with the pending counters, stamp the
 * arrival time and queue the encoding on the recorder's queue, where all muxer state is touched.
 * stopRecording unpublishes the writer and finishes it synchronously on that queue. The first
 * failure is kept by fail and handed to the error block once, at the end of a queued task.
 */
#include "TRVBasicModuleFramework/TRVMp4Recorder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "Platform/FFmpeg/FFmpegHandles.h"
#include "TRVBasicModuleFramework/TRVLogger.h"

namespace {

// Frees a muxer context and closes the file only when it is still open. This covers failures
// before finish; after finish, avio_closep has already left pb null.
struct FormatContextDeleter {
    void operator()(AVFormatContext* context) const {
        if (!context) return;
        if (context->pb && !(context->oformat->flags & AVFMT_NOFILE)) avio_closep(&context->pb);
        avformat_free_context(context);
    }
};

std::string averror(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

// The errno behind a libav error code, or 0 for libav's own codes.
int posixErrorOf(int code) {
    // Codes from -1 to -4095 are read as negated errno values, so -28 gives 28; libav's own tag
    // codes lie outside that range and give 0.
    constexpr int kLargestErrno = 4095;
    return code < 0 && code >= -kLargestErrno ? -code : 0;
}

bool modeHasVideo(int32_t mode) { return mode == TRVMp4RecordModeAudioVideo || mode == TRVMp4RecordModeVideoOnly; }
bool modeHasAudio(int32_t mode) { return mode == TRVMp4RecordModeAudioVideo || mode == TRVMp4RecordModeAudioOnly; }

// Both NV12 ranges map to NV12; encodeVideo applies the range in its colour setup. Any other
// format gives NONE, and the frame is dropped.
AVPixelFormat avPixelFormat(OSType format) {
    switch (format) {
    case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
    case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
        return AV_PIX_FMT_NV12;
    case kCVPixelFormatType_420YpCbCr8Planar:
        return AV_PIX_FMT_YUV420P;
    case kCVPixelFormatType_32BGRA:
        return AV_PIX_FMT_BGRA;
    case kCVPixelFormatType_32ARGB:
        return AV_PIX_FMT_ARGB;
    default:
        return AV_PIX_FMT_NONE;
    }
}

std::string pathFromFileURL(const std::string& fileURL) {
    constexpr std::string_view scheme = "file://";
    if (fileURL.compare(0, scheme.size(), scheme) == 0) return fileURL.substr(scheme.size());
    return fileURL;
}

} // namespace

// The encoders and the muxer of one recording; touched only on the recorder's queue once the
// start has published it.
struct TRVMp4Recorder::Writer {
    std::string path;
    int32_t mode = 0;
    // A copy, so later changes to the caller's parameters do not affect the running recording.
    TRVMp4RecorderParam param;
    TRVMp4Recorder::ErrorBlock errorBlock;
    // Steady-clock start of the recording; arrival times are milliseconds since it.
    std::chrono::steady_clock::time_point start;

    std::unique_ptr<AVFormatContext, FormatContextDeleter> format;
    AVCodecContextPtr videoEncoder;
    AVCodecContextPtr audioEncoder;
    AVStream* videoStream = nullptr;
    AVStream* audioStream = nullptr;
    AVFramePtr videoFrame;
    AVFramePtr audioFrame;
    AVPacketPtr packet;
    SwsContextPtr scaler;
    SwrContextPtr resampler;
    AVAudioFifoPtr fifo;
    int resamplerInRate = 0;
    int resamplerInChannels = 0;
    AVSampleFormat resamplerInFormat = AV_SAMPLE_FMT_NONE;

    // Frames handed over and not yet encoded.
    std::atomic<int64_t> pendingVideo{0};
    std::atomic<int64_t> pendingAudio{0};
    // No more input is taken (stop asked, or failed).
    std::atomic<bool> closed{false};

    // Queue only.
    bool headerWritten = false;
    // Set by finish or by a failed open; the encode calls then do nothing.
    bool finished = false;
    NSErrorPtr failure;
    bool failureReported = false;
    bool haveFirstVideo = false;
    // Presentation time of the first video frame; with videoOffsetMs it maps later presentation
    // times onto the recording's milliseconds.
    CMTime firstVideoTime = kCMTimeInvalid;
    int64_t videoOffsetMs = 0;
    // -1 so that the first frame may take pts 0.
    int64_t lastVideoPts = -1;
    bool haveFirstAudio = false;
    int64_t audioNextPts = 0;  // in samples of the encoder's rate

    bool open();
    bool openVideoEncoder();
    bool openAudioEncoder();
    void encodeVideo(const CMSampleBufferRef& sampleBuffer, int64_t arrivalMs);
    void encodeAudio(const std::vector<uint8_t>& bytes, AudioStreamBasicDescription description, int64_t arrivalMs);
    bool sendAudioFrames(bool flushRemainder);
    bool drain(AVCodecContext* encoder, AVStream* stream);
    void finish();
    void fail(const std::string& message, int code = 0);
    // A failed write to the file (the result of a muxer call, or the file's own error).
    bool writeFailed(int result, const char* what);
    // Hands a failure to the error block once; called at the end of a queued task so that the
    // block may stop the recording.
    void reportFailure();
};

// Order matters: streams can only be added to an allocated muxer, and the header needs every
// stream and the open file. On any false, the members built so far are left to their owners, and
// the caller drops the writer.
bool TRVMp4Recorder::Writer::open() {
    AVFormatContext* raw = nullptr;
    int result = avformat_alloc_output_context2(&raw, nullptr, "mp4", path.c_str());
    if (result < 0 || !raw) {
        QZLogError("mp4 recorder: no mp4 muxer (%s)", averror(result).c_str());
        return false;
    }
    format.reset(raw);
    if (modeHasVideo(mode) && !openVideoEncoder()) return false;
    if (modeHasAudio(mode) && !openAudioEncoder()) return false;
    packet.reset(av_packet_alloc());
    if (!packet) return false;
    result = avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (result < 0) {
        QZLogError("mp4 recorder: cannot create %s (%s)", path.c_str(), averror(result).c_str());
        return false;
    }
    // Fragmented, so that a recording cut short by a crash or a full disk plays up to its last
    // written fragment: one fragment per video key frame (audio alone: one a second), each written
    // out as soon as it is complete.
    AVDictionary* options = nullptr;
    if (modeHasVideo(mode)) {
        av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    } else {
        av_dict_set(&options, "movflags", "empty_moov+default_base_moof", 0);
        // frag_duration is in microseconds: 1000000 is one second.
        av_dict_set(&options, "frag_duration", "1000000", 0);
    }
    format->flush_packets = 1;
    result = avformat_write_header(format.get(), &options);
    // avformat_write_header removes the options it used. An empty key with IGNORE_SUFFIX finds the
    // first leftover, and only that one is logged.
    if (const AVDictionaryEntry* unused = av_dict_get(options, "", nullptr, AV_DICT_IGNORE_SUFFIX)) {
        QZLogWarn("mp4 recorder: muxer option %s not taken", unused->key);
    }
    av_dict_free(&options);
    // The header may be reported written while a buffered write has already failed; the I/O
    // context's error catches that.
    if (result >= 0 && format->pb->error < 0) result = format->pb->error;
    if (result < 0) {
        QZLogError("mp4 recorder: header not written (%s)", averror(result).c_str());
        return false;
    }
    headerWritten = true;
    return true;
}

// A time base of 1/1000 makes pts plain milliseconds. libx264 is preferred, any H.264 encoder
// otherwise. The preset result is not checked, so an encoder without that option just goes on.
// Zero B-frames keep packets in presentation order, and the key frame interval is at least 1.
bool TRVMp4Recorder::Writer::openVideoEncoder() {
    const int width = param.videoWidth();
    const int height = param.videoHeight();
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (!codec) {
        QZLogError("mp4 recorder: no H.264 encoder");
        return false;
    }
    videoEncoder.reset(avcodec_alloc_context3(codec));
    if (!videoEncoder) return false;
    AVCodecContext* c = videoEncoder.get();
    c->width = width;
    c->height = height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, 1000};
    c->bit_rate = param.videoBitrate() > 0 ? param.videoBitrate() : 500000;
    c->gop_size = std::max(1, param.videoFrameInterval());
    c->max_b_frames = 0;
    c->thread_count = 2;
    // MP4 carries the codec setup in the stream header rather than in each key frame.
    if (format->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(c->priv_data, "preset", "veryfast", 0);
    const int result = avcodec_open2(c, codec, nullptr);
    if (result < 0) {
        QZLogError("mp4 recorder: video encoder not opened (%s)", averror(result).c_str());
        return false;
    }
    videoStream = avformat_new_stream(format.get(), nullptr);
    if (!videoStream || avcodec_parameters_from_context(videoStream->codecpar, c) < 0) return false;
    // Only a request: the muxer may pick another time base when the header is written, which is
    // why drain rescales each packet.
    videoStream->time_base = c->time_base;
    videoFrame.reset(av_frame_alloc());
    if (!videoFrame) return false;
    videoFrame->format = c->pix_fmt;
    videoFrame->width = width;
    videoFrame->height = height;
    // One YUV420P frame is allocated here and reused for every picture.
    return av_frame_get_buffer(videoFrame.get(), 0) >= 0;
}

// AAC here takes planar float samples, and a time base of one over the sample rate makes pts count
// samples. The FIFO starts with room for four encoder frames, each of at least 1024 samples. It
// gathers converted samples until a whole frame is ready.
bool TRVMp4Recorder::Writer::openAudioEncoder() {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) {
        QZLogError("mp4 recorder: no AAC encoder");
        return false;
    }
    audioEncoder.reset(avcodec_alloc_context3(codec));
    if (!audioEncoder) return false;
    AVCodecContext* c = audioEncoder.get();
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = param.audioSampleRate();
    av_channel_layout_default(&c->ch_layout, param.audioChannels());
    c->bit_rate = param.audioBitrate();
    c->time_base = AVRational{1, c->sample_rate};
    if (format->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const int result = avcodec_open2(c, codec, nullptr);
    if (result < 0) {
        QZLogError("mp4 recorder: audio encoder not opened (%s)", averror(result).c_str());
        return false;
    }
    audioStream = avformat_new_stream(format.get(), nullptr);
    if (!audioStream || avcodec_parameters_from_context(audioStream->codecpar, c) < 0) return false;
    audioStream->time_base = c->time_base;
    fifo.reset(av_audio_fifo_alloc(c->sample_fmt, c->ch_layout.nb_channels, std::max(c->frame_size, 1024) * 4));
    audioFrame.reset(av_frame_alloc());
    return fifo && audioFrame;
}

void TRVMp4Recorder::Writer::encodeVideo(const CMSampleBufferRef& sampleBuffer, int64_t arrivalMs) {
    if (finished || failure || !videoEncoder) return;
    const CVImageBufferRef image = CMSampleBufferGetImageBuffer(sampleBuffer);
    const AVPixelFormat sourceFormat = avPixelFormat(CVPixelBufferGetPixelFormatType(image));
    if (!image || sourceFormat == AV_PIX_FMT_NONE) {
        QZLogWarn("mp4 recorder: frame without a supported picture dropped");
        return;
    }
    const int sourceWidth = static_cast<int>(CVPixelBufferGetWidth(image));
    const int sourceHeight = static_cast<int>(CVPixelBufferGetHeight(image));

    // Presentation time in ms of the recording.
    const CMTime time = CMSampleBufferGetPresentationTimeStamp(sampleBuffer);
    // The first frame anchors the timeline: its arrival ms becomes its pts, and later frames add
    // their presentation-time distance from it. If the first frame has PTS 10.0 s and arrives at
    // 250 ms, a frame with PTS 10.5 s gets 750. Without numeric times the arrival ms is used.
    if (!haveFirstVideo) {
        haveFirstVideo = true;
        firstVideoTime = time;
        videoOffsetMs = arrivalMs;
    }
    int64_t pts = arrivalMs;
    if (CMTIME_IS_NUMERIC(time) && CMTIME_IS_NUMERIC(firstVideoTime)) {
        const double seconds = CMTimeGetSeconds(CMTimeSubtract(time, firstVideoTime));
        if (std::isfinite(seconds)) pts = videoOffsetMs + std::llround(seconds * 1000.0);
    }
    // Pts must rise strictly: two frames landing on 750 become 750 and 751.
    pts = std::max(pts, lastVideoPts + 1);

    // sws_getCachedContext reuses the context while the source size and format stay the same and
    // replaces it otherwise; release and reset pass ownership through. The picture is scaled to
    // the encoder's size.
    scaler.reset(sws_getCachedContext(scaler.release(), sourceWidth, sourceHeight, sourceFormat,
                                      videoEncoder->width, videoEncoder->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                                      nullptr, nullptr, nullptr));
    if (!scaler) {
        fail("video conversion unavailable");
        return;
    }
    const OSType pixelFormat = CVPixelBufferGetPixelFormatType(image);
    // Only video-range NV12 is read as limited range; every other source is taken as full range.
    // The output is limited-range BT.601, with brightness 0 and contrast and saturation 1 << 16,
    // which is 1.0 in 16.16 fixed point.
    const int fullRange = pixelFormat == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange ? 0 : 1;
    sws_setColorspaceDetails(scaler.get(), sws_getCoefficients(SWS_CS_ITU601), fullRange,
                             sws_getCoefficients(SWS_CS_ITU601), 0, 0, 1 << 16, 1 << 16);

    // The encoder may still hold the previous frame's buffers; this gives the frame buffers of its
    // own before they are overwritten.
    if (av_frame_make_writable(videoFrame.get()) < 0) {
        fail("video frame not writable");
        return;
    }
    // A frame whose buffer cannot be locked is dropped without failing the recording.
    if (CVPixelBufferLockBaseAddress(image, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) {
        QZLogWarn("mp4 recorder: frame could not be locked, dropped");
        return;
    }
    const uint8_t* planes[4] = {};
    int strides[4] = {};
    if (CVPixelBufferIsPlanar(image)) {
        // At most three planes are read: NV12 has two, planar 4:2:0 has three.
        const size_t count = std::min<size_t>(CVPixelBufferGetPlaneCount(image), 3);
        for (size_t i = 0; i < count; ++i) {
            planes[i] = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(image, i));
            strides[i] = static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(image, i));
        }
    } else {
        planes[0] = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(image));
        strides[0] = static_cast<int>(CVPixelBufferGetBytesPerRow(image));
    }
    const bool havePlanes = planes[0] != nullptr;
    if (havePlanes) {
        sws_scale(scaler.get(), planes, strides, 0, sourceHeight, videoFrame->data, videoFrame->linesize);
    }
    CVPixelBufferUnlockBaseAddress(image, kCVPixelBufferLock_ReadOnly);
    // The buffer is unlocked first in every case; a frame without a base address is then dropped.
    if (!havePlanes) return;

    videoFrame->pts = pts;
    lastVideoPts = pts;
    const int result = avcodec_send_frame(videoEncoder.get(), videoFrame.get());
    if (result < 0) {
        fail("video encoding failed: " + averror(result));
        return;
    }
    drain(videoEncoder.get(), videoStream);
}

// Input is interleaved 16-bit or float PCM from one buffer. The sample count is the byte count
// over bytes per sample times channels: 4096 bytes of stereo 16-bit give 1024 samples, and a
// trailing partial sample is ignored.
void TRVMp4Recorder::Writer::encodeAudio(const std::vector<uint8_t>& bytes, AudioStreamBasicDescription description,
                                         int64_t arrivalMs) {
    if (finished || failure || !audioEncoder) return;
    const bool isFloat = (description.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
    const AVSampleFormat inFormat = isFloat ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S16;
    const int inChannels = static_cast<int>(description.mChannelsPerFrame);
    const int inRate = static_cast<int>(std::lround(description.mSampleRate));
    const int bytesPerSample = isFloat ? 4 : 2;
    if (inChannels <= 0 || inRate <= 0) return;
    const int inSamples = static_cast<int>(bytes.size() / static_cast<size_t>(bytesPerSample * inChannels));
    if (inSamples <= 0) return;

    // The resampler is rebuilt whenever the input rate, channel count or sample format changes.
    if (!resampler || inRate != resamplerInRate || inChannels != resamplerInChannels || inFormat != resamplerInFormat) {
        AVChannelLayout inLayout;
        av_channel_layout_default(&inLayout, inChannels);
        SwrContext* raw = nullptr;
        const int result = swr_alloc_set_opts2(&raw, &audioEncoder->ch_layout, audioEncoder->sample_fmt,
                                               audioEncoder->sample_rate, &inLayout, inFormat, inRate, 0, nullptr);
        av_channel_layout_uninit(&inLayout);
        resampler.reset(raw);
        if (result < 0 || !resampler || swr_init(resampler.get()) < 0) {
            resampler.reset();
            fail("audio conversion unavailable");
            return;
        }
        resamplerInRate = inRate;
        resamplerInChannels = inChannels;
        resamplerInFormat = inFormat;
    }
    // Audio starts at the first block's arrival: at 500 ms and 44100 Hz the first pts is 22050.
    // Later samples are timed by their count alone, not by when they arrive.
    if (!haveFirstAudio) {
        haveFirstAudio = true;
        audioNextPts = arrivalMs * audioEncoder->sample_rate / 1000;
    }

    // An upper bound on the output for this input plus what the resampler still holds.
    const int outCapacity = swr_get_out_samples(resampler.get(), inSamples);
    if (outCapacity <= 0) return;
    uint8_t** converted = nullptr;
    int lineSize = 0;
    if (av_samples_alloc_array_and_samples(&converted, &lineSize, audioEncoder->ch_layout.nb_channels, outCapacity,
                                           audioEncoder->sample_fmt, 0) < 0) {
        fail("audio buffer unavailable");
        return;
    }
    const uint8_t* input[1] = {bytes.data()};
    const int outSamples = swr_convert(resampler.get(), converted, outCapacity, input, inSamples);
    // Samples go through the FIFO, since the encoder takes exactly frame_size samples per frame.
    if (outSamples > 0) av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(converted), outSamples);
    // Frees the sample buffer, then the array of plane pointers.
    av_freep(&converted[0]);
    av_freep(&converted);
    sendAudioFrames(false);
}

// Sends whole frames while the FIFO holds enough; with flushRemainder a last short frame goes too.
// With 1500 samples and a frame size of 1024, one frame goes now; at the end the other 476 go with
// 548 samples of silence. Pts advance by a whole frame each time. A fresh AVFrame is made each
// round because the encoder may still reference the last one.
bool TRVMp4Recorder::Writer::sendAudioFrames(bool flushRemainder) {
    AVCodecContext* c = audioEncoder.get();
    const int frameSize = c->frame_size > 0 ? c->frame_size : 1024;
    while (av_audio_fifo_size(fifo.get()) >= frameSize || (flushRemainder && av_audio_fifo_size(fifo.get()) > 0)) {
        const int available = av_audio_fifo_size(fifo.get());
        audioFrame.reset(av_frame_alloc());
        if (!audioFrame) return false;
        // A last short frame is padded with silence to a whole frame.
        audioFrame->nb_samples = frameSize;
        audioFrame->format = c->sample_fmt;
        audioFrame->sample_rate = c->sample_rate;
        if (av_channel_layout_copy(&audioFrame->ch_layout, &c->ch_layout) < 0 ||
            av_frame_get_buffer(audioFrame.get(), 0) < 0) {
            fail("audio frame unavailable");
            return false;
        }
        av_samples_set_silence(audioFrame->data, 0, frameSize, c->ch_layout.nb_channels, c->sample_fmt);
        av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(audioFrame->data), std::min(available, frameSize));
        audioFrame->pts = audioNextPts;
        audioNextPts += frameSize;
        const int result = avcodec_send_frame(c, audioFrame.get());
        if (result < 0) {
            fail("audio encoding failed: " + averror(result));
            return false;
        }
        if (!drain(c, audioStream)) return false;
    }
    return true;
}

// Takes every packet the encoder has ready. EAGAIN means it needs more input and EOF that a flush
// is complete; both count as success. Packet times are rescaled from the encoder's time base to
// the stream's.
bool TRVMp4Recorder::Writer::drain(AVCodecContext* encoder, AVStream* stream) {
    for (;;) {
        const int result = avcodec_receive_packet(encoder, packet.get());
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return true;
        if (result < 0) {
            fail("encoding failed: " + averror(result));
            return false;
        }
        av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
        packet->stream_index = stream->index;
        // The muxer orders audio and video packets by time and buffers them as needed; writeFailed
        // also checks the I/O context's error.
        const int written = av_interleaved_write_frame(format.get(), packet.get());
        if (writeFailed(written, "writing")) return false;
    }
}

// Runs once. Without a failure the encoders are flushed: video gets a null frame, and audio first
// sends the rest of the FIFO, padded. The trailer and the close still run after a failure, so the
// file keeps what was written.
void TRVMp4Recorder::Writer::finish() {
    if (finished) return;
    finished = true;
    if (!failure) {
        if (videoEncoder && avcodec_send_frame(videoEncoder.get(), nullptr) >= 0) drain(videoEncoder.get(), videoStream);
        if (audioEncoder && fifo) {
            if (sendAudioFrames(true) && avcodec_send_frame(audioEncoder.get(), nullptr) >= 0) {
                drain(audioEncoder.get(), audioStream);
            }
        }
    }
    // The trailer writes the last fragment, even after a failure of the encoders; closing writes
    // what is still buffered. Either may fail (a full disk); the first failure is the one reported.
    if (headerWritten) writeFailed(av_write_trailer(format.get()), "finishing");
    if (format && format->pb && !(format->oformat->flags & AVFMT_NOFILE)) {
        avio_flush(format->pb);
        // writeFailed(0, ...) picks up an error left on the I/O context by the flush; avio_closep
        // and its result are looked at only when no such error was found.
        if (!writeFailed(0, "closing")) writeFailed(avio_closep(&format->pb), "closing");
    }
    // Closing the file releases the encoders and the muxer.
    format.reset();
    videoEncoder.reset();
    audioEncoder.reset();
    scaler.reset();
    resampler.reset();
    fifo.reset();
}

// A successful call does not prove the data reached the file. If an earlier buffered write failed,
// the I/O context's error is used instead. Returns true when a failure was recorded.
bool TRVMp4Recorder::Writer::writeFailed(int result, const char* what) {
    if (result >= 0 && format && format->pb && format->pb->error < 0) result = format->pb->error;
    if (result >= 0) return false;
    fail(std::string(what) + " " + path + " failed: " + averror(result), result);
    return true;
}

// Only the first failure is kept, and closed then stops the capture calls from handing over more
// work. A code in the errno range is attached as a POSIX underlying error: -28 attaches errno 28
// with its strerror text.
void TRVMp4Recorder::Writer::fail(const std::string& message, int code) {
    if (failure) return;
    QZLogError("mp4 recorder: %s", message.c_str());
    auto error = NSError::make(TRVMp4RecorderErrorDomain, -1, message);
    if (const int posix = posixErrorOf(code)) {
        error->underlyingError = NSError::make(NSPOSIXErrorDomain, posix, std::strerror(posix));
    }
    failure = std::move(error);
    closed.store(true);
}

// Reports at most once, even when later tasks run into the same failure.
void TRVMp4Recorder::Writer::reportFailure() {
    if (!failure || failureReported) return;
    failureReported = true;
    if (errorBlock) errorBlock(failure);
}

// One queue runs every encode and the finish, in the order they were handed over.
TRVMp4Recorder::TRVMp4Recorder() : queue_(dispatch_queue_create("com.zembrix.trv.mp4Recorder")) {}

// Finishes and closes any running recording.
TRVMp4Recorder::~TRVMp4Recorder() { stopRecording(); }

int64_t TRVMp4Recorder::millisecondsSince(const Writer& writer) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - writer.start)
        .count();
}

// controlMutex_ keeps two starts from both seeing no writer. Video needs even sizes from 2 to
// 8192, since YUV420P halves the chroma planes: 640x480 passes and 641x480 fails. Everything is
// opened before writer_ is set, so a capture call never sees a half-opened writer. On failure the
// writer is marked finished and dropped, and no error block is called.
bool TRVMp4Recorder::startRecordMp4(const std::string& fileURL, const std::shared_ptr<TRVMp4RecorderParam>& param,
                                    int32_t recordMode, ErrorBlock errorBlock) {
    std::lock_guard lock(controlMutex_);
    if (writer_.load()) {
        QZLogError("mp4 recorder: a recording is already running");
        return false;
    }
    if (!param || (!modeHasVideo(recordMode) && !modeHasAudio(recordMode))) {
        QZLogError("mp4 recorder: invalid record mode %d", recordMode);
        return false;
    }
    if (modeHasVideo(recordMode) &&
        (param->videoWidth() < 2 || param->videoHeight() < 2 || param->videoWidth() % 2 != 0 ||
         param->videoHeight() % 2 != 0 || param->videoWidth() > 8192 || param->videoHeight() > 8192)) {
        QZLogError("mp4 recorder: invalid video size %dx%d", param->videoWidth(), param->videoHeight());
        return false;
    }
    if (modeHasAudio(recordMode) && (param->audioSampleRate() <= 0 || param->audioChannels() <= 0)) {
        QZLogError("mp4 recorder: invalid audio format");
        return false;
    }
    auto writer = std::make_shared<Writer>();
    writer->path = pathFromFileURL(fileURL);
    writer->mode = recordMode;
    writer->param = *param;
    writer->errorBlock = std::move(errorBlock);
    if (writer->path.empty() || !writer->open()) {
        writer->finished = true;
        return false;
    }
    // Set only after opening, so the time spent opening does not count in arrival times.
    writer->start = std::chrono::steady_clock::now();
    writer_.store(writer);
    QZLogInfo("mp4 recorder: recording mode %d to %s", recordMode, writer->path.c_str());
    return true;
}

// Only video buffers are taken, and only in a mode with video. The pending counter reserves a slot
// first; when kMaxPendingVideoFrames frames already wait, the frame is dropped rather than letting
// the queue grow. The arrival time is taken on the capture thread, not when the frame is encoded.
void TRVMp4Recorder::record(const CMSampleBufferRef& sampleBuffer, bool isVideo) {
    if (!isVideo || !sampleBuffer) return;
    const auto writer = writer_.load();
    if (!writer || writer->closed.load() || !modeHasVideo(writer->mode)) return;
    if (writer->pendingVideo.fetch_add(1) >= kMaxPendingVideoFrames) {
        writer->pendingVideo.fetch_sub(1);
        QZLogWarn("mp4 recorder: encoder behind, video frame dropped");
        return;
    }
    const int64_t arrivalMs = millisecondsSince(*writer);
    dispatch_async(queue_, [writer, sampleBuffer, arrivalMs] {
        writer->encodeVideo(sampleBuffer, arrivalMs);
        // The slot is released after encoding, and a failure found during it is reported last.
        writer->pendingVideo.fetch_sub(1);
        writer->reportFailure();
    });
}

// Only linear PCM is taken, either float or 16-bit integer, and only the first buffer, read as
// interleaved. The length is capped by both the buffer and the stated count: 480 stereo 16-bit
// samples give at most 1920 bytes.
void TRVMp4Recorder::recordAudioBufferList(const AudioBufferList& bufferList, uint32_t samplesNumber,
                                           const AudioStreamBasicDescription& description) {
    const auto writer = writer_.load();
    if (!writer || writer->closed.load() || !modeHasAudio(writer->mode)) return;
    if (description.mFormatID != kAudioFormatLinearPCM || bufferList.mBuffers.empty()) return;
    const bool isFloat = (description.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
    const uint32_t bytesPerFrame = (isFloat ? 4u : 2u) * description.mChannelsPerFrame;
    if (!isFloat && description.mBitsPerChannel != 16) return;
    const AudioBuffer& buffer = bufferList.mBuffers.front();
    if (!buffer.mData || bytesPerFrame == 0) return;
    const size_t bytes = std::min<size_t>(buffer.mDataByteSize, static_cast<size_t>(samplesNumber) * bytesPerFrame);
    if (bytes == 0) return;
    if (writer->pendingAudio.fetch_add(1) >= kMaxPendingAudioBlocks) {
        writer->pendingAudio.fetch_sub(1);
        QZLogWarn("mp4 recorder: encoder behind, audio dropped");
        return;
    }
    const auto* data = static_cast<const uint8_t*>(buffer.mData);
    // The bytes are copied because the queued task runs after this call returns.
    std::vector<uint8_t> copy(data, data + bytes);
    const int64_t arrivalMs = millisecondsSince(*writer);
    dispatch_async(queue_, [writer, copy = std::move(copy), description, arrivalMs] {
        writer->encodeAudio(copy, description, arrivalMs);
        writer->pendingAudio.fetch_sub(1);
        writer->reportFailure();
    });
}

void TRVMp4Recorder::stopRecording() {
    // No lock is held while waiting for the queue: the error block, which runs there, may stop
    // the recording itself.
    const auto writer = writer_.exchange(nullptr);
    if (!writer) return;
    // Capture calls that already passed the closed check may still queue work; after finish, their
    // tasks do nothing.
    writer->closed.store(true);
    // Everything handed over before this point is encoded first; from the recorder's own queue
    // (its error block) this runs at once.
    dispatch_sync(queue_, [writer] {
        writer->finish();
        // A failure of the last writes is reported like any other.
        writer->reportFailure();
    });
    QZLogInfo("mp4 recorder: %s closed", writer->path.c_str());
}
