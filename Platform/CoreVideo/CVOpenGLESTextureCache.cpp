/*
 * Turns one plane of a pixel buffer into a GL_TEXTURE_2D by copying its rows, and copies GL_RGBA
 * or GL_BGRA_EXT textures back into their buffer. The cache's Impl is shared by the cache object
 * and by every texture made from it. It holds the context, the idle and doomed name lists under
 * one mutex, and scratch memory under another. A texture's destructor only files its name back
 * under the lock, with no GL call. takeIdle reuses those names, and takeIdle and deleteUnused
 * delete surplus ones, each under a ContextScope. Creation and write-back both clear stale GL
 * errors first, save and restore the binding and pixel-store state they change, and check
 * glGetError afterwards.
 */
#include "Platform/CoreVideo/CVOpenGLESTextureCache.h"

#include <libyuv/planar_functions.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <tuple>
#include <vector>

namespace {

// Released names kept for reuse per cache; more are deleted.
constexpr size_t kMaxIdleTextures = 8;

// Reuse key: a name is reused only for exactly the same stored internal format, size and format,
// so its existing storage fits a sub-image upload.
struct TextureKey {
    GLint internalFormat;
    GLsizei width;
    GLsizei height;
    GLenum format;
    bool operator==(const TextureKey&) const = default;
};

// Bytes per pixel of GL_UNSIGNED_BYTE data in the format; 0 marks a format the cache refuses,
// which creation turns into kCVReturnInvalidPixelFormat.
int bytesPerPixel(GLenum format) {
    switch (format) {
        case GL_LUMINANCE:
        case GL_ALPHA:
        case GL_RED:
            return 1;
        case GL_LUMINANCE_ALPHA:
        case GL_RG:
            return 2;
        case GL_RGBA:
        case GL_BGRA_EXT:
            return 4;
        default:
            return 0;
    }
}

// Byte order of 4-byte pixels, as channel letters in memory order.
const char* bufferOrder(OSType pixelFormat) {
    // Only the two 4-byte buffer formats have an order. Null means creation uploads the bytes
    // unchanged and write-back refuses the buffer.
    if (pixelFormat == kCVPixelFormatType_32BGRA) return "BGRA";
    if (pixelFormat == kCVPixelFormatType_32ARGB) return "ARGB";
    return nullptr;
}
// Any format other than GL_BGRA_EXT counts as RGBA; the result only matters for 4-byte formats.
const char* textureOrder(GLenum format) { return format == GL_BGRA_EXT ? "BGRA" : "RGBA"; }

// libyuv ARGBShuffle mask taking pixels of order `from` to order `to`.
void shuffleMask(const char* from, const char* to, uint8_t mask[16]) {
    // Example: from "BGRA" to "RGBA" finds R at 2, G at 1, B at 0 and A at 3, so the mask is
    // 2,1,0,3 for the first pixel and 6,5,4,7 for the second, and so on for all four pixels of the
    // 16-byte mask.
    for (int i = 0; i < 4; ++i) {
        // The orders used here all hold the same four letters, so strchr finds each one.
        int src = static_cast<int>(std::strchr(from, to[i]) - from);
        for (int p = 0; p < 4; ++p) mask[p * 4 + i] = static_cast<uint8_t>(p * 4 + src);
    }
}

// Looks for a whole token in the space-separated GL_EXTENSIONS string. A hit counts only when the
// string start or a space comes before it and a space or the end comes after it, so a name that is
// a prefix of a longer extension does not match. A context must be current.
bool hasExtension(const char* name) {
    const char* ext = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    if (!ext) return false;
    const size_t len = std::strlen(name);
    for (const char* p = std::strstr(ext, name); p; p = std::strstr(p + len, name))
        if ((p == ext || p[-1] == ' ') && (p[len] == ' ' || p[len] == '\0')) return true;
    return false;
}

}  // namespace

