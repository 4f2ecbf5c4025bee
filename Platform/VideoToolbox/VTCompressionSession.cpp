/*
 * Implements an H.264 compression session on top of x264 and libyuv. Callers queue pictures from
 * any thread, and a private serial dispatch queue converts, encodes and delivers them as
 * length-prefixed sample buffers through the output callback. State's mutex guards the
 * configuration, the input queue and the invalid flag, while the encoder, the timing and the frame
 * bookkeeping are touched only on that queue. Each EncodeFrame call appends one Input and
 * schedules one pumpOne, which opens the encoder lazily from the first picture, encodes the
 * picture and passes any finished frame to deliver. CompleteFrames empties the queue, flushes the
 * encoder and closes it, so the next picture opens a fresh encoder from the configuration then
 * current. Invalidation suppresses later callbacks, empties the queue and closes the encoder on
 * the queue.
 */
#include "Platform/VideoToolbox/VTCompressionSession.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

extern "C" {
#include <x264.h>
}
#include <libyuv.h>

#include "Platform/Dispatch/Dispatch.h"

namespace {

// NAL unit type 6 is SEI; deliver uses it with the next constant to recognise the encoder's own
// user-data SEI.
constexpr int kNalTypeSei = 6;
constexpr int kSeiPayloadUserDataUnregistered = 5;
// With b_annexb off, x264 starts every NAL payload with a 4-byte big-endian length instead of a
// start code; the same size is given to the format description as the NAL header length.
constexpr int kLengthFieldSize = 4;
constexpr int32_t kMaximumDimension = 8192;
// Number of B-pictures when reordering is allowed and the session is not real time.
constexpr int kReorderedFrames = 2;
// A live push reorders one picture at a time in a fixed pattern: choosing where B-pictures go
// costs look-ahead analysis of every picture, and each further B-picture holds one more picture
// back. At the same bit rate the picture is no worse (PSNR/SSIM against the source).
constexpr int kRealTimeReorderedFrames = 1;

// Settings collected by VTSessionSetProperty under the mutex; openEncoder copies them, so most of
// them take effect only when an encoder is next opened, while bit-rate changes are also applied to
// a running encoder.
struct Config {
    bool realTime = false;
    std::string profile = kVTProfileLevel_H264_Main_AutoLevel;
    bool allowFrameReordering = false;
    std::optional<std::string> entropyMode;
    int64_t maxKeyFrameInterval = 0;  // 0: the encoder's own
    double expectedFrameRate = 0;     // 0: not given
    int64_t averageBitRate = 0;       // bit/s, 0: constant quality
    int64_t limitBytes = 0;           // data-rate limit, with limitSeconds
    double limitSeconds = 0;
};

// One queued picture with the caller's timing, the per-frame key-frame request and the caller's
// per-frame pointer, which is passed back in the output callback.
struct Input {
    CVImageBufferRef image;
    CMTime pts;
    CMTime duration;
    bool forceKeyFrame = false;
    void* sourceFrameRefCon = nullptr;
};

// What travels through the encoder with a picture (x264 hands back the opaque pointer).
struct FrameInfo {
    // Kept in State::inFlight under a frame id, because x264 only carries the id back through the
    // picture's opaque field.
    CMTime duration;
    void* sourceFrameRefCon = nullptr;
};

// Formats that preparePicture can pass straight to x264 or convert with libyuv; EncodeFrame
// rejects any other format before queueing.
bool supportedFormat(OSType format) {
    return format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange ||
           format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange ||
           format == kCVPixelFormatType_420YpCbCr8Planar || format == kCVPixelFormatType_32BGRA ||
           format == kCVPixelFormatType_32ARGB;
}

// Accepts an integer, or a finite real rounded to the nearest integer with halves away from zero
// (2.5 gives 3); a bool, text or non-finite real yields nothing, and the setter then returns
// kVTParameterErr.
std::optional<int64_t> integerValue(const CFPropertyValue& value) {
    if (auto i = std::get_if<int64_t>(&value)) return *i;
    if (auto d = std::get_if<double>(&value)) {
        if (std::isfinite(*d)) return static_cast<int64_t>(std::llround(*d));
    }
    return std::nullopt;
}

// Accepts an integer widened to double or a finite real; anything else yields nothing.
std::optional<double> realValue(const CFPropertyValue& value) {
    if (auto i = std::get_if<int64_t>(&value)) return static_cast<double>(*i);
    if (auto d = std::get_if<double>(&value)) {
        if (std::isfinite(*d)) return *d;
    }
    return std::nullopt;
}

// Luma samples a second given to each encoder thread at the real-time settings (640x480 at 30 fps):
// one thread up to 360p at 20 fps, two at 720p, four at 1080p. One thread could encode 720p alone
// on an idle machine, but a single thread gets too small a share of a busy one to keep the rate.
constexpr double kRealTimeSamplesPerThread = 640.0 * 480.0 * 30.0;
constexpr int kMaximumRealTimeThreads = 4;

// Rounds the needed thread count up and clamps it to 1..4. For example, 1280x720 at 30 fps is
// 27,648,000 samples/s, which is exactly 3 threads, and 1920x1080 at 30 fps gives 6.75, rounded up
// to 7 and clamped to 4.
int realTimeThreads(int32_t width, int32_t height, double fps) {
    const double rate = static_cast<double>(width) * static_cast<double>(height) * fps;
    return std::clamp(static_cast<int>(std::ceil(rate / kRealTimeSamplesPerThread)), 1, kMaximumRealTimeThreads);
}

// Maps the session's profile text to x264's profile name; any value other than Baseline or High
// falls back to main.
const char* x264Profile(const std::string& profileLevel) {
    if (profileLevel == kVTProfileLevel_H264_Baseline_AutoLevel) return "baseline";
    if (profileLevel == kVTProfileLevel_H264_High_AutoLevel) return "high";
    return "main";
}

}  // namespace

