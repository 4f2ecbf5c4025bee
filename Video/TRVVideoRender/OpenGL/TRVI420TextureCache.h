#pragma once
// Three luminance textures of an I420 picture (any other buffer is asked for I420 first). Two
// sets alternate, so each upload writes the set the previous draw did not use. Padded rows are
// uploaded through the unpack row length on an API-3 context and packed into one reused buffer
// on API 2.

#include <cstdint>
#include <vector>

#include "Platform/OpenGLES/EAGLContext.h"
#include "Video/TRVVideoRender/OpenGL/TRVVideoTextureCache.h"

class TRVI420TextureCache : public TRVVideoTextureCache {
public:
    // Needs the context (or one of its share group) current: makes the six textures.
    explicit TRVI420TextureCache(const EAGLContextPtr& context);
    ~TRVI420TextureCache() override;
    TRVI420TextureCache(const TRVI420TextureCache&) = delete;
    TRVI420TextureCache& operator=(const TRVI420TextureCache&) = delete;

    bool uploadFrameToTextures(const TRVVideoRenderFrame& frame) override;
    GLuint yTexture() const { return textures_[3 * currentTextureSet_]; }
    GLuint uTexture() const { return textures_[3 * currentTextureSet_ + 1]; }
    GLuint vTexture() const { return textures_[3 * currentTextureSet_ + 2]; }

    void uploadPlane(const uint8_t* plane, GLuint texture, int64_t width, int64_t height, int64_t stride);
    // How often the packing buffer was used (uploads of padded rows without row length).
    uint64_t packedUploadCount() const { return packedUploads_; }
    size_t planeBufferSize() const { return planeBuffer_.size(); }

private:
    void setupTextures();

    bool hasUnpackRowLength_ = false;
    int32_t currentTextureSet_ = 0;
    GLuint textures_[6] = {};
    std::vector<uint8_t> planeBuffer_;
    uint64_t packedUploads_ = 0;
};
