#pragma once
// A preview view that draws each render frame at once, on the calling thread, in the processing
// device's GL context, into the framebuffer of its off-screen renderer (the picture stays off
// screen and can be read back). Callers hand frames over on the processing queue, where that
// context is used. It reports the timing of each draw to its delegate.

#include <cstdint>
#include <memory>
#include <mutex>

#include "Platform/Foundation/NSNotificationCenter.h"
#include "Platform/OpenGLES/EAGLContext.h"
#include "Platform/UIKit/UIView.h"
#include "Video/TRVVideoBasic/Base/OpenGL/TRVDefaultShader.h"
#include "Video/TRVVideoBasic/Common/TRVFrameGeometry.h"
#include "Video/TRVVideoBasic/Common/TRVVideoRendererBase.h"
#include "Video/TRVVideoBasic/Common/TRVVideoViewDelegate.h"
#include "Video/TRVVideoRender/OpenGL/TRVI420TextureCache.h"
#include "Video/TRVVideoRender/OpenGL/TRVMPOffScreenRender.h"
#include "Video/TRVVideoRender/OpenGL/TRVNV12TextureCache.h"
#include "Video/TRVVideoRender/OpenGL/TRVRGBTextureCache.h"

class TRVMPOpenGLView : public UIView, public TRVVideoRendererBase {
public:
    // Configured (make with std::make_shared and call configure, or use create).
    static std::shared_ptr<TRVMPOpenGLView> create(const CGRect& frame, std::unique_ptr<TRVDefaultShader> shader = nullptr);
    TRVMPOpenGLView(const CGRect& frame, std::unique_ptr<TRVDefaultShader> shader);
    ~TRVMPOpenGLView() override;

    void configure();
    void layoutSubviews() override;

    // TRVVideoRenderer.
    void setSize(CGSize size) override;
    void renderFrame(std::shared_ptr<TRVVideoRenderFrame> frame) override;

    void setupGL();
    void teardownGL();

    // The whole picture and its crop: a GL texture's or pixel buffer's own, else the frame's size.
    static void getWidth(int32_t* width, int32_t* height, int32_t* cropWidth, int32_t* cropHeight, int32_t* cropX,
                         int32_t* cropY, const TRVVideoRenderFrame& frame);
    // Recomputes the quad when the crop, size, rotation, flip or fill changed; true when it did.
    bool setupTexturesForFrame(const TRVVideoRenderFrame& frame);

    TRVMPOffScreenRender* offScreenRender() const { return offScreenRender_.get(); }
    CGSize bufferSize() const;
    const float* gVertices() const { return gVertices_; }
    const float* tVertices() const { return tVertices_; }

private:
    void draw(const TRVVideoRenderFrame& frame);

    // Geometry the quad was last computed for.
    TRVFrameGeometryCache geometry_;
    float gVertices_[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
    float tVertices_[8] = {0, 1, 1, 1, 0, 0, 1, 0};
    std::unique_ptr<TRVNV12TextureCache> nv12TextureCache_;
    std::unique_ptr<TRVRGBTextureCache> rgbTextureCache_;
    std::unique_ptr<TRVI420TextureCache> i420TextureCache_;
    std::shared_ptr<TRVVideoRenderFrame> videoFrame_;
    std::unique_ptr<TRVMPOffScreenRender> offScreenRender_;
    EAGLContextPtr glContext_;
    std::unique_ptr<TRVDefaultShader> shader_;
    std::optional<int64_t> lastDrawnFrameTimeStampNs_;

    mutable std::mutex mutex_;  // guards bufferSize_
    CGSize bufferSize_{};

    NSNotificationObserverToken resignObserver_;
    NSNotificationObserverToken activeObserver_;
};
