/*
 * Helpers for the camera input. A shared instance holds a log block, the only mutable state, which
 * is read and written under the mutex. Static mappings turn numeric quality, position and
 * orientation codes into capture presets, device positions, connection and image orientations, and
 * output sizes. Other helpers set a camera's frame rate and active format. Snapshot conversion
 * goes from sample buffer to pixel buffer, through libyuv into an RGBA byte vector, then to a
 * CGImage and finally a UIImage oriented from the orientation and position codes.
 */
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoCaptureUtil.h"

#include <libyuv.h>

#include <cstdio>
#include <sstream>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Dispatch/DispatchSingleton.h"
#include "Platform/UIKit/UIDevice.h"

namespace {

// The numbers of a version text ("10.3.3" → 10, 3, 3); missing parts are 0.
std::vector<int> versionParts(const std::string& version) {
    // Each dot-separated piece goes through atoi, so a non-numeric piece counts as 0. Padding to
    // three entries keeps index 2 valid for callers; for example "8.4" gives 8, 4, 0.
    std::vector<int> parts;
    std::stringstream stream(version);
    std::string part;
    while (std::getline(stream, part, '.')) parts.push_back(std::atoi(part.c_str()));
    while (parts.size() < 3) parts.push_back(0);
    return parts;
}

} // namespace

std::shared_ptr<TRVVideoCaptureUtil> TRVVideoCaptureUtil::shareInstance() {
    // The instance comes from DispatchSingleton with this factory; destoryInstance below calls
    // reset on the same singleton.
    return DispatchSingleton<TRVVideoCaptureUtil>::shared([] { return std::make_shared<TRVVideoCaptureUtil>(); });
}

void TRVVideoCaptureUtil::destoryInstance() { DispatchSingleton<TRVVideoCaptureUtil>::reset(); }

TRVVideoCaptureUtil::LogBlock TRVVideoCaptureUtil::logOutToConsole() const {
    // Returns a copy of the block taken under the lock, so callers invoke it without holding the
    // mutex.
    std::lock_guard lock(mutex_);
    return log_;
}

void TRVVideoCaptureUtil::setLogOutToConsole(LogBlock block) {
    std::lock_guard lock(mutex_);
    log_ = std::move(block);
}

void TRVVideoCaptureUtil::videoDeviceSetFps(const AVCaptureDevicePtr& device, uint32_t fps) {
    if (!device) return;
    const auto ranges = device->activeFormat().videoSupportedFrameRateRanges;
    const AVFrameRateRange* chosen = nullptr;
    // Picks the last range that contains fps. When one is found, both minimum and maximum frame
    // durations become 1/fps, fixing the rate; for example 30 gives CMTimeMake(1, 30). If the lock
    // fails, nothing is set.
    for (const auto& range : ranges) {
        if (range.minFrameRate <= fps && fps <= range.maxFrameRate) chosen = &range;
    }
    if (chosen) {
        if (device->lockForConfiguration(nullptr)) {
            device->setActiveVideoMinFrameDuration(CMTimeMake(1, static_cast<int32_t>(fps)));
            device->setActiveVideoMaxFrameDuration(CMTimeMake(1, static_cast<int32_t>(fps)));
            device->unlockForConfiguration();
        }
        return;
    }
    // Reached only when no range contains fps. This path only logs the clamped value for each
    // range and leaves the device unchanged.
    const LogBlock log = logOutToConsole();
    char text[160];
    for (const auto& range : ranges) {
        // The clamped fps carries into the next range's checks. For example, with a single range
        // 1–30 and fps 60, fps becomes 30 and is logged.
        if (fps > range.maxFrameRate) {
            fps = static_cast<uint32_t>(range.maxFrameRate);
            std::snprintf(text, sizeof(text),
                          " the frame we set higher than the max frame rate the camera supported；we should set as %uld",
                          fps);
            if (log) log(text);
        }
        if (range.minFrameRate > fps) {
            fps = static_cast<uint32_t>(range.minFrameRate);
            std::snprintf(text, sizeof(text),
                          " the frame we set lower than the min frame rate the camera supported；we should set as %uld",
                          fps);
            if (log) log(text);
        }
    }
}

