#include "apps/qzpush/QZPushTestPattern.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int kTile = 256;

struct Yuv {
    uint8_t y, u, v;
};
// BT.601 full-range: white, yellow, cyan, green, magenta, red, blue, black.
constexpr Yuv kBars[] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                         {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};

uint32_t mix(uint32_t h) {
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    return h ^ (h >> 16);
}

}  // namespace

QZPushTestPattern::QZPushTestPattern(int width, int height, int fps)
    : width_(width), height_(height), fps_(std::max(1, fps)), texture_(kTile * kTile) {
    // A smooth-ish texture: noise averaged over a few pixels, as skin or fabric looks.
    std::vector<int> raw(kTile * kTile);
    for (int i = 0; i < kTile * kTile; ++i) raw[static_cast<size_t>(i)] = static_cast<int>(mix(static_cast<uint32_t>(i)) & 63) - 32;
    for (int y = 0; y < kTile; ++y) {
        for (int x = 0; x < kTile; ++x) {
            int sum = 0;
            for (int k = 0; k < 3; ++k) sum += raw[static_cast<size_t>(y * kTile + (x + k) % kTile)] + raw[static_cast<size_t>(((y + k) % kTile) * kTile + x)];
            texture_[static_cast<size_t>(y * kTile + x)] = static_cast<uint8_t>(128 + sum / 6);
        }
    }
}

void QZPushTestPattern::draw(int64_t number, uint8_t* luma, size_t lumaStride, uint8_t* chroma,
                             size_t chromaStride) const {
    const int w = width_, h = height_;
    const int n = static_cast<int>(number % 100000);
    const int second = static_cast<int>(number / fps_);
    const int barsEnd = h / 6, stripesStart = h * 3 / 6, stripesEnd = h * 4 / 6, stripEnd = h - h / 16;
    constexpr int blocks = 4;
    // The disc on a Lissajous path.
    const double phase = static_cast<double>(number) / fps_;
    const int cx = static_cast<int>(w * (0.5 + 0.35 * std::sin(phase * 1.3)));
    const int cy = static_cast<int>(h * (0.5 + 0.3 * std::sin(phase * 0.9 + 1.0)));
    const int radius = std::max(4, std::min(w, h) / 10);
    const int shift = (n * 4) % std::max(1, w);
    const int scroll = n * 2;

    const int span = w + h;
    for (int y = 0; y < h; ++y) {
        uint8_t* row = luma + static_cast<size_t>(y) * lumaStride;
        uint8_t* chromaRow = (y % 2 == 0) ? chroma + static_cast<size_t>(y / 2) * chromaStride : nullptr;
        auto put = [&](int x, Yuv c) {
            row[x] = c.y;
            if (chromaRow && x % 2 == 0) {
                chromaRow[x] = c.u;
                chromaRow[x + 1] = c.v;
            }
        };
        if (y < barsEnd) {
            for (int x = 0; x < w; ++x) put(x, kBars[((x + shift) % w) * 8 / w]);
            continue;
        }
        if (y >= stripEnd) {
            for (int x = 0; x < w; ++x) put(x, (x * 16 / w) <= second % 16 ? kBars[0] : kBars[7]);
            continue;
        }
        if (y >= stripesStart && y < stripesEnd) {
            for (int x = 0; x < w; ++x) {
                const bool on = ((x + n * 2) / 3 + (y / 3)) % 2 == 0;
                put(x, on ? Yuv{220, 128, 128} : Yuv{40, 128, 128});
            }
        } else {
            // Blocks whose colours change every second over a scrolling gradient and texture.
            const int by = (y - barsEnd) * blocks / std::max(1, stripEnd - barsEnd);
            Yuv cells[blocks];
            for (int bx = 0; bx < blocks; ++bx) {
                const uint32_t cell = mix(static_cast<uint32_t>(bx + by * 16 + second * 256));
                cells[bx] = Yuv{static_cast<uint8_t>(40 + (cell & 63)), static_cast<uint8_t>(64 + ((cell >> 8) & 127)),
                                static_cast<uint8_t>(64 + ((cell >> 16) & 127))};
            }
            const uint8_t* texture = texture_.data() + static_cast<size_t>(((y + scroll / 2) % kTile) * kTile);
            int along = (y + scroll) % span;
            for (int x = 0; x < w; ++x) {
                Yuv c = cells[x * blocks / w];
                const int v = c.y + along * 80 / span + static_cast<int>(texture[(x + scroll) % kTile]) - 128;
                c.y = static_cast<uint8_t>(std::clamp(v, 0, 255));
                put(x, c);
                if (++along == span) along = 0;
            }
        }
        // The disc over whatever lies beneath.
        const int dy = y - cy;
        if (dy * dy < radius * radius) {
            const int half = static_cast<int>(std::sqrt(static_cast<double>(radius * radius - dy * dy)));
            for (int x = std::max(0, cx - half); x < std::min(w, cx + half); ++x) {
                put(x, Yuv{static_cast<uint8_t>(200 + ((x - cx + dy) & 31)), 90, 200});
            }
        }
    }
}
