/*
 * Turns PNG or JPEG bytes, or caller-supplied RGBA bytes, into immutable CGImage values. A file is
 * read whole, createWithData picks a decoder by the leading bytes, and each decoder checks the
 * header's size with acceptableSize before it allocates any pixels. Every path ends in
 * createWithRGBA, which checks size, byte count and alpha info again. PNGs with alpha are
 * premultiplied while decoding and opaque files are tagged NoneSkipLast; premultipliedRGBA later
 * converts whatever form is stored into premultiplied RGBA, with rows optionally flipped.
 */
#include "Platform/CoreGraphics/CGImage.h"

#include "Platform/Foundation/NSLog.h"
#include "Platform/Foundation/NSRegularFile.h"

#include <png.h>
// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
#include <jpeglib.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>

namespace {

constexpr size_t kMaxSide = 16384;
// 64 megapixels: a hostile header cannot make us allocate more than 256 MiB.
constexpr size_t kMaxPixels = size_t{1} << 26;

bool acceptableSize(size_t width, size_t height) {
    // The per-side checks run first, so the product is at most 2^28 and cannot overflow; 16384 x
    // 16384 passes both sides but fails the 2^26-pixel limit.
    return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide && width * height <= kMaxPixels;
}

// Computes c * a / 255 rounded to nearest, e.g. c 200, a 128 gives (25600 + 127) / 255 = 100;
// opaque pixels are skipped because they would not change, and a trailing group of fewer than four
// bytes is left alone.
void premultiplyInPlace(std::vector<uint8_t>& rgba) {
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
        const unsigned a = rgba[i + 3];
        if (a == 255) continue;
        for (int c = 0; c < 3; ++c) rgba[i + c] = static_cast<uint8_t>((rgba[i + c] * a + 127) / 255);
    }
}

CGImageRef decodePNG(const uint8_t* data, size_t size) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    // Only the header is read here, so the size limit is applied before pixel memory is allocated.
    if (!png_image_begin_read_from_memory(&image, data, size)) return nullptr;
    if (!acceptableSize(image.width, image.height)) {
        png_image_free(&image);
        return nullptr;
    }
    // This has to be read before the next line overwrites the format.
    const bool hasAlpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    image.format = PNG_FORMAT_RGBA;  // an opaque file gets alpha 255
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    // A row stride of 0 asks libpng for tightly packed rows, matching the width x 4 layout that
    // createWithRGBA requires.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return nullptr;
    }
    if (hasAlpha) premultiplyInPlace(pixels);
    return CGImage::createWithRGBA(image.width, image.height,
                                   hasAlpha ? kCGImageAlphaPremultipliedLast : kCGImageAlphaNoneSkipLast,
                                   std::move(pixels));
}

// The jump buffer sits next to the error manager so jpegErrorExit can reach it by casting
// cinfo->err, which relies on mgr being the first member.
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// libjpeg does not expect error_exit to return, so control goes back to the setjmp in
// decodeJPEGInto.
void jpegErrorExit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}
// Drops libjpeg's warning and trace messages instead of printing them.
void jpegSilence(j_common_ptr, int) {}

// Kept apart from decodeJPEG so that no object with a destructor lives across setjmp.
bool decodeJPEGInto(const uint8_t* data, size_t size, std::vector<uint8_t>* pixels, size_t* width, size_t* height) {
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegErrorExit;
    err.mgr.emit_message = jpegSilence;
    // Every libjpeg error after this point comes back here with setjmp answering 1; the
    // decompressor is destroyed and the decode fails.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK || !acceptableSize(cinfo.image_width, cinfo.image_height)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    // Four bytes per pixel, so each output row fills exactly width x 4 bytes of the vector.
    cinfo.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&cinfo);
    *width = cinfo.output_width;
    *height = cinfo.output_height;
    // Uses the output size, e.g. 640 x 480 gives 1,228,800 bytes.
    pixels->resize(*width * *height * 4);
    while (cinfo.output_scanline < cinfo.output_height) {
        // Each call writes one scanline into its own row; output_scanline advances after each
        // read.
        JSAMPROW row = pixels->data() + static_cast<size_t>(cinfo.output_scanline) * *width * 4;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

CGImageRef decodeJPEG(const uint8_t* data, size_t size) {
    // The vector lives in this frame, outside the one that calls setjmp.
    std::vector<uint8_t> pixels;
    size_t width = 0, height = 0;
    if (!decodeJPEGInto(data, size, &pixels, &width, &height)) return nullptr;
    return CGImage::createWithRGBA(width, height, kCGImageAlphaNoneSkipLast, std::move(pixels));
}

}  // namespace

