#pragma once
// Head of the OpenGL ES processing back end (no view despite the name). Each cropped frame is
// drawn, with the geometry of its crop, rotation, flip and fill, into a framebuffer of the crop
// size with the picture's top row first, and handed to the graph built once at creation:
//
//   head → fan-out ─(0)→ preview mirror → preview watermark → preview output
//                  └(1)→ encode mirror  → encode watermark  → encode output
//
// The ends report back here, and the head passes the preview texture and the encode pixel
// buffer to its delegate. Only the work a frame needs is done: no preview branch while the
// delegate wants no preview, an encode picture that would equal the input is the input (a BGRA
// input converted on the CPU), and a picture drawn over the whole target needs no clear. Everything but setSize runs on the
// processing queue with the processing context (TRVOpenGLDevice) current.

#include <GLES3/gl3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/Foundation/NSNotificationCenter.h"
#include "Platform/OpenGLES/EAGLContext.h"
#include "Video/TRVVideoBasic/Common/TRVFrameGeometry.h"
#include "Video/TRVVideoBasic/Common/TRVVideoRendererBase.h"
#include "Video/TRVVideoBasic/Common/TRVVideoViewDelegate.h"
#include "Video/TRVVideoMProcessor/Base/Operation/TRVImageSource.h"
#include "Video/TRVVideoMProcessor/OpenGL/Operation/TRVGLOperationDelegates.h"

class TRVDefaultShader;
class TRVGLByPassFlowOperation;
class TRVGLEncodeOperation;
class TRVGLFBORender;
class TRVGLMirroredOperation;
class TRVGLPreviewOperation;
class TRVGLWaterMarkOperation;
class TRVMPNV12Converter;
class TRVMPNV12TextureCache;
class TRVMPRGBTextureCache;

class TRVMPEAGLVideoView : public TRVImageSource,
                           public TRVVideoRendererBase,
                           public TRVGLPreviewOperationDelegate,
                           public TRVGLEncodeOperationDelegate,
                           public std::enable_shared_from_this<TRVMPEAGLVideoView> {
public:
    // A configured head (null when it cannot be built).
    static std::shared_ptr<TRVMPEAGLVideoView> init();
    ~TRVMPEAGLVideoView() override;

    // Builds the graph and observes the application state; true when done.
    bool configure();

    // TRVVideoRenderer. setSize takes effect on the main queue and is then reported to the
    // delegate; renderFrame runs on the processing queue.
    void setSize(CGSize size) override;
    void renderFrame(std::shared_ptr<TRVVideoRenderFrame> frame) override;

    // Ends of the graph (processing queue).
    void trvPreviewOperation(const TRVTexture& texture, CMTime frameTime) override;
    void trvEncodeOperation(const CVPixelBufferRef& pixelBuffer, CMTime frameTime) override;

    // The crop size the head draws at (written on the main queue).
    CGSize videoFrameSize() const;
    CGRect viewBounds() const;
    // While the delegate is told of a preview texture: the hold that keeps that texture from
    // being drawn into again; a receiver that draws the texture later keeps a copy.
    const std::shared_ptr<void>& previewTextureHold() const { return previewTextureHold_; }

    // Activation: GL state is set up while the application is active and dropped when it
    // resigns active (the work runs on the processing queue).
    void setupGL();
    void teardownGL();
    void didBecomeActive();
    void willResignActive();

    // The whole pixel buffer's size and the crop rectangle of a frame's TRVPixelBuffer; false for
    // any other buffer.
    static bool getWidth(int32_t* width, int32_t* height, int32_t* cropWidth, int32_t* cropHeight, int32_t* cropX,
                         int32_t* cropY, const TRVVideoRenderFrame& frame);
    // Recomputes the quad when the crop, size, rotation, flip, fill or view bounds changed.
    void setupTexturesForFrame(const TRVVideoRenderFrame& frame);

    // The graph, for inspection.
    const std::shared_ptr<TRVGLByPassFlowOperation>& bypassFlowOperation() const { return bypassFlowOperation_; }
    const std::shared_ptr<TRVGLMirroredOperation>& previewMirroredOperation() const { return previewMirroredOperation_; }
    const std::shared_ptr<TRVGLMirroredOperation>& encodeMirroredOperation() const { return encodeMirroredOperation_; }
    const std::shared_ptr<TRVGLWaterMarkOperation>& previewWaterMarkOperation() const {
        return previewWaterMarkOperation_;
    }
    const std::shared_ptr<TRVGLWaterMarkOperation>& encodeWaterMarkOperation() const { return encodeWaterMarkOperation_; }
    const std::shared_ptr<TRVGLPreviewOperation>& previewOperation() const { return previewOperation_; }
    const std::shared_ptr<TRVGLEncodeOperation>& encodeOperation() const { return encodeOperation_; }
    // Processing queue only.
    const TRVTexture& outputTexture() const { return outputTexture_; }
    const float* gVertices() const { return gVertices_; }
    const float* tVertices() const { return tVertices_; }

    struct Key {};
    explicit TRVMPEAGLVideoView(Key);

private:
    void drawPixelBufferFrame(const TRVVideoRenderFrame& frame);
    // The pixel format of the frame's buffer (0 without one), and whether the head draws it.
    static OSType inputPixelFormat(const TRVVideoRenderFrame& frame);
    static bool isDrawable(OSType format);
    // Whether the current quad covers the whole target.
    bool quadCoversTarget() const;
    // Makes the processing context current, setting it up on first use; false without one.
    bool prepareGL();

    std::shared_ptr<EAGLContext> glContext_;
    std::unique_ptr<TRVDefaultShader> shader_;
    std::shared_ptr<TRVMPNV12TextureCache> nv12TextureCache_;
    std::shared_ptr<TRVMPRGBTextureCache> rgbTextureCache_;
    std::unique_ptr<TRVMPNV12Converter> nv12Converter_;  // processing queue
    // Stamp of the last frame drawn; none before the first.
    std::optional<int64_t> lastDrawnFrameTimeStampNs_;

    // Geometry the quad was last computed for.
    TRVFrameGeometryCache geometry_;
    float gVertices_[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
    float tVertices_[8] = {0, 0, 1, 0, 0, 1, 1, 1};

    std::shared_ptr<TRVGLByPassFlowOperation> bypassFlowOperation_;
    std::shared_ptr<TRVGLMirroredOperation> previewMirroredOperation_;
    std::shared_ptr<TRVGLMirroredOperation> encodeMirroredOperation_;
    std::shared_ptr<TRVGLWaterMarkOperation> previewWaterMarkOperation_;
    std::shared_ptr<TRVGLWaterMarkOperation> encodeWaterMarkOperation_;
    std::shared_ptr<TRVGLPreviewOperation> previewOperation_;
    std::shared_ptr<TRVGLEncodeOperation> encodeOperation_;

    TRVTexture outputTexture_;
    std::shared_ptr<TRVVideoRenderFrame> videoFrame_;
    std::unique_ptr<TRVGLFBORender> fboRender_;
    std::shared_ptr<void> previewTextureHold_;

    mutable std::mutex sizeMutex_;
    CGSize videoFrameSize_{};
    CGRect viewBounds_{};



    NSNotificationObserverToken resignObserver_;
    NSNotificationObserverToken activeObserver_;
};
