/*
 * Converts one decoded camera picture into a pooled pixel buffer. convert picks the delivered
 * size, then scale crops the picture centred for the zoom and the target's aspect and scales it:
 * 4:2:0 YUV pictures bound for NV12 go through libyuv, everything else through swscale. A range
 * mapping then brings YUV output to the range the buffer's format declares. When the request turns
 * or mirrors, the picture is first scaled upright into scratch memory, then rotated, mirrored and,
 * for NV12, interleaved into the buffer. The pool, swscale context, crop frame, scratch vectors
 * and scalers are reused from call to call, so one converter serves one thread at a time.
 */
#include "Platform/AVFoundation/AVCaptureFrameConverter.h"

#include <libyuv.h>

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace {

// Any value other than 90, 180 or 270, including negative values or 360, gives no rotation.
libyuv::RotationMode rotationMode(int degrees) {
    switch (degrees) {
    case 90: return libyuv::kRotate90;
    case 180: return libyuv::kRotate180;
    case 270: return libyuv::kRotate270;
    default: return libyuv::kRotate0;
    }
}

// Both NV12 variants, video range and full range. Which one a request uses is decided later by
// comparing with the full-range constant.
bool isNV12(OSType format) {
    return format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange ||
           format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
}

// RAII lock of a buffer's pixels for writing.
struct PixelLock {
    // ok records whether the lock succeeded, so the destructor only unlocks a buffer that was
    // locked; callers must check ok before touching pixels.
    explicit PixelLock(CVPixelBufferRef b) : buffer(std::move(b)) { ok = CVPixelBufferLockBaseAddress(buffer, 0) == kCVReturnSuccess; }
    ~PixelLock() {
        if (ok) CVPixelBufferUnlockBaseAddress(buffer, 0);
    }
    PixelLock(const PixelLock&) = delete;
    PixelLock& operator=(const PixelLock&) = delete;
    CVPixelBufferRef buffer;
    bool ok = false;
};

} // namespace

// Both release calls accept what was never allocated, so a converter that never converted is
// destroyed without special cases.
AVCaptureFrameConverter::~AVCaptureFrameConverter() {
    sws_freeContext(sws_);
    av_frame_free(&cropped_);
}

// The pool is rebuilt only when the size or format differs from the last call, so a steady stream
// reuses its buffers. Returns null when the pool or a buffer cannot be created.
CVPixelBufferRef AVCaptureFrameConverter::makeBuffer(int width, int height, OSType format) {
    if (!pool_ || width != poolWidth_ || height != poolHeight_ || format != poolFormat_) {
        CVPixelBufferAttributes attributes;
        attributes.pixelFormatType = format;
        attributes.width = static_cast<size_t>(width);
        attributes.height = static_cast<size_t>(height);
        attributes.metalCompatibility = true;
        attributes.ioSurfaceBacked = true;
        CVPixelBufferPoolAttributes poolAttributes;
        poolAttributes.pixelsWrittenBeforeRead = true;  // a picture that fails to convert is not delivered
        // The old pool is released before the new one is created, so a failed create leaves no
        // pool and the next call retries instead of handing out buffers of the old size.
        pool_.reset();
        if (CVPixelBufferPoolCreate(&poolAttributes, &attributes, &pool_) != kCVReturnSuccess) return nullptr;
        poolWidth_ = width;
        poolHeight_ = height;
        poolFormat_ = format;
    }
    CVPixelBufferRef buffer;
    if (CVPixelBufferPoolCreatePixelBuffer(pool_, &buffer) != kCVReturnSuccess) return nullptr;
    return buffer;
}