// Everything a session owns, held by shared_ptr so that blocks queued on the dispatch queue keep
// it alive after the session object is gone.
struct VTCompressionSession::State : std::enable_shared_from_this<VTCompressionSession::State> {
    // Fixed at creation.
    int32_t width = 0;
    int32_t height = 0;
    OSType sourceFormat = 0;
    VTCompressionOutputCallback callback;
    void* outputCallbackRefCon = nullptr;
    dispatch_queue_t queue;

    // Shared with the callers' threads.
    std::mutex mutex;
    // Signalled whenever an input leaves the queue or the session is invalidated; EncodeFrame
    // waits on it while the queue is full.
    std::condition_variable inputTaken;
    bool invalid = false;
    Config config;
    CFPropertyDictionary setProperties;
    // Set by the rate setters and cleared when an encoder is opened or a change is applied, so a
    // running encoder is reconfigured at most once per change.
    bool bitRateChanged = false;
    std::deque<Input> inputs;

    // Output thread only.
    x264_t* encoder = nullptr;
    // True when the opened encoder may emit B-pictures; only then do samples get a decode time
    // separate from the presentation time.
    bool reordering = false;
    bool averageRateControl = false;
    // Built from the encoder's SPS and PPS at open, and attached to every sample until the encoder
    // is closed.
    CMFormatDescriptionRef format;
    // Taken from the first picture's timestamp and kept across encoder reopenings; every
    // presentation time is rescaled to it, and it is x264's time base.
    int32_t timescale = 0;
    bool havePts = false;
    int64_t lastPts = 0;
    uint64_t nextFrameId = 1;
    // Frames passed to x264 but not yet handed back, keyed by the id carried in the picture's
    // opaque field; closing the encoder forgets them.
    std::unordered_map<uint64_t, FrameInfo> inFlight;
    bool havePadded = false;
    x264_picture_t padded{};  // coded-size I420 picture for pictures that need converting
    // Holds the I420 picture at the source size before it is scaled, reused and grown as source
    // sizes require.
    std::vector<uint8_t> scratch;

    // Runs when the last queued block or session reference goes, so the encoder and the converted
    // picture are freed here as well as by invalidation.
    ~State() {
        closeEncoder();
        if (havePadded) x264_picture_clean(&padded);
    }

    // Reads the flag under the mutex, because invalidation may come from any thread while the
    // queue is working.
    bool isInvalid() {
        std::lock_guard lock(mutex);
        return invalid;
    }

    // After this, encodeOne opens a new encoder for the next picture and the timestamp ordering
    // starts over; nextFrameId is left counting.
    void closeEncoder() {
        if (encoder) x264_encoder_close(encoder);
        encoder = nullptr;
        format = nullptr;
        inFlight.clear();
        havePts = false;
    }

    // Callbacks are dropped once the session is invalid, so no output is reported after
    // VTCompressionSessionInvalidate or destruction has begun.
    void reportFrame(void* sourceFrameRefCon, OSStatus status, VTEncodeInfoFlags flags, CMSampleBufferRef sample) {
        if (isInvalid()) return;
        callback(outputCallbackRefCon, sourceFrameRefCon, status, flags, std::move(sample));
    }

    // Coded size: 4:2:0 wants even dimensions (and crops only in pairs of pixels), so an odd size
    // is coded one larger, the last column or row repeated.
    int32_t codedWidth() const { return width + (width & 1); }
    // For example, 641x361 is coded as 642x362.
    int32_t codedHeight() const { return height + (height & 1); }

