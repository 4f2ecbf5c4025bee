// The CPU kernels' faster routes give the bytes of the routes they stand in for: the bilateral
// that works each tap distance out once per pair of taps against the tap-by-tap rows, over band
// edges, picture edges, odd widths and pictures whose alpha is not 255 everywhere; the chroma
// blend between rows against its plain loop over every pair of values; the look-up (corners read
// as blocks, eight and sixteen at a time) over every cell of the cube and the extreme colours;
// the conversion, whose vector copies leave out the terms that add nothing, over every matrix shape.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVCPUFilter/TRVCPUFilterKernels.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVCPUFilter/TRVCPUFilterSpans.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVCPUFilter/TRVCPUFilterSpans512.h"

namespace samebytes {

uint32_t hashOf(int x, int y) {
    uint32_t h = static_cast<uint32_t>(x) * 374761393u + static_cast<uint32_t>(y) * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return h ^ (h >> 16);
}

enum class Alpha { Opaque, SomeRowsAndPixels, Uniform128 };

// Smooth gradients with a little noise (the weights land between 0 and 1), blocks with hard
// edges (weights of 0) and a few flat areas (weights of 1).
TRVCPUPicture picture(int width, int height, Alpha alpha) {
    TRVCPUPicture p;
    p.resize(width, height);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = p.row(y);
        for (int x = 0; x < width; ++x) {
            const uint32_t h = hashOf(x, y);
            const int noise = static_cast<int>(h % 7) - 3;
            const bool block = ((x / 13) + (y / 11)) % 3 == 0;
            const bool flat = ((x / 29) + (y / 17)) % 5 == 0;
            for (int c = 0; c < 3; ++c) {
                const int base = block ? 40 + 70 * c : 90 + (x * (c + 1) + y * (3 - c)) % 120;
                row[4 * x + c] = static_cast<uint8_t>(flat ? 150 : std::clamp(base + noise, 0, 255));
            }
            uint8_t a = 255;
            if (alpha == Alpha::Uniform128) a = 128;
            if (alpha == Alpha::SomeRowsAndPixels && (y % 23 == 5 || h % 97 == 0)) a = static_cast<uint8_t>(h >> 24);
            row[4 * x + 3] = a;
        }
    }
    return p;
}

}  // namespace samebytes

using samebytes::Alpha;

TEST(TRVCPUFilterSameBytes, PairedBilateralGivesTheTapByTapBytes) {
    if (!trvcpu::hasAVX2()) GTEST_SKIP() << "no AVX2: the paired route is not taken";
    const TRVCPUBilateral light{{0.01589f, 0.221542f, 0.525136f, 0.221542f, 0.01589f}, 4, 10.0f};
    const TRVCPUBilateral skin{{0.05f, 0.09f, 0.12f, 0.15f, 0.18f, 0.15f, 0.12f, 0.09f, 0.05f}, 4, 8.0f};
    const TRVCPUBilateral close{{0.2f, 0.6f, 0.2f}, 1, 2.0f};
    const TRVCPUBilateral lopsided{{0.1f, 0.2f, 0.5f, 0.3f, 0.1f}, 2, 4.0f};  // not paired: the plain rows
    struct Case {
        std::string name;
        const TRVCPUBilateral& filter;
        int width, height;
        Alpha alpha;
        int y0, y1;  // the band worked; the rest of the output keeps its bytes
    };
    const Case cases[] = {
        {"light, whole picture", light, 96, 64, Alpha::Opaque, 0, 64},
        {"light, a band inside", light, 96, 64, Alpha::Opaque, 21, 40},
        {"light, a band at the top", light, 96, 64, Alpha::Opaque, 0, 5},
        {"light, a band at the bottom", light, 96, 64, Alpha::Opaque, 61, 64},
        {"light, width past whole eights", light, 61, 40, Alpha::Opaque, 0, 40},
        {"light, fewer rows than the reach", light, 43, 3, Alpha::Opaque, 0, 3},
        {"light, narrower than eight", light, 5, 20, Alpha::Opaque, 0, 20},
        {"light, alpha varying", light, 67, 48, Alpha::SomeRowsAndPixels, 0, 48},
        {"light, alpha 128 throughout", light, 64, 32, Alpha::Uniform128, 0, 32},
        {"skin, whole picture", skin, 83, 70, Alpha::Opaque, 0, 70},
        {"skin, a band inside", skin, 83, 70, Alpha::Opaque, 30, 47},
        {"skin, narrower than its reach", skin, 13, 40, Alpha::Opaque, 0, 40},
        {"three taps, spacing 1", close, 45, 30, Alpha::Opaque, 3, 30},
        {"lopsided weights", lopsided, 40, 30, Alpha::Opaque, 0, 30},
    };
    for (const auto& c : cases) {
        const TRVCPUPicture in = samebytes::picture(c.width, c.height, c.alpha);
        TRVCPUPicture expected, paired;
        for (TRVCPUPicture* out : {&expected, &paired}) {
            out->resize(c.width, c.height);
            std::fill(out->bgra.begin(), out->bgra.end(), uint8_t{7});
        }
        TRVCPUBilateralRows(c.filter, in, expected, c.y0, c.y1);
        TRVCPUBilateralRowsPaired(c.filter, in, paired, c.y0, c.y1);
        ASSERT_NE(expected.bgra, in.bgra) << c.name;
        size_t differing = 0, first = 0;
        for (size_t i = expected.bgra.size(); i-- > 0;) {
            if (expected.bgra[i] != paired.bgra[i]) ++differing, first = i;
        }
        EXPECT_EQ(differing, 0u) << c.name << ": first at pixel " << first / 4 % static_cast<size_t>(c.width) << ", row "
                                 << first / 4 / static_cast<size_t>(c.width);
    }
}

