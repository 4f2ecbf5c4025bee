/*
 * Builds shared UIImage values around decoded CGImages; each factory returns null when there is no
 * bitmap, and imageNamed resolves a relative name against the running program's folder first.
 */
#include "Platform/UIKit/UIImage.h"

#include <unistd.h>

#include <filesystem>

namespace {

// Bundle resources sit beside the running program.
std::filesystem::path resourceFolder() {
    std::error_code ec;
    // Reads the /proc/self/exe link; when that fails the working directory is used instead.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path(ec) : exe.parent_path();
}

}  // namespace

// A scale that is not above zero, NaN included, becomes 1.
UIImage::UIImage(CGImageRef image, double scale, UIImageOrientation orientation)
    : image_(std::move(image)), scale_(scale > 0 ? scale : 1.0), orientation_(orientation) {}

std::shared_ptr<UIImage> UIImage::imageWithCGImage(CGImageRef image, double scale, UIImageOrientation orientation) {
    if (!image) return nullptr;
    return std::make_shared<UIImage>(std::move(image), scale, orientation);
}

std::shared_ptr<UIImage> UIImage::imageWithContentsOfFile(const std::string& path) {
    return imageWithCGImage(::CGImage::createWithContentsOfFile(path));
}

std::shared_ptr<UIImage> UIImage::imageWithData(const std::vector<uint8_t>& data) {
    return imageWithCGImage(::CGImage::createWithData(data.data(), data.size()));
}

std::shared_ptr<UIImage> UIImage::imageNamed(const std::string& name) {
    if (name.empty()) return nullptr;
    std::filesystem::path path(name);
    // Absolute paths are used as given. Example: "logo" tries <folder>/logo, then
    // <folder>/logo.png; "logo.jpg" gets a single try.
    if (path.is_relative()) path = resourceFolder() / path;
    if (auto image = imageWithContentsOfFile(path.string())) return image;
    if (!path.has_extension()) return imageWithContentsOfFile(path.string() + ".png");
    return nullptr;
}

CGSize UIImage::size() const {
    if (!image_) return CGSizeZero;
    // Example: 200x100 pixels at scale 2 give 100x50 points.
    return CGSizeMake(static_cast<double>(image_->width()) / scale_, static_cast<double>(image_->height()) / scale_);
}
