#pragma once
// The fan-out of the GL processing graph: the target at input index 0 (the preview branch) gets
// its own copy of each picture, every other target (the encode branch) the picture itself. The
// preview branch runs to its end before the encode branch starts.
//
// The copies come from a small pool: a copy handed on is not overwritten while its hold is kept.
// A branch that is switched off gets nothing (and no copy is made for a preview branch that is off).

#include <GLES3/gl3.h>

#include <cstdint>
#include <memory>

#include "Video/TRVVideoMProcessor/Base/Operation/TRVImageProcessingOperation.h"
#include "Video/TRVVideoMProcessor/OpenGL/Operation/TRVGLFBORender.h"

class TRVDefaultShader;

class TRVGLByPassFlowOperation : public TRVImageProcessingOperation {
public:
    // Copies held at once by the preview branch and its receivers, at most.
    static constexpr size_t kMaximumCopies = 3;

    TRVGLByPassFlowOperation();
    ~TRVGLByPassFlowOperation() override;

    void newTextureAvailable(const TRVTexture& texture, int64_t fromSourceIndex) override;

    // Which branches the next pictures go to (both by default); processing queue.
    void setBranches(bool preview, bool encode) {
        previewOn_ = preview;
        encodeOn_ = encode;
    }

    void createFBO();
    void freeFBO();

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    // The framebuffer that reads the input for the copy.
    GLuint frameBuffer() const { return frameBuffer_; }
    // The texture of the last copy (0 when none was made).
    GLuint frameBufferTexture() const { return copies_.frameBufferTexture(); }
    const TRVGLFBORender& copies() const { return copies_; }

private:
    // Copies the input into the chosen copy target; false when no copy could be made.
    bool copyInput(const TRVTexture& texture);

    bool previewOn_ = true;
    bool encodeOn_ = true;
    int32_t width_ = 0;
    int32_t height_ = 0;
    GLuint frameBuffer_ = 0;
    TRVGLFBORender copies_{kMaximumCopies};
    // Only for a context without framebuffer blits (OpenGL ES 2).
    std::unique_ptr<TRVDefaultShader> shader_;
};
