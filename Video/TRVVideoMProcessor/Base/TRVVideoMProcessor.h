#pragma once
// The processing module: takes each camera picture (a sample buffer, or a pixel buffer with its
// time), cuts the centred crop that the scale mode asks for and hands it to a pipeline head that
// renders a preview branch and an encode branch on the GPU, with mirroring and watermarks. The
// results come back through the delegate: the preview texture for the renderer and the encode
// pixel buffer (the input itself when nothing is drawn into it; else bi-planar 4:2:0 on the OpenGL
// ES road and BGRA on the Metal road).
//
// The back end is chosen once, by the system version (UIDevice): OpenGL ES below 12.0, Metal
// (the CPU Metal implementation here) from 12.0.
//
// Frames may come from any one thread at a time; the drawing runs on the processing queue of
// TRVConfigurationManager. The switches and watermark calls may come from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "Platform/CoreMedia/CMTime.h"
#include "Platform/CoreVideo/CVPixelBuffer.h"
#include "Platform/UIKit/UIImage.h"
#include "Video/TRVVideoBasic/Common/TRVVideoRenderer.h"
#include "Video/TRVVideoBasic/Common/TRVVideoViewDelegate.h"
#include "Video/TRVVideoMProcessor/Base/TRVVideoMProcessorDelegate.h"
#include "Video/TRVVideoMProcessor/Base/TRVVideoMProcessorParam.h"

class TRVMPEAGLVideoView;
class TRVMPVideoView;

class TRVVideoMProcessor : public TRVVideoViewDelegate, public std::enable_shared_from_this<TRVVideoMProcessor> {
public:
    // A module over the parameter object (shared with the caller and the processing
    // configuration); the log delegate is kept weakly and sent nothing.
    static std::shared_ptr<TRVVideoMProcessor> initWithParaCtx(
        std::shared_ptr<TRVVideoMProcessorParam> param,
        std::weak_ptr<TRVVideoMProcessorLogDelegate> logDelegate = {});
    ~TRVVideoMProcessor() override;

    // A single, valid, ready sample carrying an image buffer goes on to processVideoPixelBuffer
    // with its presentation time; anything else is ignored.
    void processVideoSampleBuffer(const CMSampleBufferRef& sampleBuffer);
    // The per-frame entry. Frames whose picture cannot give a usable crop, and frames that come
    // while the head has not yet taken a new crop size, are dropped.
    void processVideoPixelBuffer(const CVPixelBufferRef& pixelBuffer, CMTime frameTime);

    // Scale mode (crop aspect); the crop is recomputed at the next frame.
    void switchVideoScaleModel(int64_t scaleMode);
    void switchPreviewMirrored(bool on);
    void switchEncodeMirrored(bool on);
    void switchVideoRotation(int64_t rotation);

    // Watermarks (TRVMPUtil::videoWaterMarkLocation for the location codes). A rectangle that is
    // not finite, has a negative size or numbers beyond the largest picture side is refused
    // (false, logged) and changes nothing.
    bool addWaterMark(std::shared_ptr<UIImage> image, CGRect rect, int64_t location);
    bool addDynamicWaterMarks(std::vector<std::shared_ptr<UIImage>> images, uint32_t fpsCount, bool loop,
                              CGRect rect, int64_t location);
    void closePreviewWaterMark(bool close);
    void closePreviewDynamicWaterMark(bool close);
    void cleanWaterMark();

    // Reads the picture size (plane 0 of a planar buffer); true, and currentSize updated, when it
    // differs from currentSize.
    bool checkSizeWithVideoFrame(const CVPixelBufferRef& pixelBuffer);

    std::shared_ptr<TRVVideoMProcessorDelegate> delegate() const;
    void setDelegate(std::weak_ptr<TRVVideoMProcessorDelegate> delegate);
    std::shared_ptr<TRVVideoMProcessorLogDelegate> logDelegate() const;
    void setLogDelegate(std::weak_ptr<TRVVideoMProcessorLogDelegate> logDelegate);
    std::shared_ptr<TRVVideoRenderer> displayView() const;
    std::shared_ptr<TRVVideoMProcessorParam> param() const;
    void setParam(std::shared_ptr<TRVVideoMProcessorParam> param);
    bool isNeedUpdate() const { return isNeedUpdate_.load(); }
    CGSize currentSize() const;
    CGRect cropRegion() const;

    // TRVVideoViewDelegate: the head's reports, forwarded on the processing queue.
    void videoViewDidChangeVideoSize(TRVVideoRenderer* videoView, CGSize size) override;
    void videoViewDidMPProcessor(TRVVideoRenderer* videoView, const CVPixelBufferRef& pixelBuffer,
                                 CMTime frameTime) override;
    void videoViewDidMPProcessorRender(TRVVideoRenderer* videoView, const std::shared_ptr<MTLTexture>& texture) override;
    void videoViewDidMPProcessorGLRender(TRVVideoRenderer* videoView, GLuint texture, CGSize size) override;
    bool videoViewWantsMPProcessorPreview(TRVVideoRenderer* videoView) override;

    struct Key {};
    TRVVideoMProcessor(std::shared_ptr<TRVVideoMProcessorParam> param,
                       std::weak_ptr<TRVVideoMProcessorLogDelegate> logDelegate, Key);

private:
    bool setupDisplayView();

    std::atomic<bool> isNeedUpdate_{false};
    mutable std::mutex mutex_;  // guards the fields below
    std::weak_ptr<TRVVideoMProcessorDelegate> delegate_;
    std::weak_ptr<TRVVideoMProcessorLogDelegate> logDelegate_;
    std::shared_ptr<TRVVideoMProcessorParam> param_;
    CGSize currentSize_{};
    CGRect cropRegion_{};

    // The crop size the head draws at.
    CGSize headFrameSize() const;

    // Set at creation, released on the processing queue: the head of the back end in use.
    std::shared_ptr<TRVMPEAGLVideoView> displayView_;
    std::shared_ptr<TRVMPVideoView> metalView_;
    std::shared_ptr<TRVVideoRenderer> head_;
};
