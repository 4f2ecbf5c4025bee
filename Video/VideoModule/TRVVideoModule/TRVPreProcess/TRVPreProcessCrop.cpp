/*
 * Works out, from a video module context, the buffer size a frame should have and the crop
 * rectangle to cut from it. An explicit encode size is used when the context gives one, with the
 * sides swapped for landscape orientations; otherwise the size comes from the streaming quality
 * table. TRVMPUtil computes the crop from that size plus the scale mode and orientation.
 */
#include "Video/VideoModule/TRVVideoModule/TRVPreProcess/TRVPreProcessCrop.h"

#include <cmath>

#include "Video/TRVVideoMProcessor/Base/TRVMPUtil.h"
#include "Video/TRVVideoMProcessor/Base/TRVVideoMProcessorParam.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleUtil.h"

namespace {

// Orientations 0 and 1 keep the context's width and height as given; every other value swaps them.
bool portrait(int64_t orientation) { return orientation == 0 || orientation == 1; }

// The explicit size applies only with a nonzero input type and both encode sides nonzero. A single
// zero side falls back to the quality table.
bool explicitSize(const TRVVideoModuleParaCtx& ctx) {
    return ctx.inputType() != 0 && ctx.EncodeWidth() != 0 && ctx.EncodeHeight() != 0;
}

// An odd integer part loses one.
double even(float side) {
    // Only the integer part's parity decides: 721.0 gives 720, 721.5 gives 720.5, and 720.7 stays
    // 720.7.
    const auto whole = static_cast<int64_t>(side);
    return whole % 2 != 0 ? static_cast<double>(side) - 1 : static_cast<double>(side);
}

}  // namespace

CGSize TRVPreProcessCrop::realSizeWithVideoModuleParaCtx(const TRVVideoModuleParaCtx& ctx) {
    if (!explicitSize(ctx)) {
        return TRVVideoModuleUtil::videoStreamingQualityConvertSize(ctx.videoStreamingQuality(),
                                                                    ctx.videoCameraOrientation());
    }
    if (portrait(ctx.videoCameraOrientation())) return CGSizeMake(ctx.EncodeWidth(), ctx.EncodeHeight());
    return CGSizeMake(ctx.EncodeHeight(), ctx.EncodeWidth());
}

CGRect TRVPreProcessCrop::cropRegionWithVideoModuleParaCtx(const TRVVideoModuleParaCtx& ctx) {
    CGSize size;
    if (explicitSize(ctx)) {
        // Unlike realSizeWithVideoModuleParaCtx, the crop evens its sides first, so an encode size
        // of 1081 x 720 crops from 1080 x 720.
        const double w = even(ctx.EncodeWidth());
        const double h = even(ctx.EncodeHeight());
        size = portrait(ctx.videoCameraOrientation()) ? CGSizeMake(w, h) : CGSizeMake(h, w);
    } else {
        size = TRVVideoModuleUtil::videoStreamingQualityConvertSize(ctx.videoStreamingQuality(),
                                                                    ctx.videoCameraOrientation());
    }
    TRVVideoMProcessorParam param;
    param.setScaleMode(ctx.scaleMode());
    param.setVideoProcessOrientation(ctx.videoCameraOrientation());
    return TRVMPUtil::cropRegionWithVideoModuleParaCtx(param, size);
}