TEST(TRVCPUFilterSameBytes, ChromaBlendGivesThePlainLoopsValues) {
    // Every pair of byte values, both row weights, with a tail past the last whole eight.
    std::vector<int16_t> upper, lower;
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            upper.push_back(static_cast<int16_t>(a));
            lower.push_back(static_cast<int16_t>(b));
        }
    }
    upper.resize(upper.size() + 5, 200);
    lower.resize(lower.size() + 5, 3);
    const int n = static_cast<int>(upper.size());
    for (const int w : {64, 192}) {
        std::vector<float> plain(upper.size()), avx2(upper.size()), chosen(upper.size());
        trvcpu::centredChromaSpanPlain(upper.data(), lower.data(), w, n, plain.data());
        trvcpu::centredChromaSpanAVX2(upper.data(), lower.data(), w, n, avx2.data());
        trvcpu::centredChromaSpan(upper.data(), lower.data(), w, n, chosen.data());
        for (const auto* faster : {&avx2, &chosen}) {
            size_t differing = 0;
            for (size_t i = 0; i < plain.size(); ++i) differing += plain[i] != (*faster)[i];
            EXPECT_EQ(differing, 0u) << "weight " << w << (faster == &avx2 ? ", AVX2" : ", chosen");
        }
    }
}

TEST(TRVCPUFilterSameBytes, ByteTableGivesThePlainLoopsBytes) {
    if (!trvcpu::hasByteTables()) GTEST_SKIP() << "no byte permutes on this processor: the plain loop runs";
    // A scrambled table (any entry may land anywhere) over pixels whose channels run through every
    // value, alpha included, with a tail past the last whole sixteen.
    std::vector<uint8_t> table(256);
    for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(i * 167 + 13);
    std::vector<uint8_t> pixels(4 * (256 + 16 * 7 + 9));
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i / 4 * (i % 4 * 2 + 1) + i % 4 * 61);
    auto plain = pixels, chosen = pixels;
    const int n = static_cast<int>(pixels.size() / 4);
    trvcpu::tableSpanPlain(table.data(), plain.data(), n);
    trvcpu::tableSpan(table.data(), chosen.data(), n);
    EXPECT_NE(plain, pixels);
    EXPECT_EQ(plain, chosen);
}