// Owned jointly by the cache object and every texture made from it, so it outlives whichever of
// them is released last; its destructor then deletes the remaining names.
struct CVOpenGLESTextureCache::Impl {
    std::shared_ptr<EAGLContext> context;

    std::mutex mutex;  // guards idle and doomed
    std::vector<std::pair<TextureKey, GLuint>> idle;  // most recently released last
    std::vector<GLuint> doomed;                       // released beyond the idle bound

    // Scratch for swizzles and packed rows; used under the caller's GL thread only.
    std::mutex scratchMutex;
    std::vector<uint8_t> scratch;
    std::vector<uint8_t> swizzled;
    int readBgra = -1;  // GL_EXT_read_format_bgra present: -1 unknown, 0 no, 1 yes

    // Makes a context of the cache's share group usable on this thread for the scope.
    class ContextScope {
    public:
        // A current context is used only if it shares the cache's share group, and it is never
        // replaced. Only when no context is current is the cache's own context made current, and
        // the destructor clears it again. es3() follows the API of the context actually in use.
        explicit ContextScope(const Impl& impl) {
            auto current = EAGLContext::currentContext();
            if (current) {
                ok_ = current->sharegroup() == impl.context->sharegroup();
                api_ = current->API();
            } else if (EAGLContext::setCurrentContext(impl.context)) {
                ok_ = true;
                borrowed_ = true;
                api_ = impl.context->API();
            }
        }
        ~ContextScope() {
            if (borrowed_) EAGLContext::setCurrentContext(nullptr);
        }
        bool ok() const { return ok_; }
        bool es3() const { return api_ == kEAGLRenderingAPIOpenGLES3; }

    private:
        bool ok_ = false;
        bool borrowed_ = false;
        EAGLRenderingAPI api_ = kEAGLRenderingAPIOpenGLES2;
    };

    // Runs on whichever thread releases a texture, so it only takes the lock and makes no GL call.
    // Example: with 8 names idle, the 9th release moves the oldest name, at the front, to doomed;
    // it is deleted on the next call made with a context current.
    void recycle(const TextureKey& key, GLuint name) {
        std::lock_guard lock(mutex);
        idle.emplace_back(key, name);
        if (idle.size() > kMaxIdleTextures) {
            doomed.push_back(idle.front().second);
            idle.erase(idle.begin());
        }
    }

    // Takes an idle name of the key (0 when none); deletes doomed names. Context current.
    GLuint takeIdle(const TextureKey& key) {
        std::vector<GLuint> toDelete;
        GLuint name = 0;
        {
            std::lock_guard lock(mutex);
            // Doomed names are taken out under the lock and deleted after the lock is dropped, so
            // glDeleteTextures runs without holding the mutex.
            toDelete.swap(doomed);
            // Searching from the back takes the most recently released name for the key.
            for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
                if (it->first == key) {
                    name = it->second;
                    // std::next(it).base() is the forward iterator of the element `it` points to.
                    idle.erase(std::next(it).base());
                    break;
                }
            }
        }
        if (!toDelete.empty()) glDeleteTextures(static_cast<GLsizei>(toDelete.size()), toDelete.data());
        return name;
    }

    // With allIdle set, both lists are emptied; without it, only doomed names go. A context of the
    // share group must be current.
    void deleteUnused(bool allIdle) {
        std::vector<GLuint> toDelete;
        {
            std::lock_guard lock(mutex);
            toDelete.swap(doomed);
            if (allIdle) {
                for (auto& entry : idle) toDelete.push_back(entry.second);
                idle.clear();
            }
        }
        if (!toDelete.empty()) glDeleteTextures(static_cast<GLsizei>(toDelete.size()), toDelete.data());
    }

    // A context is looked for only when names remain. If no context of the share group can be
    // used, the names are reported and left undeleted.
    ~Impl() {
        bool any = false;
        {
            std::lock_guard lock(mutex);
            any = !idle.empty() || !doomed.empty();
        }
        if (!any) return;
        ContextScope scope(*this);
        if (scope.ok()) {
            deleteUnused(true);
        } else {
            std::fprintf(stderr, "CVOpenGLESTextureCache: no context of its share group current; %zu names leaked\n",
                         idle.size() + doomed.size());
        }
    }
};

