/*
 * Tests the texture cache that wraps pixel-buffer planes as OpenGL ES textures. It validates each
 * request against the plane's size and byte layout, writes rendered texels back into the buffer,
 * and keeps released texture names idle for reuse until a flush. The fixture creates a GL context
 * and a cache on it. renderInto makes a new pixel buffer, attaches a texture of it to a
 * framebuffer, runs a draw and writes the result back, so tests can read pixels straight from the
 * buffer. Conversions are checked pixel by pixel against the test pictures. The ES2 case covers
 * padded rows on a context without row-length support.
 */
#include "Platform/CoreVideo/CVOpenGLESTextureCache.h"

#include <gtest/gtest.h>

#include <thread>

#include "Video/TRVVideoBasic/Base/OpenGL/TRVDefaultShader.h"
#include "Video/TRVVideoBasic/Base/OpenGL/TRVMPGLHelper.h"
#include "tests/support/video/GLTestContext.h"
#include "tests/support/video/PngDump.h"
#include "tests/support/video/VideoTestPictures.h"

using namespace trvtest;

namespace {

// Corners of the whole clip space in the order bottom-left, bottom-right, top-left, top-right, so
// the draw covers every pixel of the viewport.
const float kPositions[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
// Top row first: output row 0 samples texture row 0.
const float kTopFirst[8] = {0, 0, 1, 0, 0, 1, 1, 1};

class TextureCache : public ::testing::Test {
protected:
    void SetUp() override {
        // Every later GL call needs a working context, so the fixture stops here without one; the
        // cache is created on this same context.
        ASSERT_TRUE(gl_.ok());
        ASSERT_EQ(CVOpenGLESTextureCacheCreate(nullptr, gl_.context(), nullptr, &cache_), kCVReturnSuccess);
    }
    CVOpenGLESTextureRef make(const CVPixelBufferRef& buffer, GLint internal, GLsizei w, GLsizei h, GLenum format,
                              size_t plane, CVReturn* status = nullptr) {
        CVOpenGLESTextureRef texture;
        // Always asks for a 2D texture of unsigned bytes; the status reaches the caller only when
        // it passes a place for it.
        const CVReturn r = CVOpenGLESTextureCacheCreateTextureFromImage(cache_, buffer, nullptr, GL_TEXTURE_2D, internal,
                                                                        w, h, format, GL_UNSIGNED_BYTE, plane, &texture);
        if (status) *status = r;
        return texture;
    }
    // Draws `draw` into a texture made from a new pixel buffer of the format and writes it back.
    CVPixelBufferRef renderInto(OSType format, int w, int h, const std::function<void()>& draw) {
        CVPixelBufferRef target;
        CVPixelBufferAttributes attributes;
        attributes.ioSurfaceBacked = true;
        EXPECT_EQ(CVPixelBufferCreate(w, h, format, &attributes, &target), kCVReturnSuccess);
        const TRVMPGLTextureOptions o = TRVMPGLHelper::getDefaultTextureOptions();
        // The render target is plane 0 of the new buffer, in the helper's default texture formats.
        auto texture = make(target, static_cast<GLint>(o.internalFormat), w, h, o.format, 0);
        EXPECT_TRUE(texture);
        GLuint framebuffer = TRVMPGLHelper::generateFrameBuffer();
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, CVOpenGLESTextureGetName(texture), 0);
        EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
        glViewport(0, 0, w, h);
        // Clearing to opaque black first means any pixel the draw misses shows as black rather
        // than as leftover memory.
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        draw();
        // Copies the rendered texels into the pixel buffer, which is what rgbAt later reads.
        EXPECT_EQ(CVOpenGLESTextureWriteBackToImage(texture), kCVReturnSuccess);
        // Unbinds and deletes the framebuffer, so each call leaves no framebuffer binding behind.
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &framebuffer);
        return target;
    }

    GLTestContext gl_;
    CVOpenGLESTextureCacheRef cache_;
    TRVDefaultShader shader_;
};

