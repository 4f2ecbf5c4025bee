#pragma once
// The crop of a scale mode and quality as fractions of the picture (x, y, width, height).

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoPreProcessorParaCtx.h"

class TRVVideoCrop {
public:
    static CGRect cropRegionWithQuality(long quality, long orientation, long mode, long outMode,
                                        const TRVVideoPreProcessorParaCtx& param);
};
