#pragma once
// The preview view: a view holding a GLKView whose context shares the processing device's group,
// so the processing module's texture names can be drawn here. Pictures arrive from the
// processing queue (renderFrame); only the latest is kept, and a display link on every second
// screen refresh redraws the view, on the main queue, when a picture waits that has not been
// drawn. Each picture handed over is drawn at most once, whatever its time stamp. The GL state
// is torn down while the application is not active.
//
// Create the view on the main queue; its GL work runs there.

#include <cstdint>
#include <memory>
#include <mutex>

#include "Platform/Foundation/NSNotificationCenter.h"
#include "Platform/GLKit/GLKView.h"
#include "Platform/OpenGLES/EAGLContext.h"
#include "Platform/UIKit/UIView.h"
#include "Video/TRVVideoBasic/Base/OpenGL/TRVDefaultShader.h"
#include "Video/TRVVideoBasic/Common/TRVVideoRenderFrame.h"
#include "Video/TRVVideoBasic/Common/TRVVideoRendererBase.h"
#include "Video/TRVVideoBasic/Common/TRVVideoViewDelegate.h"
#include "Video/TRVVideoRender/OpenGL/TRVDisplayLinkTimer.h"
#include "Video/TRVVideoRender/OpenGL/TRVI420TextureCache.h"
#include "Video/TRVVideoRender/OpenGL/TRVNV12TextureCache.h"
#include "Video/TRVVideoRender/OpenGL/TRVOpenGLTextureCache.h"
#include "Video/TRVVideoRender/OpenGL/TRVRGBTextureCache.h"

class TRVEAGLVideoView : public UIView, public TRVVideoRendererBase, public GLKViewDelegate {
public:
    static std::shared_ptr<TRVEAGLVideoView> initWithFrame(const CGRect& frame);
    // A null shader counts as a new TRVDefaultShader.
    static std::shared_ptr<TRVEAGLVideoView> initWithFrame(const CGRect& frame,
                                                           std::shared_ptr<TRVVideoViewShading> shader);
    ~TRVEAGLVideoView() override;

    // TRVVideoRenderer. setSize only tells the delegate (on the main queue); the container
    // resizes the view.
    void setSize(CGSize size) override;
    void renderFrame(std::shared_ptr<TRVVideoRenderFrame> frame) override;

    // Also makes the next tick ask for a display without a new picture.
    void setNeedsDisplay() override;
    void setNeedsDisplayInRect(const CGRect& rect) override;
    // Gives the GLKView the view's bounds.
    void layoutSubviews() override;
    // The draw, inside the tick's lock.
    void glkView(GLKView& view, const CGRect& rect) override;

    void setupGL();
    void teardownGL();
    // Makes the view's context current on the calling thread when it is not.
    bool ensureGLContext();
    void willResignActive();
    void didBecomeActive();
    // The tick.
    void displayLinkTimerDidFire();

    std::shared_ptr<TRVVideoRenderFrame> videoFrame() const;
    void setVideoFrame(std::shared_ptr<TRVVideoRenderFrame> frame);
    const std::shared_ptr<GLKView>& glkView() const { return glkView_; }
    const EAGLContextPtr& glContext() const { return glContext_; }
    int64_t lastDrawnFrameTimeStampNs() const;

    struct Key {
    private:
        friend class TRVEAGLVideoView;
        Key() = default;
    };
    TRVEAGLVideoView(const CGRect& frame, std::shared_ptr<TRVVideoViewShading> shader, Key);

private:
    void configure();
    // Makes the view's context, in the processing device's share group (on first need: a view
    // that never shows a picture never sets the GPU up); main queue.
    bool makeGLContext();
    // The clock runs only while the application is active and the view has an area.
    void updateDisplayLink();
    // The draw of one picture by its buffer kind; false when it was skipped.
    bool drawFrame(const TRVVideoRenderFrame& frame, const CGRect& bounds);

    std::unique_ptr<TRVDisplayLinkTimer> timer_;
    std::atomic<bool> active_{false};
    EAGLContextPtr glContext_;
    std::shared_ptr<TRVVideoViewShading> shader_;
    std::unique_ptr<TRVNV12TextureCache> nv12TextureCache_;
    std::unique_ptr<TRVI420TextureCache> i420TextureCache_;
    std::unique_ptr<TRVRGBTextureCache> rgbTextureCache_;
    std::unique_ptr<TRVOpenGLTextureCache> openglTextureCache_;
    std::shared_ptr<GLKView> glkView_;
    NSNotificationObserverToken resignObserver_;
    NSNotificationObserverToken activeObserver_;

    // Guards the pending frame, the draw state and the delegate; held across the whole draw.
    mutable std::recursive_mutex frameMutex_;
    std::shared_ptr<TRVVideoRenderFrame> videoFrame_;
    // Each hand-over is numbered; the draw records the number it drew, so a picture is drawn
    // once even when its stamp is 0 or repeats the last one.
    uint64_t handedOverSequence_ = 0;
    uint64_t drawnSequence_ = 0;
    int64_t lastDrawnFrameTimeStampNs_ = 0;
    bool isDirty_ = false;

};