    // Opens x264 from a snapshot of the configuration and builds the format description from its
    // parameter sets; on any failure it returns false with no encoder left open.
    bool openEncoder(OSType inputFormat) {
        Config c;
        {
            std::lock_guard lock(mutex);
            c = config;
            // Cleared here because the snapshot already carries the latest rate, so
            // applyBitRateChange would have nothing new to apply.
            bitRateChanged = false;
        }
        x264_param_t p;
        if (x264_param_default_preset(&p, "veryfast", nullptr) < 0) return false;
        p.i_log_level = X264_LOG_NONE;
        p.i_width = codedWidth();
        p.i_height = codedHeight();
        p.i_csp = X264_CSP_I420;
        // The range flag comes from the first picture's format only; converted RGB and planar
        // inputs are marked as video range.
        p.vui.b_fullrange = inputFormat == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange ? 1 : 0;
        const double fps = c.expectedFrameRate > 0 ? c.expectedFrameRate : 30.0;
        // The frame rate is passed as a fraction in thousandths, so 29.97 becomes 29970/1000; an
        // unset rate counts as 30.
        p.i_fps_num = static_cast<uint32_t>(std::lround(fps * 1000.0));
        p.i_fps_den = 1000;
        p.i_timebase_num = 1;
        // A time base of 1/timescale lets i_pts be the rescaled presentation value unchanged, and
        // deliver turns it back into a CMTime with the same scale.
        p.i_timebase_den = static_cast<uint32_t>(timescale);
        p.b_vfr_input = 1;
        // Parameter sets are not repeated in the stream; they travel only in the format
        // description built below.
        p.b_repeat_headers = 0;
        p.b_annexb = 0;
        // Capped at 2^20 frames so the 64-bit setting fits in x264's int.
        if (c.maxKeyFrameInterval > 0) p.i_keyint_max = static_cast<int>(std::min<int64_t>(c.maxKeyFrameInterval, 1 << 20));
        p.i_bframe = c.allowFrameReordering ? kReorderedFrames : 0;
        // Without a pyramid, no B-picture is used as a reference for other pictures.
        p.i_bframe_pyramid = X264_B_PYRAMID_NONE;
        if (c.entropyMode) {
            // Only an explicit mode overrides the preset; the profile applied below may still
            // switch CABAC off (Baseline has no CABAC).
            p.b_cabac = *c.entropyMode == kVTH264EntropyMode_CABAC ? 1 : 0;
        }
        if (c.realTime) {
            // A frame leaves about as soon as it came in: no look-ahead beyond the one B-picture
            // (none without reordering), no frame threads, and only as many
            // slice threads as the picture rate needs (each one costs its share of wake-ups).
            p.i_bframe = std::min(p.i_bframe, kRealTimeReorderedFrames);
            p.i_bframe_adaptive = X264_B_ADAPT_NONE;
            // The B-picture's macroblocks are not split into 8x8 blocks: at a live bit rate trying
            // the split costs 4-13 % of the encoder's time for 0.1-0.2 dB of picture.
            p.analyse.inter &= ~static_cast<unsigned>(X264_ANALYSE_BSUB16x16);
            // Sized from the coded picture and the rate (at most 4); sliced threads split each
            // picture, so adding threads does not add frames of delay.
            p.i_threads = realTimeThreads(codedWidth(), codedHeight(), fps);
            p.b_sliced_threads = p.i_threads > 1 ? 1 : 0;
            p.i_lookahead_threads = 1;
            p.i_sync_lookahead = 0;
            // The look-ahead holds exactly as many pictures as there are B-pictures, 0 or 1.
            p.rc.i_lookahead = p.i_bframe;
            p.rc.b_mb_tree = 0;
            // Rate control by the nominal frame rate: timing each frame by the next one's time
            // would hold every frame back until the next arrives.
            p.b_vfr_input = 0;
        }
        applyRate(&p, c);
        // Applied after all other settings so that the profile's limits win; Baseline, for
        // instance, removes B-pictures.
        if (x264_param_apply_profile(&p, x264Profile(c.profile)) < 0) {
            x264_param_cleanup(&p);
            return false;
        }
        encoder = x264_encoder_open(&p);
        // Read from the final parameters rather than the configuration, because the profile may
        // have turned reordering off.
        reordering = p.i_bframe > 0;
        // Only an average-rate encoder is reconfigured at run time; a constant-quality encoder
        // keeps its mode until it is reopened.
        averageRateControl = p.rc.i_rc_method == X264_RC_ABR;
        x264_param_cleanup(&p);
        if (!encoder) return false;

        x264_nal_t* nals = nullptr;
        int count = 0;
        // The headers are written once; with b_annexb off each NAL starts with its 4-byte length.
        if (x264_encoder_headers(encoder, &nals, &count) < 0) {
            closeEncoder();
            return false;
        }
        const uint8_t* sets[2] = {nullptr, nullptr};
        size_t sizes[2] = {0, 0};
        for (int i = 0; i < count; ++i) {
            const int slot = nals[i].i_type == NAL_SPS ? 0 : nals[i].i_type == NAL_PPS ? 1 : -1;
            // Keeps the first SPS and the first PPS only, and skips any NAL that is no longer than
            // its length field.
            if (slot < 0 || sets[slot] || nals[i].i_payload <= kLengthFieldSize) continue;
            // The length prefix is skipped, because the format description wants the bare
            // parameter-set bytes.
            sets[slot] = nals[i].p_payload + kLengthFieldSize;
            sizes[slot] = static_cast<size_t>(nals[i].i_payload - kLengthFieldSize);
        }
        if (!sets[0] || !sets[1] ||
            CMVideoFormatDescriptionCreateFromH264ParameterSets(2, sets, sizes, kLengthFieldSize, &format) != noErr) {
            closeEncoder();
            return false;
        }
        return true;
    }