// The centred crop of the picture for the zoom and then the target's aspect (even sides and
// origin); the whole picture when that is within a pixel of it.
AVCaptureFrameConverter::Rect AVCaptureFrameConverter::cropFor(const AVFrame* picture, const Request& request, int width,
                                                               int height) {
    // A zoom below 1 counts as 1: the crop can only shrink the picture, never pad it.
    const double zoom = std::max(1.0, request.zoomFactor);
    double keepWidth = picture->width / zoom;
    double keepHeight = picture->height / zoom;
    const double aspect = static_cast<double>(width) / height;
    // Trims whichever side is too long for the target's aspect. For example, 1920x1080 at zoom 2
    // keeps 960x540. For a 720x1280 target (aspect 0.5625) the width shrinks to 540 x 0.5625 =
    // 303.75, which rounds to a 304x540 crop.
    if (keepWidth / keepHeight > aspect)
        keepWidth = keepHeight * aspect;
    else
        keepHeight = keepWidth / aspect;
    // Rounded, then forced even and at least 2, so the 4:2:0 chroma planes line up with luma.
    const int cropWidth = std::max(2, static_cast<int>(std::lround(keepWidth)) & ~1);
    const int cropHeight = std::max(2, static_cast<int>(std::lround(keepHeight)) & ~1);
    // A crop within one pixel of the whole picture counts as no crop, so rounding on an odd-sized
    // picture does not send it through the cropping path.
    if (cropWidth >= picture->width - 1 && cropHeight >= picture->height - 1) return {0, 0, picture->width, picture->height};
    // The offset is half the leftover, forced even so that chroma offsets at x/2 and y/2 land on
    // whole samples. In the example above, x = (1920-304)/2 = 808 and y = (1080-540)/2 = 270.
    return {((picture->width - cropWidth) / 2) & ~1, ((picture->height - cropHeight) / 2) & ~1, cropWidth, cropHeight};
}

// Scales the picture, cropped centred for the zoom and then to the target's aspect, to
// width x height: NV12 straight into the planes, or I420 / BGRA into scratch memory that the
// caller turns afterwards.
bool AVCaptureFrameConverter::scale(const AVFrame* picture, const Request& request, int width, int height,
                                    uint8_t* const planes[], const int strides[]) {
    // The crop is computed for the unturned scaled size, so its aspect matches the picture that is
    // rotated later.
    const Rect crop = cropFor(picture, request, width, height);
    // direct means no turn and no mirror: NV12 output then goes into the buffer's own planes, and
    // otherwise the caller passes three I420 scratch planes.
    const bool direct = request.rotation == 0 && !request.mirrored;
    // Planar 4:2:0 pictures bound for NV12 take the libyuv path, which reads the crop in place.
    // Every other combination falls through to swscale.
    if (isNV12(request.pixelFormat) && (picture->format == AV_PIX_FMT_YUV420P || picture->format == AV_PIX_FMT_YUVJ420P))
        return scaleYUV420(picture, crop, request.pixelFormat == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, width,
                           height, direct, planes, strides);
    const AVFrame* source = picture;
    // swscale takes no crop, so a second reference to the picture gets its crop fields set and
    // applied, which moves its data pointers to the crop's corner.
    if (crop.width != picture->width || crop.height != picture->height) {
        if (!cropped_) cropped_ = av_frame_alloc();
        if (!cropped_ || av_frame_ref(cropped_, picture) < 0) return false;
        cropped_->crop_left = static_cast<size_t>(crop.x);
        cropped_->crop_top = static_cast<size_t>(crop.y);
        cropped_->crop_right = static_cast<size_t>(picture->width - crop.width - crop.x);
        cropped_->crop_bottom = static_cast<size_t>(picture->height - crop.height - crop.y);
        // UNALIGNED keeps the exact even offset instead of widening the crop to an aligned
        // pointer.
        if (av_frame_apply_cropping(cropped_, AV_FRAME_CROP_UNALIGNED) < 0) {
            av_frame_unref(cropped_);
            return false;
        }
        source = cropped_;
    }
    const bool yuv = isNV12(request.pixelFormat);
    // BGRA for BGRA buffers. NV12 when writing straight into the buffer. I420 when the caller will
    // rotate or mirror in scratch, matching the three planes convert prepares.
    const AVPixelFormat target = !yuv ? AV_PIX_FMT_BGRA : direct ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    // The cached context is rebuilt only when the sizes or formats change between calls.
    sws_ = sws_getCachedContext(sws_, source->width, source->height, static_cast<AVPixelFormat>(source->format),
                                width, height, target, SWS_BILINEAR, nullptr, nullptr, nullptr);
    bool ok = sws_ != nullptr;
    const bool sourceFull = isFullRange(picture);
    const bool targetFull = request.pixelFormat == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
    if (ok) {
        // YUV to YUV keeps the camera's range in swscale (its unscaled copies ignore a range
        // change); the delivered range is mapped afterwards. BGRA is full range.
        const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
        // Both sides use BT.601 coefficients. The destination keeps the source range for YUV and
        // is full range for BGRA. Brightness is 0, and contrast and saturation are 1.0 in 16.16
        // fixed point.
        sws_setColorspaceDetails(sws_, coefficients, sourceFull, coefficients, yuv ? sourceFull : 1, 0, 1 << 16,
                                 1 << 16);
        // sws_scale returns the number of rows it wrote, so zero or less means failure.
        ok = sws_scale(sws_, source->data, source->linesize, 0, source->height, planes, strides) > 0;
    }
    // A YUV range mismatch is corrected afterwards over the scaled planes. direct tells mapRange
    // the layout: interleaved NV12 chroma or two I420 planes.
    if (ok && yuv && sourceFull != targetFull) {
        range_.prepare(sourceFull, targetFull);
        mapRange(planes, strides, width, height, direct);
    }
    // Dropping the extra reference keeps the camera's picture from being held past this call;
    // cropped_ itself is kept for reuse.
    if (source == cropped_) av_frame_unref(cropped_);
    return ok;
}

