/*
 * A drawing target over a caller's 32-bit bitmap whose pixel bytes are B, G, R and premultiplied
 * A. Its transform holds only a scale and a translation per axis, with a stack that saveGState and
 * restoreGState push and pop. drawImage maps a rectangle through that transform to device pixels
 * and turns the image into the bitmap's byte order. It then mirrors or flips the image as the
 * mapping requires, scales it bilinearly and blends it source-over onto the part that lies inside
 * the bitmap.
 */
#include "Platform/CoreGraphics/CGContext.h"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cmath>

namespace {

// These are the largest drawn width or height and the largest drawn area, in device pixels;
// drawImage skips anything bigger.
constexpr double kMaximumSide = 16384;
constexpr double kMaximumPixels = 64.0 * 1024 * 1024;

// Where a destination pixel's centre samples a source axis: the two neighbours and the weight
// of the second in 1/256.
struct Tap {
    int first, second, weight;
};

std::vector<Tap> taps(int from, int to) {
    std::vector<Tap> out(static_cast<size_t>(to));
    for (int i = 0; i < to; ++i) {
        // Pixel centres are aligned and clamped to the edges. Upscaling 2 to 4 gives taps 0
        // (weight 0), 0 and 1 (weight 64), 0 and 1 (weight 192), and 1 alone (second clamped to 1,
        // weight 0).
        const double at = std::clamp((i + 0.5) * from / to - 0.5, 0.0, static_cast<double>(from - 1));
        const int first = static_cast<int>(at);
        out[static_cast<size_t>(i)] = {first, std::min(first + 1, from - 1),
                                       static_cast<int>(std::lround((at - first) * 256))};
    }
    return out;
}

// Bilinear scaling of four-byte pixels. libyuv's filtered ARGB scaling blends with 7-bit weights
// and takes about 1/128 off every channel (an opaque image would come out slightly transparent);
// this keeps flat colours exact.
void scaleBilinear(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh) {
    const std::vector<Tap> columns = taps(sw, dw);
    const std::vector<Tap> rows = taps(sh, dh);
    auto pixel = [&](int x, int y) { return src + (static_cast<size_t>(y) * static_cast<size_t>(sw) + static_cast<size_t>(x)) * 4; };
    for (int y = 0; y < dh; ++y) {
        const Tap& row = rows[static_cast<size_t>(y)];
        for (int x = 0; x < dw; ++x, dst += 4) {
            const Tap& column = columns[static_cast<size_t>(x)];
            const uint8_t* a = pixel(column.first, row.first);
            const uint8_t* b = pixel(column.second, row.first);
            const uint8_t* c = pixel(column.first, row.second);
            const uint8_t* d = pixel(column.second, row.second);
            for (int k = 0; k < 4; ++k) {
                // Each blend rounds to nearest. When both neighbours hold v, the result is (v·256
                // + 128) >> 8 = v, so flat colours and full alpha stay exact.
                const int top = (a[k] * (256 - column.weight) + b[k] * column.weight + 128) >> 8;
                const int bottom = (c[k] * (256 - column.weight) + d[k] * column.weight + 128) >> 8;
                dst[k] = static_cast<uint8_t>((top * (256 - row.weight) + bottom * row.weight + 128) >> 8);
            }
        }
    }
}

}  // namespace

CGContext::CGContext(PrivateTag, uint8_t* data, size_t width, size_t height, size_t bytesPerRow)
    : data_(data), width_(width), height_(height), bytesPerRow_(bytesPerRow) {}

CGContextRef CGContext::createBitmap(void* data, size_t width, size_t height, size_t bitsPerComponent,
                                     size_t bytesPerRow, CGBitmapInfo bitmapInfo) {
    // Only 8-bit components are accepted, with rows of at least four bytes per pixel; the caller's
    // pointer is kept as given.
    if (!data || width == 0 || height == 0 || bitsPerComponent != 8 || bytesPerRow < width * 4) return nullptr;
    // The bitmap must use exactly premultiplied alpha first in 32-bit little-endian words, which
    // puts each pixel's bytes in B, G, R, A order.
    if ((bitmapInfo & kCGBitmapAlphaInfoMask) != kCGImageAlphaPremultipliedFirst ||
        (bitmapInfo & ~kCGBitmapAlphaInfoMask) != kCGBitmapByteOrder32Little) {
        return nullptr;
    }
    return std::make_shared<CGContext>(PrivateTag{}, static_cast<uint8_t*>(data), width, height, bytesPerRow);
}

void CGContext::translateCTM(CGFloat tx, CGFloat ty) {
    // The offset is in current user units: with sx at 2, translating by 10 moves the device origin
    // by 20.
    ctm_.tx += ctm_.sx * tx;
    ctm_.ty += ctm_.sy * ty;
}

