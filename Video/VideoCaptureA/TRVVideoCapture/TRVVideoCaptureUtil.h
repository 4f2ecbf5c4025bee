#pragma once
// Capture utilities of the camera input: the session preset of each quality level, the frame
// rate applied within the camera's supported ranges, the camera of a position, the position and
// orientation maps, still images of captured buffers, and the device test that chooses the queue
// on which the camera starts. The singleton exists only to hold the log block through which the
// frame-rate application reports.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/AVFoundation/AVCaptureDevice.h"
#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "Platform/UIKit/UIImage.h"

class TRVVideoCaptureUtil {
public:
    using LogBlock = std::function<void(const std::string& text)>;
    using ImageBlock = std::function<void(const std::shared_ptr<UIImage>& image)>;

    static std::shared_ptr<TRVVideoCaptureUtil> shareInstance();
    static void destoryInstance();

    LogBlock logOutToConsole() const;
    void setLogOutToConsole(LogBlock block);

    // Applies fps when a supported range of the active format holds it; otherwise logs the
    // nearest limit and applies nothing.
    void videoDeviceSetFps(const AVCaptureDevicePtr& device, uint32_t fps);

    static AVCaptureSessionPreset videoStreamingQualityConvertSessionPreset(int64_t quality);
    // The first camera of a platform position (1 back, 2 front); null when there is none.
    static AVCaptureDevicePtr cameraWithPosition(int64_t position);
    // 0 → back (1), 1 → front (2), anything else → unspecified (0).
    static int64_t videoCameraPostion(int64_t position);
    // 1 → upside down (2), 2 → landscape right (3), 3 → landscape left (4), anything else → portrait (1).
    static int64_t orientationForConnection(int64_t orientation);
    // The image orientation of a still taken at an orientation from a position.
    static UIImageOrientation imageOrientation(int64_t orientation, int64_t position);
    // Calls the block on the main thread with the buffer's image, when there is a block and an image.
    static void captureImageWithComplitionBlock(const CMSampleBufferRef& sampleBuffer, int64_t orientation,
                                                int64_t position, ImageBlock block);
    static std::shared_ptr<UIImage> getImageFromSampleBuffer(const CMSampleBufferRef& sampleBuffer, int64_t orientation,
                                                             int64_t position);
    static std::shared_ptr<UIImage> snapshotFromLocalVideoWithBuffer(const CMSampleBufferRef& sampleBuffer);
    // An upright RGB image of an NV12 or BGRA buffer; null for other formats.
    static std::shared_ptr<UIImage> imageFromPixelBuffer(const CVPixelBufferRef& pixelBuffer,
                                                         UIImageOrientation orientation = UIImageOrientationUp);
    static CGSize videoStreamingQualityConvertSize(int64_t quality, int64_t orientation);
    // Makes active the first format that fits the size read turned by 90 degrees.
    static void setVideoActiveFormat(const AVCaptureDevicePtr& device, CGSize destSize);
    // False on the two device and system pairs whose session queue cannot start the camera.
    static bool captureSessionQueueIsAvailable();
    // The hardware model identifier (the device's model setting here).
    static std::string deviceMode();

private:
    mutable std::mutex mutex_;
    LogBlock log_;
};
