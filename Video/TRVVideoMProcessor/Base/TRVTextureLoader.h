#pragma once
// Turns watermark images into GPU textures. Holds no state; one per process.
//
// GL textures hold the image's top row first (texture row 0), with premultiplied alpha, in the
// share group of the loader they are made with.

#include <GLES3/gl3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreGraphics/CGImage.h"
#include "Platform/GLKit/GLKTextureLoader.h"
#include "Platform/Metal/Metal.h"
#include "Platform/UIKit/UIImage.h"

class TRVTextureLoader {
public:
    static TRVTextureLoader& sharedTextureLoader();

    // Asynchronous load with the given loader; the completion runs on the global queue of default
    // priority with the texture info. A failed load calls nothing and logs nothing.
    void glkTextureLoader(const std::shared_ptr<GLKTextureLoader>& loader, const std::shared_ptr<UIImage>& image,
                          std::function<void(GLKTextureInfoPtr)> completion);

    // Metal: a new BGRA8Unorm texture of the size (shader-read and render-target) made by the
    // queue's device; null for an empty size.
    static std::shared_ptr<MTLTexture> texture2DWithBlankSize(CGSize size, const std::shared_ptr<MTLCommandQueue>& queue);
    // Metal: asynchronous load, top row first, premultiplied, no sRGB conversion; the completion
    // gets null at once for a null image. A failed load logs "load texture failed :%@" and calls
    // nothing.
    void texture2DWithImage(const std::shared_ptr<UIImage>& image, const std::shared_ptr<MTLCommandQueue>& queue,
                            std::function<void(std::shared_ptr<MTLTexture>)> completion);
    // Metal: synchronous RGBA8Unorm texture of dataForImage's pixels (null for a null image);
    // a mipmapped one has its lower levels generated before it is returned.
    static std::shared_ptr<MTLTexture> texture2DWithImage(const std::shared_ptr<UIImage>& image, bool mipmapped,
                                                          const std::shared_ptr<MTLCommandQueue>& queue);
    // The two loads above with the main bundle's image of that name; null (the completion with
    // null) when the bundle has none.
    static std::shared_ptr<MTLTexture> texture2DWithImageNamed(const std::string& name, bool mipmapped,
                                                               const std::shared_ptr<MTLCommandQueue>& queue);
    void texture2DWithImageNamed(const std::string& name, const std::shared_ptr<MTLCommandQueue>& queue,
                                 std::function<void(std::shared_ptr<MTLTexture>)> completion);
    // Fills the texture's lower levels on the queue and returns once that work has completed.
    static void generateMipmapsForTexture(const std::shared_ptr<MTLTexture>& texture,
                                          const std::shared_ptr<MTLCommandQueue>& queue);

    // The image's bitmap (null for a null image).
    static CGImageRef imageConvertToCGImageRef(const std::shared_ptr<UIImage>& image);

    // width x 4 x height bytes of premultiplied RGBA with the image's bottom row first; empty for
    // a null image.
    static std::vector<uint8_t> dataForImage(const std::shared_ptr<UIImage>& image);
    // A GL texture made in the current context from dataForImage (bottom row first), clamped,
    // linear; 0 for a null image.
    static GLuint createTextureWithImage(const std::shared_ptr<UIImage>& image);
    // Synchronous load in the current context, top row first; null on failure.
    static GLKTextureInfoPtr openGLTextureInfo(const std::shared_ptr<UIImage>& image);

private:
    TRVTextureLoader() = default;
};
