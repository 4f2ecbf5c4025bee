#pragma once
// The filter stage's chain run on the CPU: the same nodes, settings and order as the image graph
// (conversion, beauty group, adjustment chain, filter-type filter) with the pixels worked out by
// CPU kernels. Chosen where GL is a software rasteriser, on which every graph pass is a
// full-frame draw on the CPU anyway.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreVideo/CVPixelBufferPool.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVCPUFilter/TRVCPUFilterKernels.h"

class TRVGPUImageBeautifyFilter;
class TRVGPUAdjustFilter;
class IGNode;
class UIImage;

enum class TRVFilterRoad { GL, CPU };

// True for Mesa's software rasterisers ("llvmpipe", "softpipe").
bool TRVIsSoftwareRenderer(const std::string& renderer);
// "TRV_FILTER_ROAD" set to "cpu" or "gl" forces a road; otherwise the CPU road when the image
// graph's GL renderer is a software rasteriser. Reads the renderer on the processing queue.
TRVFilterRoad TRVChosenFilterRoad();

class TRVCPUFilterExecution {
public:
    // The nodes whose settings each frame follows.
    struct Chain {
        std::shared_ptr<TRVGPUImageBeautifyFilter> beauty;
        std::shared_ptr<TRVGPUAdjustFilter> adjust;
        std::shared_ptr<IGNode> filter;  // the filter-type filter, or null
    };

    // True for the frame formats it reads: bi-planar 4:2:0 (both ranges), BGRA and ARGB.
    static bool takes(const CVPixelBufferRef& frame);
    // True when every node of the chain has a CPU kernel.
    static bool supports(const Chain& chain);

    // The filtered frame as a BGRA buffer of the frame's size, or null for a frame format it does
    // not take or when no buffer can be had. Runs on the processing queue.
    CVPixelBufferRef process(const Chain& chain, const CVPixelBufferRef& frame, const float* conversion);

private:
    // A pass run band by band behind the read (TRVCPUParallelRowsThen).
    struct Then {
        int reach = 0;
        std::function<void(int, int)> band;
    };
    // Reads the frame into `picture` with `ops` applied, and `then` behind it; false for a format
    // it does not take.
    bool load(const CVPixelBufferRef& frame, const float* conversion, const std::vector<TRVCPUPointOp>& ops,
              TRVCPUPicture& picture, const Then* then);
    std::shared_ptr<const TRVCPULookupCube> lookupTable(const std::shared_ptr<UIImage>& image);
    CVPixelBufferRef outputBuffer(int width, int height);

    TRVCPUPicture a_, b_;
    TRVCPUSmoothingScratch smoothing_;
    CVPixelBufferPoolRef pool_;
    int poolWidth_ = 0, poolHeight_ = 0;
    // Tables by image, kept while the image lives.
    std::map<const UIImage*, std::pair<std::weak_ptr<UIImage>, std::shared_ptr<const TRVCPULookupCube>>> tables_;
};
