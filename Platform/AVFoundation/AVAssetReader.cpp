/*
 * Decodes one video track of a local movie file into sample buffers that hold pixel buffers. A
 * reader accepts a single track output for a video track of its own asset, and startReading opens
 * that stream's decoder and discards every other stream. Each copyNextSampleBuffer call on the
 * output reaches the reader through a weak pointer. The reader pulls packets until the decoder
 * yields a frame, converts the frame with libswscale into a pooled NV12 or BGRA buffer and wraps
 * it with its timing. The reader mutex guards status, error and Impl, and every failure records an
 * error, sets Failed and closes the decoding state.
 */
#include "Platform/AVFoundation/AVAssetReader.h"

#include <algorithm>
#include <cstring>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "Platform/AVFoundation/AVMovieFile.h"
#include "Platform/AVFoundation/YUVRangeConverter.h"
#include "Platform/CoreVideo/CVPixelBufferPool.h"

std::shared_ptr<AVAssetReaderTrackOutput> AVAssetReaderTrackOutput::assetReaderTrackOutputWithTrack(
    std::shared_ptr<AVAssetTrack> track, AVAssetReaderOutputSettings outputSettings) {
    // A null track gives no output. The output is tied to a reader only once addOutput sets its
    // weak reader pointer.
    if (!track) return nullptr;
    return std::make_shared<AVAssetReaderTrackOutput>(std::move(track), outputSettings);
}

CMSampleBufferRef AVAssetReaderTrackOutput::copyNextSampleBuffer() {
    // Before addOutput, or once the reader is gone, the lock yields null and no sample is
    // returned.
    auto reader = reader_.lock();
    return reader ? reader->copyNextSampleBuffer(*this) : nullptr;
}

// The decoding state of the reader's one output.
struct AVAssetReader::Impl {
    std::unique_ptr<AVMovieFile> movie;
    // Stays -1 until startReading picks the output's stream.
    int streamIndex = -1;
    // startReading replaces this with the output's format, so the default matters only before
    // reading starts.
    OSType pixelFormat = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
    AVCodecContext* decoder = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* sws = nullptr;
    // Set once av_read_frame fails and the decoder has been told to drain. The next EAGAIN from
    // the decoder then ends reading.
    bool demuxEnded = false;
    // The pool is rebuilt whenever the decoded picture size changes. poolWidth and poolHeight
    // record the size it was made for.
    CVPixelBufferPoolRef pool;
    int poolWidth = 0;
    int poolHeight = 0;

    ~Impl() { close(); }

    // Each pointer is nulled as it is freed, so later calls from failLocked, cancelReading or the
    // destructor find nothing left to free.
    void close() {
        if (sws) sws_freeContext(sws);
        sws = nullptr;
        if (frame) av_frame_free(&frame);
        if (packet) av_packet_free(&packet);
        if (decoder) avcodec_free_context(&decoder);
        movie.reset();
        pool.reset();
    }
};

namespace {

// The deprecated full-range ("J") formats as their plain form; *fullRange tells the range.
AVPixelFormat plainFormat(AVPixelFormat format, bool* fullRange) {
    // For any other format, *fullRange keeps the value the caller gave it. copyNextSampleBuffer
    // seeds that value from the frame's color_range.
    switch (format) {
        case AV_PIX_FMT_YUVJ420P: *fullRange = true; return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P: *fullRange = true; return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P: *fullRange = true; return AV_PIX_FMT_YUV444P;
        case AV_PIX_FMT_YUVJ440P: *fullRange = true; return AV_PIX_FMT_YUV440P;
        default: return format;
    }
}

CMTime timeInStream(int64_t value, AVRational timeBase) {
    // A missing stamp or a time base that is not positive gives an invalid time.
    if (value == AV_NOPTS_VALUE || timeBase.den <= 0 || timeBase.num <= 0) return kCMTimeInvalid;
    // Keep the stream's own timescale when it fits, else microseconds.
    if (timeBase.den <= std::numeric_limits<int32_t>::max() &&
        value <= std::numeric_limits<int64_t>::max() / timeBase.num &&
        value >= std::numeric_limits<int64_t>::min() / timeBase.num)
        return CMTimeMake(value * timeBase.num, timeBase.den);
    // This is the fallback when den exceeds int32 or value*num would overflow int64. For example,
    // 8000000000 ticks of 1/4000000000 are 2 s, which becomes 2000000 over 1000000.
    return CMTimeMake(av_rescale_q(value, timeBase, AVRational{1, 1000000}), 1000000);
}

// Maps a locked NV12 buffer between video range (Y 16-235, chroma 16-240) and full range.
void mapRange(const CVPixelBufferRef& buffer, bool toFull) {
    YUVRangeConverter range;
    range.prepare(!toFull, toFull);
    for (size_t p = 0; p < 2; ++p) {
        auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, p));
        const auto stride = static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(buffer, p));
        // Plane 1 interleaves Cb and Cr, so its row length in bytes is twice its width in samples.
        // A 1280-wide picture has a 640-sample chroma plane of 1280 bytes.
        const auto rowBytes = static_cast<int>(CVPixelBufferGetWidthOfPlane(buffer, p) * (p == 0 ? 1 : 2));
        const auto rows = static_cast<int>(CVPixelBufferGetHeightOfPlane(buffer, p));
        if (p == 0) {
            // Source and destination are the same plane, so the mapping is done in place.
            range.applyLuma(base, stride, base, stride, rowBytes, rows);
        } else {
            range.applyChroma(base, stride, base, stride, rowBytes, rows);
        }
    }
}

}  // namespace