CVOpenGLESTextureCache::CVOpenGLESTextureCache(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
CVOpenGLESTextureCache::~CVOpenGLESTextureCache() = default;

// Counts only names waiting in idle; doomed names that await deletion are not included.
size_t CVOpenGLESTextureCache::idleTextureCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->idle.size();
}

CVOpenGLESTexture::CVOpenGLESTexture(std::shared_ptr<CVOpenGLESTextureCache::Impl> cache, CVPixelBufferRef image,
                                     Info info)
    : cache_(std::move(cache)), image_(std::move(image)), info_(info) {}

CVOpenGLESTexture::~CVOpenGLESTexture() {
    // A texture object exists only after a successful creation, so a nonzero name is live. Its key
    // is rebuilt from the stored values, the same ones takeIdle later matches against.
    if (info_.name) cache_->recycle(TextureKey{info_.internalFormat, info_.width, info_.height, info_.format}, info_.name);
}

CVReturn CVOpenGLESTextureCacheCreate(const CFPropertyDictionary*, const std::shared_ptr<EAGLContext>& eaglContext,
                                      const CFPropertyDictionary*, CVOpenGLESTextureCacheRef* cacheOut) {
    // The cache keeps a reference to the context, which it makes current whenever no context is
    // current during a call.
    if (!eaglContext || !cacheOut) return kCVReturnInvalidArgument;
    auto impl = std::make_shared<CVOpenGLESTextureCache::Impl>();
    impl->context = eaglContext;
    *cacheOut = std::make_shared<CVOpenGLESTextureCache>(std::move(impl));
    return kCVReturnSuccess;
}

namespace {

// Uploads rows of `width` pixels (bpp bytes each) at `stride` into the bound texture, either as
// a whole new image or as a sub-image of the existing storage.
void uploadRows(bool subImage, GLint internalFormat, GLsizei width, GLsizei height, GLenum format, const uint8_t* src,
                size_t stride, int bpp, bool es3, std::vector<uint8_t>& scratch) {
    const size_t rowBytes = static_cast<size_t>(width) * bpp;
    const uint8_t* pixels = src;
    GLint rowLength = 0;
    // Example: a width of 100 at 4 bytes gives 400-byte rows. On ES3 a 448-byte stride is sent as
    // GL_UNPACK_ROW_LENGTH 112. On ES2, which has no row length, or with a stride that is not a
    // multiple of bpp, such as 450, the rows are first packed tightly into scratch.
    if (stride != rowBytes) {
        if (es3 && stride % bpp == 0) {
            rowLength = static_cast<GLint>(stride / bpp);
        } else {
            scratch.resize(rowBytes * height);
            for (GLsizei y = 0; y < height; ++y) std::memcpy(scratch.data() + y * rowBytes, src + y * stride, rowBytes);
            pixels = scratch.data();
        }
    }
    GLint oldAlignment = 4, oldRowLength = 0;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &oldAlignment);
    // An alignment of 1 reads rows whose byte count is not a multiple of 4, such as a 3-pixel
    // 1-byte plane, without assumed padding. The old values are restored after the upload.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (es3) {
        glGetIntegerv(GL_UNPACK_ROW_LENGTH, &oldRowLength);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
    }
    // A sub-image upload reuses the storage of a name taken from idle, whose key guarantees the
    // same internal format, size and format.
    if (subImage)
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, format, GL_UNSIGNED_BYTE, pixels);
    else
        glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, width, height, 0, format, GL_UNSIGNED_BYTE, pixels);
    glPixelStorei(GL_UNPACK_ALIGNMENT, oldAlignment);
    if (es3) glPixelStorei(GL_UNPACK_ROW_LENGTH, oldRowLength);
}

}  // namespace

