/*
 * Prepares external frames on the CPU and passes the results to a weakly held delegate. create
 * builds the manager and registers two notification observers that set isBackGround_ when the app
 * enters or leaves the background; the destructor removes them. Each frame passes through
 * externalInputPixelBuf. It checks the buffer's size against the context, or tracks the size from
 * the buffer when the quality follows the input. It then cuts the crop into an I420 buffer when
 * needed and routes the result either to the filter stage or to render plus encode. updateCropSize
 * and updateMirror both clear updateEncodeSize_, so the next frame that follows the input
 * re-tracks its size.
 */
#include "Video/VideoModule/TRVVideoModule/TRVPreProcess/TRVPreProcessManager.h"

#include "Platform/UIKit/UIApplication.h"
#include "Video/TRVVideoBasic/Common/TRVVideoYUVConverter.h"
#include "Video/VideoModule/TRVVideoModule/TRVPreProcess/TRVPreProcessCrop.h"

namespace {
// The streaming quality value for which the encode size is taken from each incoming buffer instead
// of from the context.
constexpr int64_t kQualityFollowsInput = 7;
}

std::shared_ptr<TRVPreProcessManager> TRVPreProcessManager::create(std::weak_ptr<TRVPreProcessManagerDelegate> delegate,
                                                                   std::shared_ptr<TRVVideoModuleParaCtx> ctx) {
    // A null context yields no manager and registers no observers.
    if (!ctx) return nullptr;
    auto manager = std::make_shared<TRVPreProcessManager>(PrivateTag{}, std::move(delegate), std::move(ctx));
    std::weak_ptr<TRVPreProcessManager> weak = manager;
    auto center = NSNotificationCenter::defaultCenter();
    // The observers capture a weak pointer so they do not keep the manager alive. The flag is
    // atomic because the frame path reads it.
    manager->activeToken_ = center->addObserver(UIApplicationDidBecomeActiveNotification, [weak](const NSNotification&) {
        if (auto self = weak.lock()) self->isBackGround_ = false;
    });
    manager->backgroundToken_ =
        center->addObserver(UIApplicationDidEnterBackgroundNotification, [weak](const NSNotification&) {
            if (auto self = weak.lock()) self->isBackGround_ = true;
        });
    return manager;
}

TRVPreProcessManager::TRVPreProcessManager(PrivateTag, std::weak_ptr<TRVPreProcessManagerDelegate> delegate,
                                           std::shared_ptr<TRVVideoModuleParaCtx> ctx)
    : delegate_(std::move(delegate)) {
    // Crop and mirror are set up before any frame arrives. Both calls leave updateEncodeSize_
    // false.
    updateCropSize(ctx);
    updateMirror(ctx->isFrontCodeMirroredOn());
}

TRVPreProcessManager::~TRVPreProcessManager() {
    auto center = NSNotificationCenter::defaultCenter();
    center->removeObserver(activeToken_);
    center->removeObserver(backgroundToken_);
}

void TRVPreProcessManager::updateCropSize(const std::shared_ptr<TRVVideoModuleParaCtx>& ctx) {
    // Clearing the flag makes the next frame that follows the input recompute the crop from that
    // buffer's size.
    updateEncodeSize_ = false;
    param_ = ctx;
    cropRect_ = TRVPreProcessCrop::cropRegionWithVideoModuleParaCtx(*ctx);
}

void TRVPreProcessManager::updateMirror(bool mirror) {
    updateEncodeSize_ = false;
    mirror_ = mirror;
}

void TRVPreProcessManager::log(const std::string& line) {
    if (auto d = delegate_.lock()) d->disOutputVideoPreProcessLog(line);
}

// The encode size follows the input. The context holds it in portrait terms (width the short
// side when upright): in a landscape orientation the buffer's width is the encode height, so the
// crop computed from the context has the buffer's own shape.
void TRVPreProcessManager::trackEncodeSize(double width, double height) {
    // Example: orientation 2 with a 1920x1080 buffer gives ew 1080 and eh 1920.
    const int64_t orientation = param_->videoCameraOrientation();
    const bool landscape = orientation == 2 || orientation == 3;
    const float ew = static_cast<float>(landscape ? height : width);
    const float eh = static_cast<float>(landscape ? width : height);
    // On the first frame after a reset, the size is written, the crop is recomputed, and the
    // context's encode size is set back to 0. The next frame then sees 0 against ew, takes the
    // second branch, and writes the size to stay. From then on only a real size change recomputes
    // the crop.
    if (!updateEncodeSize_) {
        param_->setEncodeWidth(ew);
        param_->setEncodeHeight(eh);
        updateCropSize(param_);
        // The flag is set after updateCropSize because that call clears it.
        updateEncodeSize_ = true;
        param_->setEncodeWidth(0);
        param_->setEncodeHeight(0);
    } else if (param_->EncodeWidth() != ew || param_->EncodeHeight() != eh) {
        param_->setEncodeWidth(ew);
        param_->setEncodeHeight(eh);
        updateCropSize(param_);
        updateEncodeSize_ = true;
    }
}

