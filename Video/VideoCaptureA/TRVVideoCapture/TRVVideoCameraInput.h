#pragma once
// The camera input: one capture session with one camera and one video data output. It builds
// the session at construction (preset from the quality level, camera from the position, the
// quality lowered until the camera is accepted), delivers each captured sample buffer to its
// capture delegate on its frame queue, reconfigures the session on its session queue when the
// context changes (quality, frame rate, orientation, camera, pixel format), restarts after
// runtime errors, follows the application into the background and back, and carries the camera
// controls (zoom, focus, exposure, white balance, flash and torch, preview mirroring, snapshot).
// Every log line goes upward with the prefix "[Camera] ".
//
// Queues: "com.zembrix.trv.sessionQueue" (session work and the queued controls, in request
// order) and "com.zembrix.trv.videoDataQueue" (every sample-buffer callback and what the capture
// delegate does synchronously). The flags that both use are atomic.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/AVFoundation/AVCaptureSession.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/NSNotificationCenter.h"
#include "Platform/UIKit/UIImage.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoDevice.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoInput.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoPreView.h"

inline constexpr const char* VideoModuleInitNotificationName = "VideoModuleInitNotificationName";
inline constexpr const char* VideoModuleDeallocNotificationName = "VideoModuleDeallocNotificationName";

class TRVVideoCaptureRunningDelegate {
public:
    virtual ~TRVVideoCaptureRunningDelegate() = default;
    virtual void didSetCameraRunning(bool /*running*/) {}
};