// The J formats are full range whatever their tag. Other formats follow color_range, so an
// unspecified tag counts as video range.
bool AVCaptureFrameConverter::isFullRange(const AVFrame* picture) {
    switch (picture->format) {
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUVJ422P:
        case AV_PIX_FMT_YUVJ444P:
        case AV_PIX_FMT_YUVJ440P: return true;
        default: return picture->color_range == AVCOL_RANGE_JPEG;
    }
}

// Maps in place, with the same source and destination. Chroma sizes round up, so a 5x3 target has
// 3x2 chroma; the interleaved NV12 plane is treated as rows of twice the chroma width in bytes.
void AVCaptureFrameConverter::mapRange(uint8_t* const planes[], const int strides[], int width, int height,
                                       bool nv12) const {
    const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
    range_.applyLuma(planes[0], strides[0], planes[0], strides[0], width, height);
    if (nv12) {
        range_.applyChroma(planes[1], strides[1], planes[1], strides[1], 2 * chromaWidth, chromaHeight);
    } else {
        range_.applyChroma(planes[1], strides[1], planes[1], strides[1], chromaWidth, chromaHeight);
        range_.applyChroma(planes[2], strides[2], planes[2], strides[2], chromaWidth, chromaHeight);
    }
}

// The camera's usual format (and the test source's) on libyuv: the crop is read in place, each
// plane scaled once, and a range change is one pass over the smaller of the crop and the
// target (several times cheaper than swscale's scaler, same picture up to rounding).
bool AVCaptureFrameConverter::scaleYUV420(const AVFrame* picture, const Rect& crop, bool targetFull, int width,
                                          int height, bool nv12, uint8_t* const planes[], const int strides[]) {
    const bool sourceFull = isFullRange(picture);
    const int cropChromaWidth = (crop.width + 1) / 2, cropChromaHeight = (crop.height + 1) / 2;
    const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
    // Pointers to the crop's corner in each plane. The chroma offsets are halved, and the even
    // crop origin keeps them exact.
    const uint8_t* y = picture->data[0] + static_cast<ptrdiff_t>(crop.y) * picture->linesize[0] + crop.x;
    const uint8_t* u = picture->data[1] + static_cast<ptrdiff_t>(crop.y / 2) * picture->linesize[1] + crop.x / 2;
    const uint8_t* v = picture->data[2] + static_cast<ptrdiff_t>(crop.y / 2) * picture->linesize[2] + crop.x / 2;
    int ys = picture->linesize[0], us = picture->linesize[1], vs = picture->linesize[2];
    // At the camera's own size too: the buffer's format declares its range to every reader.
    const bool rangeChange = sourceFull != targetFull;
    // The range pass runs over the smaller of crop and target: before scaling when the crop has
    // fewer pixels, after scaling otherwise. For example, a 304x540 crop scaled to 720x1280 maps
    // 164160 luma samples before scaling instead of 921600 after.
    const bool rangeFirst = rangeChange && static_cast<int64_t>(crop.width) * crop.height < static_cast<int64_t>(width) * height;
    // Prepared once here and used by either the early or the late pass.
    if (rangeChange) range_.prepare(sourceFull, targetFull);
    if (rangeFirst) {
        // The crop, in the target's range, into scratch.
        const size_t lumaSize = static_cast<size_t>(crop.width) * crop.height;
        const size_t chromaSize = static_cast<size_t>(cropChromaWidth) * cropChromaHeight;
        // One scratch block holds Y, U and V back to back, tightly packed so that each stride
        // equals its width.
        rangeScratch_.resize(lumaSize + 2 * chromaSize);
        uint8_t* ry = rangeScratch_.data();
        uint8_t* ru = ry + lumaSize;
        uint8_t* rv = ru + chromaSize;
        range_.applyLuma(y, ys, ry, crop.width, crop.width, crop.height);
        range_.applyChroma(u, us, ru, cropChromaWidth, cropChromaWidth, cropChromaHeight);
        range_.applyChroma(v, vs, rv, cropChromaWidth, cropChromaWidth, cropChromaHeight);
        // From here on the scalers read the mapped copy instead of the picture.
        y = ry;
        u = ru;
        v = rv;
        ys = crop.width;
        us = vs = cropChromaWidth;
    }
    // Luma goes straight into the target; chroma too for I420, through scratch for NV12.
    lumaScaler_.scale(y, ys, crop.width, crop.height, planes[0], strides[0], width, height);
    uint8_t* du = planes[1];
    uint8_t* dv = nv12 ? nullptr : planes[2];
    int dus = strides[1], dvs = nv12 ? 0 : strides[2];
    if (nv12) {
        // NV12 has no separate U and V planes, so they are scaled into scratch and then
        // interleaved by MergeUVPlane.
        chromaScratch_.resize(2 * static_cast<size_t>(chromaWidth) * chromaHeight);
        du = chromaScratch_.data();
        dv = du + static_cast<size_t>(chromaWidth) * chromaHeight;
        dus = dvs = chromaWidth;
    }
    chromaScaler_.scale(u, us, cropChromaWidth, cropChromaHeight, du, dus, chromaWidth, chromaHeight);
    chromaScaler_.scale(v, vs, cropChromaWidth, cropChromaHeight, dv, dvs, chromaWidth, chromaHeight);
    if (nv12) libyuv::MergeUVPlane(du, dus, dv, dvs, planes[1], strides[1], chromaWidth, chromaHeight);
    // The late range pass over the target, taken when the target is no larger than the crop.
    if (rangeChange && !rangeFirst) mapRange(planes, strides, width, height, nv12);
    return true;
}

