#pragma once
// The video module: owns the current input (through the input mix manager), the GPU filter
// stage, the processing module and the preview renderer; routes every captured frame through the
// filter stage (when the context asks for one) or straight to the processing module, hands each
// processed encode frame to the facade and each preview picture to the renderer, and relays log
// lines upward. The facade changes the running module through the context's fields.
//
// Camera operations act only while the camera is the active input, filter operations only when
// the filter stage exists (otherwise nothing, and getters answer a neutral value).
//
// Frames reach the manager on the queue of their input and are handled synchronously there; the
// operations come on the facade's thread. Delegates are weak.

#include <GLES3/gl3.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/UIKit/UIImage.h"
#include "Platform/UIKit/UIView.h"
#include "Video/TRVVideoMProcessor/Base/TRVVideoMProcessor.h"
#include "Video/TRVVideoRender/TRVVideoRender.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoCameraInput.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoInputMixManager.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleDelegate.h"
#include "Video/VideoModule/TRVVideoModule/TRVRenderView/TRVVideoRenderViewOperate.h"
#include "Video/VideoModule/TRVVideoModule/TRVFrameRateGate.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleParaCtx.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVGIVideoProcessor.h"

class TRVVideoManager : public TRVVideoInputCaptureDelegate,
                        public TRVVideoInputCaptureLogDelegate,
                        public TRVVideoCaptureReloadDataDelegate,
                        public TRVVideoModuleParaCtxDelegate,
                        public TRVVideoRenderDelegate,
                        public TRVVideoMProcessorDelegate,
                        public TRVVideoMProcessorLogDelegate,
                        public TRVGIVideoProcessorRenderDelegate,
                        public TRVGIVideoProcessorReloadDataDelegate,
                        public TRVGIVideoProcessorLogDelegate,
                        public std::enable_shared_from_this<TRVVideoManager> {
public:
    // Builds the module for the context (made its delegate); null when the camera is asked for
    // and cannot be set up.
    static std::shared_ptr<TRVVideoManager> initWithParaCtx(std::shared_ptr<TRVVideoModuleParaCtx> paraCtx,
                                                            std::weak_ptr<TRVVideoModuleLogDelegate> logDelegate = {});
    ~TRVVideoManager() override;
    TRVVideoManager(const TRVVideoManager&) = delete;
    TRVVideoManager& operator=(const TRVVideoManager&) = delete;

    // Start and stop the camera (other inputs: nothing).
    void start();
    void stop();

    // ---- camera operations (camera input only) ----
    void changeZoomScale(double scale);
    double getMaxZoomScale() const;  // 1.0 for other inputs
    // The block hears the zoom factor each pinch on the preview applies.
    void setTRVZoomScaleValueBlock(std::function<void(double)> block);
    // Called on the main queue after each finished camera switch.
    void setCameraPostionBlock(std::function<void()> block);
    // Called with the level the camera applied, on the camera's session queue.
    void setVideoStreamingQualityBlock(std::function<void(int64_t)> block);
    void setVideoCameraOrientationBlock(std::function<void()> block);
    void changeTRVVideoPreViewManualFocusPoint(CGPoint point);
    void changeTRVVideoExposurePointOfInterestPoint(CGPoint point);
    void setFocusMode(int64_t mode);
    void setExposureMode(int64_t mode);
    void setWbMode(int64_t mode);
    void changeLensPosition(float position);
    void changeExposureDuration(float seconds);
    void changeISO(float iso);
    void changeExposureTargetBias(float bias);
    void changeWhiteBalanceGains(float red, float green, float blue);
    double minExposureTargetBias() const;  // 0.0 for other inputs
    double maxExposureTargetBias() const;
    void logVideoParaCtxToConsole();
    // The camera input; null for other inputs.
    std::shared_ptr<TRVVideoCameraInput> getVideoCapture() const;
    // The camera in use (taken at the camera set-up and at every reload from the camera).
    AVCaptureDevicePtr cameraDevice() const;
    // Chooses the smallest quality that covers an explicit encode size.
    void resetVideoStreamingQuality(int64_t width, int64_t height);
    static std::string getTRVVideoModuleVersion() { return "V2.0.0"; }
    // The renderer's display view, which the facade places in its container.
    std::shared_ptr<UIView> displayView() const;
    // A frame from the application; taken only while the input type is 1.
    void externalInputPixelBuf(const CMSampleBufferRef& sampleBuffer);
    // File inputs (types 2 and 3); other types log the refusal and never call the completion.
    void startCaptureWithFilePath(const std::string& filePath, TRVVideoFileInputBase::Completion completion);
    void stopCapture();
    // Purges the filter stage's GPU caches (compiled programs, framebuffers not in use).
    static void cleanGPUCacheForAll();
    void cleanGPUCache() { cleanGPUCacheForAll(); }

    // ---- filter operations (filter stage only) ----
    // The stage reports the new type back, and the context's filterType follows.
    void setFilterType(int64_t type);
    void setWhiteningFilterIntensity(float value);  // 0 to 1, others ignored
    void setSmoothFilterIntensity(float value);     // 0 to 1, others ignored
    void adjustBrightness(double value);
    void adjustExposure(double value);
    void adjustContrast(double value);
    void adjustSaturation(double value);
    void adjustHue(double value);
    void adjustSharpness(double value);
    // Takes its place in the chain at the next filter-type change.
    void setCustomFilter(const IGNodePtr& filter);
    // The filter stage; null when there is none.
    TRVGIVideoProcessorPtr getVideoProcessor() const;

    // Watermarks, passed to the processing module when there is one (false otherwise or when it
    // refuses the rectangle).
    bool addWaterMark(std::shared_ptr<UIImage> image, CGRect rect, int64_t location);
    bool addGraffiti(std::shared_ptr<UIImage> image, CGRect rect, int64_t location);
    bool addDynamicWaterMarks(std::vector<std::shared_ptr<UIImage>> images, uint32_t fpsCount, bool loop, CGRect rect,
                              int64_t location);
    void closePreviewWaterMark(bool close);
    void closePreviewDynamicWaterMark(bool close);
    void cleanWaterMark();

    // Snapshot: the next encode picture (cropped, mirrored, watermarked) as an image, handed to the
    // block once on the processing queue. A later request before that picture replaces this one.
    // Without a processing module no picture is taken and the block is never called.
    using CaptureImageBlock = std::function<void(const std::shared_ptr<UIImage>& image)>;
    void snapShotWithCompletionBlock(CaptureImageBlock block);

    const std::shared_ptr<TRVVideoModuleParaCtx>& videoModuleParaCtx() const { return paraCtx_; }
    std::shared_ptr<TRVVideoModuleDelegate> delegate() const;
    void setDelegate(std::weak_ptr<TRVVideoModuleDelegate> delegate);
    std::shared_ptr<TRVVideoModulePreProcessorDelegate> ppDelegate() const;
    void setPpDelegate(std::weak_ptr<TRVVideoModulePreProcessorDelegate> delegate);
    std::shared_ptr<TRVVideoModuleLogDelegate> logDelegate() const;
    void setLogDelegate(std::weak_ptr<TRVVideoModuleLogDelegate> delegate);
    std::shared_ptr<TRVVideoModuleRenderDelegate> renderDelegate() const;
    void setRenderDelegate(std::weak_ptr<TRVVideoModuleRenderDelegate> delegate);

    // The parts (null when absent).
    const std::shared_ptr<TRVVideoInputMixManager>& inputManager() const { return inputManager_; }
    std::shared_ptr<TRVVideoInput> videoInput() const;
    const std::shared_ptr<TRVVideoMProcessor>& mpProcessManager() const { return mpProcessManager_; }
    const std::shared_ptr<TRVVideoRender>& render() const { return render_; }
    // The pinch and tap controls on the renderer's display view.
    const std::shared_ptr<TRVVideoRenderViewOperate>& viewOperate() const { return viewOperate_; }

    // TRVVideoInputCaptureDelegate and friends: frames, log lines and camera parameter changes.
    void didOutputVideoCaptureSampleBuffer(const CMSampleBufferRef& sampleBuffer) override;
    void disOutputVideoCaptureLog(const std::string& log) override;
    void videoCaptureReloadData(const std::shared_ptr<TRVVideoParaCtx>& param) override;

    // TRVVideoModuleParaCtxDelegate: the context's forwarded changes.
    void setVideoFps(int64_t fps) override;
    void setVideoCaptureMode(int64_t mode) override;
    void setVideoStreamingQuality(int64_t quality) override;
    void setVideoCameraPosition(int64_t position) override;
    void setVideoCameraOrientation(int64_t orientation) override;
    void setVideoOutputMode(int64_t mode) override;
    void setIsFlashOn(bool on) override;
    void setIsZoomGestureOn(bool on) override;
    void setIsFrontPreViewMirroredOn(bool on) override;
    void setIsFrontCodeMirroredOn(bool on) override;
    void setIsSupportedAutoFocus(bool on) override;
    void setIsSupportedManualFocus(bool on) override;
    void setIsSupportedManualFocusFrame(bool on) override;
    void setIsSupportedWaterMask(bool on) override;
    void setScaleMode(int64_t mode) override;
    void setIsCaptureScreen(bool on) override;
    void setVideoInputType(int64_t type) override;
    void setRenderFillMode(int64_t mode) override;
    void setRenderType(int64_t type) override;

    // TRVVideoRenderDelegate: render timing passed on to renderDelegate.
    void renderViewDidChangeRenderType(const std::shared_ptr<UIView>& view, int64_t renderType) override;
    void renderViewRenderDispatchBegin(const std::shared_ptr<UIView>& view, uint64_t ms) override;
    void renderViewRenderDispatchEnd(const std::shared_ptr<UIView>& view, uint64_t ms) override;
    void renderViewRenderDuration(const std::shared_ptr<UIView>& view, uint64_t ms) override;
    void renderViewRenderReallyBegin(const std::shared_ptr<UIView>& view, uint64_t ms) override;
    void renderViewRenderReallyEnd(const std::shared_ptr<UIView>& view, uint64_t ms) override;

    // TRVVideoMProcessorDelegate: the processing module's outputs.
    void outputMProcessorPixelBuffer(const CVPixelBufferRef& pixelBuffer, CMTime frameTime) override;
    void outputMProcessorRender(const std::shared_ptr<MTLTexture>& texture) override;
    void outputMProcessorGLRender(GLuint texture, CGSize size, const std::shared_ptr<void>& textureHold) override;
    bool isMProcessorPreviewWanted() const override;
    void printMProcessorLog(const std::string& log) override;

    // The filter stage's outputs: each filtered frame (on the image graph's queue), the stage's
    // parameters after a filter-type change, and its log lines.
    void didOutputGPUImageVideoRenderPixelBuffer(const CVPixelBufferRef& pixelBuffer, CMTime frameTime) override;
    void videoProcessorReloadData(const TRVVideoPreProcessorParaCtxPtr& param) override;
    void disOutputVideoProcessorLog(const std::string& line) override;

    struct Key {
    private:
        friend class TRVVideoManager;
        Key() = default;
    };
    TRVVideoManager(std::shared_ptr<TRVVideoModuleParaCtx> paraCtx, Key);

private:
    bool setup();
    // Takes the camera input from the mix manager; false when there is none.
    bool doSetupCapture();
    void doSetPreviewMirror(bool mirrored);
    void updateCropSize();
    // The filter stage while the context has one, else null.
    TRVGIVideoProcessorPtr filterStage() const;
    // Brings the filter stage's parameters in line with the module context.
    void reloadFilterStageParameters();
    // The camera input's context while the camera is the active input, else null.
    std::shared_ptr<TRVVideoParaCtx> cameraContext() const;
    // The camera input while the camera is the active input, else null.
    std::shared_ptr<TRVVideoCameraInput> camera() const;
    // Prefixes "[TRV][Video]" and hands the line to the log delegate.
    void LogOutToConsole(const std::string& text);
    template <typename F>
    void notifyRenderDelegate(F&& call);

    std::shared_ptr<TRVVideoModuleParaCtx> paraCtx_;
    std::shared_ptr<TRVVideoInputMixManager> inputManager_;
    std::shared_ptr<TRVVideoMProcessor> mpProcessManager_;
    TRVGIVideoProcessorPtr processor_;  // set at construction, dropped at release
    TRVFrameRateGate rateGate_;
    std::shared_ptr<TRVVideoRender> render_;
    std::shared_ptr<TRVVideoRenderViewOperate> viewOperate_;

    mutable std::mutex mutex_;  // guards the inputs and the delegates
    std::shared_ptr<TRVVideoInput> videoInput_;
    // The camera input, taken by the camera set-up, and its current device.
    std::shared_ptr<TRVVideoCameraInput> capture_;
    AVCaptureDevicePtr cameraDevice_;
    std::function<void()> cameraPostionBlock_;
    std::function<void(int64_t)> videoStreamingQualityBlock_;
    std::function<void()> videoCameraOrientationBlock_;
    std::atomic<bool> isResetQuality_{false};
    // The pending snapshot, written and taken as one under mutex_ so that a request is never taken
    // with the block of the one before.
    struct CaptureImageRequest {
        CaptureImageBlock captureImageBlock;
        bool shouldCaptureImage = false;
    };
    CaptureImageRequest captureImage_;
    std::weak_ptr<TRVVideoModuleDelegate> delegate_;
    std::weak_ptr<TRVVideoModulePreProcessorDelegate> ppDelegate_;
    std::weak_ptr<TRVVideoModuleLogDelegate> logDelegate_;
    std::weak_ptr<TRVVideoModuleRenderDelegate> renderDelegate_;
};
