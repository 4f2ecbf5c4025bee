#pragma once
// Sizes, orientations and watermark placement of the filter stage, the one-pixel image of a
// colour, and where the filter bundle's images are found.

#include <memory>
#include <string>

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/UIKit/UIColor.h"
#include "Platform/UIKit/UIImage.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoPreProcessorParaCtx.h"

class TRVVideoProcessUtil {
public:
    // A 1x1 image of the colour.
    static std::shared_ptr<UIImage> imageWithColor(const UIColor& color);

    // Full-picture size of a quality (1 to 6; others 144x192), exchanged for orientations 2, 3.
    static CGSize videoStreamingQualityConvertSize(long quality, long orientation);
    // The quality of a full-picture size (either way round); 0 for any other size.
    static long videoSizeConvertStreamingQuality(CGSize size, long orientation);
    // Orientation 0 to 3 as an interface orientation (1 to 4); 1 for any other value.
    static long videoOrientationConvertInterfaceOrientation(long orientation);

    // Placement by code in a frame: 2 from the bottom, 3 from the right, 4 both, 5 centred,
    // others as given; then kept inside the frame where it fits.
    static CGRect videoWaterMarkLocation(long location, CGRect rect, CGRect frame);
    // The preview's quality-dependent move of a watermark.
    static CGRect videoWaterMarkLocation(long location, CGRect rect, long quality, CGRect viewFrame, long orientation,
                                         long scaleMode);
    // The picture size a watermark is placed in, by scale mode and quality.
    static CGSize videoWaterMarkSize(long quality, long orientation, long scaleMode,
                                     const TRVVideoPreProcessorParaCtx& param);

    // The path of a file of the filter bundle in the main bundle's folder.
    static std::string imageOfBundleDirectory(const std::string& name);
    // An image of "TRVVideoFilter.bundle": beside the program first, then where the library
    // installs (or builds) the bundle. Null when none is found.
    static std::shared_ptr<UIImage> filterBundleImage(const std::string& name);
};
