/*
 * Tests image decoding and loading. PNG and JPEG bytes built in memory with libpng and libjpeg are
 * decoded into RGBA pixels, wrapped as images with a scale and orientation, read from files and
 * from paths of many kinds, and uploaded as OpenGL textures. Decoded pixels are stored top row
 * first, and alpha from a PNG is premultiplied. The texture loader works either asynchronously on
 * a share group, calling back on a given queue, or synchronously, which needs a context current on
 * the calling thread. Bad or missing input gives no image, and for textures an error carrying a
 * code.
 */
#include <png.h>
// jpeglib.h needs FILE and size_t first.
#include <cstdio>
#include <jpeglib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Platform/CoreGraphics/CGImage.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/NSRegularFile.h"
#include "Platform/GLKit/GLKTextureLoader.h"
#include "Platform/UIKit/UIImage.h"
#include "tests/support/files/PathKinds.h"
#include "tests/support/video/GLTestContext.h"

using namespace trvtest;

namespace {

// A 4 x 2 PNG: top row red at half alpha, bottom row opaque blue.
std::vector<uint8_t> twoRowPNG(bool withAlpha) {
    png_image image;
    // The simplified libpng API expects the structure zeroed before the version is set.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = 4;
    image.height = 2;
    image.format = withAlpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    const int channels = withAlpha ? 4 : 3;
    std::vector<uint8_t> pixels;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            // Top row red, bottom row blue; green is always zero.
            pixels.insert(pixels.end(), {static_cast<uint8_t>(y ? 0 : 255), 0, static_cast<uint8_t>(y ? 255 : 0)});
            if (withAlpha) pixels.push_back(y ? 255 : 128);
        }
    png_alloc_size_t size = 0;
    // A first call with no buffer only reports the size needed; the second call writes into a
    // buffer of that size and may lower the size, hence the resize; the stride of 4 × channels
    // bytes is one row of four pixels.
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 4 * channels, nullptr);
    std::vector<uint8_t> out(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 4 * channels, nullptr));
    out.resize(size);
    return out;
}

// A 16 x 16 JPEG: top half white, bottom half black.
std::vector<uint8_t> twoHalfJPEG() {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the output buffer and grows it as needed; it is freed with free once the
    // data has been copied out.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = 16;
    cinfo.image_height = 16;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    // High quality keeps the two flat halves close to pure white and black, which the tolerant
    // checks in the test rely on.
    jpeg_set_quality(&cinfo, 95, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> row(16 * 3);
    while (cinfo.next_scanline < 16) {
        // Scanlines 0–7 are white and 8–15 black.
        std::fill(row.begin(), row.end(), cinfo.next_scanline < 8 ? 255 : 0);
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&cinfo, &p, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<uint8_t> out(buffer, buffer + size);
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return out;
}

TEST(CGImage, DecodesPNGAndJPEGTopRowFirst) {
    auto png = twoRowPNG(true);
    auto image = CGImage::createWithData(png.data(), png.size());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 4u);
    EXPECT_EQ(image->height(), 2u);
    // An alpha channel gives premultiplied RGBA with the alpha last.
    EXPECT_EQ(image->alphaInfo(), kCGImageAlphaPremultipliedLast);
    EXPECT_EQ(image->pixels()[0], 128);  // 255 x 128/255
    // Byte 3 is the first pixel's alpha, kept at 128.
    EXPECT_EQ(image->pixels()[3], 128);
    // Row two begins at 4 pixels × 4 bytes = byte 16, so byte 18 is its blue.
    EXPECT_EQ(image->pixels()[4 * 4 + 2], 255);  // bottom row blue

    auto opaque = twoRowPNG(false);
    auto rgb = CGImage::createWithData(opaque.data(), opaque.size());
    ASSERT_TRUE(rgb);
    // Without alpha, the fourth byte is filler set to 255.
    EXPECT_EQ(rgb->alphaInfo(), kCGImageAlphaNoneSkipLast);
    EXPECT_EQ(rgb->pixels()[0], 255);
    EXPECT_EQ(rgb->pixels()[3], 255);

    auto jpeg = twoHalfJPEG();
    auto photo = CGImage::createWithData(jpeg.data(), jpeg.size());
    ASSERT_TRUE(photo);
    EXPECT_EQ(photo->width(), 16u);
    // Lossy compression leaves values near 255 and 0 but not exactly on them, hence the margins;
    // byte 15 × 16 × 4 = 960 is the first pixel of the last row.
    EXPECT_GT(photo->pixels()[0], 240);
    EXPECT_LT(photo->pixels()[15 * 16 * 4], 15);

    // Damaged or foreign data gives no image.
    std::vector<uint8_t> truncated(png.begin(), png.begin() + static_cast<long>(png.size() / 2));
    // Half a PNG, the first 20 bytes of a JPEG, and plain text all fail.
    EXPECT_FALSE(CGImage::createWithData(truncated.data(), truncated.size()));
    std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + 20);
    EXPECT_FALSE(CGImage::createWithData(cut.data(), cut.size()));
    const uint8_t text[] = "not a picture at all";
    EXPECT_FALSE(CGImage::createWithData(text, sizeof text));
    // A 2 × 2 RGBA image needs 16 bytes, so 15 are refused.
    EXPECT_FALSE(CGImage::createWithRGBA(2, 2, kCGImageAlphaLast, std::vector<uint8_t>(15)));
}

