/*
 * Turns watermark images into textures by way of their bitmap. Both GLKit loads, the asynchronous
 * one and the synchronous one, use one option set that keeps the top row first and premultiplies.
 * createTextureWithImage instead uploads the premultiplied RGBA bytes itself with plain GL calls
 * in the current context. Every path starts from imageConvertToCGImageRef and returns quietly (no
 * call, 0, empty or null) when the image gives no bitmap.
 */
#include "Video/TRVVideoMProcessor/Base/TRVTextureLoader.h"

#include "Platform/Dispatch/Dispatch.h"

namespace {

// Origin at the bottom-left off means texture row 0 is the image's top row, as the header states
// for GL textures.
CFPropertyDictionary topRowFirstOptions() {
    CFPropertyDictionary options;
    options[GLKTextureLoaderOriginBottomLeft] = false;
    // The marks are blended as premultiplied colour; images with straight alpha are converted.
    options[GLKTextureLoaderApplyPremultiplication] = true;
    return options;
}

}  // namespace

TRVTextureLoader& TRVTextureLoader::sharedTextureLoader() {
    // A function-local static, so it is built on the first call and the language makes that build
    // happen once even with several threads.
    static TRVTextureLoader loader;
    return loader;
}

void TRVTextureLoader::glkTextureLoader(const std::shared_ptr<GLKTextureLoader>& loader,
                                        const std::shared_ptr<UIImage>& image,
                                        std::function<void(GLKTextureInfoPtr)> completion) {
    auto cgImage = imageConvertToCGImageRef(image);
    // A null loader or an image without a bitmap returns before any load, so the completion is
    // never called.
    if (!loader || !cgImage) return;
    const auto options = topRowFirstOptions();
    loader->textureWithCGImage(cgImage, &options, dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT),
                               [completion = std::move(completion)](GLKTextureInfoPtr info, NSErrorPtr error) {
                                   // An error or empty info ends here without a message; the
                                   // caller learns of a failure only by never being called.
                                   if (error || !info) return;
                                   if (completion) completion(std::move(info));
                               });
}

CGImageRef TRVTextureLoader::imageConvertToCGImageRef(const std::shared_ptr<UIImage>& image) {
    return image ? image->CGImage() : nullptr;
}

std::vector<uint8_t> TRVTextureLoader::dataForImage(const std::shared_ptr<UIImage>& image) {
    auto cgImage = imageConvertToCGImageRef(image);
    if (!cgImage) return {};
    // The same call as in createTextureWithImage, so both give the bottom-row-first bytes the
    // header describes.
    return cgImage->premultipliedRGBA(true);
}

GLuint TRVTextureLoader::createTextureWithImage(const std::shared_ptr<UIImage>& image) {
    auto cgImage = imageConvertToCGImageRef(image);
    if (!cgImage) return 0;
    const auto pixels = cgImage->premultipliedRGBA(true);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Each RGBA row is width × 4 bytes, always a multiple of 4, so an alignment of 4 adds no
    // padding between rows.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(cgImage->width()),
                 static_cast<GLsizei>(cgImage->height()), 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    // Unbinding leaves the 2D target of the current context free for whatever binds next.
    glBindTexture(GL_TEXTURE_2D, 0);
    return texture;
}

GLKTextureInfoPtr TRVTextureLoader::openGLTextureInfo(const std::shared_ptr<UIImage>& image) {
    auto cgImage = imageConvertToCGImageRef(image);
    if (!cgImage) return nullptr;
    const auto options = topRowFirstOptions();
    return GLKTextureLoader::textureWithCGImage(cgImage, &options, nullptr);
}