CGImage::CGImage(PrivateTag, size_t width, size_t height, CGImageAlphaInfo alphaInfo, std::vector<uint8_t> pixels)
    : width_(width), height_(height), alphaInfo_(alphaInfo), pixels_(std::move(pixels)) {}

CGImageRef CGImage::createWithRGBA(size_t width, size_t height, CGImageAlphaInfo alphaInfo,
                                   std::vector<uint8_t> pixels) {
    // The limits apply to callers' own bytes as well as to decoded ones.
    if (!acceptableSize(width, height)) return nullptr;
    // E.g. a 2 x 3 image needs exactly 24 bytes.
    if (pixels.size() != width * height * 4) return nullptr;
    if (alphaInfo != kCGImageAlphaPremultipliedLast && alphaInfo != kCGImageAlphaLast &&
        alphaInfo != kCGImageAlphaNoneSkipLast)
        return nullptr;
    return std::make_shared<const CGImage>(PrivateTag{}, width, height, alphaInfo, std::move(pixels));
}

CGImageRef CGImage::createWithData(const uint8_t* data, size_t size) {
    // Fewer than 8 bytes cannot hold the PNG signature, so such data is rejected without trying
    // either decoder.
    if (!data || size < 8) return nullptr;
    static const uint8_t kPNG[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    if (std::memcmp(data, kPNG, 8) == 0) return decodePNG(data, size);
    if (data[0] == 0xff && data[1] == 0xd8 && data[2] == 0xff) return decodeJPEG(data, size);
    return nullptr;
}

CGImageRef CGImage::createWithContentsOfFile(const std::string& path) {
    NSErrorPtr error;
    const auto bytes = NSReadRegularFile(path, kNSRegularFileDefaultLimit, &error);
    if (!bytes) {
        // A missing file is an ordinary answer to a look-up in several folders.
        if (error->code != ENOENT)
            NSLog("CGImage: %s not read: %s", path.c_str(), error->localizedDescription().c_str());
        return nullptr;
    }
    auto image = createWithData(bytes->data(), bytes->size());
    // Undecodable data and pictures over the size limits both end up here.
    if (!image) NSLog("CGImage: %s is not a PNG or JPEG picture that can be decoded", path.c_str());
    return image;
}

std::vector<uint8_t> CGImage::premultipliedRGBA(bool flipVertically) const {
    std::vector<uint8_t> out(pixels_.size());
    const size_t row = width_ * 4;
    for (size_t y = 0; y < height_; ++y) {
        // With a height of 3 and flipping, output row 0 comes from row 2 and row 2 from row 0.
        const size_t from = flipVertically ? height_ - 1 - y : y;
        std::memcpy(out.data() + y * row, pixels_.data() + from * row, row);
    }
    // Only straight alpha needs multiplying; PremultipliedLast bytes are copied as they are.
    if (alphaInfo_ == kCGImageAlphaLast) premultiplyInPlace(out);
    // The ignored fourth byte is forced to 255 so the result reads as opaque whatever was stored
    // there.
    if (alphaInfo_ == kCGImageAlphaNoneSkipLast)
        for (size_t i = 3; i < out.size(); i += 4) out[i] = 255;
    return out;
}
