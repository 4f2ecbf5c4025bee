/*
 * Copies each incoming texture into a framebuffer of the same size through the 180-degree texture
 * coordinates, blends the static mark and then the animated mark onto that copy, each in its own
 * viewport, and passes the framebuffer's texture on with the incoming frame time. The shared
 * configuration manager decides per branch whether each mark is drawn, supplies its texture and
 * viewport, and is told the frame size on each frame that has a mark switched on.
 */
#include "Video/TRVVideoMProcessor/OpenGL/Operation/TRVGLWaterMarkOperation.h"

#include <cmath>

#include "Video/TRVVideoBasic/Base/OpenGL/TRVDefaultShader.h"
#include "Video/TRVVideoBasic/Base/OpenGL/TRVOpenGLDevice.h"
#include "Video/TRVVideoMProcessor/Base/TRVConfigurationManager.h"
#include "Video/TRVVideoMProcessor/OpenGL/Operation/TRVGLByPassFlowOperation.h"
#include "Video/TRVVideoMProcessor/OpenGL/Operation/TRVGLCoordinates.h"

namespace {

// Viewport numbers are checked where marks come in; this only keeps the conversion defined.
GLint toGLint(double value) {
    // NaN and infinities give 0, and anything beyond ±2^24 (16,777,216) is clamped there, so 3e9
    // becomes 16777216 instead of an undefined cast.
    if (!std::isfinite(value)) return 0;
    if (value > 1 << 24) return 1 << 24;
    if (value < -(1 << 24)) return -(1 << 24);
    return static_cast<GLint>(value);
}

}  // namespace

// The preview branch gets a pool of kMaximumCopies framebuffers; the encode branch gets a single
// one.
TRVGLWaterMarkOperation::TRVGLWaterMarkOperation(bool preview)
    : shader_(std::make_unique<TRVDefaultShader>()),
      isPreview_(preview),
      fboRender_(std::make_unique<TRVGLFBORender>(preview ? TRVGLByPassFlowOperation::kMaximumCopies : 1)) {}

TRVGLWaterMarkOperation::~TRVGLWaterMarkOperation() {
    // The context is made current before the shader goes, so its GL objects are released in the
    // processing context.
    TRVOpenGLDevice::ensureMadeGLContext();
    shader_.reset();
}

void TRVGLWaterMarkOperation::drawMark(GLuint texture, CGRect viewport) {
    // Source-over blending for premultiplied marks: the mark's colour is added, and the copy
    // underneath is scaled by one minus the mark's alpha.
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glBindFramebuffer(GL_FRAMEBUFFER, fboRender_->frameBuffer());
    // The viewport confines the mark to its rectangle in target pixels, and the copy outside it is
    // left as it is.
    glViewport(toGLint(viewport.origin.x), toGLint(viewport.origin.y), toGLint(viewport.size.width),
               toGLint(viewport.size.height));
    shader_->applyShadingRGBForVertexCoordinates(TRVGLCoordinates::vertexCoordinates,
                                                 TRVGLCoordinates::textureCoordinates_Rotation180, texture);
    glDisable(GL_BLEND);
}

// With both switches off, the texture goes on as it came and the frame size is not reported.
void TRVGLWaterMarkOperation::newTextureAvailable(const TRVTexture& texture, int64_t /*fromSourceIndex*/) {
    auto configuration = TRVConfigurationManager::sharedConfigurationManager();
    if (!configuration->getSWaterMarkConfiguration()->openWaterMark &&
        !configuration->getDWaterMarkConfiguration()->openDynamicWaterMark) {
        nextTextureAvailable(texture);
        return;
    }
    configuration->updateVideoFrameSize(texture.glSize());

    // The copy below writes every pixel: no clear first.
    if (!fboRender_->useFBORender(texture.glSize(), false)) return;
    // Blending is off so the copy replaces the framebuffer's old contents instead of mixing with
    // them.
    glDisable(GL_BLEND);
    shader_->applyShadingRGBForVertexCoordinates(TRVGLCoordinates::vertexCoordinates,
                                                 TRVGLCoordinates::textureCoordinates_Rotation180,
                                                 texture.glTexture());

    // The static mark is drawn first and the animated one second, so the animated mark lands on
    // top where they overlap.
    if (configuration->staticWaterMarkDrawable(isPreview_)) {
        drawMark(configuration->getSGLWaterMarkTexture(), configuration->getSGLWaterMarkViewport());
    }
    if (configuration->dynamicWaterMarkDrawable(isPreview_)) {
        drawMark(configuration->currentDynamicGLTexture(), configuration->getDGLWaterMarkViewport());
        // The animation is advanced only on frames where this branch draws it.
        configuration->advanceDynamicWaterMark();
    }

    // The output carries the pool's hold, which keeps this framebuffer from being drawn into again
    // while a consumer still uses it.
    nextTextureAvailable(TRVTexture::initWithFarmeBuffer(fboRender_->frameBuffer(), fboRender_->frameBufferTexture(),
                                                         texture.glSize(), texture.frameTime(), fboRender_->hold()));
}

void TRVGLWaterMarkOperation::nextTextureAvailable(const TRVTexture& texture) { updateTargetsWithTexture(texture); }