class TRVVideoCameraInput : public TRVVideoInput,
                            public AVCaptureVideoDataOutputSampleBufferDelegate,
                            public TRVVideoParaCtxDelegate {
public:
    using ZoomBlock = std::function<void(double scale)>;
    using QualityBlock = std::function<void(int64_t quality)>;
    using VoidBlock = std::function<void()>;
    using ImageBlock = std::function<void(const std::shared_ptr<UIImage>& image)>;

    // Refused preset changes in a row after which the previous level is no longer asked for again.
    static constexpr int kMaxQualityRefusals = 3;

    // The input, or null when the session cannot be set up.
    static std::shared_ptr<TRVVideoCameraInput> initWithParaCtx(std::shared_ptr<TRVVideoParaCtx> param,
                                                                std::weak_ptr<TRVVideoInputDelegate> captureDelegate,
                                                                std::weak_ptr<TRVVideoInputLogDelegate> logDelegate,
                                                                std::weak_ptr<TRVVideoInputDataDelegate> dataDelegate);
    ~TRVVideoCameraInput() override;

    // ---- life ----
    void start();
    void stop();
    std::shared_ptr<UIView> displayView() { return captureVideoPreview(); }
    // The capture preview view, made on first use.
    std::shared_ptr<TRVVideoPreView> captureVideoPreview();
    std::shared_ptr<TRVVideoDevice> currentCaptureDevice() const { return videoDevice_; }
    void reloadData();
    void LogOutToConsole(const std::string& text);
    void switchCaptureDeviceInput(const std::shared_ptr<TRVVideoDevice>& device);
    static std::vector<std::shared_ptr<TRVVideoDevice>> captureDeviceInputs();
    void setDisplayAndCropRect() {}

    // ---- state read by the video manager and tests ----
    const std::shared_ptr<TRVVideoParaCtx>& videoParaCtx() const { return param(); }
    AVCaptureSessionPtr captureSession() const;
    AVCaptureDevicePtr cameraDevice() const;
    AVCaptureVideoDataOutputPtr videoDataOutput();
    AVCaptureSessionPreset sessionPreset() const;
    int64_t preQuality() const { return preQuality_.load(); }
    bool hasStart() const { return hasStart_.load(); }
    bool isRunning() const { return isRunning_.load(); }
    int64_t changeQualitySkipFrames() const { return changeQualitySkipFrames_.load(); }
    int64_t focusMode() const { return focusMode_.load(); }
    int64_t exposureMode() const { return exposureMode_.load(); }
    int64_t wbMode() const { return wbMode_.load(); }
    void setRunningDelegate(std::weak_ptr<TRVVideoCaptureRunningDelegate> delegate);
    void setCameraPostionBlock(VoidBlock block);
    void setCameraOrientationBlock(VoidBlock block);
    void setVideoStreamingQualityBlock(QualityBlock block);

    // ---- controls ----
    void changeZoomScale(double scale);
    double getMaxZoomScale() const;
    // Installs a wrapper around the block (clamping, camera zoom, the block on the main thread).
    void setTRVZoomScaleValueBlock(ZoomBlock block);
    ZoomBlock TRVZoomScaleValueBlock() const;
    void changeTRVVideoPreViewManualFocusPoint(CGPoint point);
    void changeTRVVideoExposurePointOfInterestPoint(CGPoint point);
    void setFocusMode(int64_t mode);
    void supportedContinuousAutoFocus();
    void changeLensPosition(float position);
    void setExposureMode(int64_t mode);
    void changeExposureDuration(float seconds);
    void changeISO(float iso);
    double minExposureTargetBias() const;
    double maxExposureTargetBias() const;
    void changeExposureTargetBias(float bias);
    void setWbMode(int64_t mode);
    void changeWhiteBalanceGains(AVCaptureWhiteBalanceGains gains);
    AVCaptureWhiteBalanceGains normalizedGains(AVCaptureWhiteBalanceGains gains) const;
    bool isFlashAvailable() const;
    bool isTorchAvailable() const;
    void enableFlash(bool on);
    void enableTorch(bool on);
    void snapShotWithCompletionBlock(ImageBlock block);
    void logVideoParaCtxToConsole();

    // ---- TRVVideoParaCtxDelegate ----
    void changeFlash(bool on) override;
    void changeCaptureVideoQuality(int64_t quality) override;
    void changeFrameRate(uint32_t fps) override;
    void changeCameraOrientation(int64_t orientation) override;
    void switchCamera(int64_t position) override;
    void switchCaptureMode(int64_t outputMode) override;
    void changeFrontPreViewMirrored() override;
    void videoCaptureConnection() override;
    void setIsCaptureScreen(bool) override {}
    void onCropRectUpdated(CGRect) override {}

    // ---- AVCaptureVideoDataOutputSampleBufferDelegate ----
    void captureOutputDidOutputSampleBuffer(AVCaptureVideoDataOutput* output, const CMSampleBufferRef& sampleBuffer,
                                            AVCaptureConnection* connection) override;
    void captureOutputDidDropSampleBuffer(AVCaptureVideoDataOutput* output, const CMSampleBufferRef& sampleBuffer,
                                          AVCaptureConnection* connection) override;

    struct Key {
    private:
        friend class TRVVideoCameraInput;
        Key() = default;
    };
    TRVVideoCameraInput(std::shared_ptr<TRVVideoParaCtx> param, std::weak_ptr<TRVVideoInputDelegate> captureDelegate,
                        std::weak_ptr<TRVVideoInputLogDelegate> logDelegate,
                        std::weak_ptr<TRVVideoInputDataDelegate> dataDelegate, Key);

private:
    std::shared_ptr<TRVVideoCameraInput> self();
    std::weak_ptr<TRVVideoCameraInput> weakSelf();
    bool setupCaptureSession();
    // Adds the input at the context's level or the highest lower level the camera accepts;
    // false when no level is accepted (nothing is added then).
    bool adaptiveQuality(const AVCaptureDeviceInputPtr& input);
    // The camera input of a side, made on first use; null (logged) when there is none.
    AVCaptureDeviceInputPtr cameraInput(bool front);
    AVCaptureConnectionPtr videoConnection();
    // Replaces the session's camera by the target (the quality lowered as needed); keeps the
    // previous camera when the target cannot be added. Session queue.
    bool replaceCamera(const AVCaptureDevicePtr& device, const AVCaptureDeviceInputPtr& input);
    // Runs `change` on the session queue with the camera locked; a failed lock is logged.
    void configureOnSessionQueue(std::function<void(AVCaptureDevice&)> change);
    void addObserver();
    void handleRuntimeError(const NSNotification& note);
    void handleNonFatalError();
    void handleFatalError();
    void handleInterruption(const NSNotification& note);
    void sessionDidStart();
    void sessionDidStop();
    void setCameraDevice(AVCaptureDevicePtr device);
    std::shared_ptr<TRVVideoPreView> existingPreview() const;
    static uint64_t nowMilliseconds();

    const dispatch_queue_t sessionQueue_;
    const dispatch_queue_t videoDataOutputQueue_;
    const std::shared_ptr<TRVVideoDevice> videoDevice_ = std::make_shared<TRVVideoDevice>();

    mutable std::mutex mutex_;  // guards the fields below
    AVCaptureSessionPtr captureSession_;
    AVCaptureDevicePtr frontCameraDevice_;
    AVCaptureDevicePtr backCameraDevice_;
    AVCaptureDeviceInputPtr frontCameraInput_;
    AVCaptureDeviceInputPtr backCameraInput_;
    AVCaptureVideoDataOutputPtr videoDataOutput_;
    AVCaptureConnectionPtr videoConnection_;
    std::shared_ptr<TRVVideoPreView> captureVideoPreview_;
    AVCaptureDevicePtr cameraDevice_;
    AVCaptureSessionPreset sessionPreset_;
    ImageBlock completionBlock_;
    ZoomBlock zoomBlock_;
    VoidBlock cameraPostionBlock_;
    VoidBlock cameraOrientationBlock_;
    QualityBlock videoStreamingQualityBlock_;
    std::weak_ptr<TRVVideoCaptureRunningDelegate> runningDelegate_;
    std::vector<NSNotificationObserverToken> observers_;

    std::atomic<int64_t> preQuality_{0};
    std::atomic<bool> hasStart_{false};
    std::atomic<bool> hasReStartOnError_{false};
    std::atomic<bool> isRunning_{false};
    std::atomic<bool> isShouldCapture_{false};
    std::atomic<int64_t> changeQualitySkipFrames_{0};
    std::atomic<bool> isFirstVideo_{false};
    std::atomic<uint64_t> startVideoTime_{0};
    std::atomic<uint64_t> firstVideoTime_{0};
    std::atomic<int64_t> focusMode_{0};
    std::atomic<int64_t> exposureMode_{0};
    std::atomic<int64_t> wbMode_{0};
    std::atomic<int> qualityRefusals_{0};
};