TEST_F(TextureCache, NV12PlanesRenderIntoABGRAPixelBuffer) {
    constexpr int W = 50, H = 30;  // padded rows in both planes
    auto nv12 = makeYUVBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, W, H, yuvQuadrants(W, H));
    // Guards the premise: a plane with no padding would not exercise row-pitch handling.
    ASSERT_GT(CVPixelBufferGetBytesPerRowOfPlane(nv12, 0), static_cast<size_t>(W));
    auto y = make(nv12, GL_LUMINANCE, W, H, GL_LUMINANCE, 0);
    // The chroma plane holds interleaved Cb and Cr pairs at half width and height, so a
    // two-channel luminance-alpha texture of W / 2 × H / 2 = 25 × 15 fits it exactly.
    auto uv = make(nv12, GL_LUMINANCE_ALPHA, W / 2, H / 2, GL_LUMINANCE_ALPHA, 1);
    ASSERT_TRUE(y && uv);
    EXPECT_FALSE(CVOpenGLESTextureIsFlipped(y));
    EXPECT_EQ(CVOpenGLESTextureGetTarget(y), static_cast<GLenum>(GL_TEXTURE_2D));

    auto out = renderInto(kCVPixelFormatType_32BGRA, W, H, [&] {
        // Samples luma from y and chroma from uv, and writes RGB into the BGRA target.
        shader_.applyShadingNV12ForVertexCoordinates(kPositions, kTopFirst, CVOpenGLESTextureGetName(y),
                                                     CVOpenGLESTextureGetName(uv));
    });
    dumpPNGIfAsked("videobasic_texturecache_nv12_to_bgra", toRGBA(out), W, H);
    // Away from the quadrant borders every pixel is its quadrant's colour, top row first.
    for (int py = 0; py < H; ++py) {
        for (int px = 0; px < W; ++px) {
            // Pixels within two of the centre lines, here columns 23–27 and rows 13–17, are
            // skipped because filtering and half-size chroma blend neighbouring quadrants there.
            if (std::abs(px - W / 2) < 3 || std::abs(py - H / 2) < 3) continue;
            const YUV c = quadrantYUV(px, py, W, H);
            // Luma is scaled to 0–1 and chroma is centred on zero by subtracting 0.5; each channel
            // is then clamped to 0–1 and scaled back to 0–255, with a tolerance of two levels.
            const double yy = c.y / 255.0, u = c.u / 255.0 - 0.5, v = c.v / 255.0 - 0.5;
            const RGB got = rgbAt(out, px, py);
            ASSERT_NEAR(got.r, std::clamp(yy + 1.403 * v, 0.0, 1.0) * 255, 2) << px << "," << py;
            ASSERT_NEAR(got.g, std::clamp(yy - 0.344 * u - 0.714 * v, 0.0, 1.0) * 255, 2) << px << "," << py;
            ASSERT_NEAR(got.b, std::clamp(yy + 1.770 * u, 0.0, 1.0) * 255, 2) << px << "," << py;
        }
    }
}

TEST_F(TextureCache, ARGBBuffersKeepTheirColours) {
    constexpr int W = 20, H = 10;
    // An ARGB picture sampled through a GL_BGRA texture, rendered back into ARGB and BGRA buffers.
    auto argb = makeRGBBuffer(kCVPixelFormatType_32ARGB, W, H, quadrants(W, H));
    // The ARGB buffer is wrapped as a GL_BGRA_EXT texture, so the cache has to reorder the bytes
    // for the colours to come out right.
    auto texture = make(argb, GL_RGBA, W, H, GL_BGRA_EXT, 0);
    ASSERT_TRUE(texture);
    for (OSType format : {kCVPixelFormatType_32ARGB, kCVPixelFormatType_32BGRA}) {
        auto out = renderInto(format, W, H, [&] {
            shader_.applyShadingRGBForVertexCoordinates(kPositions, kTopFirst, CVOpenGLESTextureGetName(texture));
        });
        // Checks one pixel inside each quadrant, one in from each edge, in both output formats.
        for (int py : {1, H - 2})
            for (int px : {1, W - 2}) EXPECT_EQ(rgbAt(out, px, py), quadrantColor(px, py, W, H)) << format;
    }
    // The same picture asked for as GL_RGBA is reordered as well.
    auto rgbaTexture = make(argb, GL_RGBA, W, H, GL_RGBA, 0);
    // Reads the texture directly, with no render pass: red at the top-left means the ARGB bytes
    // were reordered into RGBA too.
    const auto read = readTextureRGBA(CVOpenGLESTextureGetName(rgbaTexture), W, H);
    EXPECT_EQ(read[0], 255);  // red at the top-left
    EXPECT_EQ(read[1], 0);
}