    // Does nothing without an average rate, which leaves the preset's constant-quality control.
    // Example: 2,000,000 bit/s gives 2000 kbit/s, and a limit of 125,000 bytes per 1 s gives 1000
    // kbit/s with a 1000 kbit buffer, so the average is lowered to 1000.
    static void applyRate(x264_param_t* p, const Config& c) {
        if (c.averageBitRate <= 0) return;
        // Rates below 1000 bit/s become 1 kbit/s, because x264 takes whole kbit/s.
        const int kbps = static_cast<int>(std::clamp<int64_t>(c.averageBitRate / 1000, 1, INT32_MAX));
        p->rc.i_rc_method = X264_RC_ABR;
        p->rc.i_bitrate = kbps;
        // A one-second buffer at the average rate keeps a live stream near its rate and lets the
        // rate be changed while running.
        int maxKbps = kbps;
        int bufferKbit = kbps;
        if (c.limitBytes > 0 && c.limitSeconds > 0) {
            const double limit = static_cast<double>(c.limitBytes) * 8.0 / c.limitSeconds / 1000.0;
            maxKbps = static_cast<int>(std::clamp(limit, 1.0, static_cast<double>(INT32_MAX)));
            bufferKbit = static_cast<int>(std::clamp(limit * c.limitSeconds, 1.0, static_cast<double>(INT32_MAX)));
            // The average is never allowed above the hard limit, because x264's buffer model
            // cannot honour both.
            if (maxKbps < kbps) p->rc.i_bitrate = maxKbps;
        }
        p->rc.i_vbv_max_bitrate = maxKbps;
        p->rc.i_vbv_buffer_size = bufferKbit;
    }

    // Called before each picture, so a rate set while encoding takes effect from the next picture
    // on.
    void applyBitRateChange() {
        Config c;
        {
            std::lock_guard lock(mutex);
            if (!bitRateChanged) return;
            bitRateChanged = false;
            c = config;
        }
        // The pending change is consumed even when it cannot be applied; a constant-quality
        // encoder picks up the new rate only when it is reopened.
        if (!encoder || c.averageBitRate <= 0 || !averageRateControl) return;
        x264_param_t p;
        x264_encoder_parameters(encoder, &p);
        applyRate(&p, c);
        x264_encoder_reconfig(encoder, &p);
        x264_param_cleanup(&p);
    }

