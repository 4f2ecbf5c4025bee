#pragma once
// The centred crop rectangle (buffer pixels) and the buffer size a video module context expects.

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleParaCtx.h"

class TRVPreProcessCrop {
public:
    static CGRect cropRegionWithVideoModuleParaCtx(const TRVVideoModuleParaCtx& ctx);
    static CGSize realSizeWithVideoModuleParaCtx(const TRVVideoModuleParaCtx& ctx);
};
