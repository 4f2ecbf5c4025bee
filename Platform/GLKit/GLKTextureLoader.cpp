/*
 * Turns CGImages into OpenGL 2D textures. The synchronous form uploads on whatever context is
 * current and puts back the caller's texture binding and unpack alignment. The asynchronous form
 * runs on the loader's own queue. On first use it makes a context in the loader's share group,
 * trying ES3 and then ES2, and hands the result to the caller's queue or the main queue. The State
 * object, which holds the share group and that lazily made context, is what the queued work keeps,
 * so loads outlive the loader.
 */
#include "Platform/GLKit/GLKTextureLoader.h"

#include <optional>

namespace {

// Reads a flag: a bool counts as itself, an int64 counts when nonzero, and a missing dictionary, a
// missing key or any other type counts as false.
bool option(const CFPropertyDictionary* options, const char* key) {
    if (!options) return false;
    auto it = options->find(key);
    if (it == options->end()) return false;
    if (const bool* b = std::get_if<bool>(&it->second)) return *b;
    if (const int64_t* i = std::get_if<int64_t>(&it->second)) return *i != 0;
    return false;
}

NSErrorPtr loaderError(GLKTextureLoaderError code, const char* text) {
    return NSError::make(GLKTextureLoaderErrorDomain, code, text);
}

}  // namespace

// Without a share group there is nothing to make contexts in, so no loader is made.
std::shared_ptr<GLKTextureLoader> GLKTextureLoader::create(std::shared_ptr<EAGLSharegroup> sharegroup) {
    if (!sharegroup) return nullptr;
    return std::make_shared<GLKTextureLoader>(std::move(sharegroup), Key{});
}

GLKTextureLoader::GLKTextureLoader(std::shared_ptr<EAGLSharegroup> sharegroup, Key)
    : sharegroup_(sharegroup), queue_(dispatch_queue_create("GLKTextureLoader")), state_(std::make_shared<State>()) {
    state_->sharegroup = std::move(sharegroup);
}

GLKTextureLoader::~GLKTextureLoader() = default;

GLKTextureInfoPtr GLKTextureLoader::textureWithCGImage(const CGImageRef& image, const CFPropertyDictionary* options,
                                                       NSErrorPtr* outError) {
    // Fills outError only when the caller asked for it and always yields null.
    auto fail = [&](GLKTextureLoaderError code, const char* text) -> GLKTextureInfoPtr {
        if (outError) *outError = loaderError(code, text);
        return nullptr;
    };
    if (!image) return fail(GLKTextureLoaderErrorInvalidCGImage, "The image is missing.");
    if (!EAGLContext::currentContext()) return fail(GLKTextureLoaderErrorInvalidEAGLContext, "No current context.");

    const bool bottomLeft = option(options, GLKTextureLoaderOriginBottomLeft);
    const bool premultiply = option(options, GLKTextureLoaderApplyPremultiplication);
    const CGImageAlphaInfo alpha = image->alphaInfo();
    std::vector<uint8_t> pixels;
    GLKTextureInfoAlphaState state = GLKTextureInfoAlphaStateNone;
    // Straight alpha rows are copied unchanged, in reverse order when bottomLeft is set; with a
    // height of 4, row 0 of the texture reads source row 3.
    if (alpha == kCGImageAlphaLast && !premultiply) {
        // Straight alpha stays straight unless asked.
        pixels.resize(image->pixels().size());
        const size_t row = image->bytesPerRow();
        for (size_t y = 0; y < image->height(); ++y) {
            const size_t from = bottomLeft ? image->height() - 1 - y : y;
            std::copy_n(image->pixels().data() + from * row, row, pixels.data() + y * row);
        }
        state = GLKTextureInfoAlphaStateNonPremultiplied;
    } else {
        // All other alpha kinds are premultiplied. NoneSkipLast reports no alpha state because its
        // alpha byte carries nothing.
        pixels = image->premultipliedRGBA(bottomLeft);
        if (alpha != kCGImageAlphaNoneSkipLast) state = GLKTextureInfoAlphaStatePremultiplied;
    }

    // Drains earlier pending errors so the check after the upload sees only its own. The bound
    // keeps the loop finite.
    for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
    }
    // The caller's binding and alignment are saved so they can be restored after the upload.
    GLint oldBinding = 0, oldAlignment = 4;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &oldBinding);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &oldAlignment);
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Alignment 1 makes GL read the rows without assuming any padding.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(image->width()), static_cast<GLsizei>(image->height()),
                 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glPixelStorei(GL_UNPACK_ALIGNMENT, oldAlignment);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(oldBinding));
    // On failure the new name is deleted so no texture is left behind.
    if (glGetError() != GL_NO_ERROR) {
        glDeleteTextures(1, &name);
        return fail(GLKTextureLoaderErrorDataPreprocessingFailure, "The texture could not be made.");
    }

    auto info = std::make_shared<GLKTextureInfo>();
    info->name = name;
    info->target = GL_TEXTURE_2D;
    info->width = static_cast<GLuint>(image->width());
    info->height = static_cast<GLuint>(image->height());
    info->alphaState = state;
    info->textureOrigin = bottomLeft ? GLKTextureInfoOriginBottomLeft : GLKTextureInfoOriginTopLeft;
    return info;
}

void GLKTextureLoader::textureWithCGImage(const CGImageRef& image, const CFPropertyDictionary* options,
                                          const dispatch_queue_t& queue, GLKTextureLoaderCallback block) {
    // The options are copied because the caller's pointer need not outlive the call.
    std::optional<CFPropertyDictionary> opts;
    if (options) opts = *options;
    dispatch_queue_t target = queue ? queue : dispatch_get_main_queue();
    // The work holds the loader's state, not the loader, so the loader may go while loads run.
    dispatch_async(queue_, [state = state_, image, opts, target, block = std::move(block)]() mutable {
        NSErrorPtr error;
        GLKTextureInfoPtr info;
        // The context is made once per State and reused by later loads.
        if (!state->context) state->context = EAGLContext::create(kEAGLRenderingAPIOpenGLES3, state->sharegroup);
        if (!state->context) state->context = EAGLContext::create(kEAGLRenderingAPIOpenGLES2, state->sharegroup);
        if (!state->context || !EAGLContext::setCurrentContext(state->context)) {
            error = loaderError(GLKTextureLoaderErrorInvalidEAGLContext, "No context for the share group.");
        } else {
            // Runs the synchronous form with the loader's context current, and the error lands in
            // the reply.
            info = textureWithCGImage(image, opts ? &*opts : nullptr, &error);
            // Complete for every context of the group before anyone hears of it.
            glFinish();
            // Leaves no context current on the queue's thread between loads.
            EAGLContext::setCurrentContext(nullptr);
        }
        // Without a block the texture is still made, but no one is told of it.
        if (block) dispatch_async(target, [block = std::move(block), info, error] { block(info, error); });
    });
}
