/*
 * Ends the preview branch: passes each texture and its frame time to the delegate, if alive.
 */
#include "Video/TRVVideoMProcessor/OpenGL/Operation/TRVGLPreviewOperation.h"

void TRVGLPreviewOperation::newTextureAvailable(const TRVTexture& texture, int64_t /*fromSourceIndex*/) {
    if (auto receiver = delegate_.lock()) receiver->trvPreviewOperation(texture, texture.frameTime());
}
