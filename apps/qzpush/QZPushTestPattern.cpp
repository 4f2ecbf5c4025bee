/*
 * Draws synthetic video frames into a luma plane and a chroma plane that holds one interleaved (u,
 * v) byte pair per two columns and one row per two luma rows. The constructor precomputes a noise
 * texture tile, a map from column to block and a gradient ramp sized for the frame; draw reads
 * these, so a frame depends only on its number. From top to bottom a frame shows scrolling colour
 * bars, textured blocks whose colours change each second, a band of moving fine stripes, more
 * blocks and a bottom strip that counts seconds, with a moving disc over the middle rows.
 */
#include "apps/qzpush/QZPushTestPattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// kTile is the side of the square noise tile; kBlocks is the number of block columns and block
// rows.
constexpr int kTile = 256;
constexpr int kBlocks = 4;

struct Yuv {
    uint8_t y, u, v;
};
// BT.601 full-range: white, yellow, cyan, green, magenta, red, blue, black.
constexpr Yuv kBars[] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                         {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};

// A deterministic bit mixer: neighbouring inputs give unrelated outputs, so an index, or a cell
// position with the second, serves as a repeatable random source with no stored state.
uint32_t mix(uint32_t h) {
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    return h ^ (h >> 16);
}

}  // namespace

// fps is clamped to at least 1 because draw divides the frame number by it.
QZPushTestPattern::QZPushTestPattern(int width, int height, int fps)
    : width_(width), height_(height), fps_(std::max(1, fps)), texture_(kTile * kTile) {
    // A smooth-ish texture: noise averaged over a few pixels, as skin or fabric looks.
    std::vector<int> raw(kTile * kTile);
    // Raw noise lies in -32..31; averaging six wrapped neighbours, with the pixel itself counted
    // twice, gives sum/6 in -32..31, so the texture stays within 96..159.
    for (int i = 0; i < kTile * kTile; ++i) raw[static_cast<size_t>(i)] = static_cast<int>(mix(static_cast<uint32_t>(i)) & 63) - 32;
    for (int y = 0; y < kTile; ++y) {
        for (int x = 0; x < kTile; ++x) {
            int sum = 0;
            for (int k = 0; k < 3; ++k) sum += raw[static_cast<size_t>(y * kTile + (x + k) % kTile)] + raw[static_cast<size_t>(((y + k) % kTile) * kTile + x)];
            texture_[static_cast<size_t>(y * kTile + x)] = static_cast<uint8_t>(128 + sum / 6);
        }
    }
    // The gradient spans w + h entries because a row's starting index (y + scroll) % span can
    // reach any of them.
    const int w = std::max(0, width), span = std::max(1, w + std::max(0, height));
    cellOf_.resize(static_cast<size_t>(w));
    cellEnd_.assign(kBlocks, 0);
    for (int x = 0; x < w; ++x) {
        // For w = 640 each block is 160 columns wide and cellEnd_ becomes 160, 320, 480, 640; when
        // w < kBlocks some blocks get no columns and keep an end of 0.
        cellOf_[static_cast<size_t>(x)] = static_cast<uint8_t>(x * kBlocks / w);
        cellEnd_[cellOf_[static_cast<size_t>(x)]] = x + 1;
    }
    gradient_.resize(static_cast<size_t>(span));
    // A ramp from 0 to 79: with span 1000, entry 500 holds 40.
    for (int k = 0; k < span; ++k) gradient_[static_cast<size_t>(k)] = static_cast<uint8_t>(k * 80 / span);
}