std::shared_ptr<AVAssetReader> AVAssetReader::assetReaderWithAsset(const std::shared_ptr<AVAsset>& asset,
                                                                   NSErrorPtr* outError) {
    if (!asset) {
        if (outError) *outError = NSError::make(AVFoundationErrorDomain, AVErrorUnknown, "No asset");
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    // The file is opened here, so an unreadable path fails at creation. The decoder is set up only
    // in startReading.
    impl->movie = AVMovieFile::open(asset->path(), outError);
    if (!impl->movie) return nullptr;
    return std::make_shared<AVAssetReader>(asset, std::move(impl));
}

AVAssetReader::AVAssetReader(std::shared_ptr<AVAsset> asset, std::unique_ptr<Impl> impl)
    : asset_(std::move(asset)), impl_(std::move(impl)) {}

AVAssetReader::~AVAssetReader() = default;

AVAssetReaderStatus AVAssetReader::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

NSErrorPtr AVAssetReader::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

bool AVAssetReader::canAddOutput(const std::shared_ptr<AVAssetReaderTrackOutput>& output) const {
    std::lock_guard lock(mutex_);
    // The reader accepts only one output, and only before reading starts. That output must be a
    // video track of this very asset, in one of the three pixel formats the conversion can write.
    if (!output || !output->track() || status_ != AVAssetReaderStatusUnknown || !outputs_.empty()) return false;
    if (output->track()->asset() != asset_ || output->track()->mediaType() != AVMediaTypeVideo) return false;
    const OSType f = output->outputSettings().pixelFormatType;
    return f == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange || f == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange ||
           f == kCVPixelFormatType_32BGRA;
}

void AVAssetReader::addOutput(const std::shared_ptr<AVAssetReaderTrackOutput>& output) {
    // canAddOutput takes the mutex itself, and std::mutex is not recursive, so the check runs
    // before this lock is taken. A refused output is dropped without notice.
    if (!canAddOutput(output)) return;
    std::lock_guard lock(mutex_);
    output->reader_ = weak_from_this();
    outputs_.push_back(output);
}

// Callers already hold the mutex. close frees the decoder and the movie, so a failed reader can
// never read again.
void AVAssetReader::failLocked(long code, const std::string& message) {
    status_ = AVAssetReaderStatusFailed;
    error_ = NSError::make(AVFoundationErrorDomain, code, message);
    impl_->close();
}

bool AVAssetReader::startReading() {
    std::lock_guard lock(mutex_);
    // Reading starts at most once: a cancelled, failed or finished reader keeps its status.
    if (status_ != AVAssetReaderStatusUnknown) return false;
    if (outputs_.empty()) {
        failLocked(AVErrorUnknown, "No output to read");
        return false;
    }
    const auto& output = outputs_.front();
    AVFormatContext* format = impl_->movie->format();
    const int index = output->track()->streamIndex();
    // The index comes from the asset's own opening of the file, so it is checked against this
    // reader's separate opening of it.
    if (index < 0 || static_cast<unsigned>(index) >= format->nb_streams) {
        failLocked(AVErrorUnknown, "The track is not in the file");
        return false;
    }
    const AVCodecParameters* par = format->streams[index]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    // If any of the three steps fails after allocation, the context stays in impl for failLocked
    // to free.
    impl_->decoder = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!impl_->decoder || avcodec_parameters_to_context(impl_->decoder, par) < 0 ||
        avcodec_open2(impl_->decoder, codec, nullptr) < 0) {
        failLocked(AVErrorDecodeFailed, "No decoder for the video track");
        return false;
    }
    impl_->packet = av_packet_alloc();
    impl_->frame = av_frame_alloc();
    if (!impl_->packet || !impl_->frame) {
        failLocked(AVErrorUnknown, "Out of memory");
        return false;
    }
    // Only the output's stream is demuxed.
    for (unsigned i = 0; i < format->nb_streams; ++i)
        format->streams[i]->discard = static_cast<int>(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    impl_->streamIndex = index;
    impl_->pixelFormat = output->outputSettings().pixelFormatType;
    status_ = AVAssetReaderStatusReading;
    return true;
}

void AVAssetReader::cancelReading() {
    std::lock_guard lock(mutex_);
    // Completed and Failed keep their status and only release the decoding state. Unknown or
    // Reading become Cancelled.
    if (status_ == AVAssetReaderStatusCompleted || status_ == AVAssetReaderStatusFailed) {
        impl_->close();
        return;
    }
    status_ = AVAssetReaderStatusCancelled;
    impl_->close();
}

CMSampleBufferRef AVAssetReader::copyNextSampleBuffer(AVAssetReaderTrackOutput& output) {
    std::lock_guard lock(mutex_);
    // Only the one added output may pull frames, and only while the status is Reading.
    if (status_ != AVAssetReaderStatusReading || outputs_.empty() || outputs_.front().get() != &output) return nullptr;
    Impl& d = *impl_;
    AVFormatContext* format = d.movie->format();
    const AVStream* stream = format->streams[d.streamIndex];
    // The decoder is asked for a frame first. On EAGAIN one more packet is fed and the decoder is
    // asked again. EOF from the decoder means the drain has finished.
    for (;;) {
        int ret = avcodec_receive_frame(d.decoder, d.frame);
        if (ret == 0) break;
        if (ret == AVERROR_EOF) {
            status_ = AVAssetReaderStatusCompleted;
            d.close();
            return nullptr;
        }
        if (ret != AVERROR(EAGAIN)) {
            failLocked(AVErrorDecodeFailed, "The video track cannot be decoded");
            return nullptr;
        }
        // Once draining has begun, a further EAGAIN ends reading instead of reading past the end
        // of the file again.
        if (d.demuxEnded) {
            status_ = AVAssetReaderStatusCompleted;
            d.close();
            return nullptr;
        }
        ret = av_read_frame(format, d.packet);
        if (ret < 0) {
            // End of the file (or an unreadable tail): drain the decoder.
            d.demuxEnded = true;
            // A null packet puts the decoder into drain mode, so its buffered frames still come
            // out before EOF.
            avcodec_send_packet(d.decoder, nullptr);
            continue;
        }
        // Packets of other streams are only unreferenced, never decoded.
        if (d.packet->stream_index == d.streamIndex) {
            ret = avcodec_send_packet(d.decoder, d.packet);
            // A damaged packet is skipped; the decoder recovers at the next key frame.
            if (ret < 0 && ret != AVERROR(EAGAIN) && ret != AVERROR_INVALIDDATA) {
                av_packet_unref(d.packet);
                failLocked(AVErrorDecodeFailed, "The video track cannot be decoded");
                return nullptr;
            }
        }
        av_packet_unref(d.packet);
    }

    AVFrame* frame = d.frame;
    const int width = frame->width;
    const int height = frame->height;
    // A zero, negative or oversized picture fails the reader before any pool is made.
    if (width <= 0 || height <= 0 || static_cast<size_t>(width) > kCVPixelBufferMaximumDimension ||
        static_cast<size_t>(height) > kCVPixelBufferMaximumDimension) {
        av_frame_unref(frame);
        failLocked(AVErrorDecodeFailed, "Unsupported picture size");
        return nullptr;
    }
    // The pool is kept across frames of one size. A stream that switches mid-file from 1280x720 to
    // 1920x1080 gets a new pool at the first 1920x1080 frame.
    if (!d.pool || d.poolWidth != width || d.poolHeight != height) {
        CVPixelBufferAttributes attributes;
        attributes.pixelFormatType = d.pixelFormat;
        attributes.width = static_cast<size_t>(width);
        attributes.height = static_cast<size_t>(height);
        attributes.ioSurfaceBacked = true;
        CVPixelBufferPoolAttributes poolAttributes;
        poolAttributes.pixelsWrittenBeforeRead = true;  // a picture that fails to convert is not delivered
        d.pool.reset();
        if (CVPixelBufferPoolCreate(&poolAttributes, &attributes, &d.pool) != kCVReturnSuccess) {
            av_frame_unref(frame);
            failLocked(AVErrorUnknown, "Cannot make pixel buffers");
            return nullptr;
        }
        d.poolWidth = width;
        d.poolHeight = height;
    }
    CVPixelBufferRef pixelBuffer;
    if (CVPixelBufferPoolCreatePixelBuffer(d.pool, &pixelBuffer) != kCVReturnSuccess) {
        av_frame_unref(frame);
        failLocked(AVErrorUnknown, "Cannot make pixel buffers");
        return nullptr;
    }

    // The range starts from color_range, and plainFormat turns it on for the J formats. A YUVJ420P
    // frame with an unspecified range therefore still counts as full range.
    bool srcFull = frame->color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat srcFormat = plainFormat(static_cast<AVPixelFormat>(frame->format), &srcFull);
    const bool bgra = d.pixelFormat == kCVPixelFormatType_32BGRA;
    const AVPixelFormat dstFormat = bgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_NV12;
    d.sws = sws_getCachedContext(d.sws, width, height, srcFormat, width, height, dstFormat, SWS_BILINEAR, nullptr,
                                 nullptr, nullptr);
    if (!d.sws) {
        av_frame_unref(frame);
        failLocked(AVErrorDecodeFailed, "Unsupported picture format");
        return nullptr;
    }
    // Only BT.709 is singled out. Every other colorspace uses libswscale's default coefficients.
    const int colorspace = frame->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT;
    const int* coefficients = sws_getCoefficients(colorspace);
    // Full-range NV12 and BGRA both count as full range. Only the video-range NV12 format is
    // limited to 16-235.
    const bool dstFull = d.pixelFormat != kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
    // YUV to YUV keeps the source range here (libswscale's unscaled paths ignore a range change);
    // the range is mapped afterwards. RGB output takes the source range into account.
    sws_setColorspaceDetails(d.sws, coefficients, srcFull ? 1 : 0, coefficients, bgra ? 1 : (srcFull ? 1 : 0), 0,
                             1 << 16, 1 << 16);

    // The buffer stays locked through the conversion and the range mapping, since both write
    // through its base addresses.
    CVPixelBufferLockBaseAddress(pixelBuffer, 0);
    uint8_t* dst[4] = {};
    int dstStride[4] = {};
    // BGRA is one packed plane. NV12 has a luma plane and an interleaved chroma plane, so two
    // destination planes are set.
    if (bgra) {
        dst[0] = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(pixelBuffer));
        dstStride[0] = static_cast<int>(CVPixelBufferGetBytesPerRow(pixelBuffer));
    } else {
        for (size_t p = 0; p < 2; ++p) {
            dst[p] = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixelBuffer, p));
            dstStride[p] = static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(pixelBuffer, p));
        }
    }
    const int scaled = sws_scale(d.sws, frame->data, frame->linesize, 0, height, dst, dstStride);
    // Take a video-range source read into full-range NV12: sws copies 16-235 luma unchanged, then
    // mapRange stretches it to full range. BGRA never takes this step.
    if (!bgra && srcFull != dstFull) mapRange(pixelBuffer, dstFull);
    CVPixelBufferUnlockBaseAddress(pixelBuffer, 0);

    CMSampleTimingInfo timing;
    // The presentation time is the decoder's best-effort timestamp in stream time base, and the
    // decode time stays invalid.
    timing.presentationTimeStamp = timeInStream(frame->best_effort_timestamp, stream->time_base);
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
    // Newer libavutil carries the frame's duration here, and older versions carry it in
    // pkt_duration. Both are in stream time base.
    const int64_t frameDuration = frame->duration;
#else
    const int64_t frameDuration = frame->pkt_duration;
#endif
    // A zero or unknown duration gives an invalid duration rather than a zero one.
    timing.duration = frameDuration > 0 ? timeInStream(frameDuration, stream->time_base) : kCMTimeInvalid;
    timing.decodeTimeStamp = kCMTimeInvalid;
    // The frame is released before the row check, so every exit from here on leaves the decoder's
    // frame empty.
    av_frame_unref(frame);
    // sws_scale returns the number of rows it wrote. Fewer than the picture height fails the
    // reader.
    if (scaled != height) {
        failLocked(AVErrorDecodeFailed, "The picture cannot be converted");
        return nullptr;
    }

    CMVideoFormatDescriptionRef description;
    CMSampleBufferRef sample;
    if (CMVideoFormatDescriptionCreateForImageBuffer(pixelBuffer, &description) != noErr ||
        CMSampleBufferCreateReadyWithImageBuffer(pixelBuffer, description, &timing, &sample) != noErr) {
        failLocked(AVErrorUnknown, "Cannot make sample buffers");
        return nullptr;
    }
    return sample;
}