void CGContext::scaleCTM(CGFloat sx, CGFloat sy) {
    ctm_.sx *= sx;
    ctm_.sy *= sy;
}

void CGContext::saveGState() { saved_.push_back(ctm_); }

void CGContext::restoreGState() {
    // A restore with nothing saved leaves the transform as it is.
    if (saved_.empty()) return;
    ctm_ = saved_.back();
    saved_.pop_back();
}

void CGContext::drawImage(const CGRect& rect, const CGImageRef& image) {
    if (!image || !(rect.size.width > 0) || !(rect.size.height > 0)) return;
    // Device corners; the image's top row sits at the rectangle's larger user y.
    const double x0 = ctm_.sx * rect.origin.x + ctm_.tx;
    const double x1 = ctm_.sx * (rect.origin.x + rect.size.width) + ctm_.tx;
    const double yBottom = ctm_.sy * rect.origin.y + ctm_.ty;
    const double yTop = ctm_.sy * (rect.origin.y + rect.size.height) + ctm_.ty;
    const double h = static_cast<double>(height_);
    // Rows of the bytes count from the top of device space.
    const double rowTop = h - yTop;
    const double rowBottom = h - yBottom;
    const bool mirrored = x1 < x0;
    const bool flipped = rowTop > rowBottom;
    const double left = std::round(std::min(x0, x1));
    const double right = std::round(std::max(x0, x1));
    const double top = std::round(std::min(rowTop, rowBottom));
    const double bottom = std::round(std::max(rowTop, rowBottom));
    // A non-finite transform or rectangle draws nothing.
    if (!std::isfinite(left) || !std::isfinite(right) || !std::isfinite(top) || !std::isfinite(bottom)) return;
    const double dw = right - left;
    const double dh = bottom - top;
    if (dw < 1 || dh < 1 || dw > kMaximumSide || dh > kMaximumSide || dw * dh > kMaximumPixels) return;
    // Nothing is drawn when the rectangle lies wholly outside the bitmap.
    if (right <= 0 || bottom <= 0 || left >= static_cast<double>(width_) || top >= h) return;

    // The image as B, G, R, A premultiplied, turned the way it lands, then scaled.
    const int sw = static_cast<int>(image->width());
    const int sh = static_cast<int>(image->height());
    const std::vector<uint8_t> rgba = image->premultipliedRGBA(flipped);
    std::vector<uint8_t> bgra(rgba.size());
    // This swaps the R and B bytes of each pixel, giving the bitmap's B, G, R, A order.
    libyuv::ABGRToARGB(rgba.data(), sw * 4, bgra.data(), sw * 4, sw, sh);
    if (mirrored) {
        std::vector<uint8_t> turned(bgra.size());
        libyuv::ARGBMirror(bgra.data(), sw * 4, turned.data(), sw * 4, sw, sh);
        bgra.swap(turned);
    }
    const int w = static_cast<int>(dw);
    const int hh = static_cast<int>(dh);
    // dw and dh are whole numbers after rounding, so the int casts lose nothing.
    std::vector<uint8_t> scaled(static_cast<size_t>(w) * static_cast<size_t>(hh) * 4);
    scaleBilinear(bgra.data(), sw, sh, scaled.data(), w, hh);

    // Source-over onto the visible part.
    const int fromX = static_cast<int>(std::max(0.0, left));
    const int toX = static_cast<int>(std::min(static_cast<double>(width_), right));
    const int fromY = static_cast<int>(std::max(0.0, top));
    const int toY = static_cast<int>(std::min(h, bottom));
    for (int y = fromY; y < toY; ++y) {
        // The scaled image covers the whole rectangle, so the parts left of or above the bitmap
        // are skipped by starting this far into it.
        const uint8_t* src = scaled.data() + (static_cast<size_t>(y - static_cast<int>(top)) * static_cast<size_t>(w) +
                                              static_cast<size_t>(fromX - static_cast<int>(left))) * 4;
        uint8_t* dst = data_ + static_cast<size_t>(y) * bytesPerRow_ + static_cast<size_t>(fromX) * 4;
        for (int x = fromX; x < toX; ++x, src += 4, dst += 4) {
            // This is premultiplied source-over: dst = src + dst·(255 − alpha)/255, rounded. An
            // opaque source replaces the pixel, and an all-zero source leaves it unchanged, since
            // (d·255 + 127)/255 = d.
            const unsigned keep = 255u - src[3];
            for (int c = 0; c < 4; ++c) dst[c] = static_cast<uint8_t>(src[c] + (dst[c] * keep + 127u) / 255u);
        }
    }
}
