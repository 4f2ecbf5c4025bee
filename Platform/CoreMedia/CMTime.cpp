/*
 * Implements rational media time: construction from integers or seconds, conversion to seconds and
 * to other timescales, comparison, addition and subtraction. Products of a value and a timescale
 * are formed in 128-bit integers, so they cannot overflow, and are narrowed to 64 bits only after
 * fitsInt64 passes; out-of-range results become an infinity of the same sign. divideRounded is the
 * single rounding point for scale changes, used by CMTimeConvertScale and by addSigned's fallback
 * path. kindRank gives CMTimeCompare its order for the non-numeric kinds. Add and Subtract share
 * addSigned, differing only in a sign of +1 or -1.
 */
#include "Platform/CoreMedia/CMTime.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace {

using i128 = __int128;

constexpr i128 kInt64Max = std::numeric_limits<int64_t>::max();
constexpr i128 kInt64Min = std::numeric_limits<int64_t>::min();

bool fitsInt64(i128 v) { return v >= kInt64Min && v <= kInt64Max; }

// num / den (den > 0) rounded by the method; *inexact set when a remainder was dropped.
i128 divideRounded(i128 num, i128 den, CMTimeRoundingMethod method, bool shrinking, bool* inexact) {
    // C++ division truncates toward zero and the remainder takes num's sign, so q is already the
    // toward-zero answer. Each method only decides whether to step one further from zero. Example:
    // num -7, den 2 gives q -3 and r -1; half away from zero sees twice 2 >= 2 and returns -4.
    i128 q = num / den;
    i128 r = num % den;
    *inexact = r != 0;
    if (r == 0) return q;
    const int sign = num < 0 ? -1 : 1;
    if (method == kCMTimeRoundingMethod_QuickTime)
        method = shrinking ? kCMTimeRoundingMethod_RoundTowardZero : kCMTimeRoundingMethod_RoundHalfAwayFromZero;
    switch (method) {
        case kCMTimeRoundingMethod_RoundTowardZero:
            return q;
        case kCMTimeRoundingMethod_RoundAwayFromZero:
            return q + sign;
        case kCMTimeRoundingMethod_RoundTowardPositiveInfinity:
            // For a negative num, truncation already moved toward positive infinity, so only a
            // positive num needs the step.
            return num > 0 ? q + 1 : q;
        case kCMTimeRoundingMethod_RoundTowardNegativeInfinity:
            return num < 0 ? q - 1 : q;
        case kCMTimeRoundingMethod_RoundHalfAwayFromZero:
        default: {
            const i128 twice = (r < 0 ? -r : r) * 2;
            return twice >= den ? q + sign : q;
        }
    }
}

// Rank of the non-numeric kinds in comparison order.
int kindRank(const CMTime& t) {
    // Checks run from highest rank down, so a time with several implied flags ranks by the first
    // one that matches here.
    if (CMTIME_IS_INVALID(t)) return 4;
    if (CMTIME_IS_POSITIVE_INFINITY(t)) return 3;
    if (CMTIME_IS_INDEFINITE(t)) return 2;
    if (CMTIME_IS_NEGATIVE_INFINITY(t)) return 0;
    return 1;  // numeric (a valid time without timescale counts as zero)
}

CMTime infinity(bool positive) { return positive ? kCMTimePositiveInfinity : kCMTimeNegativeInfinity; }

// lhs + sign * rhs.
CMTime addSigned(CMTime lhs, CMTime rhs, int sign) {
    // Epochs are compared before any other kind, so even two indefinite times in different epochs
    // give invalid.
    if (CMTIME_IS_INVALID(lhs) || CMTIME_IS_INVALID(rhs) || lhs.epoch != rhs.epoch) return kCMTimeInvalid;
    if (CMTIME_IS_INDEFINITE(lhs) || CMTIME_IS_INDEFINITE(rhs)) return kCMTimeIndefinite;
    const bool lInf = CMTIME_IS_POSITIVE_INFINITY(lhs) || CMTIME_IS_NEGATIVE_INFINITY(lhs);
    const bool rInf = CMTIME_IS_POSITIVE_INFINITY(rhs) || CMTIME_IS_NEGATIVE_INFINITY(rhs);
    if (lInf || rInf) {
        const bool lPos = CMTIME_IS_POSITIVE_INFINITY(lhs);
        // rPos is the direction rhs contributes once the sign is applied: subtracting negative
        // infinity counts as adding positive infinity.
        const bool rPos = CMTIME_IS_POSITIVE_INFINITY(rhs) == (sign > 0);
        if (lInf && rInf) return lPos == rPos ? infinity(lPos) : kCMTimeInvalid;
        return lInf ? infinity(lPos) : infinity(rPos);
    }
    // Catches valid times with no implied flag but a timescale <= 0, which cannot be scaled.
    if (!CMTIME_IS_NUMERIC(lhs) || !CMTIME_IS_NUMERIC(rhs)) return kCMTimeInvalid;

    // Only the rounded mark carries over from the operands; the result gets no other flag from
    // them.
    CMTimeFlags flags = kCMTimeFlags_Valid | ((lhs.flags | rhs.flags) & kCMTimeFlags_HasBeenRounded);
    // Example: timescales 30 and 1000 have lcm 3000, so 1/30 + 1/1000 becomes 100/3000 + 3/3000 =
    // 103/3000, exact.
    const i128 lcm = std::lcm(static_cast<int64_t>(lhs.timescale), static_cast<int64_t>(rhs.timescale));
    i128 sum;
    CMTimeScale scale;
    if (lcm <= kCMTimeMaxTimescale) {
        scale = static_cast<CMTimeScale>(lcm);
        sum = static_cast<i128>(lhs.value) * (lcm / lhs.timescale) +
              sign * static_cast<i128>(rhs.value) * (lcm / rhs.timescale);
    } else {
        // When the lcm exceeds the largest timescale, both operands move to the larger of the two
        // timescales, rounding half away from zero and marking the result rounded if either
        // conversion dropped a remainder.
        scale = std::max(lhs.timescale, rhs.timescale);
        bool inexactL = false, inexactR = false;
        const i128 l = divideRounded(static_cast<i128>(lhs.value) * scale, lhs.timescale,
                                     kCMTimeRoundingMethod_RoundHalfAwayFromZero, false, &inexactL);
        const i128 r = divideRounded(static_cast<i128>(rhs.value) * scale, rhs.timescale,
                                     kCMTimeRoundingMethod_RoundHalfAwayFromZero, false, &inexactR);
        sum = l + sign * r;
        if (inexactL || inexactR) flags |= kCMTimeFlags_HasBeenRounded;
    }
    if (!fitsInt64(sum)) return infinity(sum > 0);
    return CMTime{static_cast<CMTimeValue>(sum), scale, flags, lhs.epoch};
}

}  // namespace

