#pragma once
// An image value: a decoded bitmap (CGImage) with a scale and an orientation.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/CoreGraphics/CGImage.h"

enum UIImageOrientation : int64_t {
    UIImageOrientationUp = 0,
    UIImageOrientationDown = 1,
    UIImageOrientationLeft = 2,
    UIImageOrientationRight = 3,
    UIImageOrientationUpMirrored = 4,
    UIImageOrientationDownMirrored = 5,
    UIImageOrientationLeftMirrored = 6,
    UIImageOrientationRightMirrored = 7,
};

class UIImage {
public:
    UIImage(CGImageRef image, double scale, UIImageOrientation orientation);

    // Null for a null image (scale 1, orientation up).
    static std::shared_ptr<UIImage> imageWithCGImage(CGImageRef image, double scale = 1.0,
                                                     UIImageOrientation orientation = UIImageOrientationUp);
    // Decoded PNG or JPEG; null when the file cannot be read or decoded.
    static std::shared_ptr<UIImage> imageWithContentsOfFile(const std::string& path);
    static std::shared_ptr<UIImage> imageWithData(const std::vector<uint8_t>& data);
    // A file under the main bundle's folder, by name; ".png" is tried when the name has no
    // extension. Null when there is none.
    static std::shared_ptr<UIImage> imageNamed(const std::string& name);

    const CGImageRef& CGImage() const { return image_; }
    double scale() const { return scale_; }
    UIImageOrientation imageOrientation() const { return orientation_; }
    // Size in points: pixels divided by the scale.
    CGSize size() const;

private:
    CGImageRef image_;
    double scale_ = 1.0;
    UIImageOrientation orientation_ = UIImageOrientationUp;
};