// Null pictures, empty sizes and formats other than NV12 or BGRA all give null.
CVPixelBufferRef AVCaptureFrameConverter::convert(const AVFrame* picture, const Request& request) {
    if (!picture || request.width <= 0 || request.height <= 0) return nullptr;
    const bool nv12 = isNV12(request.pixelFormat);
    if (!nv12 && request.pixelFormat != kCVPixelFormatType_32BGRA) return nullptr;
    const bool turned = request.rotation == 90 || request.rotation == 270;
    const bool sized = request.outputWidth > 0 && request.outputHeight > 0;
    // Without an explicit size the active format's size is used, swapped for a quarter turn:
    // 1280x720 turned 90 degrees delivers 720x1280.
    const int outWidth = sized ? request.outputWidth : turned ? request.height : request.width;
    const int outHeight = sized ? request.outputHeight : turned ? request.width : request.height;
    // The size scaled to, before the turn.
    const int w = turned ? outHeight : outWidth;
    const int h = turned ? outWidth : outHeight;
    CVPixelBufferRef buffer = makeBuffer(outWidth, outHeight, request.pixelFormat);
    if (!buffer) return nullptr;
    // The lock is held until return and covers every write into the buffer.
    PixelLock lock(buffer);
    if (!lock.ok) return nullptr;

    // An NV12 buffer has two planes, luma and interleaved chroma, each with its own address and
    // stride; BGRA uses the single base address.
    uint8_t* outPlane0 = static_cast<uint8_t*>(nv12 ? CVPixelBufferGetBaseAddressOfPlane(buffer, 0)
                                                    : CVPixelBufferGetBaseAddress(buffer));
    const int outStride0 = static_cast<int>(nv12 ? CVPixelBufferGetBytesPerRowOfPlane(buffer, 0)
                                                 : CVPixelBufferGetBytesPerRow(buffer));
    uint8_t* outPlane1 = nv12 ? static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1)) : nullptr;
    const int outStride1 = nv12 ? static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(buffer, 1)) : 0;

    // No turn and no mirror: scale writes straight into the buffer.
    if (request.rotation == 0 && !request.mirrored) {
        uint8_t* planes[4] = {outPlane0, outPlane1, nullptr, nullptr};
        const int strides[4] = {outStride0, outStride1, 0, 0};
        return scale(picture, request, w, h, planes, strides) ? buffer : nullptr;
    }

    // Chroma sizes round up for odd sides.
    const int cw = (w + 1) / 2;
    const int ch = (h + 1) / 2;
    if (nv12) {
        // I420 upright, turned (and mirrored) in I420, then interleaved into the buffer.
        const size_t frameSize = static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch;
        scratch_.resize(frameSize);
        scratch2_.resize(frameSize);
        uint8_t* y = scratch_.data();
        uint8_t* u = y + static_cast<size_t>(w) * h;
        uint8_t* v = u + static_cast<size_t>(cw) * ch;
        uint8_t* planes[4] = {y, u, v, nullptr};
        const int strides[4] = {w, cw, cw, 0};
        if (!scale(picture, request, w, h, planes, strides)) return nullptr;
        const int ow = outWidth;
        const int ocw = (outWidth + 1) / 2;
        const int och = (outHeight + 1) / 2;
        uint8_t* ty = scratch2_.data();
        uint8_t* tu = ty + static_cast<size_t>(ow) * outHeight;
        uint8_t* tv = tu + static_cast<size_t>(ocw) * och;
        // Reads the upright w x h frame and writes an outWidth x outHeight frame into scratch2_.
        if (libyuv::I420Rotate(y, w, u, cw, v, cw, ty, ow, tu, ocw, tv, ocw, w, h, rotationMode(request.rotation)) != 0)
            return nullptr;
        if (request.mirrored) {
            // The mirror writes back into scratch_, which is free again after the rotation, so no
            // third buffer is needed.
            if (libyuv::I420Mirror(ty, ow, tu, ocw, tv, ocw, y, ow, u, ocw, v, ocw, ow, outHeight) != 0) return nullptr;
            ty = y;
            tu = u;
            tv = v;
        }
        // Interleaves U and V into the buffer's chroma plane, following the buffer's own row
        // strides.
        if (libyuv::I420ToNV12(ty, ow, tu, ocw, tv, ocw, outPlane0, outStride0, outPlane1, outStride1, ow, outHeight) != 0)
            return nullptr;
        return buffer;
    }
    // BGRA is scaled upright at 4 bytes per pixel into scratch.
    scratch_.resize(static_cast<size_t>(w) * h * 4);
    uint8_t* planes[4] = {scratch_.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {w * 4, 0, 0, 0};
    if (!scale(picture, request, w, h, planes, strides)) return nullptr;
    // Without a mirror, the rotation writes straight into the buffer.
    if (!request.mirrored)
        return libyuv::ARGBRotate(scratch_.data(), w * 4, outPlane0, outStride0, w, h, rotationMode(request.rotation)) == 0
                   ? buffer
                   : nullptr;
    scratch2_.resize(scratch_.size());
    // Rotated into tight scratch2_ rows of outWidth*4 bytes, then mirrored into the buffer at the
    // buffer's own stride.
    if (libyuv::ARGBRotate(scratch_.data(), w * 4, scratch2_.data(), outWidth * 4, w, h,
                           rotationMode(request.rotation)) != 0)
        return nullptr;
    return libyuv::ARGBMirror(scratch2_.data(), outWidth * 4, outPlane0, outStride0, outWidth, outHeight) == 0 ? buffer
                                                                                                              : nullptr;
}
