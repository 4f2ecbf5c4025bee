#pragma once
// The render module: owns the preview view, wraps every picture handed to it into a render
// frame stamped with the view's display settings and a time, keeps the view's size in step with
// the picture, and passes the view's timing events on to its delegate.
//
// Pictures come on the processing queue, one at a time; the display switches come from the video
// module's caller. The view moves its drawing to the main thread itself.

#include <GLES3/gl3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "Platform/Foundation/NSNotificationCenter.h"
#include "Platform/Metal/MTLTexture.h"
#include "Platform/UIKit/UIView.h"
#include "Video/TRVVideoBasic/Common/TRVI420Buffer.h"
#include "Video/TRVVideoBasic/Common/TRVVideoRenderFrame.h"
#include "Video/TRVVideoBasic/Common/TRVVideoRenderer.h"
#include "Video/TRVVideoBasic/Common/TRVVideoViewDelegate.h"
#include "Video/TRVVideoRender/TRVVideoRenderDelegate.h"
#include "Video/TRVVideoRender/TRVVideoRendererParam.h"

class TRVVideoRender : public TRVVideoViewDelegate, public std::enable_shared_from_this<TRVVideoRender> {
public:
    // Keeps the parameters, watches the device orientation and makes the display view (a
    // TRVEAGLVideoView with a zero frame) with the parameters' flip mode, fill mode, rotation and
    // shader type. A null parameter object counts as a default one.
    static std::shared_ptr<TRVVideoRender> initWithParam(std::shared_ptr<TRVVideoRendererParam> param);
    static std::shared_ptr<TRVVideoRender> init() { return initWithParam(nullptr); }
    ~TRVVideoRender() override;
    TRVVideoRender(const TRVVideoRender&) = delete;
    TRVVideoRender& operator=(const TRVVideoRender&) = delete;

    std::shared_ptr<TRVVideoRenderDelegate> delegate() const;
    void setDelegate(std::weak_ptr<TRVVideoRenderDelegate> delegate);
    // The display view as a view and as a renderer (the same object).
    std::shared_ptr<UIView> displayView() const;
    // True while the preview view can show a picture: not hidden and given an area.
    bool isDisplayViewShown() const;
    std::shared_ptr<TRVVideoRenderer> displayRenderer() const;
    template <class View>
    void setDisplayView(const std::shared_ptr<View>& view) {
        setDisplayView(std::static_pointer_cast<UIView>(view), std::static_pointer_cast<TRVVideoRenderer>(view));
    }
    std::shared_ptr<TRVVideoRendererParam> param() const;
    // Replaces the object without touching the view.
    void setParam(std::shared_ptr<TRVVideoRendererParam> param);
    CGSize currentSize() const;
    void setCurrentSize(CGSize size);
    // The device orientation (UIDeviceOrientation value) seen last; 1 at construction.
    int64_t orientation() const { return orientation_.load(); }

    // Picture hand-over. A null texture, pixel buffer or unusable sample buffer is dropped.
    void renderMTLTexture(const std::shared_ptr<MTLTexture>& texture);
    // textureHold (may be null) keeps the texture from being drawn into by later frames; the
    // frame keeps it for as long as the view may draw the texture.
    void renderOpenGLTexture(GLuint texture, CGSize size, std::shared_ptr<void> textureHold = nullptr);
    void renderPixelBuffer(const CVPixelBufferRef& pixelBuffer, int64_t timeStampNs);
    void renderPixelBuffer(const CVPixelBufferRef& pixelBuffer, CMTime frameTime);
    void renderSampleBuffer(const CMSampleBufferRef& sampleBuffer);
    void renderI420Buffer(const std::shared_ptr<TRVI420Buffer>& buffer);
    // Resizes the view when the picture's display size changed, then hands the frame over.
    void renderVideoFrame(const std::shared_ptr<TRVVideoRenderFrame>& frame);

    // Display switches: a value equal to the parameter object's changes nothing; otherwise the
    // view's setting, then the parameter's, take it. Pictures handed over later use it.
    void renderHorizontalMirrored(bool mirrored);
    void renderChangeFillMode(int64_t fillMode);
    void renderVideoRotation(int64_t rotation);
    // Reads the render type and changes nothing.
    void renderChangeRenderType(int64_t renderType);

    // View events, passed on to the delegate with the display view.
    void videoViewDidChangeVideoSize(TRVVideoRenderer* videoView, CGSize size) override;
    void videoViewRenderDispatchBegin(TRVVideoRenderer* videoView, uint64_t ms) override;
    void videoViewRenderDispatchEnd(TRVVideoRenderer* videoView, uint64_t ms) override;
    void videoViewRenderDuration(TRVVideoRenderer* videoView, uint64_t ms) override;
    void videoViewRenderReallyBegin(TRVVideoRenderer* videoView, uint64_t ms) override;
    void videoViewRenderReallyEnd(TRVVideoRenderer* videoView, uint64_t ms) override;

    struct Key {
    private:
        friend class TRVVideoRender;
        Key() = default;
    };
    TRVVideoRender(std::shared_ptr<TRVVideoRendererParam> param, Key);

private:
    void setDisplayView(std::shared_ptr<UIView> view, std::shared_ptr<TRVVideoRenderer> renderer);
    // Stamps a frame with the view's current settings.
    std::shared_ptr<TRVVideoRenderFrame> makeFrame(std::shared_ptr<TRVVideoFrameBuffer> buffer,
                                                   int64_t timeStampNs) const;
    void deviceOrientationDidChange();
    // The delegate and the display view, when both are there.
    template <typename F>
    void notify(F&& call);

    mutable std::mutex mutex_;  // guards the fields below
    std::weak_ptr<TRVVideoRenderDelegate> delegate_;
    std::shared_ptr<UIView> displayView_;
    std::shared_ptr<TRVVideoRenderer> displayRenderer_;
    std::shared_ptr<TRVVideoRendererParam> param_;
    CGSize currentSize_{};
    std::atomic<int64_t> orientation_{1};
    NSNotificationObserverToken orientationObserver_;
};
