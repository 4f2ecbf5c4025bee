/*
 * Splits each frame between a preview target at index 0 and encode targets at other indices. With
 * preview on, the frame is blitted into a pooled texture and that copy goes to index 0. With
 * encode on, the other targets get the original texture.
 */
#include "Video/TRVVideoMProcessor/Metal/Operation/TRVByPassFlowOperation.h"

void TRVByPassFlowOperation::newTextureAvailable(const TRVTexture& texture, int64_t) {
    const auto& source = texture.texture();
    // A frame with no texture or no command buffer reaches no target.
    if (!source || !texture.commandBuffer()) return;
    width_ = static_cast<int64_t>(source->width());
    height_ = static_cast<int64_t>(source->height());
    // A copy that the preview receiver of an earlier frame still holds is not written again.
    outputTexture_ = previewOn_ ? textures_.take(source->width(), source->height()) : nullptr;
    TRVTexture copy = texture;
    if (outputTexture_) {
        // The blit is encoded into the frame's own command buffer, so the copy is done once that
        // buffer's work before it completes.
        auto blit = texture.commandBuffer()->blitCommandEncoder();
        if (blit) {
            blit->copyFromTexture(source, 0, 0, MTLOrigin{0, 0, 0}, MTLSize{source->width(), source->height(), 1},
                                  outputTexture_, 0, 0, MTLOrigin{0, 0, 0});
            blit->endEncoding();
        }
        copy = TRVTexture::initWithOrientation(texture.orientation(), outputTexture_, texture.frameTime(),
                                               texture.commandBuffer());
    }
    const auto targets = targetContainer()->targets();
    for (const auto& target : *targets) {
        auto consumer = target.value();
        if (!consumer) continue;
        // Index 0 always receives the copy, never the source texture, whenever a copy was made.
        if (target.indexAtTarget() == 0) {
            if (previewOn_) consumer->newTextureAvailable(copy, 0);
        } else if (encodeOn_) {
            consumer->newTextureAvailable(texture, target.indexAtTarget());
        }
    }
}