CMTime CMTimeMake(int64_t value, int32_t timescale) {
    if (timescale <= 0) return kCMTimeInvalid;
    return CMTime{value, timescale, kCMTimeFlags_Valid, 0};
}

CMTime CMTimeMakeWithSeconds(double seconds, int32_t preferredTimescale) {
    if (preferredTimescale <= 0 || std::isnan(seconds)) return kCMTimeInvalid;
    if (std::isinf(seconds)) return infinity(seconds > 0);
    CMTimeFlags flags = kCMTimeFlags_Valid;
    int32_t scale = preferredTimescale;
    // 2^63 as a double: anything at or above it does not fit a CMTimeValue.
    constexpr double kLimit = 9223372036854775808.0;
    double scaled = seconds * scale;
    // Halves the timescale until the scaled value is below 2^63. Example: 1e16 seconds at 1000
    // gives 1e19, too large; at 500 it is 5e18 and fits. The loop stops at a timescale of 1, and
    // the check after rounding turns anything still too large into an infinity.
    while (std::fabs(scaled) >= kLimit && scale > 1) {
        scale /= 2;
        scaled = seconds * scale;
        flags |= kCMTimeFlags_HasBeenRounded;
    }
    // std::round rounds halves away from zero, matching the default rounding method.
    double rounded = std::round(scaled);
    if (std::fabs(rounded) >= kLimit) return infinity(seconds > 0);
    if (rounded != scaled) flags |= kCMTimeFlags_HasBeenRounded;
    return CMTime{static_cast<CMTimeValue>(rounded), scale, flags, 0};
}

double CMTimeGetSeconds(CMTime time) {
    if (CMTIME_IS_INVALID(time) || CMTIME_IS_INDEFINITE(time)) return std::numeric_limits<double>::quiet_NaN();
    if (CMTIME_IS_POSITIVE_INFINITY(time)) return std::numeric_limits<double>::infinity();
    if (CMTIME_IS_NEGATIVE_INFINITY(time)) return -std::numeric_limits<double>::infinity();
    // A valid time with no implied flag but a timescale <= 0 has no defined number of seconds.
    if (time.timescale <= 0) return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(time.value) / static_cast<double>(time.timescale);
}

CMTime CMTimeConvertScale(CMTime time, int32_t newTimescale, CMTimeRoundingMethod method) {
    if (newTimescale <= 0) return kCMTimeInvalid;
    // Invalid and infinite times return as given, but only after newTimescale passes the check
    // above.
    if (!CMTIME_IS_NUMERIC(time) || time.timescale == newTimescale) return time;
    bool inexact = false;
    // Example: 1001/30000 to 600 gives 600600 / 30000 = 20.02, so 20 is returned and marked
    // rounded. Shrinking is true here, so the QuickTime method truncates.
    const i128 v = divideRounded(static_cast<i128>(time.value) * newTimescale, time.timescale, method,
                                 newTimescale < time.timescale, &inexact);
    if (!fitsInt64(v)) return infinity(v > 0);
    CMTimeFlags flags = time.flags;
    if (inexact) flags |= kCMTimeFlags_HasBeenRounded;
    return CMTime{static_cast<CMTimeValue>(v), newTimescale, flags, time.epoch};
}

int32_t CMTimeCompare(CMTime time1, CMTime time2) {
    const int k1 = kindRank(time1);
    const int k2 = kindRank(time2);
    if (k1 != k2) return k1 < k2 ? -1 : 1;
    // Two times of the same non-numeric kind are equal.
    if (k1 != 1) return 0;
    if (time1.epoch != time2.epoch) return time1.epoch < time2.epoch ? -1 : 1;
    // Cross-multiplication compares the two fractions without dividing. A value times a 32-bit
    // timescale fits in 128 bits. A side without a positive timescale counts as zero, and the
    // other side's multiplier then becomes 1.
    const i128 a = time1.timescale > 0 ? static_cast<i128>(time1.value) * (time2.timescale > 0 ? time2.timescale : 1) : 0;
    const i128 b = time2.timescale > 0 ? static_cast<i128>(time2.value) * (time1.timescale > 0 ? time1.timescale : 1) : 0;
    return a < b ? -1 : (a > b ? 1 : 0);
}

CMTime CMTimeAdd(CMTime lhs, CMTime rhs) { return addSigned(lhs, rhs, 1); }

CMTime CMTimeSubtract(CMTime lhs, CMTime rhs) { return addSigned(lhs, rhs, -1); }