TEST(UIImage, LoadsFromDataAndFiles) {
    auto png = twoRowPNG(true);
    auto image = UIImage::imageWithData(png);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), CGSizeMake(4, 2));
    // Scale 2 halves the size in points, so 4 × 2 pixels become 2 × 1; a left orientation does not
    // swap width and height here.
    auto retina = UIImage::imageWithCGImage(image->CGImage(), 2.0, UIImageOrientationLeft);
    EXPECT_EQ(retina->size(), CGSizeMake(2, 1));
    EXPECT_EQ(retina->imageOrientation(), UIImageOrientationLeft);

    // The process id keeps concurrent runs from sharing a directory.
    const auto dir = std::filesystem::temp_directory_path() / ("trv_uiimage_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    {
        // The stream is a temporary, so the file is flushed and closed at the end of the
        // statement, before it is read.
        std::ofstream(dir / "mark.png", std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                                static_cast<std::streamsize>(png.size()));
    }
    EXPECT_TRUE(UIImage::imageWithContentsOfFile((dir / "mark.png").string()));
    EXPECT_TRUE(UIImage::imageNamed((dir / "mark").string()));  // ".png" is tried
    // Neither the bare name nor the explicit file exists.
    EXPECT_FALSE(UIImage::imageNamed((dir / "missing").string()));
    EXPECT_FALSE(UIImage::imageWithContentsOfFile((dir / "missing.png").string()));
    EXPECT_FALSE(UIImage::imageWithCGImage(nullptr));
    std::filesystem::remove_all(dir);
}

// A picture path of every kind gives nil and one log line at once (a missing file none: look-ups
// probe several folders); only a regular file within the bound is read.
TEST(UIImage, PicturePathsOfEveryKind) {
    trvtest::PathKinds paths(twoRowPNG(true), kNSRegularFileDefaultLimit);
    for (const auto& kind : paths.all()) {
        SCOPED_TRACE(kind.name);
        // An empty regular file is readable yet holds no picture.
        const bool decodes = kind.readable && kind.name != "empty";
        // Stderr is captured around this one call only, so the line count covers just this load's
        // log.
        testing::internal::CaptureStderr();
        const auto image = UIImage::imageWithContentsOfFile(kind.path.string());
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(image != nullptr, decodes);
        const auto lines = std::count(log.begin(), log.end(), '\n');
        EXPECT_EQ(lines, decodes || kind.name == "missing" ? 0 : 1) << log;
        if (lines == 1) {
            // The single log line names the path that failed.
            EXPECT_NE(log.find(kind.path.string()), std::string::npos) << log;
        }
    }
    // imageNamed follows the link to a file but refuses a FIFO.
    EXPECT_TRUE(UIImage::imageNamed((paths.dir() / "link").string()));
    EXPECT_FALSE(UIImage::imageNamed((paths.dir() / "fifo").string()));
}

