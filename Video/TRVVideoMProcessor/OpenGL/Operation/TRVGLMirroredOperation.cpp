/*
 * Mirrors one branch's picture, reading that branch's mirror switch from the shared configuration
 * on every frame. A mirrored frame is drawn into this step's own render, which is pooled for the
 * preview branch so that copies handed on with their hold are not overwritten, and single for the
 * encode branch. An unmirrored frame passes on as it came.
 */
#include "Video/TRVVideoMProcessor/OpenGL/Operation/TRVGLMirroredOperation.h"

#include <algorithm>

#include "Video/TRVVideoBasic/Base/OpenGL/TRVDefaultShader.h"
#include "Video/TRVVideoBasic/Base/OpenGL/TRVOpenGLDevice.h"
#include "Video/TRVVideoMProcessor/Base/TRVConfigurationManager.h"
#include "Video/TRVVideoMProcessor/OpenGL/Operation/TRVGLByPassFlowOperation.h"
#include "Video/TRVVideoMProcessor/OpenGL/Operation/TRVGLCoordinates.h"

TRVGLMirroredOperation::TRVGLMirroredOperation(bool preview)
    : shader_(std::make_unique<TRVDefaultShader>()),
      isPreview_(preview),
      fboRender_(std::make_unique<TRVGLFBORender>(preview ? TRVGLByPassFlowOperation::kMaximumCopies : 1)) {
    // Starts with the coordinates for the switch as it stands.
    setMirrored(branchMirrored());
}

TRVGLMirroredOperation::~TRVGLMirroredOperation() {
    // The shader's GL objects go with the processing context current.
    TRVOpenGLDevice::ensureMadeGLContext();
    shader_.reset();
}

bool TRVGLMirroredOperation::branchMirrored() const {
    auto configuration = TRVConfigurationManager::sharedConfigurationManager();
    return isPreview_ ? configuration->getPreviewMirrored() : configuration->getEncodeMirrored();
}

void TRVGLMirroredOperation::setMirrored(bool mirrored) {
    isMirrored_ = mirrored;
    const float* source = mirrored ? TRVGLCoordinates::textureCoordinates_Rotation180_Mirrored
                                   : TRVGLCoordinates::textureCoordinates_Rotation180;
    std::copy(source, source + 8, tVertices_);
}

void TRVGLMirroredOperation::newTextureAvailable(const TRVTexture& texture, int64_t /*fromSourceIndex*/) {
    // While the switch is off, the input texture goes to the targets unchanged and nothing is
    // drawn.
    if (branchMirrored()) {
        processTexture(texture);
    } else {
        nextTextureAvailable(texture);
    }
}

void TRVGLMirroredOperation::processTexture(const TRVTexture& texture) {
    const bool mirrored = branchMirrored();
    // The switch may have changed since the coordinates were last set; here they follow it.
    if (mirrored != isMirrored_) setMirrored(mirrored);
    // The copy below writes every pixel: no clear first.
    if (!fboRender_->useFBORender(texture.glSize(), false)) return;
    shader_->applyShadingRGBForVertexCoordinates(TRVGLCoordinates::vertexCoordinates, tVertices_, texture.glTexture());
    // The output carries the render's hold, which is null for the encode branch's single target.
    nextTextureAvailable(TRVTexture::initWithFarmeBuffer(fboRender_->frameBuffer(), fboRender_->frameBufferTexture(),
                                                         texture.glSize(), texture.frameTime(), fboRender_->hold()));
}

void TRVGLMirroredOperation::nextTextureAvailable(const TRVTexture& texture) { updateTargetsWithTexture(texture); }
