#pragma once
// The watermark-capable GPU filter processor: the filter chain of TRVGIVideoProcessor followed by
// two branches, a preview branch ending in the render sink and an encode branch ending in the
// encode sink. With watermarks each branch blends a picture of an overlay view over the frame:
// static watermark images, one animated watermark and, on the encode branch only, a graffiti.
// It follows crop, mirroring and quality changes announced by its parameter object. Nothing in
// the library creates it; it is there for applications.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ImageGraph/IGStockFilters.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVGPUFilterChain.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoDWaterMark.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUImageUIElement.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUVideoEncodeOutPut.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUWaterMarkView.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoGraffiti.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoSWaterMark.h"

class TRVVideoProcessorEncodeDelegate {
public:
    virtual ~TRVVideoProcessorEncodeDelegate() = default;
    virtual void didOutputVideoProcessorEncodeSampleBuffer(const CMSampleBufferRef& sampleBuffer) = 0;
};

class TRVVideoProcessorRenderDelegate {
public:
    virtual ~TRVVideoProcessorRenderDelegate() = default;
    virtual void didOutputVideoProcessorRenderSampleBuffer(const CMSampleBufferRef& sampleBuffer) = 0;
};

// The same messages as the filter stage's.
using TRVVideoProcessorReloadDataDelegate = TRVGIVideoProcessorReloadDataDelegate;
using TRVVideoProcessorLogDelegate = TRVGIVideoProcessorLogDelegate;

