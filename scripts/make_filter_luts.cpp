// Writes the filter bundle's colour look-up tables: 512x512 pictures of 8x8 tiles of 64x64, tile
// n (row n / 8, column n % 8 from the top left) for blue n / 63, red growing along x and green
// along y inside a tile. Each table grades the identity colour through its own curve.
//
//   make_filter_luts <bundle folder>   writes lookup_velorin.png, meiyan1.jpg, meiyan2.jpg

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Colour {
    double r, g, b;
};
using Grade = std::function<Colour(Colour)>;

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }
// A gentle S-curve around the middle grey.
double sCurve(double v, double strength) { return clamp01(v + strength * std::sin(2.0 * M_PI * v) * -0.5 / M_PI); }

// Velorin: warmer highlights, cooler shadows, a little more contrast.
Colour velorin(Colour c) {
    return {clamp01(sCurve(c.r, 0.35) * 1.04 + 0.01), sCurve(c.g, 0.3), clamp01(sCurve(c.b, 0.3) * 0.9 + 0.03)};
}
// Meiyan 1: brighter and softly rosy.
Colour meiyan1(Colour c) {
    return {clamp01(std::pow(c.r, 0.8) + 0.02), clamp01(std::pow(c.g, 0.85)), clamp01(std::pow(c.b, 0.85) + 0.01)};
}
// Meiyan 2: brighter, lifted shadows, slightly cool.
Colour meiyan2(Colour c) {
    auto lift = [](double v) { return clamp01(0.06 + 0.94 * std::pow(v, 0.85)); };
    return {lift(c.r) * 0.98, lift(c.g), clamp01(lift(c.b) * 1.04)};
}

std::vector<unsigned char> table(const Grade& grade) {
    std::vector<unsigned char> rgb(512 * 512 * 3);
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) {
            const int tile = (y / 64) * 8 + x / 64;
            const Colour out = grade({(x % 64) / 63.0, (y % 64) / 63.0, tile / 63.0});
            unsigned char* p = rgb.data() + (static_cast<size_t>(y) * 512 + x) * 3;
            p[0] = static_cast<unsigned char>(std::lround(out.r * 255));
            p[1] = static_cast<unsigned char>(std::lround(out.g * 255));
            p[2] = static_cast<unsigned char>(std::lround(out.b * 255));
        }
    }
    return rgb;
}

bool writePng(const std::string& path, const std::vector<unsigned char>& rgb) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 512;
    image.height = 512;
    image.format = PNG_FORMAT_RGB;
    return png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
}

bool writeJpeg(const std::string& path, const std::vector<unsigned char>& rgb) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = 512;
    info.image_height = 512;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 98, TRUE);
    // Full-resolution chroma: the table's colours change from pixel to pixel.
    for (int i = 0; i < info.num_components; ++i) info.comp_info[i].h_samp_factor = info.comp_info[i].v_samp_factor = 1;
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<unsigned char*>(rgb.data() + static_cast<size_t>(info.next_scanline) * 512 * 3);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return std::fclose(file) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_filter_luts <bundle folder>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const bool ok = writePng((folder / "lookup_velorin.png").string(), table(velorin)) &&
                    writeJpeg((folder / "meiyan1.jpg").string(), table(meiyan1)) &&
                    writeJpeg((folder / "meiyan2.jpg").string(), table(meiyan2));
    if (!ok) std::fprintf(stderr, "make_filter_luts: could not write into %s\n", argv[1]);
    return ok ? 0 : 1;
}