TEST(TRVCPUFilterSameBytes, ChromaAlongARowGivesThePlainLoopsValues) {
    // Rows of every length from one pair to past several whole fours, with steep steps both ways
    // between neighbours (the clamped ends and the plain tail included).
    for (int cw = 1; cw <= 40; ++cw) {
        std::vector<uint8_t> row(2 * static_cast<size_t>(cw));
        for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i * 97 + (i % 3) * 85 + cw);
        std::vector<int16_t> plain(4 * static_cast<size_t>(cw)), chosen(plain.size(), -1);
        trvcpu::chromaAlongSpanPlain(row.data(), cw, plain.data());
        trvcpu::chromaAlongSpan(row.data(), cw, chosen.data());
        EXPECT_EQ(plain, chosen) << cw << " pairs";
    }
}

namespace samebytes {

// Every route of a span: the plain loop (the reference), the AVX2 one and the one chosen (sixteen
// at a time first where the processor has AVX-512).
enum class Route { Plain, AVX2, Chosen };
constexpr Route kFasterRoutes[] = {Route::AVX2, Route::Chosen};
const char* nameOf(Route r) { return r == Route::AVX2 ? "AVX2" : "chosen"; }

// Each byte value's look-up cell along an axis (the node below 63 x its texel).
int cellOf(int v) { return static_cast<int>(std::floor(trvcpu::texelValue(static_cast<uint8_t>(v)) * 63.0f)); }

// One pixel in each of the cube's 64^3 cells, its bytes drawn at random among the cell's, in
// random order, alpha random.
std::vector<uint8_t> everyCell(std::mt19937& random) {
    std::vector<std::vector<uint8_t>> members(64);
    for (int v = 0; v < 256; ++v) members[static_cast<size_t>(cellOf(v))].push_back(static_cast<uint8_t>(v));
    std::vector<uint8_t> px;
    for (int b = 0; b < 64; ++b) {
        for (int g = 0; g < 64; ++g) {
            for (int r = 0; r < 64; ++r) {
                auto pick = [&](int cell) {
                    const auto& m = members[static_cast<size_t>(cell)];
                    return m[random() % m.size()];
                };
                px.insert(px.end(), {pick(b), pick(g), pick(r), static_cast<uint8_t>(random())});
            }
        }
    }
    for (size_t i = px.size() / 4; i > 1; --i) {
        const size_t j = random() % i;
        for (size_t c = 0; c < 4; ++c) std::swap(px[4 * (i - 1) + c], px[4 * j + c]);
    }
    return px;
}

// Each channel through the extremes and the values beside the middle, every combination.
std::vector<uint8_t> extremeColours() {
    const uint8_t values[] = {0, 1, 2, 127, 128, 129, 253, 254, 255};
    std::vector<uint8_t> px;
    for (uint8_t b : values) {
        for (uint8_t g : values) {
            for (uint8_t r : values) px.insert(px.end(), {b, g, r, static_cast<uint8_t>(r ^ g)});
        }
    }
    return px;
}

size_t differingBytes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    size_t differing = 0;
    for (size_t i = 0; i < a.size(); ++i) differing += a[i] != b[i];
    return differing;
}

}  // namespace samebytes