class TRVVideoProcessor : public TRVGPUFilterChain,
                          public TRVGPUImageVideoEncodeDelegate,
                          public TRVVideoPreProcessorParaCtxDelegate {
    struct PrivateTag {};

public:
    // Becomes the parameter object's delegate.
    static std::shared_ptr<TRVVideoProcessor> create(const TRVVideoPreProcessorParaCtxPtr& param,
                                                     std::weak_ptr<TRVVideoProcessorLogDelegate> logDelegate);
    TRVVideoProcessor(PrivateTag, TRVVideoPreProcessorParaCtxPtr param,
                      std::weak_ptr<TRVVideoProcessorLogDelegate> logDelegate);
    ~TRVVideoProcessor() override;

    // Dropped while a crop change is under way. With quality 7 the overlays follow the frame size.
    void processVideoSampleBuffer(const CMSampleBufferRef& sampleBuffer);

    // Rectangles are in points of the overlay views (the watermark size of the quality and scale
    // mode, or the frame size with quality 7), placed by the location code.
    void addWaterMark(const std::shared_ptr<UIImage>& image, CGRect rect, long location);
    // Removes the first static watermark of this very image, rectangle and location.
    void cleanWaterMark(const std::shared_ptr<UIImage>& image, CGRect rect, long location);
    // Each image stays fpsCount frames; without loop nothing is shown after the last image.
    void addDynamicWaterMarks(const std::vector<std::shared_ptr<UIImage>>& images, uint32_t fpsCount, bool loop,
                              CGRect rect, long location);
    // On the encode branch only; later calls replace only the image.
    void addGraffiti(const std::shared_ptr<UIImage>& image, CGRect rect, long location);
    // YES hides the static, respectively the animated, watermark on the preview branch.
    void closePreviewWaterMark(bool close);
    void closePreviewDynamicWaterMark(bool close);
    // Removes every watermark and the graffiti.
    void cleanWaterMark();

    // TRVVideoPreProcessorParaCtxDelegate
    void switchCameraChangeMirrored() override;
    void setFrontPreViewMirroredOn() override;
    void setFrontCodeMirroredOn() override;
    void changeCrop() override;

    // Sinks
    void didOutputGPUImageVideoEncodeSampleBuffer(const CMSampleBufferRef& sampleBuffer) override;
    void didOutputGPUImageVideoRenderPixelBuffer(const CVPixelBufferRef& pixelBuffer, CMTime frameTime) override;
    void didOutputGPUImageVideoRenderSampleBuffer(const CMSampleBufferRef& sampleBuffer);

    // Internal steps: new overlay views at the current size; the branches linked (NO) or
    // unlinked (YES); the per-frame overlay update and animated-watermark step.
    void changeWaterMarkView();
    void changeWaterMarkTarget(bool unlink);
    void waterMarkFrameProcessingCompletion();

    void setDelegate(std::weak_ptr<TRVVideoProcessorEncodeDelegate> d) { delegate_ = std::move(d); }
    void setRenderDelegate(std::weak_ptr<TRVVideoProcessorRenderDelegate> d) { renderDelegate_ = std::move(d); }

    const std::shared_ptr<TRVGPUVideoEncodeOutPut>& videoEncoder() const { return videoEncoder_; }
    const TRVGPUImageUIElementPtr& waterMarkPreViewElement() const { return waterMarkPreViewElement_; }
    const TRVGPUImageUIElementPtr& waterMarkEncodeElement() const { return waterMarkEncodeElement_; }
    const std::shared_ptr<IGAlphaBlendFilter>& waterMarkPreViewFilter() const { return waterMarkPreViewFilter_; }
    const std::shared_ptr<IGAlphaBlendFilter>& waterMarkEncodeFilter() const { return waterMarkEncodeFilter_; }
    TRVGPUWaterMarkViewPtr waterMarkPreView() const;
    TRVGPUWaterMarkViewPtr waterMarkView() const;
    std::vector<TRVVideoSWaterMark> sWaterMarks() const;
    std::shared_ptr<TRVVideoDWaterMark> dWaterMark() const;
    std::shared_ptr<TRVVideoGraffiti> graffiti() const;
    bool isPreviewWaterMarkOn() const;
    bool isPreviewDWaterMarkOn() const;
    bool isFirstGraffiti() const;
    bool isChangeCrop() const { return isChangeCrop_.load(); }
    bool isWaterMarkOn() const;
    void setIsWaterMarkOn(bool on);
    long sampleBufferWidth() const { return sampleBufferWidth_.load(); }
    long sampleBufferHeight() const { return sampleBufferHeight_.load(); }

private:
    void buildOutputs() override;
    void linkChainOutput(const IGNodePtr& last) override;
    bool supportsWaterMark() const { return videoPreParam_->isSupportedWaterMask.load(); }
    // A watermark's frame in the preview overlay: placed by its location and, unless the quality
    // is 7, moved by the quality's preview offset.
    CGRect previewFrame(CGRect rect, long location, const CGRect& viewFrame) const;
    // An image view of the image placed in the overlay (the preview's frame or the stream's).
    UIImageViewPtr imageView(const std::shared_ptr<UIImage>& image, CGRect rect, long location,
                             const TRVGPUWaterMarkViewPtr& overlay, bool preview) const;
    // Mirrors a branch's frame input (the blend filter's, or the sink's without watermarks) for
    // the front camera when its flag is on.
    void mirrorBranch(const IGInputPtr& blend, const IGInputPtr& sink, bool frontMirrored);

    std::weak_ptr<TRVVideoProcessorEncodeDelegate> delegate_;
    std::weak_ptr<TRVVideoProcessorRenderDelegate> renderDelegate_;
    std::shared_ptr<TRVGPUVideoEncodeOutPut> videoEncoder_;
    // Made at construction when watermarks are supported, never replaced.
    TRVGPUImageUIElementPtr waterMarkPreViewElement_;
    TRVGPUImageUIElementPtr waterMarkEncodeElement_;
    std::shared_ptr<IGAlphaBlendFilter> waterMarkPreViewFilter_;
    std::shared_ptr<IGAlphaBlendFilter> waterMarkEncodeFilter_;

    mutable std::mutex stateMutex_;  // the watermark state below (caller's thread, camera queue)
    TRVGPUWaterMarkViewPtr waterMarkPreView_;
    TRVGPUWaterMarkViewPtr waterMarkView_;
    std::vector<TRVVideoSWaterMark> sWaterMarks_;
    std::shared_ptr<TRVVideoDWaterMark> dWaterMark_;
    std::shared_ptr<TRVVideoGraffiti> graffiti_;
    bool isPreviewWaterMarkOn_ = false;
    bool isPreviewDWaterMarkOn_ = false;
    bool isFirstGraffiti_ = true;
    bool isWaterMarkOn_ = false;

    std::mutex cropMutex_;  // one crop change at a time
    std::atomic<bool> isChangeCrop_{false};
    std::atomic<long> sampleBufferWidth_{0};
    std::atomic<long> sampleBufferHeight_{0};
};
using TRVVideoProcessorPtr = std::shared_ptr<TRVVideoProcessor>;
