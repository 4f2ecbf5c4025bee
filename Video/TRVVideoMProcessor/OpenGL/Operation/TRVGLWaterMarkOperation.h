#pragma once
// Draws the static and the animated watermark over its branch's picture (premultiplied alpha
// blending) and advances the animation. With both marks off the picture passes on untouched.

#include <memory>

#include "Video/TRVVideoMProcessor/Base/Operation/TRVImageProcessingOperation.h"
#include "Video/TRVVideoMProcessor/OpenGL/Operation/TRVGLFBORender.h"

class TRVDefaultShader;

class TRVGLWaterMarkOperation : public TRVImageProcessingOperation {
public:
    // preview: YES for the preview branch (pooled output, honours the close-preview switches).
    explicit TRVGLWaterMarkOperation(bool preview);
    ~TRVGLWaterMarkOperation() override;

    void newTextureAvailable(const TRVTexture& texture, int64_t fromSourceIndex) override;
    void nextTextureAvailable(const TRVTexture& texture);

    bool isPreview() const { return isPreview_; }
    const TRVGLFBORender& fboRender() const { return *fboRender_; }

private:
    void drawMark(GLuint texture, CGRect viewport);

    std::unique_ptr<TRVDefaultShader> shader_;
    bool isPreview_ = false;
    std::unique_ptr<TRVGLFBORender> fboRender_;
};