AVCaptureSessionPreset TRVVideoCaptureUtil::videoStreamingQualityConvertSessionPreset(int64_t quality) {
    // Qualities 1 to 6 map to increasing presets. Every other value, including 0 and negatives,
    // gives the low preset.
    switch (quality) {
    case 1: return AVCaptureSessionPreset352x288;
    case 2: return AVCaptureSessionPresetMedium;
    case 3: return AVCaptureSessionPreset640x480;
    case 4: return AVCaptureSessionPresetiFrame960x540;
    case 5: return AVCaptureSessionPresetiFrame1280x720;
    case 6: return AVCaptureSessionPreset1920x1080;
    default: return AVCaptureSessionPresetLow;
    }
}

AVCaptureDevicePtr TRVVideoCaptureUtil::cameraWithPosition(int64_t position) {
    // Tries the wide-angle, then duo, then telephoto default device for the position, and returns
    // the first whose reported position matches. Returns null when none does.
    for (const auto& type : {AVCaptureDeviceTypeBuiltInWideAngleCamera, AVCaptureDeviceTypeBuiltInDuoCamera,
                             AVCaptureDeviceTypeBuiltInTelephotoCamera}) {
        auto device =
            AVCaptureDevice::defaultDeviceWithDeviceType(type, AVMediaTypeVideo, static_cast<AVCaptureDevicePosition>(position));
        if (device && device->position() == position) return device;
    }
    return nullptr;
}

int64_t TRVVideoCaptureUtil::videoCameraPostion(int64_t position) {
    // In the context's codes 0 is back and 1 is front; imageOrientation below also treats only 0
    // as back.
    switch (position) {
    case 0: return AVCaptureDevicePositionBack;
    case 1: return AVCaptureDevicePositionFront;
    default: return AVCaptureDevicePositionUnspecified;
    }
}

int64_t TRVVideoCaptureUtil::orientationForConnection(int64_t orientation) {
    switch (orientation) {
    case 1: return AVCaptureVideoOrientationPortraitUpsideDown;
    case 2: return AVCaptureVideoOrientationLandscapeRight;
    case 3: return AVCaptureVideoOrientationLandscapeLeft;
    default: return AVCaptureVideoOrientationPortrait;
    }
}

UIImageOrientation TRVVideoCaptureUtil::imageOrientation(int64_t orientation, int64_t position) {
    // Any position other than 0 gets the mirrored variant of the same rotation. For example,
    // orientation 2 with position 1 gives RightMirrored.
    const bool back = position == 0;
    switch (orientation) {
    case 1: return back ? UIImageOrientationDown : UIImageOrientationDownMirrored;
    case 2: return back ? UIImageOrientationRight : UIImageOrientationRightMirrored;
    case 3: return back ? UIImageOrientationLeft : UIImageOrientationLeftMirrored;
    default: return back ? UIImageOrientationUp : UIImageOrientationUpMirrored;
    }
}

void TRVVideoCaptureUtil::captureImageWithComplitionBlock(const CMSampleBufferRef& sampleBuffer, int64_t orientation,
                                                          int64_t position, ImageBlock block) {
    // The block is not called when it is null or when conversion yields no image.
    if (!block) return;
    auto image = getImageFromSampleBuffer(sampleBuffer, orientation, position);
    if (!image) return;
    // Already on the main queue, the block runs synchronously; otherwise it runs asynchronously on
    // main with copies of block and image captured.
    if (dispatch_get_main_queue()->isCurrent()) {
        block(image);
    } else {
        dispatch_async(dispatch_get_main_queue(), [block, image] { block(image); });
    }
}

std::shared_ptr<UIImage> TRVVideoCaptureUtil::getImageFromSampleBuffer(const CMSampleBufferRef& sampleBuffer,
                                                                       int64_t orientation, int64_t position) {
    return imageFromPixelBuffer(CMSampleBufferGetImageBuffer(sampleBuffer), imageOrientation(orientation, position));
}

std::shared_ptr<UIImage> TRVVideoCaptureUtil::snapshotFromLocalVideoWithBuffer(const CMSampleBufferRef& sampleBuffer) {
    return imageFromPixelBuffer(CMSampleBufferGetImageBuffer(sampleBuffer));
}

