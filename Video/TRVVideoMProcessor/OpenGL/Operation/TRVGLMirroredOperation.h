#pragma once
// Mirrors its branch's picture left to right while the branch's mirror switch is on; passes the
// picture on untouched while it is off. The switch is read for every frame.

#include <memory>

#include "Video/TRVVideoMProcessor/Base/Operation/TRVImageProcessingOperation.h"
#include "Video/TRVVideoMProcessor/OpenGL/Operation/TRVGLFBORender.h"

class TRVDefaultShader;

class TRVGLMirroredOperation : public TRVImageProcessingOperation {
public:
    // preview: YES for the preview branch (its output is pooled so that a handed-on picture is not
    // overwritten while held), NO for the encode branch.
    explicit TRVGLMirroredOperation(bool preview);
    ~TRVGLMirroredOperation() override;

    void newTextureAvailable(const TRVTexture& texture, int64_t fromSourceIndex) override;
    void processTexture(const TRVTexture& texture);
    // Hands a texture to every target.
    void nextTextureAvailable(const TRVTexture& texture);

    bool isPreview() const { return isPreview_; }
    bool isMirrored() const { return isMirrored_; }
    const float* tVertices() const { return tVertices_; }
    const TRVGLFBORender& fboRender() const { return *fboRender_; }

private:
    bool branchMirrored() const;
    void setMirrored(bool mirrored);

    std::unique_ptr<TRVDefaultShader> shader_;
    float tVertices_[8] = {};
    bool isPreview_ = false;
    bool isMirrored_ = false;
    std::unique_ptr<TRVGLFBORender> fboRender_;
};
