/*
 * Checks rational time values (a 64-bit value over a 32-bit timescale) together with the
 * non-numeric kinds invalid, indefinite and the two infinities. Tests cover building a time from
 * integers and from seconds, including rounding and timescale reduction. They also cover one total
 * order across timescales and kinds, and add and subtract with overflow and special kinds.
 * Timescale conversion is checked under each rounding method. Table-driven cases carry the
 * expected values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/CoreMedia/CMTime.h"

namespace {

TEST(CMTime, MakeAndSeconds) {
    // 1500/1000 is 1.5 s exactly.
    EXPECT_DOUBLE_EQ(CMTimeGetSeconds(CMTimeMake(1500, 1000)), 1.5);
    EXPECT_TRUE(CMTIME_IS_NUMERIC(CMTimeMake(-3, 30)));
    // Zero or negative timescales make an invalid time rather than a number.
    EXPECT_TRUE(CMTIME_IS_INVALID(CMTimeMake(1, 0)));
    EXPECT_TRUE(CMTIME_IS_INVALID(CMTimeMake(1, -1000)));
    // Non-numeric kinds have no seconds value and come out as NaN.
    EXPECT_TRUE(std::isnan(CMTimeGetSeconds(kCMTimeInvalid)));
    EXPECT_TRUE(std::isnan(CMTimeGetSeconds(kCMTimeIndefinite)));
    EXPECT_EQ(CMTimeGetSeconds(kCMTimePositiveInfinity), std::numeric_limits<double>::infinity());
    EXPECT_EQ(CMTimeGetSeconds(kCMTimeZero), 0.0);

    // Wall-clock seconds at nanosecond timescale, as the render path stamps frames.
    const double now = 1700000000.123456789;
    CMTime t = CMTimeMakeWithSeconds(now, 1000000000);
    EXPECT_EQ(t.timescale, 1000000000);
    // A double near 1.7e9 resolves only about 2.4e-7 s, so nanoseconds cannot survive. The
    // tolerance is 1e-6.
    EXPECT_NEAR(CMTimeGetSeconds(t), now, 1e-6);
    // 2.5 s at timescale 600 is 1500 exactly, which converts back to 2500 ms.
    EXPECT_EQ(static_cast<int64_t>(CMTimeGetSeconds(CMTimeMakeWithSeconds(2.5, 600)) * 1000), 2500);
    // 0.0005 s at timescale 1000 is half a tick, which rounds away from zero in both signs.
    EXPECT_EQ(CMTimeMakeWithSeconds(0.0005, 1000).value, 1);   // half away from zero
    EXPECT_EQ(CMTimeMakeWithSeconds(-0.0005, 1000).value, -1);
    // 1/3 s is 333.33 ticks, so the rounded flag is set. 0.25 s is exactly 250 ticks, so it is
    // not.
    EXPECT_TRUE(CMTIME_HAS_BEEN_ROUNDED(CMTimeMakeWithSeconds(1.0 / 3, 1000)));
    EXPECT_FALSE(CMTIME_HAS_BEEN_ROUNDED(CMTimeMakeWithSeconds(0.25, 1000)));
    // Too large for the timescale: the timescale gives way, the value stays right.
    CMTime huge = CMTimeMakeWithSeconds(1e13, 1000000000);
    EXPECT_TRUE(CMTIME_IS_NUMERIC(huge));
    EXPECT_LT(huge.timescale, 1000000000);
    // The allowed error is relative: 1e-12 of the value, or 10 s.
    EXPECT_NEAR(CMTimeGetSeconds(huge), 1e13, 1e13 * 1e-12);
    EXPECT_TRUE(CMTIME_IS_INVALID(CMTimeMakeWithSeconds(std::nan(""), 1000)));
    EXPECT_TRUE(CMTIME_IS_NEGATIVE_INFINITY(CMTimeMakeWithSeconds(-INFINITY, 1000)));
}

TEST(CMTime, CompareOrdersKindsAndValuesAcrossTimescales) {
    // Different timescales, same time: compare gives 0 and operator== agrees.
    EXPECT_EQ(CMTimeCompare(CMTimeMake(1, 2), CMTimeMake(500, 1000)), 0);
    EXPECT_EQ(CMTimeMake(1, 2), CMTimeMake(500, 1000));
    // 1/3 is 0.3333..., just above 0.333.
    EXPECT_EQ(CMTimeCompare(CMTimeMake(1, 3), CMTimeMake(333, 1000)), 1);
    EXPECT_EQ(CMTimeCompare(CMTimeMake(-1, 1), kCMTimeZero), -1);
    // Values whose cross products overflow 64 bits still compare right.
    EXPECT_EQ(CMTimeCompare(CMTimeMake(INT64_MAX, 1000000000), CMTimeMake(INT64_MAX - 1, 1000000000)), 1);
    // Same value over a smaller timescale is the larger time.
    EXPECT_EQ(CMTimeCompare(CMTimeMake(INT64_MAX, 3), CMTimeMake(INT64_MAX, 7)), 1);

    // The expected total order runs from negative infinity through the numbers to indefinite, then
    // positive infinity, and invalid sorts last. The double loop checks every ordered pair,
    // including each kind against itself.
    const CMTime ordered[] = {kCMTimeNegativeInfinity, CMTimeMake(-5, 1), CMTimeMake(7, 1), kCMTimeIndefinite,
                              kCMTimePositiveInfinity, kCMTimeInvalid};
    for (size_t i = 0; i < std::size(ordered); ++i)
        for (size_t j = 0; j < std::size(ordered); ++j)
            EXPECT_EQ(CMTimeCompare(ordered[i], ordered[j]), i < j ? -1 : (i > j ? 1 : 0)) << i << " vs " << j;
}

TEST(CMTime, AddAndSubtract) {
    struct Case {
        CMTime a, b;
        CMTime sum, difference;
    } cases[] = {
        {CMTimeMake(1, 30), CMTimeMake(2, 30), CMTimeMake(3, 30), CMTimeMake(-1, 30)},
        {CMTimeMake(1, 2), CMTimeMake(1, 3), CMTimeMake(5, 6), CMTimeMake(1, 6)},
        {CMTimeMake(40, 1000), CMTimeMake(1, 25), CMTimeMake(80, 1000), kCMTimeZero},
        {CMTimeMake(5, 1), kCMTimePositiveInfinity, kCMTimePositiveInfinity, kCMTimeNegativeInfinity},
        {kCMTimePositiveInfinity, kCMTimeNegativeInfinity, kCMTimeInvalid, kCMTimePositiveInfinity},
        {kCMTimeIndefinite, CMTimeMake(1, 1), kCMTimeIndefinite, kCMTimeIndefinite},
        {kCMTimeInvalid, CMTimeMake(1, 1), kCMTimeInvalid, kCMTimeInvalid},
        {CMTimeMake(INT64_MAX, 1), CMTimeMake(1, 1), kCMTimePositiveInfinity, CMTimeMake(INT64_MAX - 1, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a.value << "/" << c.a.timescale << " and " << c.b.value << "/"
                                        << c.b.timescale);
        const CMTime sum = CMTimeAdd(c.a, c.b);
        const CMTime difference = CMTimeSubtract(c.a, c.b);
        EXPECT_EQ(CMTIME_IS_VALID(sum), CMTIME_IS_VALID(c.sum));
        EXPECT_EQ(CMTimeCompare(sum, c.sum), 0);
        EXPECT_EQ(CMTimeCompare(difference, c.difference), 0);
    }
    // Unrelated large timescales cannot share an exact one: the result is rounded, not wrong.
    CMTime mixed = CMTimeAdd(CMTimeMake(1, 1000000007), CMTimeMake(1, 1000000009));
    EXPECT_TRUE(CMTIME_IS_NUMERIC(mixed));
    EXPECT_TRUE(CMTIME_HAS_BEEN_ROUNDED(mixed));
    EXPECT_NEAR(CMTimeGetSeconds(mixed), 2e-9, 1e-9);
}

TEST(CMTime, ConvertScaleRounds) {
    struct Case {
        CMTime in;
        int32_t scale;
        CMTimeRoundingMethod method;
        int64_t value;
    } cases[] = {
        {CMTimeMake(1, 3), 1000, kCMTimeRoundingMethod_Default, 333},
        {CMTimeMake(2, 3), 1000, kCMTimeRoundingMethod_RoundHalfAwayFromZero, 667},
        {CMTimeMake(2, 3), 1000, kCMTimeRoundingMethod_RoundTowardZero, 666},
        {CMTimeMake(-2, 3), 1000, kCMTimeRoundingMethod_RoundTowardZero, -666},
        {CMTimeMake(-2, 3), 1000, kCMTimeRoundingMethod_RoundTowardNegativeInfinity, -667},
        {CMTimeMake(1, 3), 1000, kCMTimeRoundingMethod_RoundAwayFromZero, 334},
        {CMTimeMake(1, 3), 1000, kCMTimeRoundingMethod_RoundTowardPositiveInfinity, 334},
        {CMTimeMake(1999, 1000), 1, kCMTimeRoundingMethod_QuickTime, 1},   // shrinking: toward zero
        {CMTimeMake(2, 3), 1000, kCMTimeRoundingMethod_QuickTime, 667},    // growing: half away
        {CMTimeMake(90000, 90000), 1000, kCMTimeRoundingMethod_Default, 1000},
    };
    for (const auto& c : cases) {
        const CMTime out = CMTimeConvertScale(c.in, c.scale, c.method);
        EXPECT_EQ(out.timescale, c.scale);
        EXPECT_EQ(out.value, c.value) << c.in.value << "/" << c.in.timescale << " method " << c.method;
    }
    // A target timescale of 0 cannot hold a number, so the result is invalid.
    EXPECT_TRUE(CMTIME_IS_INVALID(CMTimeConvertScale(CMTimeMake(1, 2), 0, kCMTimeRoundingMethod_Default)));
    // Conversion keeps non-numeric kinds as they are.
    EXPECT_TRUE(CMTIME_IS_INDEFINITE(CMTimeConvertScale(kCMTimeIndefinite, 1000, kCMTimeRoundingMethod_Default)));
}

}  // namespace
