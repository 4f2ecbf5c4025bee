// The CPU kernels' faster routes give the bytes of the routes they stand in for: the bilateral
// that works each tap distance out once per pair of taps against the tap-by-tap rows, over band
// edges, picture edges, odd widths and pictures whose alpha is not 255 everywhere; the chroma
// blend between rows against its plain loop over every pair of values.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVCPUFilter/TRVCPUFilterKernels.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVCPUFilter/TRVCPUFilterSpans.h"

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
        std::vector<float> plain(upper.size()), chosen(upper.size());
        trvcpu::centredChromaSpanPlain(upper.data(), lower.data(), w, n, plain.data());
        trvcpu::centredChromaSpan(upper.data(), lower.data(), w, n, chosen.data());
        size_t differing = 0;
        for (size_t i = 0; i < plain.size(); ++i) differing += plain[i] != chosen[i];
        EXPECT_EQ(differing, 0u) << "weight " << w;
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