void QZPushTestPattern::draw(int64_t number, uint8_t* luma, size_t lumaStride, uint8_t* chroma,
                             size_t chromaStride) const {
    const int w = width_, h = height_;
    if (w <= 0 || h <= 0) return;
    // n wraps at 100000 so the motion offsets stay small; second counts whole seconds, so frame 95
    // at 30 fps is second 3.
    const int n = static_cast<int>(number % 100000);
    const int second = static_cast<int>(number / fps_);
    const int barsEnd = h / 6, stripesStart = h * 3 / 6, stripesEnd = h * 4 / 6, stripEnd = h - h / 16;
    // The disc on a Lissajous path.
    const double phase = static_cast<double>(number) / fps_;
    const int cx = static_cast<int>(w * (0.5 + 0.35 * std::sin(phase * 1.3)));
    const int cy = static_cast<int>(h * (0.5 + 0.3 * std::sin(phase * 0.9 + 1.0)));
    const int radius = std::max(4, std::min(w, h) / 10);
    // The bars move 4 pixels per frame and wrap at the width; the texture and gradient scroll 2
    // per frame.
    const int shift = (n * 4) % std::max(1, w);
    const int scroll = n * 2;
    const int span = w + h;
    // Chroma bytes of a row: a (u, v) pair for every even column.
    const size_t chromaBytes = static_cast<size_t>(w + (w & 1));

    auto lumaRow = [&](int y) { return luma + static_cast<size_t>(y) * lumaStride; };
    // Only even rows own a chroma row; odd rows get null and skip chroma writes.
    auto chromaRow = [&](int y) { return y % 2 == 0 ? chroma + static_cast<size_t>(y / 2) * chromaStride : nullptr; };
    // Rows whose pixels depend on x alone: the first is drawn, the others copied from it.
    auto fillRows = [&](int from, int to, auto colourAt) {
        if (from >= to) return;
        std::vector<uint8_t> y(static_cast<size_t>(w)), uv(chromaBytes);
        for (int x = 0; x < w; ++x) {
            const Yuv c = colourAt(x);
            y[static_cast<size_t>(x)] = c.y;
            if (x % 2 == 0) {
                uv[static_cast<size_t>(x)] = c.u;
                uv[static_cast<size_t>(x) + 1] = c.v;
            }
        }
        for (int row = from; row < to; ++row) {
            std::memcpy(lumaRow(row), y.data(), y.size());
            if (uint8_t* c = chromaRow(row)) std::memcpy(c, uv.data(), uv.size());
        }
    };

    // Picks one of eight bars from the shifted column: with w = 640, x = 0 and shift 100, 100 * 8
    // / 640 gives bar 1.
    fillRows(0, std::min(barsEnd, h), [&](int x) { return kBars[((x + shift) % w) * 8 / w]; });
    // A bar that fills over 16 seconds: at second 3, columns with x * 16 / w up to 3 (the left
    // quarter) are white; max keeps it clear of the bars on tiny heights.
    fillRows(std::max(stripEnd, barsEnd), h, [&](int x) { return (x * 16 / w) <= second % 16 ? kBars[0] : kBars[7]; });

    // Fine stripes: two row patterns, by the row's third.
    std::vector<uint8_t> stripes[2];
    for (int parity = 0; parity < 2; ++parity) {
        stripes[parity].resize(static_cast<size_t>(w));
        for (int x = 0; x < w; ++x) {
            // Stripes 3 pixels wide that move 2 pixels per frame; the two parities are opposite
            // phases, and rows switch between them every 3 rows.
            const bool on = ((x + n * 2) / 3 + parity) % 2 == 0;
            stripes[parity][static_cast<size_t>(x)] = on ? 220 : 40;
        }
    }

    std::vector<uint8_t> blockChroma(chromaBytes);
    int chromaBlockRow = -1;
    for (int y = barsEnd; y < stripEnd; ++y) {
        uint8_t* row = lumaRow(y);
        uint8_t* uv = chromaRow(y);
        if (y >= stripesStart && y < stripesEnd) {
            std::memcpy(row, stripes[(y / 3) % 2].data(), static_cast<size_t>(w));
            if (uv) std::memset(uv, 128, chromaBytes);
        } else {
            // Blocks whose colours change every second over a scrolling gradient and texture.
            const int by = (y - barsEnd) * kBlocks / std::max(1, stripEnd - barsEnd);
            Yuv cells[kBlocks];
            for (int bx = 0; bx < kBlocks; ++bx) {
                // A cell's colour depends only on its position and the second, so it holds for a
                // second: luma 40..103, u and v 64..191.
                const uint32_t cell = mix(static_cast<uint32_t>(bx + by * 16 + second * 256));
                cells[bx] = Yuv{static_cast<uint8_t>(40 + (cell & 63)), static_cast<uint8_t>(64 + ((cell >> 8) & 127)),
                                static_cast<uint8_t>(64 + ((cell >> 16) & 127))};
            }
            // The texture row moves down 1 per frame and its column t moves 2 per frame; the
            // gradient index starting from y + scroll makes the ramp run diagonally.
            const uint8_t* texture = texture_.data() + static_cast<size_t>(((y + scroll / 2) % kTile) * kTile);
            int along = (y + scroll) % span;
            int t = scroll % kTile;
            // In runs where neither the block, the gradient step nor the texture column wraps.
            for (int x = 0; x < w;) {
                const int cell = cellOf_[static_cast<size_t>(x)];
                // Each run ends at the nearest block end, gradient wrap or texture wrap, so the
                // inner loop needs no modulo or bounds checks.
                const int run = std::min({cellEnd_[static_cast<size_t>(cell)] - x, span - along, kTile - t});
                // Block luma 40..103, rise 0..79 and grain 96..159 keep every sum within 8..213:
                // byte sums wrap nowhere, so they run sixteen or more pixels a step.
                const auto base = static_cast<uint8_t>(cells[cell].y - 128);
                const uint8_t* rise = gradient_.data() + along;
                const uint8_t* grain = texture + t;
                uint8_t* out = row + x;
                for (int i = 0; i < run; ++i) out[i] = static_cast<uint8_t>(base + rise[i] + grain[i]);
                x += run;
                along += run;
                t += run;
                // An exact comparison is enough because a run never passes a wrap point.
                if (along == span) along = 0;
                if (t == kTile) t = 0;
            }
            if (uv) {
                // The same chroma row all down a block row: drawn once, then copied.
                if (by != chromaBlockRow) {
                    for (int x = 0; x < w; x += 2) {
                        const Yuv& c = cells[cellOf_[static_cast<size_t>(x)]];
                        blockChroma[static_cast<size_t>(x)] = c.u;
                        blockChroma[static_cast<size_t>(x) + 1] = c.v;
                    }
                    chromaBlockRow = by;
                }
                std::memcpy(uv, blockChroma.data(), chromaBytes);
            }
        }
        // The disc over whatever lies beneath.
        const int dy = y - cy;
        if (dy * dy < radius * radius) {
            const int half = static_cast<int>(std::sqrt(static_cast<double>(radius * radius - dy * dy)));
            for (int x = std::max(0, cx - half); x < std::min(w, cx + half); ++x) {
                row[x] = static_cast<uint8_t>(200 + ((x - cx + dy) & 31));
                if (uv && x % 2 == 0) {
                    uv[x] = 90;
                    uv[x + 1] = 200;
                }
            }
        }
    }
}