TEST(TRVCPUFilterSameBytes, LookupRoutesGiveThePlainLoopsBytes) {
    std::mt19937 random(23);
    // Random nodes (every corner's bytes tell) and nodes at the extremes only.
    std::vector<uint32_t> noise(64 * 64 * 64), extremes(64 * 64 * 64);
    for (auto& node : noise) node = random() & 0xffffff;
    for (size_t i = 0; i < extremes.size(); ++i) extremes[i] = (i * 2654435761u) % 3 == 0 ? 0xffffffu : (i % 5 == 0 ? 0x00ff00u : 0u);
    std::vector<uint32_t> noiseBlocks(trvcpu::kLookupBlockWords), extremeBlocks(trvcpu::kLookupBlockWords);
    trvcpu::lookupBlocks(noise.data(), noiseBlocks.data());
    trvcpu::lookupBlocks(extremes.data(), extremeBlocks.data());
    const auto cells = samebytes::everyCell(random);
    const auto corners = samebytes::extremeColours();
    struct Case {
        std::string name;
        const std::vector<uint32_t>& nodes;
        const std::vector<uint32_t>& blocks;
        const std::vector<uint8_t>& pixels;
        int width;  // rows of it, the last one shorter
        float weight;
    };
    const Case cases[] = {
        {"every cell, random nodes, 1080 wide", noise, noiseBlocks, cells, 1080, 1.0f},
        {"every cell, random nodes, 517 wide, weight 0.35", noise, noiseBlocks, cells, 517, 0.35f},
        {"every cell, nodes at the extremes, 61 wide", extremes, extremeBlocks, cells, 61, 1.0f},
        {"every cell, weight 0 (the input again)", noise, noiseBlocks, cells, 1080, 0.0f},
        {"every cell, weight past 1 (clamped)", noise, noiseBlocks, cells, 333, 1.7f},
        {"extreme colours, 23 wide", noise, noiseBlocks, corners, 23, 1.0f},
        {"extreme colours, nodes at the extremes, 7 wide", extremes, extremeBlocks, corners, 7, 0.6f},
    };
    for (const auto& c : cases) {
        // Each row its own allocation of its exact size: a read past its end is reported.
        auto run = [&](samebytes::Route route) {
            std::vector<uint8_t> all;
            const size_t rowBytes = static_cast<size_t>(c.width) * 4;
            for (size_t at = 0; at < c.pixels.size(); at += rowBytes) {
                std::vector<uint8_t> row(c.pixels.begin() + static_cast<ptrdiff_t>(at),
                                         c.pixels.begin() + static_cast<ptrdiff_t>(std::min(c.pixels.size(), at + rowBytes)));
                const int n = static_cast<int>(row.size() / 4);
                if (route == samebytes::Route::Plain) trvcpu::lookupSpanPlain(c.nodes.data(), c.weight, row.data(), n);
                if (route == samebytes::Route::AVX2) trvcpu::lookupSpanAVX2(c.nodes.data(), c.blocks.data(), c.weight, row.data(), n);
                if (route == samebytes::Route::Chosen) trvcpu::lookupSpan(c.nodes.data(), c.blocks.data(), c.weight, row.data(), n);
                all.insert(all.end(), row.begin(), row.end());
            }
            return all;
        };
        const auto plain = run(samebytes::Route::Plain);
        if (c.weight != 0.0f) {
            EXPECT_NE(plain, c.pixels) << c.name;
        }
        for (const auto route : samebytes::kFasterRoutes) {
            EXPECT_EQ(samebytes::differingBytes(plain, run(route)), 0u) << c.name << ", " << samebytes::nameOf(route);
        }
    }
}