    // Fills pic with the input picture at the coded size; the buffer stays locked until the
    // caller unlocks it. Pictures already in the coded layout are passed without copying.
    bool preparePicture(const CVImageBufferRef& image, x264_picture_t* pic) {
        // Nothing here reads the declared source format; each picture is handled by its own format
        // and size.
        const OSType fmt = CVPixelBufferGetPixelFormatType(image);
        const int srcW = static_cast<int>(CVPixelBufferGetWidth(image));
        const int srcH = static_cast<int>(CVPixelBufferGetHeight(image));
        x264_picture_init(pic);
        // A picture whose size differs from the session's is scaled to the session size, and an
        // odd session size always goes through the padded copy.
        const bool sameSize = srcW == width && srcH == height;
        const bool even = (width % 2 == 0) && (height % 2 == 0);
        if (sameSize && even && (fmt == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange ||
                                 fmt == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange)) {
            // NV12 is passed as-is: x264 accepts it as input although it is configured for I420.
            pic->img.i_csp = X264_CSP_NV12;
            pic->img.i_plane = 2;
            for (int i = 0; i < 2; ++i) {
                pic->img.plane[i] = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(image, i));
                pic->img.i_stride[i] = static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(image, i));
            }
            return pic->img.plane[0] && pic->img.plane[1];
        }
        if (sameSize && even && fmt == kCVPixelFormatType_420YpCbCr8Planar) {
            pic->img.i_csp = X264_CSP_I420;
            pic->img.i_plane = 3;
            for (int i = 0; i < 3; ++i) {
                pic->img.plane[i] = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(image, i));
                pic->img.i_stride[i] = static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(image, i));
            }
            return pic->img.plane[0] && pic->img.plane[1] && pic->img.plane[2];
        }
        // The coded-size picture is allocated once and reused for every converted picture until
        // the State is destroyed.
        if (!havePadded) {
            if (x264_picture_alloc(&padded, X264_CSP_I420, codedWidth(), codedHeight()) < 0) return false;
            havePadded = true;
        }
        // Convert to I420 at the source size, straight into the coded picture when no scaling is needed.
        uint8_t* y = padded.img.plane[0];
        uint8_t* u = padded.img.plane[1];
        uint8_t* v = padded.img.plane[2];
        int ys = padded.img.i_stride[0], us = padded.img.i_stride[1], vs = padded.img.i_stride[2];
        // Chroma size rounds up, so a 641-wide source has 321 chroma samples per row.
        const int halfW = (srcW + 1) / 2;
        const int halfH = (srcH + 1) / 2;
        if (!sameSize) {
            // Room for luma plus two quarter-size chroma planes at the source size; for a
            // 1920x1080 source that is 2,073,600 + 2 x 518,400 bytes.
            scratch.resize(static_cast<size_t>(srcW) * srcH + 2 * static_cast<size_t>(halfW) * halfH);
            y = scratch.data();
            u = y + static_cast<size_t>(srcW) * srcH;
            v = u + static_cast<size_t>(halfW) * halfH;
            ys = srcW;
            us = vs = halfW;
        }
        // r stays -1 when a plane address is missing, so that case is reported as a failed
        // conversion.
        int r = -1;
        auto plane = [&](size_t i) { return static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(image, i)); };
        auto stride = [&](size_t i) { return static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(image, i)); };
        const auto* base = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(image));
        const int bpr = static_cast<int>(CVPixelBufferGetBytesPerRow(image));
        switch (fmt) {
            case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
            case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
                if (plane(0) && plane(1))
                    r = libyuv::NV12ToI420(plane(0), stride(0), plane(1), stride(1), y, ys, u, us, v, vs, srcW, srcH);
                break;
            case kCVPixelFormatType_420YpCbCr8Planar:
                if (plane(0) && plane(1) && plane(2))
                    r = libyuv::I420Copy(plane(0), stride(0), plane(1), stride(1), plane(2), stride(2), y, ys, u, us,
                                         v, vs, srcW, srcH);
                break;
            case kCVPixelFormatType_32BGRA:  // memory order B, G, R, A is libyuv's "ARGB"
                if (base) r = libyuv::ARGBToI420(base, bpr, y, ys, u, us, v, vs, srcW, srcH);
                break;
            case kCVPixelFormatType_32ARGB:  // memory order A, R, G, B is libyuv's "BGRA"
                if (base) r = libyuv::BGRAToI420(base, bpr, y, ys, u, us, v, vs, srcW, srcH);
                break;
            default:
                break;
        }
        if (r != 0) return false;
        if (!sameSize) {
            // Bilinear scaling to the session size, not the coded size; any odd extra column and
            // row are filled just below.
            r = libyuv::I420Scale(y, ys, u, us, v, vs, srcW, srcH, padded.img.plane[0], padded.img.i_stride[0],
                                  padded.img.plane[1], padded.img.i_stride[1], padded.img.plane[2],
                                  padded.img.i_stride[2], width, height, libyuv::kFilterBilinear);
            if (r != 0) return false;
        }
        // Odd sizes: repeat the last luma column and row into the padding (chroma already covers it).
        uint8_t* py = padded.img.plane[0];
        const int pys = padded.img.i_stride[0];
        if (width & 1) {
            // For width 641 the coded column 641 of every row takes the value in column 640.
            for (int row = 0; row < height; ++row) py[row * pys + width] = py[row * pys + width - 1];
        }
        // The row past the last one copies the full coded width, so the corner sample filled above
        // is carried down as well.
        if (height & 1) std::memcpy(py + height * pys, py + (height - 1) * pys, static_cast<size_t>(codedWidth()));
        *pic = padded;
        // The padded picture is copied by value with its plane pointers; the frame type and opaque
        // field are reset because the caller sets its own.
        pic->i_type = X264_TYPE_AUTO;
        pic->opaque = nullptr;
        return true;
    }

    // Encodes one queued picture and delivers what the encoder hands out.
    void encodeOne(Input in) {
        if (isInvalid()) return;
        const OSType fmt = CVPixelBufferGetPixelFormatType(in.image);
        if (!encoder) {
            // Only the first picture sets the time scale; later reopenings after a drain keep it.
            if (timescale == 0) timescale = in.pts.timescale;
            if (!openEncoder(fmt)) {
                // A failed open is reported for this picture with no sample, and the next picture
                // tries to open again.
                reportFrame(in.sourceFrameRefCon, kVTVideoEncoderMalfunctionErr, 0, nullptr);
                return;
            }
        }
        applyBitRateChange();

        // Example: a timestamp of 1001/30000 in a session with timescale 600 becomes 20.02,
        // rounded to 20.
        CMTime pts = CMTimeConvertScale(in.pts, timescale, kCMTimeRoundingMethod_RoundHalfAwayFromZero);
        int64_t ptsValue = pts.value;
        // The encoder needs strictly increasing times.
        if (havePts && ptsValue <= lastPts) ptsValue = lastPts + 1;

        // A picture that cannot be locked is reported as dropped with noErr, and no timestamp or
        // id is consumed.
        if (CVPixelBufferLockBaseAddress(in.image, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) {
            reportFrame(in.sourceFrameRefCon, noErr, kVTEncodeInfo_FrameDropped, nullptr);
            return;
        }
        x264_picture_t pic;
        const bool ready = preparePicture(in.image, &pic);
        if (!ready) {
            CVPixelBufferUnlockBaseAddress(in.image, kCVPixelBufferLock_ReadOnly);
            reportFrame(in.sourceFrameRefCon, noErr, kVTEncodeInfo_FrameDropped, nullptr);
            return;
        }
        // The timestamp is recorded only once the picture is ready, so a dropped picture leaves
        // the ordering untouched.
        havePts = true;
        lastPts = ptsValue;
        pic.i_pts = ptsValue;
        // A forced key frame is requested as IDR, so decoding can restart from it.
        pic.i_type = in.forceKeyFrame ? X264_TYPE_IDR : X264_TYPE_AUTO;
        // Ids start at 1, so a picture whose opaque field is null maps to id 0 and finds nothing
        // in inFlight.
        const uint64_t id = nextFrameId++;
        inFlight[id] = FrameInfo{in.duration, in.sourceFrameRefCon};
        pic.opaque = reinterpret_cast<void*>(static_cast<uintptr_t>(id));

        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_picture_t out;
        x264_picture_init(&out);
        // x264 may hold the picture for reordering or look-ahead and return 0 bytes; that frame
        // then comes out of a later call or out of drain.
        const int size = x264_encoder_encode(encoder, &nals, &count, &pic, &out);
        // The buffer is unlocked right after the call, because x264 has read the input by then.
        CVPixelBufferUnlockBaseAddress(in.image, kCVPixelBufferLock_ReadOnly);
        in.image.reset();
        // On failure only this picture's entry is removed; frames still held by x264 keep theirs.
        if (size < 0) {
            inFlight.erase(id);
            reportFrame(in.sourceFrameRefCon, kVTVideoEncoderMalfunctionErr, 0, nullptr);
            return;
        }
        if (size > 0) deliver(nals, count, out);
    }

    // Hands out every frame the encoder still holds, then ends the coded sequence.
    void drain() {
        // Queued inputs are encoded first, and each one taken wakes senders blocked on a full
        // queue.
        for (;;) {
            std::optional<Input> next;
            {
                std::lock_guard lock(mutex);
                if (invalid || inputs.empty()) break;
                next.emplace(std::move(inputs.front()));
                inputs.pop_front();
            }
            inputTaken.notify_all();
            encodeOne(std::move(*next));
        }
        // Passing no picture makes x264 emit one held frame per call until none remain or the
        // session becomes invalid.
        while (encoder && !isInvalid() && x264_encoder_delayed_frames(encoder) > 0) {
            x264_nal_t* nals = nullptr;
            int count = 0;
            x264_picture_t out;
            x264_picture_init(&out);
            const int size = x264_encoder_encode(encoder, &nals, &count, nullptr, &out);
            if (size < 0) break;
            if (size > 0) deliver(nals, count, out);
        }
        // Closing ends the coded sequence: the next picture starts a new encoder with new
        // parameter sets and a key frame.
        closeEncoder();
    }

    // Runs once per EncodeFrame; when a drain has already taken the input, the queue is empty and
    // this returns without encoding.
    void pumpOne() {
        std::optional<Input> next;
        {
            std::lock_guard lock(mutex);
            if (invalid || inputs.empty()) return;
            next.emplace(std::move(inputs.front()));
            inputs.pop_front();
        }
        inputTaken.notify_all();
        encodeOne(std::move(*next));
    }

    // Builds one length-prefixed sample from the NALs of one frame and reports it with the timing
    // and pointer the frame was queued with; if the id is unknown, the duration and pointer stay
    // at their defaults.
    void deliver(x264_nal_t* nals, int count, const x264_picture_t& out) {
        const uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(out.opaque));
        FrameInfo info;
        if (auto it = inFlight.find(id); it != inFlight.end()) {
            info = it->second;
            inFlight.erase(it);
        }
        std::vector<uint8_t> bytes;
        size_t total = 0;
        // Negative payload sizes count as zero, so the reservation cannot wrap.
        for (int i = 0; i < count; ++i) total += static_cast<size_t>(std::max(nals[i].i_payload, 0));
        bytes.reserve(total);
        for (int i = 0; i < count; ++i) {
            const x264_nal_t& nal = nals[i];
            // Payloads that hold nothing past the length field are left out of the sample.
            if (nal.i_payload <= kLengthFieldSize) continue;
            // The encoder's own SEI announces its version and options: not part of the stream.
            if (nal.i_type == kNalTypeSei && nal.i_payload > kLengthFieldSize + 1 &&
                nal.p_payload[kLengthFieldSize + 1] == kSeiPayloadUserDataUnregistered)
                continue;
            // Copied with the length prefix, which matches the 4-byte NAL header length declared
            // in the format description.
            bytes.insert(bytes.end(), nal.p_payload, nal.p_payload + nal.i_payload);
        }
        // A frame whose only NALs were skipped produces no sample and no callback.
        if (bytes.empty()) return;
        const size_t sampleSize = bytes.size();
        CMBlockBufferRef block;
        if (CMBlockBufferCreateWithData(std::move(bytes), &block) != noErr) {
            reportFrame(info.sourceFrameRefCon, kVTAllocationFailedErr, 0, nullptr);
            return;
        }
        CMSampleTimingInfo timing;
        timing.duration = info.duration;
        timing.presentationTimeStamp = CMTimeMake(out.i_pts, timescale);
        // Without reordering, decode order equals presentation order, so the decode time is left
        // invalid.
        timing.decodeTimeStamp = reordering ? CMTimeMake(out.i_dts, timescale) : kCMTimeInvalid;
        CMSampleBufferRef sample;
        if (CMSampleBufferCreateReady(block, format, 1, 1, &timing, 1, &sampleSize, &sample) != noErr) {
            reportFrame(info.sourceFrameRefCon, kVTAllocationFailedErr, 0, nullptr);
            return;
        }
        auto* attachments = CMSampleBufferGetSampleAttachmentsArray(sample, true);
        if (attachments && !attachments->empty()) {
            CFPropertyDictionary& a = attachments->front();
            // NotSync is added only to non-key frames; key frames carry no NotSync entry.
            if (!out.b_keyframe) a[kCMSampleAttachmentKey_NotSync] = true;
            // Any frame that is not an I-type (IDR or I) is marked as depending on others.
            a[kCMSampleAttachmentKey_DependsOnOthers] = !IS_X264_TYPE_I(out.i_type);
        }
        reportFrame(info.sourceFrameRefCon, noErr, 0, std::move(sample));
    }
};

