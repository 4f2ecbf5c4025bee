#pragma once
// Rational media time: value / timescale seconds, with flags for validity and the
// non-numeric times (positive and negative infinity, indefinite).
//
// A valid numeric time has kCMTimeFlags_Valid and a timescale > 0. kCMTimeInvalid is all zero.
// CMTimeMake with a timescale <= 0 answers kCMTimeInvalid. Arithmetic never overflows silently:
// exact results keep a common timescale, results that do not fit are rounded
// (kCMTimeFlags_HasBeenRounded) and results beyond range become an infinity.

#include <cstdint>

using CMTimeValue = int64_t;
using CMTimeScale = int32_t;
using CMTimeEpoch = int64_t;
using CMTimeFlags = uint32_t;

inline constexpr CMTimeFlags kCMTimeFlags_Valid = 1u << 0;
inline constexpr CMTimeFlags kCMTimeFlags_HasBeenRounded = 1u << 1;
inline constexpr CMTimeFlags kCMTimeFlags_PositiveInfinity = 1u << 2;
inline constexpr CMTimeFlags kCMTimeFlags_NegativeInfinity = 1u << 3;
inline constexpr CMTimeFlags kCMTimeFlags_Indefinite = 1u << 4;
inline constexpr CMTimeFlags kCMTimeFlags_ImpliedValueFlagsMask =
    kCMTimeFlags_PositiveInfinity | kCMTimeFlags_NegativeInfinity | kCMTimeFlags_Indefinite;

inline constexpr CMTimeScale kCMTimeMaxTimescale = 0x7fffffff;

struct CMTime {
    CMTimeValue value = 0;
    CMTimeScale timescale = 0;
    CMTimeFlags flags = 0;
    CMTimeEpoch epoch = 0;
};

inline constexpr CMTime kCMTimeInvalid{0, 0, 0, 0};
inline constexpr CMTime kCMTimeZero{0, 1, kCMTimeFlags_Valid, 0};
inline constexpr CMTime kCMTimeIndefinite{0, 0, kCMTimeFlags_Valid | kCMTimeFlags_Indefinite, 0};
inline constexpr CMTime kCMTimePositiveInfinity{0, 0, kCMTimeFlags_Valid | kCMTimeFlags_PositiveInfinity, 0};
inline constexpr CMTime kCMTimeNegativeInfinity{0, 0, kCMTimeFlags_Valid | kCMTimeFlags_NegativeInfinity, 0};

constexpr bool CMTIME_IS_VALID(const CMTime& t) { return (t.flags & kCMTimeFlags_Valid) != 0; }
constexpr bool CMTIME_IS_INVALID(const CMTime& t) { return !CMTIME_IS_VALID(t); }
constexpr bool CMTIME_IS_POSITIVE_INFINITY(const CMTime& t) {
    return CMTIME_IS_VALID(t) && (t.flags & kCMTimeFlags_PositiveInfinity) != 0;
}
constexpr bool CMTIME_IS_NEGATIVE_INFINITY(const CMTime& t) {
    return CMTIME_IS_VALID(t) && (t.flags & kCMTimeFlags_NegativeInfinity) != 0;
}
constexpr bool CMTIME_IS_INDEFINITE(const CMTime& t) {
    return CMTIME_IS_VALID(t) && (t.flags & kCMTimeFlags_Indefinite) != 0;
}
constexpr bool CMTIME_IS_NUMERIC(const CMTime& t) {
    return CMTIME_IS_VALID(t) && (t.flags & kCMTimeFlags_ImpliedValueFlagsMask) == 0 && t.timescale > 0;
}
constexpr bool CMTIME_HAS_BEEN_ROUNDED(const CMTime& t) {
    return CMTIME_IS_NUMERIC(t) && (t.flags & kCMTimeFlags_HasBeenRounded) != 0;
}

enum CMTimeRoundingMethod : uint32_t {
    kCMTimeRoundingMethod_RoundHalfAwayFromZero = 1,
    kCMTimeRoundingMethod_RoundTowardZero = 2,
    kCMTimeRoundingMethod_RoundAwayFromZero = 3,
    kCMTimeRoundingMethod_QuickTime = 4,  // toward zero when shrinking the timescale, else half away
    kCMTimeRoundingMethod_RoundTowardPositiveInfinity = 5,
    kCMTimeRoundingMethod_RoundTowardNegativeInfinity = 6,
    kCMTimeRoundingMethod_Default = kCMTimeRoundingMethod_RoundHalfAwayFromZero,
};

// value / timescale seconds; kCMTimeInvalid when timescale <= 0.
CMTime CMTimeMake(int64_t value, int32_t timescale);
// seconds at the preferred timescale, rounded half away from zero. NaN gives kCMTimeInvalid,
// +/-infinity the matching infinite time; a value too large for the timescale lowers the
// timescale (and marks the result rounded). A preferredTimescale <= 0 gives kCMTimeInvalid.
CMTime CMTimeMakeWithSeconds(double seconds, int32_t preferredTimescale);
// Seconds as a double; NaN for invalid and indefinite times, +/-INFINITY for the infinities.
double CMTimeGetSeconds(CMTime time);
// The time at another timescale; non-numeric times come back unchanged, an invalid
// newTimescale (<= 0) gives kCMTimeInvalid.
CMTime CMTimeConvertScale(CMTime time, int32_t newTimescale, CMTimeRoundingMethod method);
// -1, 0 or 1. Order: negative infinity < numeric times < indefinite < positive infinity <
// invalid (invalid times equal each other); equal values at different timescales compare equal.
int32_t CMTimeCompare(CMTime time1, CMTime time2);
// Sum and difference, at the common timescale of the two (their least common multiple, or the
// larger one, rounded, when that does not fit). An invalid operand, different epochs, or
// opposite infinities cancelling give kCMTimeInvalid; an indefinite operand gives indefinite;
// otherwise an infinity dominates and a sum beyond range becomes an infinity.
CMTime CMTimeAdd(CMTime lhs, CMTime rhs);
CMTime CMTimeSubtract(CMTime lhs, CMTime rhs);

// Equal as times (CMTimeCompare == 0), so 1/2 == 500/1000.
inline bool operator==(const CMTime& a, const CMTime& b) { return CMTimeCompare(a, b) == 0; }

// Timing of one sample (or of every sample of a buffer when only one entry is given).
struct CMSampleTimingInfo {
    CMTime duration;
    CMTime presentationTimeStamp;
    CMTime decodeTimeStamp;
};

inline constexpr CMSampleTimingInfo kCMTimingInfoInvalid{kCMTimeInvalid, kCMTimeInvalid, kCMTimeInvalid};