void TRVPreProcessManager::externalInputPixelBuf(const CMSampleBufferRef& sampleBuffer) {
    const CVImageBufferRef buffer = CMSampleBufferGetImageBuffer(sampleBuffer);
    if (!buffer) return;
    const CMTime time = CMSampleBufferGetPresentationTimeStamp(sampleBuffer);
    const double w = static_cast<double>(CVPixelBufferGetWidth(buffer));
    const double h = static_cast<double>(CVPixelBufferGetHeight(buffer));
    // When the quality follows the input, the only check is that the crop fits inside the buffer.
    // Otherwise the buffer must match the expected size exactly, so an expected 720x1280 rejects a
    // 1280x720 buffer. Rejected frames are logged and dropped.
    const bool followsInput = param_->videoStreamingQuality() == kQualityFollowsInput;
    if (followsInput) trackEncodeSize(w, h);

    if (followsInput) {
        if (cropRect_.size.width > w || cropRect_.size.height > h) {
            log("real buffer size smaller to crop size !!!");
            return;
        }
    } else {
        const CGSize expected = TRVPreProcessCrop::realSizeWithVideoModuleParaCtx(*param_);
        if (expected.width != w || expected.height != h) {
            log("capture buffer size not equal real buffer size !!!");
            return;
        }
    }
    const int64_t orientation = param_->videoCameraOrientation();
    // A landscape orientation with a crop taller than it is wide is refused before any conversion.
    if ((orientation == 2 || orientation == 3) && cropRect_.size.height > cropRect_.size.width) {
        log("Orientation Landscape, width smaller to height !!!");
        return;
    }

    std::shared_ptr<TRVI420Buffer> i420;
    // A crop smaller than the buffer is cut into I420. A full-size crop converts only BGRA and
    // ARGB buffers. Any other format leaves i420 null, and the original sample buffer travels on
    // instead.
    if (cropRect_.size.width != w || cropRect_.size.height != h) {
        i420 = TRVVideoYUVConverter::pixelBufferToI420(buffer, 0, cropRect_, 1.0f, false, 0);
    } else {
        const OSType format = CVPixelBufferGetPixelFormatType(buffer);
        if (format == kCVPixelFormatType_32BGRA || format == kCVPixelFormatType_32ARGB) {
            i420 = TRVVideoYUVConverter::pixelBufferToI420(buffer);
        }
    }

    // Without a live delegate the frame is dropped, even after any conversion has already been
    // done.
    auto delegate = delegate_.lock();
    if (!delegate) return;
    // In the background with input type 1, the filter route is skipped even when filtering is
    // supported, so frames take the render and encode route.
    const bool filterRoute = (isBackGround_ && param_->inputType() == 1) ? false : param_->isSupportedFilter();
    if (filterRoute) {
        if (i420) {
            // The converted picture is wrapped in a new sample buffer that carries the original
            // presentation time.
            delegate->didOutputVideoPreProcessSampleBuffer(TRVVideoYUVConverter::convertToSampleBuffer(i420, time));
        } else {
            delegate->didOutputVideoPreProcessSampleBuffer(sampleBuffer);
        }
        return;
    }
    // The render gets the unmirrored I420 buffer, which may be null, together with the original
    // sample buffer.
    delegate->didOutputVideoRender(i420, sampleBuffer);
    if (i420) {
        // Only the encode picture is mirrored: a copy made by i420Copy with true, leaving the
        // render picture untouched.
        const auto encode = mirror_ ? TRVVideoYUVConverter::i420Copy(i420, true) : i420;
        delegate->didOutputVideoEncodeSampleBuffer(TRVVideoYUVConverter::convertToSampleBuffer(encode, time));
    } else {
        delegate->didOutputVideoEncodeSampleBuffer(sampleBuffer);
    }
}