// Only VTCompressionSessionCreate builds the State; the session holds one reference and queued
// blocks hold others.
VTCompressionSession::VTCompressionSession(std::shared_ptr<State> state) : state_(std::move(state)) {}

namespace {

// Marks the session invalid, drops its queued frames and frees the encoder on the output thread
// once no callback runs any more (at once from another thread; after the running callback when
// called from inside it).
void invalidateState(const std::shared_ptr<VTCompressionSession::State>& state) {
    {
        // The flag and the cleared queue are set together under the lock, so a waiting EncodeFrame
        // wakes to kVTInvalidSessionErr and pending pumpOne blocks find nothing to encode.
        std::lock_guard lock(state->mutex);
        if (state->invalid) return;
        state->invalid = true;
        state->inputs.clear();
    }
    state->inputTaken.notify_all();
    // The encoder is closed on the queue, so it is never closed while an encode on that queue is
    // using it.
    if (state->queue->isCurrent()) {
        dispatch_async(state->queue, [state] { state->closeEncoder(); });
    } else {
        dispatch_sync(state->queue, [state] { state->closeEncoder(); });
    }
}

}  // namespace

// Destroying the session invalidates it; the State itself lives on until queued blocks release it.
VTCompressionSession::~VTCompressionSession() {
    if (state_) invalidateState(state_);
}

