/*
 * Creates textures, framebuffers, renderbuffers, vertex arrays and buffers in the current context,
 * and pairs a framebuffer name with a sized texture in a TRVMPGLftbo record. The two record
 * builders work in a different order: getGLFTBO1 sets filters and wraps through generateTexture
 * before allocating storage, while getGLFTBO allocates storage first and then sets them on the
 * same binding. resetGLftbo deletes a record's objects and rebuilds it through getGLFTBO1 with the
 * options the record kept. Some calls leave GL state changed: texture unit 1 stays active, and the
 * buffer builders leave their buffer bound.
 */
#include "Video/TRVVideoBasic/Base/OpenGL/TRVMPGLHelper.h"

#include <algorithm>

#include "Video/TRVVideoBasic/Base/OpenGL/TRVMPGLftbo.h"

namespace {

// Clamps a requested side to the range 0 to 16384 before the GL call, so -5 becomes 0 and 20000
// becomes 16384.
GLsizei clampSize(int64_t n) { return static_cast<GLsizei>(std::clamp<int64_t>(n, 0, 16384)); }

// Gives level-0 storage with no initial data to whichever 2D texture is bound, so the caller must
// bind the texture first.
void allocateStorage(const TRVMPGLTextureOptions& options, int64_t width, int64_t height) {
    glTexImage2D(GL_TEXTURE_2D, 0, TRVMPGLHelper::storageInternalFormat(options), clampSize(width), clampSize(height), 0,
                 options.format, options.type, nullptr);
}

void setParameters(const TRVMPGLTextureOptions& options) {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(options.minFilter));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(options.magFilter));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, static_cast<GLint>(options.wrapS));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, static_cast<GLint>(options.wrapT));
}

}  // namespace

TRVMPGLTextureOptions TRVMPGLHelper::getDefaultTextureOptions() {
    return TRVMPGLTextureOptions{GL_LINEAR, GL_LINEAR, GL_CLAMP_TO_EDGE, GL_CLAMP_TO_EDGE,
                                 GL_RGBA, GL_BGRA_EXT, GL_UNSIGNED_BYTE};
}

GLint TRVMPGLHelper::storageInternalFormat(const TRVMPGLTextureOptions& options) {
    // Mesa's BGRA extension wants the internal format to match the format.
    return options.format == GL_BGRA_EXT ? GL_BGRA_EXT : static_cast<GLint>(options.internalFormat);
}

GLuint TRVMPGLHelper::generateTexture(const TRVMPGLTextureOptions& options) {
    // Unit 1 is still active after the return, so later texture binds in this context go to unit 1
    // until something changes it.
    glActiveTexture(GL_TEXTURE1);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    setParameters(options);
    glBindTexture(GL_TEXTURE_2D, 0);
    return texture;
}

GLuint TRVMPGLHelper::generateFrameBuffer() {
    GLuint name = 0;
    glGenFramebuffers(1, &name);
    return name;
}

GLuint TRVMPGLHelper::generateRenderBuffer() {
    GLuint name = 0;
    glGenRenderbuffers(1, &name);
    return name;
}

GLuint TRVMPGLHelper::generateDepthRenderBuffer() {
    GLuint name = 0;
    glGenRenderbuffers(1, &name);
    return name;
}

GLuint TRVMPGLHelper::generateVertexArray() {
    GLuint name = 0;
    glGenVertexArrays(1, &name);
    return name;
}

GLuint TRVMPGLHelper::generateVertexBuffer() {
    GLuint name = 0;
    glGenBuffers(1, &name);
    glBindBuffer(GL_ARRAY_BUFFER, name);
    // 64 bytes holds four vertices of four floats each, which is the stride-16 layout that the
    // shader attributes expect.
    glBufferData(GL_ARRAY_BUFFER, 64, nullptr, GL_DYNAMIC_DRAW);
    return name;
}

GLuint TRVMPGLHelper::generateIndexBuffer() {
    GLuint name = 0;
    glGenBuffers(1, &name);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, name);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, 1, nullptr, GL_STATIC_DRAW);
    return name;
}

void TRVMPGLHelper::deleteFTBuffer(const std::shared_ptr<TRVMPGLftbo>& ftbo) {
    if (!ftbo) return;
    // Only non-zero names are deleted, and both are then zeroed, so a second call on the same
    // record does nothing; a null record is ignored.
    if (ftbo->texture) glDeleteTextures(1, &ftbo->texture);
    if (ftbo->framebuffer) glDeleteFramebuffers(1, &ftbo->framebuffer);
    ftbo->texture = 0;
    ftbo->framebuffer = 0;
}

std::shared_ptr<TRVMPGLftbo> TRVMPGLHelper::getGLFTBO1(const TRVMPGLTextureOptions& options, int64_t width,
                                                       int64_t height) {
    auto record = std::make_shared<TRVMPGLftbo>();
    record->framebuffer = generateFrameBuffer();
    record->texture = generateTexture(options);
    glBindTexture(GL_TEXTURE_2D, record->texture);
    allocateStorage(options, width, height);
    glBindTexture(GL_TEXTURE_2D, 0);
    // The record keeps the requested size, not the clamped one that was passed to GL.
    record->width = width;
    record->height = height;
    record->defaultTextureOptions = options;
    return record;
}

std::shared_ptr<TRVMPGLftbo> TRVMPGLHelper::getGLFTBO(const TRVMPGLTextureOptions& options, int64_t width,
                                                      int64_t height) {
    auto record = std::make_shared<TRVMPGLftbo>();
    glGenFramebuffers(1, &record->framebuffer);
    glGenTextures(1, &record->texture);
    glBindTexture(GL_TEXTURE_2D, record->texture);
    allocateStorage(options, width, height);
    setParameters(options);
    // Binding creates the framebuffer object, but nothing is attached to it, and it is unbound
    // again before the return.
    glBindFramebuffer(GL_FRAMEBUFFER, record->framebuffer);
    record->width = width;
    record->height = height;
    record->defaultTextureOptions = options;
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return record;
}

std::shared_ptr<TRVMPGLftbo> TRVMPGLHelper::resetGLftbo(const std::shared_ptr<TRVMPGLftbo>& ftbo, int64_t width,
                                                        int64_t height) {
    // The options are copied before deleteFTBuffer runs, so the rebuilt texture keeps the old
    // filters, wraps and formats.
    const TRVMPGLTextureOptions options = ftbo ? ftbo->defaultTextureOptions : TRVMPGLTextureOptions{};
    deleteFTBuffer(ftbo);
    return getGLFTBO1(options, width, height);
}

int64_t TRVMPGLHelper::drawableWidth() const {
    GLint width = 0;
    // Reads from whatever renderbuffer is bound; with none bound the query fails and 0 is
    // returned.
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &width);
    return width;
}

int64_t TRVMPGLHelper::drawableHeight() const {
    GLint height = 0;
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_HEIGHT, &height);
    return height;
}
