/*
 * Drives the OpenGL ES drawing path on a headless context. It covers TRVDefaultShader's I420, NV12
 * and RGB programs, drawn either from explicit vertex arrays or from a render frame and view rect,
 * and the cache that rewrites the quad only when geometry changes. It also covers compile failure
 * with a retried draw, reading a GL texture back as I420, the texture-and-framebuffer helper, and
 * the shared device's single current context. Each draw goes into a GLTarget, whose RGBA read-back
 * is compared at chosen pixels with colours worked out from the same test pictures, within small
 * tolerances.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "Platform/CoreVideo/CVOpenGLESTextureCache.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Video/TRVVideoBasic/Base/OpenGL/TRVDefaultShader.h"
#include "Video/TRVVideoBasic/Base/OpenGL/TRVMPGLHelper.h"
#include "Video/TRVVideoBasic/Base/OpenGL/TRVMPGLftbo.h"
#include "Video/TRVVideoBasic/Base/OpenGL/TRVOpenGLDevice.h"
#include "Video/TRVVideoBasic/Base/OpenGL/TRVShader.h"
#include "Video/TRVVideoBasic/Common/TRVI420Buffer.h"
#include "Video/TRVVideoBasic/Common/TRVOpenGLTexture.h"
#include "Video/TRVVideoBasic/Common/TRVPixelBuffer.h"
#include "Video/TRVVideoBasic/Common/TRVVertexData.h"
#include "tests/support/video/GLTestContext.h"
#include "tests/support/video/PngDump.h"
#include "tests/support/video/VideoTestPictures.h"

using namespace trvtest;

namespace {

// A single-channel (or two-channel) texture of tight bytes.
GLuint planeTexture(GLenum format, int width, int height, const uint8_t* bytes) {
    // The new texture stays bound to GL_TEXTURE_2D when it returns. The same enum is passed as
    // both internal and pixel format.
    GLuint t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Rows are tightly packed, so the default 4-byte unpack alignment would misread any row whose
    // byte length is not a multiple of 4.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), width, height, 0, format, GL_UNSIGNED_BYTE, bytes);
    return t;
}

std::array<int, 4> pixel(const std::vector<uint8_t>& rgba, int width, int x, int y) {
    // RGBA index (y*width + x)*4, widened to size_t before multiplying so large pictures cannot
    // overflow int.
    const uint8_t* p = rgba.data() + (static_cast<size_t>(y) * width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

void expectColor(const std::vector<uint8_t>& rgba, int width, int x, int y, RGB want, int tolerance,
                 const char* what) {
    const auto got = pixel(rgba, width, x, y);
    EXPECT_NEAR(got[0], want.r, tolerance) << what << " at " << x << "," << y;
    EXPECT_NEAR(got[1], want.g, tolerance) << what << " at " << x << "," << y;
    EXPECT_NEAR(got[2], want.b, tolerance) << what << " at " << x << "," << y;
}

// The shader's full-range conversion, for expectations.
RGB shaderRGB(YUV c) {
    // Each channel is clamped to [0, 1], then scaled and rounded to 0..255. Mid-grey (128, 128,
    // 128) has u and v near 0.002, so it comes out about 128 in every channel.
    auto clamp = [](double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
    const double y = c.y / 255.0, u = c.u / 255.0 - 0.5, v = c.v / 255.0 - 0.5;
    return {clamp(y + 1.403 * v), clamp(y - 0.344 * u - 0.714 * v), clamp(y + 1.770 * u)};
}

// A full-viewport quad in strip order bottom-left, bottom-right, top-left, top-right.
const float kFull[8] = {-1, -1, 1, -1, -1, 1, 1, 1};

class GLShader : public ::testing::Test {
protected:
    // Every test in the fixture stops at once when no headless context could be made.
    void SetUp() override { ASSERT_TRUE(gl_.ok()) << "no headless GL context"; }
    GLTestContext gl_;
};

TEST_F(GLShader, MidGreyStaysMidGreyInEveryShader) {
    // One 128-filled array feeds every YUV plane. Its 1024 bytes cover the largest read, the 16x16
    // luma plane.
    std::vector<uint8_t> mid(16 * 16 * 4, 128);
    GLuint y = planeTexture(GL_LUMINANCE, 16, 16, mid.data());
    GLuint u = planeTexture(GL_LUMINANCE, 8, 8, mid.data());
    GLuint v = planeTexture(GL_LUMINANCE, 8, 8, mid.data());
    GLuint uv = planeTexture(GL_LUMINANCE_ALPHA, 8, 8, mid.data());
    std::vector<uint8_t> rgba(16 * 16 * 4, 128);
    // Every fourth byte is alpha, set opaque so the grey RGB texture draws at full strength.
    for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
    GLuint rgb = planeTexture(GL_RGBA, 16, 16, rgba.data());

    TRVDefaultShader shader;
    GLTarget target(16, 16);
    // The frame's I420 content is never drawn. It only supplies size, rotation, flip and fill for
    // the frame-based draws.
    auto frame = std::make_shared<TRVVideoRenderFrame>(std::make_shared<TRVI420Buffer>(16, 16), TRVVideoRotation_0,
                                                       TRVVideoFlipModeNone, TRVFillModeStretch, 1);
    const CGRect view = CGRectMake(0, 0, 16, 16);
    struct Draw {
        const char* name;
        std::function<void()> draw;
    };
    float uvCoords[8];
    float pos[8];
    // Stretch with no rotation and a frame matching the view gives a quad that fills the whole
    // 16x16 target.
    TRVMPGetVertexTextureData(0, 0, 16, 16, 16, 16, TRVVideoRotation_0, TRVVideoFlipModeNone, TRVFillModeStretch, view,
                              *frame, pos, uvCoords);
    const Draw draws[] = {
        {"I420 coordinates", [&] { shader.applyShadingI420ForVertexCoordinates(pos, uvCoords, y, u, v); }},
        {"NV12 coordinates", [&] { shader.applyShadingNV12ForVertexCoordinates(pos, uvCoords, y, uv); }},
        {"RGB coordinates", [&] { shader.applyShadingRGBForVertexCoordinates(pos, uvCoords, rgb); }},
        {"I420 frame", [&] { shader.applyShadingForVideoFrame(*frame, view, y, u, v); }},
        {"NV12 frame", [&] { shader.applyShadingForVideoFrame(*frame, view, y, uv); }},
        {"RGB frame", [&] { shader.applyShadingRGBForVideoFrame(*frame, view, rgb); }},
    };
    // Each draw starts from a cleared target. Luma 128 with neutral chroma must give grey 128 at
    // nine points across the target, within 1, in all six paths.
    for (const Draw& d : draws) {
        target.bindAndClear();
        d.draw();
        const auto out = target.readRGBA();
        for (int py : {0, 7, 15})
            for (int px : {0, 8, 15}) expectColor(out, 16, px, py, RGB{128, 128, 128}, 1, d.name);
    }
    // All three programs exist afterwards, since each path built its own on its first draw.
    EXPECT_NE(shader.i420Program(), 0u);
    EXPECT_NE(shader.nv12Program(), 0u);
    EXPECT_NE(shader.rgbProgram(), 0u);
    GLuint textures[] = {y, u, v, uv, rgb};
    glDeleteTextures(5, textures);
}

TEST_F(GLShader, PicturesKeepTheirTopRowFirst) {
    constexpr int W = 32, H = 24;
    CVOpenGLESTextureCacheRef cache;
    // The cache makes GL textures straight from CoreVideo buffers for the test's context.
    ASSERT_EQ(CVOpenGLESTextureCacheCreate(nullptr, gl_.context(), nullptr, &cache), kCVReturnSuccess);
    TRVDefaultShader shader;
    GLTarget target(W, H);
    const CGRect view = CGRectMake(0, 0, W, H);

    auto bgra = makeRGBBuffer(kCVPixelFormatType_32BGRA, W, H, quadrants(W, H));
    auto nv12 = makeYUVBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, W, H, yuvQuadrants(W, H));
    auto frameOf = [&](const CVPixelBufferRef& b) {
        return std::make_shared<TRVVideoRenderFrame>(std::make_shared<TRVPixelBuffer>(b), TRVVideoRotation_0,
                                                     TRVVideoFlipModeNone, TRVFillModeStretch, 1);
    };
    float pos[8], uv[8];
    // The processing variant puts the picture's top row first, so read-back row 0 holds the
    // picture's top row.
    TRVMPGetVertexTextureData(0, 0, W, H, W, H, TRVVideoRotation_0, TRVVideoFlipModeNone, TRVFillModeStretch, view,
                              *frameOf(bgra), pos, uv);

    // RGB picture through the texture cache (GL_RGBA internal format, BGRA bytes).
    CVOpenGLESTextureRef rgbTexture;
    // BGRA bytes are named with GL_BGRA_EXT and stored as GL_RGBA, so the shader samples them in
    // RGB order.
    ASSERT_EQ(CVOpenGLESTextureCacheCreateTextureFromImage(cache, bgra, nullptr, GL_TEXTURE_2D, GL_RGBA, W, H,
                                                           GL_BGRA_EXT, GL_UNSIGNED_BYTE, 0, &rgbTexture),
              kCVReturnSuccess);
    target.bindAndClear();
    shader.applyShadingRGBForVertexCoordinates(pos, uv, CVOpenGLESTextureGetName(rgbTexture));
    auto out = target.readRGBA();
    dumpPNGIfAsked("videobasic_rgb_processing", out, W, H);
    // Samples sit two pixels in from each corner, clear of the quadrant seams and the edges.
    for (int qy : {2, H - 3})
        for (int qx : {2, W - 3}) expectColor(out, W, qx, qy, quadrantColor(qx, qy, W, H), 1, "RGB");

    // NV12 picture: luminance and luminance-alpha planes.
    CVOpenGLESTextureRef yTexture, uvTexture;
    ASSERT_EQ(CVOpenGLESTextureCacheCreateTextureFromImage(cache, nv12, nullptr, GL_TEXTURE_2D, GL_LUMINANCE, W, H,
                                                           GL_LUMINANCE, GL_UNSIGNED_BYTE, 0, &yTexture),
              kCVReturnSuccess);
    // Plane 1 is the interleaved chroma plane at half size. As luminance-alpha, its first byte
    // reaches the shader as luminance and its second as alpha.
    ASSERT_EQ(CVOpenGLESTextureCacheCreateTextureFromImage(cache, nv12, nullptr, GL_TEXTURE_2D, GL_LUMINANCE_ALPHA,
                                                           W / 2, H / 2, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, 1,
                                                           &uvTexture),
              kCVReturnSuccess);
    target.bindAndClear();
    shader.applyShadingNV12ForVertexCoordinates(pos, uv, CVOpenGLESTextureGetName(yTexture),
                                                CVOpenGLESTextureGetName(uvTexture));
    out = target.readRGBA();
    dumpPNGIfAsked("videobasic_nv12_processing", out, W, H);
    // The expected colour is the shader's own conversion of the source YUV. The tolerance is 2
    // because the GPU works in float with filtering while shaderRGB uses doubles.
    for (int qy : {2, H - 3})
        for (int qx : {2, W - 3})
            expectColor(out, W, qx, qy, shaderRGB(quadrantYUV(qx, qy, W, H)), 2, "NV12");

    // I420 picture from memory, three planes.
    auto i420 = TRVPixelBuffer(nv12).toI420();
    GLuint planes[3] = {planeTexture(GL_LUMINANCE, W, H, i420->dataY()),
                        planeTexture(GL_LUMINANCE, W / 2, H / 2, i420->dataU()),
                        planeTexture(GL_LUMINANCE, W / 2, H / 2, i420->dataV())};
    target.bindAndClear();
    shader.applyShadingI420ForVertexCoordinates(pos, uv, planes[0], planes[1], planes[2]);
    out = target.readRGBA();
    for (int qy : {2, H - 3})
        for (int qx : {2, W - 3})
            expectColor(out, W, qx, qy, shaderRGB(quadrantYUV(qx, qy, W, H)), 2, "I420");
    glDeleteTextures(3, planes);

    // The display quad puts the picture's top row at the top of the view, which GL reads back
    // as the last row.
    target.bindAndClear();
    shader.applyShadingRGBForVideoFrame(*frameOf(bgra), view, CVOpenGLESTextureGetName(rgbTexture));
    out = target.readRGBA();
    // GL reads back the bottom row first, so the view's top-left appears at read-back (2, H-1) and
    // must match picture pixel (2, 0).
    expectColor(out, W, 2, H - 1, quadrantColor(2, 0, W, H), 1, "display top-left");
    expectColor(out, W, W - 3, 0, quadrantColor(W - 1, H - 1, W, H), 1, "display bottom-right");
}

TEST_F(GLShader, QuadIsRewrittenOnlyWhenGeometryChanges) {
    TRVDefaultShader shader;
    GLTarget target(8, 8);
    target.bindAndClear();
    std::vector<uint8_t> white(8 * 8 * 4, 255);
    GLuint rgb = planeTexture(GL_RGBA, 8, 8, white.data());
    auto frame = std::make_shared<TRVVideoRenderFrame>(std::make_shared<TRVI420Buffer>(8, 8), TRVVideoRotation_0,
                                                       TRVVideoFlipModeNone, TRVFillModeAspectFit, 1);
    // Two draws with the same frame and view write the vertex data only once.
    shader.applyShadingRGBForVideoFrame(*frame, CGRectMake(0, 0, 8, 8), rgb);
    shader.applyShadingRGBForVideoFrame(*frame, CGRectMake(0, 0, 8, 8), rgb);
    EXPECT_EQ(shader.vertexWriteCount(), 1u);
    // A half-pixel change in view height, then rotation, then flip mode each force exactly one
    // more write.
    shader.applyShadingRGBForVideoFrame(*frame, CGRectMake(0, 0, 8, 8.5), rgb);
    EXPECT_EQ(shader.vertexWriteCount(), 2u);
    frame->setRotation(TRVVideoRotation_90);
    shader.applyShadingRGBForVideoFrame(*frame, CGRectMake(0, 0, 8, 8.5), rgb);
    EXPECT_EQ(shader.vertexWriteCount(), 3u);
    frame->setFlipMode(TRVVideoFlipModeVertical);
    shader.applyShadingRGBForVideoFrame(*frame, CGRectMake(0, 0, 8, 8.5), rgb);
    EXPECT_EQ(shader.vertexWriteCount(), 4u);
    glDeleteTextures(1, &rgb);
}

TEST_F(GLShader, CompileErrorsGiveZeroAndTheDrawIsRetried) {
    // TRVCreateShader gives 0 when compiling fails, and so does building a program from broken
    // fragment source or linking two zero shaders.
    EXPECT_EQ(TRVCreateShader(GL_FRAGMENT_SHADER, "void main() { this is not glsl }"), 0u);
    EXPECT_EQ(TRVCreateProgramFromFragmentSource("precision mediump float; void main() { gl_FragColor = }"), 0u);
    EXPECT_EQ(TRVCreateProgram(0, 0), 0u);
    GLuint vs = TRVCreateShader(GL_VERTEX_SHADER, kTRVVertexShaderSource);
    EXPECT_NE(vs, 0u);
    glDeleteShader(vs);

    // With no context the program cannot be built: nothing is drawn and the shader stays
    // without a program; the next draw, with a context, builds it.
    TRVDefaultShader shader;
    std::vector<uint8_t> white(4 * 4 * 4, 255);
    GLuint rgb = planeTexture(GL_RGBA, 4, 4, white.data());
    GLTarget target(4, 4);
    // The draw runs on a fresh thread where the test's context is not current. join() finishes it
    // before the program check.
    std::thread([&] { shader.applyShadingRGBForVertexCoordinates(kFull, kFull, rgb); }).join();
    EXPECT_EQ(shader.rgbProgram(), 0u);
    target.bindAndClear();
    // The texture is plain white, so how the texture coordinates are oriented cannot change the
    // expected colour.
    const float uv[8] = {0, 0, 1, 0, 0, 1, 1, 1};
    shader.applyShadingRGBForVertexCoordinates(kFull, uv, rgb);
    EXPECT_NE(shader.rgbProgram(), 0u);
    // Tolerance 0, since white at full alpha has no rounding to absorb.
    expectColor(target.readRGBA(), 4, 1, 1, RGB{255, 255, 255}, 0, "after retry");
    glDeleteTextures(1, &rgb);
}

TEST_F(GLShader, OpenGLTextureReadsBackAsI420TopRowFirst) {
    constexpr int W = 16, H = 8;
    // The BGRA picture is turned into RGBA bytes so planeTexture can upload it as GL_RGBA.
    auto bgra = makeRGBBuffer(kCVPixelFormatType_32BGRA, W, H, quadrants(W, H), 0);
    auto rgba = toRGBA(bgra);
    GLuint texture = planeTexture(GL_RGBA, W, H, rgba.data());
    TRVOpenGLTexture buffer(texture, CGSizeMake(W, H));
    auto i420 = buffer.toI420();
    ASSERT_EQ(i420->width(), W);
    // The four Y values are the quadrant colours in BT.601 studio range, and red at index 0 shows
    // the picture's top row comes first.
    EXPECT_NEAR(i420->dataY()[0], 81, 2);                    // red, top-left
    EXPECT_NEAR(i420->dataY()[W - 1], 145, 2);               // green, top-right
    EXPECT_NEAR(i420->dataY()[(H - 1) * W], 41, 2);          // blue, bottom-left
    EXPECT_NEAR(i420->dataY()[(H - 1) * W + W - 1], 235, 2);  // white
    // After the read-back the texture object holds a pixel buffer and reports the texture's width.
    EXPECT_TRUE(buffer.pixelBuffer());
    EXPECT_EQ(buffer.bufferWidth(), W);
    glDeleteTextures(1, &texture);
}

TEST_F(GLShader, HelperMakesBGRAStorageThatCanBeRenderedInto) {
    const TRVMPGLTextureOptions options = TRVMPGLHelper::getDefaultTextureOptions();
    EXPECT_EQ(options.format, static_cast<uint32_t>(GL_BGRA_EXT));
    // The record is 8x4 and has a nonzero texture and framebuffer.
    auto record = TRVMPGLHelper::getGLFTBO1(options, 8, 4);
    ASSERT_NE(record->texture, 0u);
    ASSERT_NE(record->framebuffer, 0u);
    glBindFramebuffer(GL_FRAMEBUFFER, record->framebuffer);
    // The texture is attached here by hand, so completeness and the blue clear check the storage
    // the helper made.
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, record->texture, 0);
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    glViewport(0, 0, 8, 4);
    glClearColor(0, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    // The default framebuffer is bound again before reading the texture back.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    expectColor(readTextureRGBA(record->texture, 8, 4), 8, 3, 2, RGB{0, 0, 255}, 0, "cleared");

    // Resetting to 4x2 zeroes the old record's texture and returns a new record with the same
    // texture options.
    auto remade = TRVMPGLHelper::resetGLftbo(record, 4, 2);
    EXPECT_EQ(record->texture, 0u);
    EXPECT_EQ(remade->width, 4);
    EXPECT_EQ(remade->defaultTextureOptions, options);
    TRVMPGLHelper::deleteFTBuffer(remade);
    // Deleting zeroes the framebuffer name, and no GL error may be left pending.
    EXPECT_EQ(remade->framebuffer, 0u);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST(TRVOpenGLDevice, ContextIsCurrentOnOneQueueAtATime) {
    TRVOpenGLDevice& device = TRVOpenGLDevice::sharedOpenGLDevice();
    // sharedOpenGLDevice returns one instance on every call.
    EXPECT_EQ(&device, &TRVOpenGLDevice::sharedOpenGLDevice());
    ASSERT_TRUE(device.context());
    EXPECT_EQ(device.context()->API(), kEAGLRenderingAPIOpenGLES3);
    EXPECT_FALSE(device.supportsFastTextureUpload());
    auto queue = dispatch_queue_create("com.zembrix.test.gl");
    bool current = false;
    // Inside the queue the device makes its context current and reports success.
    dispatch_sync(queue, [&] {
        current = device.ensureGLContext() && EAGLContext::currentContext() == device.context();
    });
    EXPECT_TRUE(current);
    EXPECT_FALSE(device.ensureGLContext());  // still current on the queue's thread
    dispatch_sync(queue, [&] {
        device.disEnsureGLContext();
        current = EAGLContext::currentContext() != nullptr;
    });
    EXPECT_FALSE(current);
    // Once the queue has released the context, the test thread can take it. The closing
    // disEnsureGLContext leaves it current nowhere.
    EXPECT_TRUE(device.ensureGLContext());
    device.disEnsureGLContext();
}

}  // namespace
