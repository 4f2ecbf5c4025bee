/*
 * Saves RGBA test pictures as PNG files through libpng's simplified write interface.
 * dumpPNGIfAsked builds the path from the TRV_TEST_PNG_DIR environment variable and the given
 * name, creates that folder, and passes the pixels to writePNG.
 */
#include "tests/support/video/PngDump.h"

#include <png.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace trvtest {

void dumpPNGIfAsked(const std::string& name, const std::vector<uint8_t>& rgba, int width, int height) {
    const char* dir = std::getenv("TRV_TEST_PNG_DIR");
    if (!dir || !*dir || rgba.size() < static_cast<size_t>(width) * height * 4) return;
    std::error_code ec;
    // A failure to create the folder is kept in ec and not reported; writePNG then fails and its
    // result is dropped.
    std::filesystem::create_directories(dir, ec);
    writePNG((std::filesystem::path(dir) / (name + ".png")).string(), rgba, width, height);
}

bool writePNG(const std::string& path, const std::vector<uint8_t>& rgba, int width, int height) {
    if (width <= 0 || height <= 0 || rgba.size() < static_cast<size_t>(width) * height * 4) return false;
    png_image image;
    // The simplified API expects every png_image field zero before use, including the opaque
    // pointer.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGBA;
    // Row stride 0 has libpng take tight rows of width times four bytes, matching the size check
    // above.
    return png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr) != 0;
}

}  // namespace trvtest