TEST_F(TextureCache, ReleasedNamesAreReusedWithSubImageUploads) {
    constexpr int W = 16, H = 16;
    auto first = makeRGBBuffer(kCVPixelFormatType_32BGRA, W, H, [](int, int) { return RGB{10, 20, 30}; });
    auto second = makeRGBBuffer(kCVPixelFormatType_32BGRA, W, H, [](int, int) { return RGB{200, 100, 50}; });
    GLuint name = 0;
    {
        // The texture lives only in this block; leaving the block hands its name back to the cache
        // as idle.
        auto t = make(first, GL_RGBA, W, H, GL_BGRA_EXT, 0);
        name = CVOpenGLESTextureGetName(t);
        EXPECT_EQ(cache_->idleTextureCount(), 0u);
    }
    EXPECT_EQ(cache_->idleTextureCount(), 1u);
    // A request of the same size and format reuses the idle name and uploads the new buffer's
    // pixels into it.
    auto again = make(second, GL_RGBA, W, H, GL_BGRA_EXT, 0);
    EXPECT_EQ(CVOpenGLESTextureGetName(again), name);
    EXPECT_EQ(cache_->idleTextureCount(), 0u);
    // The read shows the second buffer's colour, so the reused name carries the new data rather
    // than the first picture.
    const auto read = readTextureRGBA(name, W, H);
    EXPECT_EQ((std::array<int, 3>{read[0], read[1], read[2]}), (std::array<int, 3>{200, 100, 50}));
    EXPECT_EQ(CVOpenGLESTextureGetImageBuffer(again), second);

    // A texture released on another thread comes back too, and a flush frees idle names.
    std::thread([t = std::move(again)]() mutable { t.reset(); }).join();
    // The texture was moved into the thread and dropped there, yet its name still reaches this
    // cache's idle list.
    EXPECT_EQ(cache_->idleTextureCount(), 1u);
    // A flush with no options deletes the idle name, which glIsTexture then confirms.
    CVOpenGLESTextureCacheFlush(cache_, 0);
    EXPECT_EQ(cache_->idleTextureCount(), 0u);
    EXPECT_FALSE(glIsTexture(name));
}

TEST_F(TextureCache, RequestsThatDoNotFitThePlaneAreRefused) {
    // A 16 × 8 NV12 buffer has a one-byte 16 × 8 luma plane and a two-byte 8 × 4 chroma plane; the
    // cases below are measured against these sizes.
    auto nv12 = makeYUVBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 16, 8, yuvRamp());
    auto bgra = makeRGBBuffer(kCVPixelFormatType_32BGRA, 16, 8, quadrants(16, 8));
    struct Case {
        const char* name;
        CVPixelBufferRef buffer;
        GLenum target;
        GLsizei w, h;
        GLenum format;
        GLenum type;
        size_t plane;
        CVReturn expected;
    };
    // Each case breaks one rule: a size beyond the plane, a plane index the biplanar buffer lacks,
    // a format whose bytes per texel differ from the plane's, a type other than unsigned byte, a
    // target other than 2D, a zero size, or no buffer.
    const Case cases[] = {
        {"wider than the plane", nv12, GL_TEXTURE_2D, 17, 8, GL_LUMINANCE, GL_UNSIGNED_BYTE, 0, kCVReturnInvalidArgument},
        {"chroma plane at full size", nv12, GL_TEXTURE_2D, 16, 8, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, 1,
         kCVReturnInvalidArgument},
        {"no such plane", nv12, GL_TEXTURE_2D, 8, 4, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, 2, kCVReturnInvalidArgument},
        {"four bytes from a one-byte plane", nv12, GL_TEXTURE_2D, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, 0,
         kCVReturnInvalidPixelFormat},
        {"float texels", bgra, GL_TEXTURE_2D, 16, 8, GL_RGBA, GL_FLOAT, 0, kCVReturnInvalidPixelFormat},
        {"cube map", bgra, GL_TEXTURE_CUBE_MAP, 16, 8, GL_RGBA, GL_UNSIGNED_BYTE, 0, kCVReturnInvalidArgument},
        {"empty", bgra, GL_TEXTURE_2D, 0, 8, GL_RGBA, GL_UNSIGNED_BYTE, 0, kCVReturnInvalidArgument},
        {"no buffer", nullptr, GL_TEXTURE_2D, 16, 8, GL_RGBA, GL_UNSIGNED_BYTE, 0, kCVReturnInvalidArgument},
    };
    for (const Case& c : cases) {
        CVOpenGLESTextureRef texture;
        EXPECT_EQ(CVOpenGLESTextureCacheCreateTextureFromImage(cache_, c.buffer, nullptr, c.target, GL_RGBA, c.w, c.h,
                                                               c.format, c.type, c.plane, &texture),
                  c.expected)
            << c.name;
        // On every refusal the output texture is left empty.
        EXPECT_FALSE(texture) << c.name;
    }
    auto luminance = make(nv12, GL_LUMINANCE, 16, 8, GL_LUMINANCE, 0);
    // Write-back is refused both for the luminance texture and for no texture at all.
    EXPECT_EQ(CVOpenGLESTextureWriteBackToImage(luminance), kCVReturnUnsupported);
    EXPECT_EQ(CVOpenGLESTextureWriteBackToImage(nullptr), kCVReturnInvalidArgument);
}