CVReturn CVOpenGLESTextureCacheCreateTextureFromImage(const CVOpenGLESTextureCacheRef& textureCache,
                                                      const CVPixelBufferRef& sourceImage, const CFPropertyDictionary*,
                                                      GLenum target, GLint internalFormat, GLsizei width,
                                                      GLsizei height, GLenum format, GLenum type, size_t planeIndex,
                                                      CVOpenGLESTextureRef* textureOut) {
    if (!textureCache || !sourceImage || !textureOut) return kCVReturnInvalidArgument;
    *textureOut = nullptr;
    // Only 2D targets and sizes of at least one pixel are accepted, before any GL state is
    // touched.
    if (target != GL_TEXTURE_2D || width < 1 || height < 1) return kCVReturnInvalidArgument;
    const int bpp = bytesPerPixel(format);
    if (bpp == 0 || type != GL_UNSIGNED_BYTE) return kCVReturnInvalidPixelFormat;

    size_t planeWidth, planeHeight, planeBpp;
    const OSType pixelFormat = sourceImage->pixelFormatType();
    if (sourceImage->isPlanar()) {
        if (planeIndex >= sourceImage->planeCount()) return kCVReturnInvalidArgument;
        planeWidth = sourceImage->widthOfPlane(planeIndex);
        planeHeight = sourceImage->heightOfPlane(planeIndex);
        // The three-plane 4:2:0 format has one byte per pixel in every plane; other planar formats
        // are taken as 1 byte in plane 0 and 2 bytes in later planes.
        planeBpp = (pixelFormat == kCVPixelFormatType_420YpCbCr8Planar || planeIndex == 0) ? 1 : 2;
    } else {
        if (planeIndex != 0) return kCVReturnInvalidArgument;
        planeWidth = sourceImage->width();
        planeHeight = sourceImage->height();
        planeBpp = 4;
    }
    // The format's bytes per pixel must match the plane's. For a 32BGRA buffer only GL_RGBA or
    // GL_BGRA_EXT pass; for a luma plane only 1-byte formats pass.
    if (static_cast<size_t>(bpp) != planeBpp) return kCVReturnInvalidPixelFormat;
    // A texture smaller than the plane covers its top-left region, since rows are read from the
    // plane's origin at the plane's stride.
    if (static_cast<size_t>(width) > planeWidth || static_cast<size_t>(height) > planeHeight)
        return kCVReturnInvalidArgument;

    auto& impl = *textureCache->impl();
    CVOpenGLESTextureCache::Impl::ContextScope scope(impl);
    // Fails when the current context belongs to another share group.
    if (!scope.ok()) return kCVReturnInvalidArgument;

    // The BGRA extension wants internal format == format.
    const GLint storedInternal = format == GL_BGRA_EXT ? GL_BGRA_EXT : internalFormat;
    const TextureKey key{storedInternal, width, height, format};

    // The lock must be held before the base address is read, as the buffer returns null when
    // unlocked; no return sits between this lock and its unlock.
    if (CVPixelBufferLockBaseAddress(sourceImage, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess)
        return kCVReturnError;
    const auto* base = static_cast<const uint8_t*>(sourceImage->isPlanar() ? sourceImage->baseAddressOfPlane(planeIndex)
                                                                           : sourceImage->baseAddress());
    const size_t stride = sourceImage->isPlanar() ? sourceImage->bytesPerRowOfPlane(planeIndex) : sourceImage->bytesPerRow();

    GLint oldBinding = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &oldBinding);
    // Clears up to 16 stale errors, so the glGetError after the upload reports only this call's
    // failures.
    for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
    }

    // Doomed names are deleted here as well, since a context is now current.
    GLuint name = impl.takeIdle(key);
    const bool reuse = name != 0;
    if (!reuse) glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    // Sampling parameters are set only on new names; a reused name keeps the ones set when it was
    // made.
    if (!reuse) {
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }

    {
        // The scratch buffers are shared by every call on this cache, so the lock covers their
        // whole use.
        std::lock_guard scratchLock(impl.scratchMutex);
        const char* from = bpp == 4 ? bufferOrder(pixelFormat) : nullptr;
        const char* to = textureOrder(format);
        // Example: a 32BGRA buffer asked for as GL_RGBA is shuffled from BGRA to RGBA, while as
        // GL_BGRA_EXT it is uploaded unchanged; a 32ARGB buffer is shuffled for either format.
        if (from && std::strcmp(from, to) != 0) {
            // Reorder the channels so that sampling gives the picture's true colours.
            uint8_t mask[16];
            shuffleMask(from, to, mask);
            impl.swizzled.resize(static_cast<size_t>(width) * height * 4);
            // The shuffled copy is tightly packed, so it is uploaded with a stride of width*4.
            libyuv::ARGBShuffle(base, static_cast<int>(stride), impl.swizzled.data(), width * 4, mask, width, height);
            uploadRows(reuse, storedInternal, width, height, format, impl.swizzled.data(),
                       static_cast<size_t>(width) * 4, 4, scope.es3(), impl.scratch);
        } else {
            uploadRows(reuse, storedInternal, width, height, format, base, stride, bpp, scope.es3(), impl.scratch);
        }
    }
    CVPixelBufferUnlockBaseAddress(sourceImage, kCVPixelBufferLock_ReadOnly);

    // On failure the name, new or reused, is deleted instead of recycled. The previous binding is
    // restored in both cases.
    const GLenum error = glGetError();
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(oldBinding));
    if (error != GL_NO_ERROR) {
        glDeleteTextures(1, &name);
        return kCVReturnError;
    }
    CVOpenGLESTexture::Info info{GL_TEXTURE_2D, name, storedInternal, width, height, format, type, planeIndex};
    *textureOut = std::make_shared<CVOpenGLESTexture>(textureCache->impl(), sourceImage, info);
    return kCVReturnSuccess;
}

