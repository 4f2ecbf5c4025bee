// The CPU kernels' AVX2 row loops give the same bytes as the plain loops (which the GL comparison
// checks), over every byte value, odd lengths (the tail the plain loop finishes), varying and
// constant alpha, and the settings the chain uses.

#include <gtest/gtest.h>

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVCPUFilter/TRVCPUFilterSpans.h"

namespace {

constexpr int kPixels = 8 * 160 + 5;

// B, G, R, A pixels: each channel runs through all 256 values, shifted against the others, then
// random ones.
std::vector<uint8_t> pixels(std::mt19937& random) {
    std::vector<uint8_t> p(static_cast<size_t>(kPixels) * 4);
    for (size_t i = 0; i < p.size(); ++i) {
        const size_t pixel = i / 4, channel = i % 4;
        p[i] = pixel < 256 ? static_cast<uint8_t>(pixel * (channel * 2 + 1) + channel * 37) : static_cast<uint8_t>(random());
    }
    return p;
}

}  // namespace

TEST(TRVCPUFilterSpans, AVX2CopiesGiveThePlainLoopsBytes) {
    if (!trvcpu::hasAVX2()) GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 random(7);
    std::vector<uint32_t> cube(64 * 64 * 64), blocks(trvcpu::kLookupBlockWords);
    for (auto& node : cube) node = random() & 0xffffff;
    trvcpu::lookupBlocks(cube.data(), blocks.data());
    std::vector<uint8_t> luma(kPixels);
    std::vector<float> u(kPixels), v(kPixels);
    for (int x = 0; x < kPixels; ++x) {
        luma[static_cast<size_t>(x)] = static_cast<uint8_t>(x < 256 ? x : random());
        u[static_cast<size_t>(x)] = static_cast<float>(random() % 1000) / 1000.0f - 0.5f;
        v[static_cast<size_t>(x)] = static_cast<float>(random() % 1000) / 1000.0f - 0.5f;
    }
    const float bt601[9] = {1.0f, 1.0f, 1.0f, 0.0f, -0.343f, 1.765f, 1.4f, -0.711f, 0.0f};
    const std::vector<float> light = {0.01589f, 0.221542f, 0.525136f, 0.221542f, 0.01589f};
    const std::vector<float> skin = {0.05f, 0.09f, 0.12f, 0.15f, 0.18f, 0.15f, 0.12f, 0.09f, 0.05f};

    using Span = std::function<void(bool avx2, std::vector<uint8_t>& picture)>;
    auto bilateral = [&](const std::vector<float>& weights, float factor) -> Span {
        return [&weights, factor](bool avx2, std::vector<uint8_t>& picture) {
            // Taps at whole pixels of spacing 1 within one row, read from a copy.
            const std::vector<uint8_t> source = picture;
            const int count = static_cast<int>(weights.size()), centre = count / 2;
            std::vector<const uint8_t*> taps;
            for (int k = 0; k < count; ++k) taps.push_back(source.data() + 4 * k);
            const int n = kPixels - count + 1;
            auto* out = picture.data() + 4 * centre;
            (avx2 ? trvcpu::bilateralSpan : trvcpu::bilateralSpanPlain)(taps.data(), weights.data(), count, centre, factor,
                                                                       n, out);
        };
    };
    auto lookup = [&](float weight) -> Span {
        return [&cube, &blocks, weight](bool avx2, std::vector<uint8_t>& picture) {
            if (avx2) {
                trvcpu::lookupSpan(cube.data(), blocks.data(), weight, picture.data(), kPixels);
            } else {
                trvcpu::lookupSpanPlain(cube.data(), weight, picture.data(), kPixels);
            }
        };
    };
    auto convert = [&](float yOffset) -> Span {
        return [&, yOffset](bool avx2, std::vector<uint8_t>& picture) {
            (avx2 ? trvcpu::convertSpan : trvcpu::convertSpanPlain)(luma.data(), u.data(), v.data(), bt601, yOffset,
                                                                   kPixels, picture.data());
        };
    };
    const std::vector<std::pair<std::string, Span>> spans = {
        {"light bilateral, factor 4", bilateral(light, 4.0f)},
        {"light bilateral, factor 1", bilateral(light, 1.0f)},
        {"skin bilateral, factor 8", bilateral(skin, 8.0f)},
        {"look-up, weight 1", lookup(1.0f)},
        {"look-up, weight 0.35", lookup(0.35f)},
        {"conversion, full range", convert(0.0f)},
        {"conversion, video range", convert(16.0f / 255.0f)},
    };
    for (const auto& [name, span] : spans) {
        // Alpha varying, and opaque throughout (the bilateral then leaves it out of its sums).
        for (const bool opaque : {false, true}) {
            auto input = pixels(random);
            if (opaque) {
                for (size_t i = 3; i < input.size(); i += 4) input[i] = 255;
            }
            auto plain = input, avx2 = input;
            span(false, plain);
            span(true, avx2);
            EXPECT_NE(plain, input) << name << ": the span changed nothing";
            size_t differing = 0;
            for (size_t i = 0; i < plain.size(); ++i) differing += plain[i] != avx2[i];
            EXPECT_EQ(differing, 0u) << name << (opaque ? ", opaque" : ", alpha varying");
        }
    }
}

namespace {

// The processor's own conversion to a half float and back (round to nearest, ties to even).
__attribute__((target("f16c"))) float throughHalf(float v) {
    return _cvtsh_ss(_cvtss_sh(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

}  // namespace

// The half-float rounding the kernels emulate the programs' low-precision steps with: normal
// halves, ties, and half floats' subnormal range, where a Sobel sum of a flat patch (2^-13)
// squares to 0 and the program sees no gradient.
TEST(TRVCPUFilterSpans, HalfPrecisionRoundsAsHalfFloats) {
    if (!trvcpu::hasAVX2()) GTEST_SKIP() << "no F16C on this processor";
    const std::vector<std::pair<float, float>> cases = {
        {0.0f, 0.0f},
        {1.0f / 3.0f, 0.333251953125f},
        {1.0f + 0x1p-11f, 1.0f},                 // a tie goes to the even neighbour
        {1.0f + 3 * 0x1p-11f, 1.0f + 0x1p-9f},   // and up when that is even
        {0x1p-26f, 0.0f},                        // under half of the smallest subnormal
        {0x1p-25f * 3, 0x1p-23f},                // 1.5 steps of 2^-24: to the even step
        {0x1p-14f - 0x1p-26f, 0x1p-14f},         // rounds up into the normal range
        {-1.5e-5f, -0x1p-24f * 252},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trvcpu::halfPrecision(in), out) << in;
    std::mt19937 random(11);
    std::uniform_real_distribution<float> exponent(-30.0f, 3.0f);
    for (int i = 0; i < 100000; ++i) {
        const float v = std::exp2(exponent(random)) * ((random() & 1) ? 1.0f : -1.0f);
        ASSERT_EQ(trvcpu::halfPrecision(v), throughHalf(v)) << v;
    }
}