TEST_F(TextureCache, NeedsAContextOfItsShareGroup) {
    auto bgra = makeRGBBuffer(kCVPixelFormatType_32BGRA, 8, 8, quadrants(8, 8));
    // Starts as a failure value, so a success can only come from the call made in the thread.
    CVReturn status = kCVReturnError;
    CVOpenGLESTextureRef fromBorrowed;
    // No context current on this thread: the cache's own context is borrowed for the call.
    std::thread([&] {
        CVOpenGLESTextureCacheRef own;
        // A second context in the fixture's share group gives this thread's cache a context of its
        // own, without making that context current.
        auto context = EAGLContext::create(kEAGLRenderingAPIOpenGLES3, gl_.context()->sharegroup());
        CVOpenGLESTextureCacheCreate(nullptr, context, nullptr, &own);
        status = CVOpenGLESTextureCacheCreateTextureFromImage(own, bgra, nullptr, GL_TEXTURE_2D, GL_RGBA, 8, 8,
                                                              GL_BGRA_EXT, GL_UNSIGNED_BYTE, 0, &fromBorrowed);
        // The borrowed context is not left current on the thread after the call.
        EXPECT_EQ(EAGLContext::currentContext(), nullptr);
    }).join();
    EXPECT_EQ(status, kCVReturnSuccess);
    // The name is valid in the whole share group.
    EXPECT_EQ(readTextureRGBA(CVOpenGLESTextureGetName(fromBorrowed), 8, 8)[0], 255);

    // A context of another group is current: refused.
    std::thread([&] {
        // Constructing the test context makes a context of a new share group current on this
        // thread.
        GLTestContext stranger;
        CVOpenGLESTextureRef texture;
        // Uses the fixture's cache, whose context belongs to a different group from the current
        // one.
        status = CVOpenGLESTextureCacheCreateTextureFromImage(cache_, bgra, nullptr, GL_TEXTURE_2D, GL_RGBA, 8, 8,
                                                              GL_BGRA_EXT, GL_UNSIGNED_BYTE, 0, &texture);
    }).join();
    EXPECT_EQ(status, kCVReturnInvalidArgument);
}

TEST(TextureCacheES2, PaddedRowsAreUploadedAndWrittenBackWithoutRowLength) {
    // OpenGL ES 2 has no unpack/pack row length: padded planes go through a packed copy.
    GLTestContext gl(nullptr, kEAGLRenderingAPIOpenGLES2);
    ASSERT_TRUE(gl.ok());
    CVOpenGLESTextureCacheRef cache;
    ASSERT_EQ(CVOpenGLESTextureCacheCreate(nullptr, gl.context(), nullptr, &cache), kCVReturnSuccess);
    constexpr int W = 10, H = 6;
    auto nv12 = makeYUVBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, W, H, yuvRamp());
    CVOpenGLESTextureRef y;
    // Uploading the 10 × 6 luma plane from rows padded past 10 bytes succeeds on ES2.
    ASSERT_EQ(CVOpenGLESTextureCacheCreateTextureFromImage(cache, nv12, nullptr, GL_TEXTURE_2D, GL_LUMINANCE, W, H,
                                                           GL_LUMINANCE, GL_UNSIGNED_BYTE, 0, &y),
              kCVReturnSuccess);
    // Draw the luminance plane as grey into a padded BGRA render target and write it back.
    CVPixelBufferRef target;
    ASSERT_EQ(CVPixelBufferCreate(W, H, kCVPixelFormatType_32BGRA, nullptr, &target), kCVReturnSuccess);
    // Confirms that the target's rows are padded past 10 × 4 = 40 bytes, so write-back has to
    // handle a row pitch larger than the packed rows.
    ASSERT_GT(CVPixelBufferGetBytesPerRow(target), static_cast<size_t>(W * 4));
    CVOpenGLESTextureRef out;
    ASSERT_EQ(CVOpenGLESTextureCacheCreateTextureFromImage(cache, target, nullptr, GL_TEXTURE_2D, GL_RGBA, W, H,
                                                           GL_BGRA_EXT, GL_UNSIGNED_BYTE, 0, &out),
              kCVReturnSuccess);
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, CVOpenGLESTextureGetName(out), 0);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    glViewport(0, 0, W, H);
    TRVDefaultShader shader;
    // A luminance texture sampled through the RGB shader gives its value in all three colour
    // channels, so each pixel should be grey at its source luma.
    shader.applyShadingRGBForVertexCoordinates(kPositions, kTopFirst, CVOpenGLESTextureGetName(y));
    ASSERT_EQ(CVOpenGLESTextureWriteBackToImage(out), kCVReturnSuccess);
    GLint bound = -1;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(static_cast<GLuint>(bound), framebuffer);  // the caller's binding is kept
    for (int py = 0; py < H; ++py)
        for (int px = 0; px < W; ++px) {
            const uint8_t luma = yuvAt(nv12, px, py).y;
            // Compared exactly, with no tolerance, against the source luma at every pixel, padding
            // bytes excluded.
            ASSERT_EQ(rgbAt(target, px, py), (RGB{luma, luma, luma})) << px << "," << py;
        }
    glDeleteFramebuffers(1, &framebuffer);
}

}  // namespace