void CVOpenGLESTextureCacheFlush(const CVOpenGLESTextureCacheRef& textureCache, CVOptionFlags) {
    if (!textureCache) return;
    auto& impl = *textureCache->impl();
    CVOpenGLESTextureCache::Impl::ContextScope scope(impl);
    // Without a usable context nothing is deleted; the names wait for a later call.
    if (scope.ok()) impl.deleteUnused(true);
}

CVReturn CVOpenGLESTextureWriteBackToImage(const CVOpenGLESTextureRef& texture) {
    if (!texture) return kCVReturnInvalidArgument;
    const auto& info = texture->info();
    const CVPixelBufferRef& image = texture->image();
    const char* bufOrder = bufferOrder(image->pixelFormatType());
    // Only 4-byte textures over a 32BGRA or 32ARGB buffer can be written back.
    if ((info.format != GL_RGBA && info.format != GL_BGRA_EXT) || !bufOrder) return kCVReturnUnsupported;

    auto& impl = *texture->cache();
    CVOpenGLESTextureCache::Impl::ContextScope scope(impl);
    if (!scope.ok()) return kCVReturnInvalidArgument;
    for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
    }

    // On ES3 only the read binding is replaced, which leaves the draw framebuffer alone. ES2 has a
    // single binding, restored at the end.
    const GLenum readTarget = scope.es3() ? GL_READ_FRAMEBUFFER : GL_FRAMEBUFFER;
    GLint oldFramebuffer = 0;
    glGetIntegerv(scope.es3() ? GL_READ_FRAMEBUFFER_BINDING : GL_FRAMEBUFFER_BINDING, &oldFramebuffer);
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(readTarget, framebuffer);
    glFramebufferTexture2D(readTarget, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, info.name, 0);
    CVReturn result = kCVReturnSuccess;
    if (glCheckFramebufferStatus(readTarget) != GL_FRAMEBUFFER_COMPLETE) result = kCVReturnError;

    // The buffer is locked for writing; a failed lock becomes kCVReturnError.
    if (result == kCVReturnSuccess && CVPixelBufferLockBaseAddress(image, 0) == kCVReturnSuccess) {
        auto* base = static_cast<uint8_t*>(image->baseAddress());
        const size_t stride = image->bytesPerRow();
        const size_t rowBytes = static_cast<size_t>(info.width) * 4;
        // Read in the order the texture stores when the implementation allows it.
        GLenum readFormat = GL_RGBA;
        if (info.format == GL_BGRA_EXT) {
            std::lock_guard scratchLock(impl.scratchMutex);
            // The extension lookup runs once per cache and is remembered.
            if (impl.readBgra < 0) impl.readBgra = hasExtension("GL_EXT_read_format_bgra") ? 1 : 0;
            if (impl.readBgra == 1) readFormat = GL_BGRA_EXT;
        }
        const char* readOrder = readFormat == GL_BGRA_EXT ? "BGRA" : "RGBA";

        GLint oldAlignment = 4, oldRowLength = 0;
        glGetIntegerv(GL_PACK_ALIGNMENT, &oldAlignment);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        if (scope.es3()) glGetIntegerv(GL_PACK_ROW_LENGTH, &oldRowLength);

        // glReadPixels returns once the drawing into the texture has finished.
        if (std::strcmp(readOrder, bufOrder) == 0 && (stride == rowBytes || (scope.es3() && stride % 4 == 0))) {
            // This branch reads straight into the buffer when the channel orders agree and either
            // the rows are contiguous or, on ES3, GL_PACK_ROW_LENGTH can give the stride in
            // pixels.
            if (scope.es3()) glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(stride / 4));
            glReadPixels(0, 0, info.width, info.height, readFormat, GL_UNSIGNED_BYTE, base);
        } else {
            // Otherwise the pixels are read tightly packed into scratch, then shuffled into the
            // buffer's order and stride. Example: a GL_BGRA_EXT texture without the read extension
            // is read as RGBA and shuffled back to BGRA with 2,1,0,3 per pixel.
            std::lock_guard scratchLock(impl.scratchMutex);
            impl.scratch.resize(rowBytes * info.height);
            if (scope.es3()) glPixelStorei(GL_PACK_ROW_LENGTH, 0);
            glReadPixels(0, 0, info.width, info.height, readFormat, GL_UNSIGNED_BYTE, impl.scratch.data());
            uint8_t mask[16];
            shuffleMask(readOrder, bufOrder, mask);
            libyuv::ARGBShuffle(impl.scratch.data(), static_cast<int>(rowBytes), base, static_cast<int>(stride), mask,
                                info.width, info.height);
        }
        glPixelStorei(GL_PACK_ALIGNMENT, oldAlignment);
        if (scope.es3()) glPixelStorei(GL_PACK_ROW_LENGTH, oldRowLength);
        CVPixelBufferUnlockBaseAddress(image, 0);
        // Errors from the read are checked after unlocking, so the buffer is unlocked either way.
        if (glGetError() != GL_NO_ERROR) result = kCVReturnError;
    } else if (result == kCVReturnSuccess) {
        result = kCVReturnError;
    }

    glBindFramebuffer(readTarget, static_cast<GLuint>(oldFramebuffer));
    glDeleteFramebuffers(1, &framebuffer);
    return result;
}

GLenum CVOpenGLESTextureGetTarget(const CVOpenGLESTextureRef& texture) {
    return texture ? texture->info().target : 0;
}
GLuint CVOpenGLESTextureGetName(const CVOpenGLESTextureRef& texture) { return texture ? texture->info().name : 0; }
// Always false: rows are uploaded in the plane's own order, first row first.
bool CVOpenGLESTextureIsFlipped(const CVOpenGLESTextureRef&) { return false; }
CVPixelBufferRef CVOpenGLESTextureGetImageBuffer(const CVOpenGLESTextureRef& texture) {
    return texture ? texture->image() : nullptr;
}