TEST(TRVCPUFilterSameBytes, ConversionRoutesGiveThePlainLoopsBytes) {
    // The stock matrices (a luma column of 1 or not, the stock zeros), one with no term to leave
    // out and one with the zeros elsewhere; every luma byte against chroma at its extremes and
    // between, over spans past whole sixteens and eights.
    const float full601[9] = {1.0f, 1.0f, 1.0f, 0.0f, -0.343f, 1.765f, 1.4f, -0.711f, 0.0f};
    const float video709[9] = {1.164f, 1.164f, 1.164f, 0.0f, -0.213f, 2.112f, 1.793f, -0.533f, 0.0f};
    const float dense[9] = {0.9f, 1.1f, 1.0f, 0.05f, -0.343f, 1.765f, 1.4f, -0.711f, -0.02f};
    const float unitOtherZeros[9] = {1.0f, 1.0f, 1.0f, 0.3f, 0.0f, 1.765f, 1.4f, -0.711f, -0.0f};
    struct Case {
        std::string name;
        const float* matrix;
        float yOffset;
    };
    const Case cases[] = {
        {"601 full range", full601, 0.0f},
        {"709 video range", video709, trvcpu::halfPrecision(16.0f / 255.0f)},
        {"no term left out", dense, 0.0f},
        {"unit luma, zeros elsewhere", unitOtherZeros, trvcpu::halfPrecision(16.0f / 255.0f)},
    };
    // Chroma as the row blend gives it: a byte read as a texel and centred.
    std::vector<float> centred(256);
    for (int b = 0; b < 256; ++b) centred[static_cast<size_t>(b)] = trvcpu::halfPrecision(trvcpu::texelValue(static_cast<uint8_t>(b)) - 0.5f);
    const int chromaBytes[] = {0, 1, 64, 127, 128, 129, 200, 254, 255};
    std::vector<uint8_t> luma;
    std::vector<float> u, v;
    for (int cb : chromaBytes) {
        for (int cr : chromaBytes) {
            for (int y = 0; y < 256; ++y) {
                luma.push_back(static_cast<uint8_t>(y));
                u.push_back(centred[static_cast<size_t>(cb)]);
                v.push_back(centred[static_cast<size_t>((cr + y) % 256)]);
            }
        }
    }
    for (const auto& c : cases) {
        for (const int width : {1080, 997, 29, 5}) {
            auto run = [&](samebytes::Route route) {
                std::vector<uint8_t> all;
                for (size_t at = 0; at < luma.size(); at += static_cast<size_t>(width)) {
                    const int n = static_cast<int>(std::min(luma.size() - at, static_cast<size_t>(width)));
                    const std::vector<uint8_t> l(luma.begin() + static_cast<ptrdiff_t>(at), luma.begin() + static_cast<ptrdiff_t>(at) + n);
                    const std::vector<float> uu(u.begin() + static_cast<ptrdiff_t>(at), u.begin() + static_cast<ptrdiff_t>(at) + n);
                    const std::vector<float> vv(v.begin() + static_cast<ptrdiff_t>(at), v.begin() + static_cast<ptrdiff_t>(at) + n);
                    std::vector<uint8_t> out(static_cast<size_t>(n) * 4);
                    auto span = route == samebytes::Route::Plain ? trvcpu::convertSpanPlain
                                : route == samebytes::Route::AVX2 ? trvcpu::convertSpanAVX2
                                                                  : trvcpu::convertSpan;
                    span(l.data(), uu.data(), vv.data(), c.matrix, c.yOffset, n, out.data());
                    all.insert(all.end(), out.begin(), out.end());
                }
                return all;
            };
            const auto plain = run(samebytes::Route::Plain);
            for (const auto route : samebytes::kFasterRoutes) {
                EXPECT_EQ(samebytes::differingBytes(plain, run(route)), 0u)
                    << c.name << ", " << width << " wide, " << samebytes::nameOf(route);
            }
        }
    }
}

TEST(TRVCPUFilterSameBytes, LookupStepGivesThePlainLoopsBytesWithOrWithoutBlocks) {
    // A cube made from an image carries its blocks; one put together by hand may not, and then
    // takes the plain loop rather than reading blocks it does not have.
    std::mt19937 random(5);
    std::vector<uint8_t> image(512 * 512 * 4);
    for (auto& byte : image) byte = static_cast<uint8_t>(random());
    const auto made = TRVCPULookupCube::fromImage(image, 512, 512);
    ASSERT_TRUE(made);
    ASSERT_EQ(made->blocks.size(), trvcpu::kLookupBlockWords);
    auto bare = std::make_shared<TRVCPULookupCube>();
    bare->nodes = made->nodes;
    std::vector<uint8_t> pixels(4 * 1000 + 4 * 13);
    for (auto& byte : pixels) byte = static_cast<uint8_t>(random());
    auto expected = pixels;
    trvcpu::lookupSpanPlain(made->nodes.data(), 0.8f, expected.data(), static_cast<int>(expected.size() / 4));
    for (const auto& cube : {made, std::shared_ptr<const TRVCPULookupCube>(bare)}) {
        auto out = pixels;
        TRVCPUApplyPointOps({TRVCPUPointOp::lookupTable(cube, 0.8f)}, out.data(), static_cast<int>(out.size() / 4));
        EXPECT_EQ(samebytes::differingBytes(expected, out), 0u) << (cube == made ? "made from an image" : "without blocks");
    }
}

TEST(TRVCPUFilterSameBytes, SixteenWideCopiesRoundEachMultiplyAndAdd) {
    if (!trvcpu::wide::available()) GTEST_SKIP() << "no AVX-512 on this processor";
    // (1 + 2^-12)^2 is 1 + 2^-11 + 2^-24: rounded before the add it is 1 + 2^-11, and the sum 0;
    // fused, the sum keeps 2^-24. A fused build changes bytes only now and then, where a value
    // sits at a rounding edge, so the test pictures may not show it; this does.
    const float x = 1.0f + 0x1p-12f;
    EXPECT_EQ(trvcpu::wide::productPlus(x, x, -(1.0f + 0x1p-11f)), 0.0f);
}
