/*
 * The one sampling setup shared by every cache; it leaves the texture bound to GL_TEXTURE_2D on
 * the current context's active unit.
 */
#include "Video/TRVVideoRender/OpenGL/TRVVideoTextureCache.h"

void TRVVideoTextureCache::setTextureParameters(GLuint texture) {
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}