OSStatus VTCompressionSessionCreate(int32_t width, int32_t height, CMVideoCodecType codecType,
                                    const CFPropertyDictionary* /*encoderSpecification*/,
                                    const CVPixelBufferAttributes* sourceImageBufferAttributes,
                                    VTCompressionOutputCallback outputCallback, void* outputCallbackRefCon,
                                    VTCompressionSessionRef* compressionSessionOut) {
    // The output is cleared before any other check, so a failed call never leaves an old session
    // in it.
    if (!compressionSessionOut) return kVTParameterErr;
    *compressionSessionOut = nullptr;
    if (codecType != kCMVideoCodecType_H264) return kVTCouldNotFindVideoEncoderErr;
    // Each side must be between 1 and 8192, and an output callback is required.
    if (width < 1 || height < 1 || width > kMaximumDimension || height > kMaximumDimension || !outputCallback)
        return kVTParameterErr;
    auto state = std::make_shared<VTCompressionSession::State>();
    state->width = width;
    state->height = height;
    // Recorded from the attributes when given, 0 otherwise; frames are still converted by their
    // own formats.
    state->sourceFormat = sourceImageBufferAttributes ? sourceImageBufferAttributes->pixelFormatType : 0;
    state->callback = std::move(outputCallback);
    state->outputCallbackRefCon = outputCallbackRefCon;
    state->queue = dispatch_queue_create("VTCompressionSession");
    // A failed queue returns before the session exists, so *compressionSessionOut stays null.
    if (!state->queue) return kVTAllocationFailedErr;
    *compressionSessionOut = std::make_shared<VTCompressionSession>(std::move(state));
    return noErr;
}

OSStatus VTSessionSetProperty(const VTCompressionSessionRef& session, const char* propertyKey,
                              const CFPropertyValue& value) {
    if (!session || !propertyKey) return kVTParameterErr;
    // The whole update runs under the mutex, so openEncoder or applyBitRateChange on the queue
    // always sees a consistent configuration.
    auto& s = *session->state();
    std::lock_guard lock(s.mutex);
    if (s.invalid) return kVTInvalidSessionErr;
    const std::string key = propertyKey;
    Config& c = s.config;
    // Both keys require a real bool; integers are not accepted as truth values.
    if (key == kVTCompressionPropertyKey_RealTime || key == kVTCompressionPropertyKey_AllowFrameReordering) {
        auto b = std::get_if<bool>(&value);
        if (!b) return kVTParameterErr;
        (key == kVTCompressionPropertyKey_RealTime ? c.realTime : c.allowFrameReordering) = *b;
    } else if (key == kVTCompressionPropertyKey_ProfileLevel) {
        auto t = std::get_if<std::string>(&value);
        if (!t || (*t != kVTProfileLevel_H264_Baseline_AutoLevel && *t != kVTProfileLevel_H264_Main_AutoLevel &&
                   *t != kVTProfileLevel_H264_High_AutoLevel))
            return kVTParameterErr;
        c.profile = *t;
    } else if (key == kVTCompressionPropertyKey_H264EntropyMode) {
        auto t = std::get_if<std::string>(&value);
        if (!t || (*t != kVTH264EntropyMode_CAVLC && *t != kVTH264EntropyMode_CABAC)) return kVTParameterErr;
        c.entropyMode = *t;
    } else if (key == kVTCompressionPropertyKey_MaxKeyFrameInterval) {
        auto n = integerValue(value);
        // 0 is allowed and means the encoder's own maximum interval.
        if (!n || *n < 0) return kVTParameterErr;
        c.maxKeyFrameInterval = *n;
    } else if (key == kVTCompressionPropertyKey_ExpectedFrameRate) {
        auto f = realValue(value);
        // 0 clears the rate, so the encoder assumes 30 fps; rates above 1000 are rejected.
        if (!f || *f < 0 || *f > 1000) return kVTParameterErr;
        c.expectedFrameRate = *f;
    } else if (key == kVTCompressionPropertyKey_AverageBitRate) {
        auto n = integerValue(value);
        if (!n || *n < 0) return kVTParameterErr;
        c.averageBitRate = *n;
        // Marks a change so that a running average-rate encoder is reconfigured before its next
        // picture.
        s.bitRateChanged = true;
    } else {
        return kVTPropertyNotSupportedErr;
    }
    // The value is stored as given, so CopyProperty returns exactly what was set, such as a real
    // number given for an integer key.
    s.setProperties.insert_or_assign(key, value);
    return noErr;
}