TEST(GLKTextureLoader, LoadsIntoTheShareGroupTopRowFirstPremultiplied) {
    GLTestContext gl;
    ASSERT_TRUE(gl.ok());
    // The loader is tied to the share group, so the texture names it creates are valid in this
    // test's context.
    auto loader = GLKTextureLoader::create(gl.context()->sharegroup());
    ASSERT_TRUE(loader);
    auto png = twoRowPNG(true);
    auto image = CGImage::createWithData(png.data(), png.size());
    auto queue = dispatch_queue_create("com.zembrix.test.loader");

    // Turns the asynchronous load into a blocking call: the completion fills a promise and the
    // caller waits up to 10 seconds, which keeps the promise in scope until it has been set.
    auto load = [&](const CFPropertyDictionary* options) {
        std::promise<std::pair<GLKTextureInfoPtr, NSErrorPtr>> done;
        auto result = done.get_future();
        loader->textureWithCGImage(image, options, queue, [&done, queue](GLKTextureInfoPtr info, NSErrorPtr error) {
            // The completion has to run on the queue that was passed in.
            EXPECT_EQ(dispatch_current_queue_label(), "com.zembrix.test.loader");
            done.set_value({info, error});
        });
        EXPECT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return result.get();
    };

    auto [info, error] = load(nullptr);
    ASSERT_TRUE(info) << (error ? error->localizedDescription() : "");
    EXPECT_EQ(info->width, 4u);
    EXPECT_EQ(info->height, 2u);
    EXPECT_EQ(info->alphaState, GLKTextureInfoAlphaStatePremultiplied);
    EXPECT_EQ(info->textureOrigin, GLKTextureInfoOriginTopLeft);
    auto rgba = readTextureRGBA(info->name, 4, 2);
    // Read back as 128, 0, 0, 128: the first pixel's red premultiplied by half alpha.
    EXPECT_EQ((std::vector<int>{rgba[0], rgba[1], rgba[2], rgba[3]}), (std::vector<int>{128, 0, 0, 128}));
    EXPECT_EQ(rgba[4 * 4 + 2], 255);  // second row: blue
    glDeleteTextures(1, &info->name);

    // Asking for a bottom-left origin flips the rows on upload.
    const CFPropertyDictionary bottomLeft{{GLKTextureLoaderOriginBottomLeft, true}};
    auto [flipped, flipError] = load(&bottomLeft);
    ASSERT_TRUE(flipped);
    EXPECT_EQ(flipped->textureOrigin, GLKTextureInfoOriginBottomLeft);
    EXPECT_EQ(readTextureRGBA(flipped->name, 4, 2)[2], 255);  // first row is the image's bottom row
    glDeleteTextures(1, &flipped->name);

    // Failures reach the completion as errors.
    image = nullptr;
    // With the image cleared the load fails, and the failure arrives through the completion.
    auto [none, noneError] = load(nullptr);
    EXPECT_FALSE(none);
    ASSERT_TRUE(noneError);
    EXPECT_EQ(noneError->domain, GLKTextureLoaderErrorDomain);
    EXPECT_EQ(noneError->code, GLKTextureLoaderErrorInvalidCGImage);
    // Without a share group no loader is created.
    EXPECT_FALSE(GLKTextureLoader::create(nullptr));
}

TEST(GLKTextureLoader, SynchronousLoadNeedsACurrentContext) {
    auto png = twoRowPNG(false);
    auto image = CGImage::createWithData(png.data(), png.size());
    NSErrorPtr error;
    // A new thread has no current context, so the synchronous load fails and sets the error.
    std::thread([&] { EXPECT_FALSE(GLKTextureLoader::textureWithCGImage(image, nullptr, &error)); }).join();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, GLKTextureLoaderErrorInvalidEAGLContext);
    // The test context becomes current on this thread, which lets the same call succeed.
    GLTestContext gl;
    auto info = GLKTextureLoader::textureWithCGImage(image, nullptr, &error);
    ASSERT_TRUE(info);
    // The opaque PNG reports no alpha.
    EXPECT_EQ(info->alphaState, GLKTextureInfoAlphaStateNone);
    glDeleteTextures(1, &info->name);
}

}  // namespace