std::shared_ptr<UIImage> TRVVideoCaptureUtil::imageFromPixelBuffer(const CVPixelBufferRef& pixelBuffer,
                                                                   UIImageOrientation orientation) {
    if (!pixelBuffer) return nullptr;
    const OSType format = CVPixelBufferGetPixelFormatType(pixelBuffer);
    const bool planar = CVPixelBufferIsPlanar(pixelBuffer);
    // For planar buffers the size comes from plane 0, the full-size luma plane. The RGBA vector
    // holds 4 bytes per pixel, so 1280x720 takes 3,686,400 bytes.
    const size_t width = planar ? CVPixelBufferGetWidthOfPlane(pixelBuffer, 0) : CVPixelBufferGetWidth(pixelBuffer);
    const size_t height = planar ? CVPixelBufferGetHeightOfPlane(pixelBuffer, 0) : CVPixelBufferGetHeight(pixelBuffer);
    if (width == 0 || height == 0) return nullptr;
    std::vector<uint8_t> rgba(width * height * 4);
    // Once the lock succeeds, the unlock below runs on every path. Formats other than the two 420
    // bi-planar ones and 32BGRA leave status at -1, so null is returned.
    if (CVPixelBufferLockBaseAddress(pixelBuffer, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) return nullptr;
    int status = -1;
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    if (format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange || format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange) {
        const auto* y = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixelBuffer, 0));
        const auto* uv = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixelBuffer, 1));
        // Full-range input uses the JPEG constants and video-range input the BT.601 constants.
        const auto& matrix = format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange ? libyuv::kYvuJPEGConstants
                                                                                        : libyuv::kYvuI601Constants;
        // NV12 through the swapped matrix writes R, G, B, A in memory order.
        status = libyuv::NV21ToARGBMatrix(y, static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(pixelBuffer, 0)), uv,
                                          static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(pixelBuffer, 1)),
                                          rgba.data(), w * 4, &matrix, w, h);
    } else if (format == kCVPixelFormatType_32BGRA) {
        // libyuv's ARGB is B, G, R, A in memory and its ABGR is R, G, B, A, so this reorders BGRA
        // into the RGBA layout the image expects.
        status = libyuv::ARGBToABGR(static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(pixelBuffer)),
                                    static_cast<int>(CVPixelBufferGetBytesPerRow(pixelBuffer)), rgba.data(), w * 4, w, h);
    }
    CVPixelBufferUnlockBaseAddress(pixelBuffer, kCVPixelBufferLock_ReadOnly);
    if (status != 0) return nullptr;
    // The fourth byte is skipped as alpha and the image scale is 1.0.
    auto image = CGImage::createWithRGBA(width, height, kCGImageAlphaNoneSkipLast, std::move(rgba));
    return image ? UIImage::imageWithCGImage(image, 1.0, orientation) : nullptr;
}

CGSize TRVVideoCaptureUtil::videoStreamingQualityConvertSize(int64_t quality, int64_t orientation) {
    static const double sizes[][2] = {{352, 288}, {480, 360}, {640, 480}, {960, 540}, {1280, 720}, {1920, 1080}};
    double width = 192;
    double height = 144;
    // Quality 1 to 6 indexes the table at quality - 1; any other value gives 192x144. Orientation
    // 0 or 1, portrait or upside down, swaps to portrait dimensions, so quality 5 with orientation
    // 0 gives 720x1280.
    if (quality >= 1 && quality <= 6) {
        width = sizes[quality - 1][0];
        height = sizes[quality - 1][1];
    }
    if (orientation == 0 || orientation == 1) std::swap(width, height);
    return CGSizeMake(width, height);
}

void TRVVideoCaptureUtil::setVideoActiveFormat(const AVCaptureDevicePtr& device, CGSize destSize) {
    if (!device) return;
    // Takes the first format in the device's list whose width is at most destSize.height and whose
    // height is at most destSize.width. For a portrait 720x1280 size, a 1280x720 format fits. With
    // no match the format is left unchanged.
    for (const auto& format : device->formats()) {
        if (format.width <= destSize.height && format.height <= destSize.width) {
            device->lockForConfiguration(nullptr);
            device->setActiveFormat(format);
            device->unlockForConfiguration();
            return;
        }
    }
}

bool TRVVideoCaptureUtil::captureSessionQueueIsAvailable() {
    // Returns false only for two model identifiers: one with system version exactly 10.3.3, the
    // other with any 8.4.x version.
    const std::string model = deviceMode();
    const auto version = versionParts(UIDevice::currentDevice()->systemVersion());
    if (model == "iPhone7,1" && version[0] == 10 && version[1] == 3 && version[2] == 3) return false;
    if (model == "iPhone7,2" && version[0] == 8 && version[1] == 4) return false;
    return true;
}

std::string TRVVideoCaptureUtil::deviceMode() { return UIDevice::currentDevice()->model(); }
