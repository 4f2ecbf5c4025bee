/*
 * Plain value types for points, sizes and rectangles of doubles, each zero-initialised by default,
 * with Make helpers that build them from loose numbers and zero constants for each type.
 */
#pragma once
// Plain geometry values in the platform's shape: points, sizes and rectangles of doubles.

using CGFloat = double;

struct CGPoint {
    CGFloat x = 0;
    CGFloat y = 0;
    bool operator==(const CGPoint&) const = default;
};

struct CGSize {
    CGFloat width = 0;
    CGFloat height = 0;
    bool operator==(const CGSize&) const = default;
};

struct CGRect {
    CGPoint origin;
    CGSize size;
    // The defaulted comparison checks origin and size field by field with exact double equality,
    // so two rectangles that differ only by rounding compare unequal.
    bool operator==(const CGRect&) const = default;
};

inline constexpr CGPoint CGPointZero{};
inline constexpr CGSize CGSizeZero{};
inline constexpr CGRect CGRectZero{};

inline constexpr CGPoint CGPointMake(CGFloat x, CGFloat y) { return CGPoint{x, y}; }
inline constexpr CGSize CGSizeMake(CGFloat width, CGFloat height) { return CGSize{width, height}; }
inline constexpr CGRect CGRectMake(CGFloat x, CGFloat y, CGFloat width, CGFloat height) {
    return CGRect{CGPoint{x, y}, CGSize{width, height}};
}