OSStatus VTSessionSetProperty(const VTCompressionSessionRef& session, const char* propertyKey,
                              const VTPropertyValueArray& value) {
    if (!session || !propertyKey) return kVTParameterErr;
    auto& s = *session->state();
    std::lock_guard lock(s.mutex);
    if (s.invalid) return kVTInvalidSessionErr;
    if (std::string(propertyKey) != kVTCompressionPropertyKey_DataRateLimits) return kVTPropertyNotSupportedErr;
    // An empty array removes the limit; the next rate application keeps the average but has a
    // one-second buffer at that rate.
    if (value.empty()) {
        s.config.limitBytes = 0;
        s.config.limitSeconds = 0;
        s.bitRateChanged = true;
        return noErr;
    }
    if (value.size() % 2 != 0) return kVTParameterErr;
    auto bytes = integerValue(value[0]);
    auto seconds = realValue(value[1]);
    // Only the first pair is read, for example [125000, 1.0] for 125,000 bytes per second; both
    // values must be positive.
    if (!bytes || !seconds || *bytes <= 0 || *seconds <= 0) return kVTParameterErr;
    s.config.limitBytes = *bytes;
    s.config.limitSeconds = *seconds;
    s.bitRateChanged = true;
    return noErr;
}

OSStatus VTSessionCopyProperty(const VTCompressionSessionRef& session, const char* propertyKey,
                               CFPropertyValue* propertyValueOut) {
    if (!session || !propertyKey || !propertyValueOut) return kVTParameterErr;
    auto& s = *session->state();
    std::lock_guard lock(s.mutex);
    if (s.invalid) return kVTInvalidSessionErr;
    // Only keys accepted by the single-value setter are found; unset keys report
    // kVTPropertyNotSupportedErr.
    auto it = s.setProperties.find(propertyKey);
    if (it == s.setProperties.end()) return kVTPropertyNotSupportedErr;
    *propertyValueOut = it->second;
    return noErr;
}

OSStatus VTCompressionSessionEncodeFrame(const VTCompressionSessionRef& session, CVImageBufferRef imageBuffer,
                                         CMTime presentationTimeStamp, CMTime duration,
                                         const CFPropertyDictionary* frameProperties, void* sourceFrameRefCon,
                                         VTEncodeInfoFlags* infoFlagsOut) {
    if (infoFlagsOut) *infoFlagsOut = 0;
    if (!session) return kVTParameterErr;
    auto state = session->state();
    // The timestamp must be numeric (valid, not infinite); the duration is passed on unchecked.
    if (!imageBuffer || !CMTIME_IS_NUMERIC(presentationTimeStamp)) return kVTParameterErr;
    if (!supportedFormat(CVPixelBufferGetPixelFormatType(imageBuffer))) return kVTPixelTransferNotSupportedErr;
    bool forceKeyFrame = false;
    if (frameProperties) {
        auto it = frameProperties->find(kVTEncodeFrameOptionKey_ForceKeyFrame);
        if (it != frameProperties->end()) {
            auto b = std::get_if<bool>(&it->second);
            // Only a bool true forces a key frame; any other value is ignored.
            forceKeyFrame = b && *b;
        }
    }
    // The output thread never waits for room, because its own queue could not take inputs while it
    // waits; from there the queue may grow past the limit.
    const bool onOutputThread = state->queue->isCurrent();
    {
        std::unique_lock lock(state->mutex);
        if (!onOutputThread) {
            // Blocks other threads while the queue holds kVTCompressionSessionMaxQueuedFrames or
            // more, until pumpOne or drain takes an input or the session is invalidated.
            state->inputTaken.wait(lock, [&] {
                return state->invalid || state->inputs.size() < kVTCompressionSessionMaxQueuedFrames;
            });
        }
        if (state->invalid) return kVTInvalidSessionErr;
        state->inputs.push_back(
            Input{std::move(imageBuffer), presentationTimeStamp, duration, forceKeyFrame, sourceFrameRefCon});
    }
    // One block per input keeps the count of pumpOne calls equal to the count of queued inputs,
    // apart from those a drain consumes first.
    dispatch_async(state->queue, [state] { state->pumpOne(); });
    // Flagged as asynchronous because the callback comes later on the session's queue.
    if (infoFlagsOut) *infoFlagsOut = kVTEncodeInfo_Asynchronous;
    return noErr;
}

OSStatus VTCompressionSessionCompleteFrames(const VTCompressionSessionRef& session,
                                            CMTime /*completeUntilPresentationTimeStamp*/) {
    // The timestamp argument is ignored: every queued and held frame is completed.
    if (!session) return kVTParameterErr;
    auto state = session->state();
    if (state->isInvalid()) return kVTInvalidSessionErr;
    // On the output thread (from inside the callback) this runs inline.
    dispatch_sync(state->queue, [state] { state->drain(); });
    return noErr;
}

void VTCompressionSessionInvalidate(const VTCompressionSessionRef& session) {
    // A null session is ignored; invalidating a second time returns at once because the flag is
    // already set.
    if (session) invalidateState(session->state());
}
