/*
 * Renders UIView and UIImageView layer trees into a CPU bitmap with CGBitmapContextCreate and
 * renderInContext, then checks where the pixels land. Image views fill their frames upright, while
 * hidden, image-less or removed views leave nothing. Nested frames add up, and the content scale
 * multiplies the pixel size. Further tests check source-over blending, image stretching, and which
 * bitmap layouts the context accepts. draw() sizes the buffer from bounds and contentsScale and
 * optionally flips the CTM, and Bitmap::at reads four bytes per pixel back in B, G, R, A order.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "Platform/CoreGraphics/CGContext.h"
#include "Platform/UIKit/UIImageView.h"

namespace {

using BGRA = std::array<int, 4>;

// Pixels are given straight to a premultiplied-last image, so a translucent colour must already be
// premultiplied, as the green in the blending test is.
std::shared_ptr<UIImage> solidImage(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    std::vector<uint8_t> rgba;
    for (int i = 0; i < w * h; ++i) rgba.insert(rgba.end(), {r, g, b, a});
    return UIImage::imageWithCGImage(CGImage::createWithRGBA(w, h, kCGImageAlphaPremultipliedLast, rgba));
}

struct Bitmap {
    int width, height;
    std::vector<uint8_t> bytes;
    BGRA at(int x, int y) const {
        // Rows are packed with no padding, width * 4 bytes apiece, which matches the bytesPerRow
        // that draw() passes. With premultiplied-first alpha in 32-bit little-endian order, the
        // byte order in memory is B, G, R, A.
        const uint8_t* p = bytes.data() + (static_cast<size_t>(y) * width + x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
};

// Draws the view's layer tree the way the overlay texture is made: the layer's pixel size,
// flipped so that the layer's top row comes first (or not flipped, as a plain bitmap context).
Bitmap draw(const UIViewPtr& view, bool flip = true) {
    const CGFloat scale = view->layer()->contentsScale();
    // The pixel size is the bounds times the scale. For example, the 40 x 30 overlay at scale 2
    // gives an 80 x 60 buffer.
    Bitmap out{static_cast<int>(view->bounds().size.width * scale), static_cast<int>(view->bounds().size.height * scale), {}};
    // The buffer starts all zero, so anything the layers do not paint reads back as kClear.
    out.bytes.assign(static_cast<size_t>(out.width) * out.height * 4, 0);
    auto context = CGBitmapContextCreate(out.bytes.data(), out.width, out.height, 8, out.width * 4,
                                         kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little);
    EXPECT_TRUE(context);
    if (flip) {
        // The translation by the pixel height and the negative y scale below make at(x, y) read
        // layer point (x, y) at scale 1. The checks at (5, 5) and (5, 4) rely on this.
        context->translateCTM(0, out.height);
        context->scaleCTM(scale, -scale);
    } else {
        context->scaleCTM(scale, scale);
    }
    view->layer()->renderInContext(*context);
    return out;
}

constexpr BGRA kClear{0, 0, 0, 0};
// This is opaque red in this file's B, G, R, A byte order.
constexpr BGRA kRed{0, 0, 255, 255};

}  // namespace

TEST(CALayerDrawing, ImageViewsLandInTheirFramesUprightAndOnlyWhileVisible) {
    auto overlay = std::make_shared<UIView>(CGRectMake(0, 0, 40, 30));
    auto red = std::make_shared<UIImageView>(solidImage(4, 4, 255, 0, 0));
    EXPECT_EQ(red->frame(), CGRectMake(0, 0, 4, 4)) << "an image view starts at its image's size";
    red->setFrame(CGRectMake(5, 5, 10, 10));
    overlay->addSubview(red);

    Bitmap out = draw(overlay);
    EXPECT_EQ(out.at(5, 5), kRed);
    EXPECT_EQ(out.at(14, 14), kRed);
    // The frame (5, 5, 10, 10) covers pixels 5 through 14, so x = 15 and y = 4 lie just outside
    // it.
    EXPECT_EQ(out.at(15, 14), kClear);
    EXPECT_EQ(out.at(5, 4), kClear);
    EXPECT_EQ(out.at(30, 25), kClear);
    // Without the flip a bitmap context holds the picture bottom row first.
    out = draw(overlay, false);
    EXPECT_EQ(out.at(5, 5), kClear);
    // Unflipped, the red square occupies rows 30 - 15 = 15 through 30 - 5 - 1 = 24. Row 15 is red,
    // and row 5 falls in the clear area.
    EXPECT_EQ(out.at(5, 30 - 15), kRed);

    // Hidden, without an image, or out of the overlay: not drawn.
    red->setHidden(true);
    EXPECT_EQ(draw(overlay).at(7, 7), kClear);
    red->setHidden(false);
    red->setImage(nullptr);
    EXPECT_EQ(draw(overlay).at(7, 7), kClear);
    // A 1 x 1 image still fills the whole 10 x 10 frame, so (7, 7) turns red again.
    red->setImage(solidImage(1, 1, 255, 0, 0));
    EXPECT_EQ(draw(overlay).at(7, 7), kRed);
    red->removeFromSuperview();
    // Removing the view also drops its layer from the overlay's layer tree.
    EXPECT_TRUE(overlay->layer()->sublayers().empty());
    EXPECT_EQ(draw(overlay).at(7, 7), kClear);

    // A nested view is placed in its superview's frame; twice the scale, twice the pixels.
    auto group = std::make_shared<UIView>(CGRectMake(20, 10, 20, 20));
    auto nested = std::make_shared<UIImageView>(solidImage(2, 2, 255, 0, 0));
    nested->setFrame(CGRectMake(2, 3, 4, 4));
    group->addSubview(nested);
    overlay->addSubview(group);
    overlay->setContentScaleFactor(2);
    // The view's scale factor is passed on to its layer, and draw() reads the scale from the
    // layer.
    EXPECT_EQ(overlay->layer()->contentsScale(), 2);
    out = draw(overlay);
    ASSERT_EQ(out.width, 80);
    // The nested frame (2, 3, 4, 4) inside the group at (20, 10) covers overlay points (22, 13) up
    // to but not including (26, 17). At scale 2 that is pixels 44..51 by 26..33, and the checks
    // probe each edge of that span.
    EXPECT_EQ(out.at(2 * 22, 2 * 13), kRed);
    EXPECT_EQ(out.at(2 * 26 - 1, 2 * 17 - 1), kRed);
    EXPECT_EQ(out.at(2 * 26, 2 * 17), kClear);
    EXPECT_EQ(out.at(2 * 22 - 1, 2 * 13), kClear);
}

TEST(CALayerDrawing, LaterViewsCoverEarlierOnesSourceOverAndImagesAreScaled) {
    auto overlay = std::make_shared<UIView>(CGRectMake(0, 0, 20, 10));
    auto red = std::make_shared<UIImageView>(solidImage(1, 1, 255, 0, 0));
    red->setFrame(CGRectMake(0, 0, 20, 10));
    // Half-covering green, premultiplied (0, 128, 0, 128).
    auto green = std::make_shared<UIImageView>(solidImage(1, 1, 0, 128, 0, 128));
    green->setFrame(CGRectMake(10, 0, 10, 10));
    overlay->addSubview(red);
    overlay->addSubview(green);
    Bitmap out = draw(overlay);
    EXPECT_EQ(out.at(5, 5), kRed);
    // Premultiplied green (0, 128, 0, 128) over opaque red gives R = 255 * (1 - 128/255) = 127, G
    // = 128, B = 0 and A = 128 + 127 = 255. EXPECT_NEAR leaves room for rounding.
    const BGRA mixed = out.at(15, 5);
    EXPECT_EQ(mixed[0], 0);
    EXPECT_EQ(mixed[1], 128);
    EXPECT_NEAR(mixed[2], 127, 1);
    EXPECT_EQ(mixed[3], 255);

    // A two-pixel image stretched over the overlay: dark on the left, bright on the right.
    std::vector<uint8_t> rgba = {0, 0, 0, 255, 255, 255, 255, 255};
    auto ramp = std::make_shared<UIImageView>(
        UIImage::imageWithCGImage(CGImage::createWithRGBA(2, 1, kCGImageAlphaPremultipliedLast, rgba)));
    ramp->setFrame(CGRectMake(0, 0, 20, 10));
    overlay->addSubview(ramp);
    out = draw(overlay);
    // The ramp was added last, so it covers red and green entirely. Channel 0 (blue) is compared
    // against thresholds rather than exact values, which leaves room for however the stretch
    // samples between the two pixels.
    EXPECT_LT(out.at(1, 5)[0], 40);
    EXPECT_GT(out.at(18, 5)[0], 215);
    EXPECT_EQ(out.at(18, 5)[3], 255);
}

TEST(CGContext, OnlyThePremultipliedFirstLittleEndianLayoutIsMade) {
    std::vector<uint8_t> bytes(16 * 4);
    // Only this call succeeds. Premultiplied-last without a byte order, a row of 12 bytes where 4
    // pixels need 16, and null data are each refused.
    EXPECT_TRUE(CGBitmapContextCreate(bytes.data(), 4, 4, 8, 16, kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little));
    EXPECT_FALSE(CGBitmapContextCreate(bytes.data(), 4, 4, 8, 16, kCGImageAlphaPremultipliedLast));
    EXPECT_FALSE(CGBitmapContextCreate(bytes.data(), 4, 4, 8, 12, kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little));
    EXPECT_FALSE(CGBitmapContextCreate(nullptr, 4, 4, 8, 16, kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little));
}
