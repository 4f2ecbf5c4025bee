/*
 * Chooses whether frames are filtered through GL or on the CPU, and runs the CPU chain. `process`
 * reads each node's current settings into a list of `Step`s, with consecutive per-pixel operations
 * merged into one `Points` step. The leading `Points` run is applied while `load` reads the frame,
 * and a `Bilateral` step right after it runs band by band behind the read. Later neighbourhood
 * passes alternate between `a_` and `b_`, and the last one writes into a pooled BGRA buffer.
 * `lookupTable` caches cubes per image, and `outputBuffer` rebuilds its pool when the frame size
 * changes.
 */
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVCPUFilter/TRVCPUFilterExecution.h"

#include <libyuv/convert_argb.h>

#include <array>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>

#include "ImageGraph/IGContext.h"
#include "ImageGraph/IGStockFilters.h"
#include "Platform/OpenGLES/EAGLContext.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUAdjustFilter.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUBeautyFilter.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUImageBeautifyFilter.h"

// A substring match, so a renderer string that carries extra details after the name still counts;
// an empty string gives false.
bool TRVIsSoftwareRenderer(const std::string& renderer) {
    return renderer.find("llvmpipe") != std::string::npos || renderer.find("softpipe") != std::string::npos;
}

// The environment override wins, and any value other than "cpu" or "gl" falls through to
// detection; the device listing is checked before the costlier GL query.
TRVFilterRoad TRVChosenFilterRoad() {
    if (const char* forced = std::getenv("TRV_FILTER_ROAD")) {
        if (std::strcmp(forced, "cpu") == 0) return TRVFilterRoad::CPU;
        if (std::strcmp(forced, "gl") == 0) return TRVFilterRoad::GL;
    }
    // Listing the devices costs nothing; a context would load the whole driver for one string.
    if (EAGLContext::onlySoftwareDevices()) return TRVFilterRoad::CPU;
    std::string renderer;
    // The by-reference capture relies on this call returning only after the block has run; if
    // glGetString gives null, `renderer` stays empty and the GL road is chosen.
    runSynchronouslyOnVideoProcessingQueue([&] {
        IGContext::sharedImageProcessingContext().useAsCurrentContext();
        if (const auto* name = glGetString(GL_RENDERER)) renderer = reinterpret_cast<const char*>(name);
    });
    return TRVIsSoftwareRenderer(renderer) ? TRVFilterRoad::CPU : TRVFilterRoad::GL;
}

namespace {

// A step of the chain: a run of per-pixel operations or a neighbourhood filter.
struct Step {
    // Only `Points` uses `ops`, SkinSmoothing and Sharpen use `value` (SkinSmoothing also
    // `factor`), and Bilateral uses `bilateral`.
    enum class Kind { Points, SkinSmoothing, Sharpen, Bilateral } kind = Kind::Points;
    std::vector<TRVCPUPointOp> ops;
    float value = 0;   // smoothing degree, sharpness
    float factor = 0;  // the smoothing's bilateral factor
    TRVCPUBilateral bilateral;
};

// Appends to the previous step when it is a `Points` run, so one pass covers several operations.
// For example, curve, brightness and contrast become one step, a sharpen opens a new step, and a
// colour matrix after it opens another `Points` step.
void addPoint(std::vector<Step>& steps, TRVCPUPointOp op) {
    if (steps.empty() || steps.back().kind != Step::Kind::Points) steps.push_back(Step{});
    steps.back().ops.push_back(std::move(op));
}

bool isRGB(OSType format) { return format == kCVPixelFormatType_32BGRA || format == kCVPixelFormatType_32ARGB; }

// The picture a frame is read as: B, G, R, A frames with their row padding, as the GL upload takes them.
std::pair<int, int> pictureSize(const CVPixelBufferRef& frame) {
    // For BGRA and ARGB the width includes the row padding: 4352 bytes per row gives 1088 pixels
    // for a 1080-wide frame. Bi-planar frames use their real width.
    const size_t width = isRGB(CVPixelBufferGetPixelFormatType(frame)) ? CVPixelBufferGetBytesPerRow(frame) / 4
                                                                      : CVPixelBufferGetWidth(frame);
    return {static_cast<int>(width), static_cast<int>(CVPixelBufferGetHeight(frame))};
}

// A constant array, not a vector: nothing to destroy at exit while a chain is still built on a queue.
constexpr std::array<float, 5> kLightBilateralWeights = {0.01589f, 0.221542f, 0.525136f, 0.221542f, 0.01589f};

}  // namespace

// Bi-planar frames must have both planes; every other format is refused.
bool TRVCPUFilterExecution::takes(const CVPixelBufferRef& frame) {
    const OSType format = CVPixelBufferGetPixelFormatType(frame);
    if (format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange || format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange)
        return CVPixelBufferGetPlaneCount(frame) >= 2;
    return isRGB(format);
}

// `process` dereferences `beauty` and `adjust`, so both must be set. A passthrough filter is
// accepted but gets no step there.
bool TRVCPUFilterExecution::supports(const Chain& chain) {
    if (!chain.beauty || !chain.adjust) return false;
    const auto& filter = chain.filter;
    return !filter || std::dynamic_pointer_cast<IGPassthroughFilter>(filter) ||
           std::dynamic_pointer_cast<IGColorMatrixFilter>(filter) || std::dynamic_pointer_cast<TRVGPUBeautyFilter>(filter);
}

// Expired entries are swept first because the map is keyed by raw pointer, so a new image at a
// freed image's address cannot be served the old table.
std::shared_ptr<const TRVCPULookupCube> TRVCPUFilterExecution::lookupTable(const std::shared_ptr<UIImage>& image) {
    for (auto it = tables_.begin(); it != tables_.end();) it = it->second.first.expired() ? tables_.erase(it) : std::next(it);
    if (auto found = tables_.find(image.get()); found != tables_.end()) return found->second.second;
    const auto cg = image->CGImage();
    // Without a CGImage, or when `fromImage` refuses the size (anything but 512 by 512), null is
    // returned and nothing is cached, so the next frame tries again.
    if (!cg) return nullptr;
    auto table = TRVCPULookupCube::fromImage(cg->premultipliedRGBA(false), cg->width(), cg->height());
    if (!table) return nullptr;
    // Only a weak reference to the image is kept, so the cache never keeps the image alive.
    tables_[image.get()] = {image, table};
    return table;
}

CVPixelBufferRef TRVCPUFilterExecution::process(const Chain& chain, const CVPixelBufferRef& frame,
                                                const float* conversion) {
    // The chain as set now, in the graph's order; neutral settings leave their node out.
    std::vector<Step> steps;
    const auto& beauty = *chain.beauty;
    // At zero intensity the smoothing step is replaced by its brightening curve alone, which the
    // smoothing kernel also applies to every pixel.
    const float smoothing = static_cast<float>(beauty.combinationFilter()->intensity());
    if (smoothing != 0.0f) {
        Step step;
        step.kind = Step::Kind::SkinSmoothing;
        step.value = smoothing;
        step.factor = beauty.bilateralFilter()->distanceNormalizationFactor();
        steps.push_back(std::move(step));
    } else {
        addPoint(steps, TRVCPUPointOp::curve());
    }
    if (const auto& hsb = beauty.hsbFilter(); !hsb->passesFramesUnchanged()) {
        addPoint(steps, TRVCPUPointOp::colorMatrix(hsb->colorMatrix(), hsb->intensity()));
    }
    const auto& adjust = *chain.adjust;
    if (!adjust.brightnessFilter()->passesFramesUnchanged())
        addPoint(steps, TRVCPUPointOp::brightness(adjust.brightnessFilter()->brightness()));
    if (!adjust.exposureFilter()->passesFramesUnchanged())
        addPoint(steps, TRVCPUPointOp::exposure(adjust.exposureFilter()->exposure()));
    if (!adjust.contrastFilter()->passesFramesUnchanged())
        addPoint(steps, TRVCPUPointOp::contrast(adjust.contrastFilter()->contrast()));
    if (!adjust.saturationFilter()->passesFramesUnchanged())
        addPoint(steps, TRVCPUPointOp::saturation(adjust.saturationFilter()->saturation()));
    if (!adjust.hueFilter()->passesFramesUnchanged()) {
        // The shader's turn: the setting modulo 360, in radians.
        IGHueFilter& hue = *adjust.hueFilter();
        const float degrees = hue.hue();
        // fmod keeps the sign (390 gives 30, -30 stays -30). Infinite or NaN settings make fmod
        // NaN, so they map to 0, a turn `huePixel` leaves unapplied.
        const double turned = std::fmod(static_cast<double>(degrees), 360.0);
        addPoint(steps, TRVCPUPointOp::hue(std::isfinite(turned) ? static_cast<float>(turned * M_PI / 180.0) : 0.0f));
    }
    if (!adjust.sharpenFilter()->passesFramesUnchanged()) {
        Step step;
        step.kind = Step::Kind::Sharpen;
        step.value = adjust.sharpenFilter()->sharpness();
        steps.push_back(std::move(step));
    }
    // The filter-type filter comes last, after the beauty and adjustment steps, following the
    // graph's order.
    if (const auto matrix = std::dynamic_pointer_cast<IGColorMatrixFilter>(chain.filter)) {
        if (!matrix->passesFramesUnchanged())
            addPoint(steps, TRVCPUPointOp::colorMatrix(matrix->colorMatrix(), matrix->intensity()));
    } else if (const auto graded = std::dynamic_pointer_cast<TRVGPUBeautyFilter>(chain.filter)) {
        if (graded->filterImage() && graded->lcLookupFilter()) {
            auto table = lookupTable(graded->filterImage());
            // A table that cannot be built drops the whole frame, before any output buffer is
            // taken.
            if (!table) return nullptr;
            addPoint(steps, TRVCPUPointOp::lookupTable(std::move(table), graded->lcLookupFilter()->intensity()));
            Step step;
            step.kind = Step::Kind::Bilateral;
            // Five weights at a spacing of 4 give a reach of 2 x 4 = 8 rows on either side.
            step.bilateral = TRVCPUBilateral{{kLightBilateralWeights.begin(), kLightBilateralWeights.end()}, 4,
                                             static_cast<float>(graded->smoothFilter()->distanceNormalizationFactor())};
            steps.push_back(std::move(step));
        }
    }

    // The buffer first: a frame that has none (receivers hold them all) is dropped before any work.
    const auto [width, height] = pictureSize(frame);
    CVPixelBufferRef out = outputBuffer(width, height);
    if (!out) return nullptr;

    // The leading run of per-pixel steps is done while the frame is read.
    std::vector<TRVCPUPointOp> leading;
    size_t next = 0;
    // With no steps, or a first step that is a neighbourhood pass, `leading` stays empty and the
    // read only converts or copies.
    if (!steps.empty() && steps.front().kind == Step::Kind::Points) {
        leading = std::move(steps.front().ops);
        next = 1;
    }
    // Counts the neighbourhood passes still to run. Each pass decrements it when its target is
    // chosen, so the pass that reaches zero writes into `result`.
    auto passes = std::count_if(steps.begin() + static_cast<ptrdiff_t>(next), steps.end(),
                                [](const Step& step) { return step.kind != Step::Kind::Points; });

    // The last pass (or the read, without one) writes straight into the frame's buffer.
    if (CVPixelBufferLockBaseAddress(out, 0) != kCVReturnSuccess) return nullptr;
    TRVCPUPicture result;
    // The kernels' `resize` keeps a borrowed picture when the size matches, so passes that target
    // `result` write straight into the buffer's rows with its stride.
    result.borrow(static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(out)), width, height, CVPixelBufferGetBytesPerRow(out));
    // Without passes the read fills `result` directly; otherwise it fills `a_`.
    TRVCPUPicture* current = passes == 0 ? &result : &a_;
    // A bilateral right after the read runs band by band behind it, in the same bands.
    TRVCPUPicture* fusedTarget = nullptr;
    Then then;
    // With a lookup filter and nothing else set, the steps are [Points{curve, lookup}, Bilateral].
    // The points run during the read, `passes` falls from 1 to 0, and the fused bilateral writes
    // `result`, so `load` does the whole frame.
    if (next < steps.size() && steps[next].kind == Step::Kind::Bilateral) {
        const TRVCPUBilateral& bilateral = steps[next].bilateral;
        fusedTarget = --passes == 0 ? &result : &b_;
        fusedTarget->resize(width, height);
        then.reach = TRVCPUBilateralReach(bilateral);
        then.band = [&bilateral, current, fusedTarget](int y0, int y1) {
            TRVCPUBilateralRowsPaired(bilateral, *current, *fusedTarget, y0, y1);
        };
        ++next;
    }
    // A null buffer base or a format `load` refuses leaves `loaded` false. The loop is then
    // skipped and null is returned.
    const bool loaded = result.row(0) && load(frame, conversion, leading, *current, fusedTarget ? &then : nullptr);
    if (fusedTarget) current = fusedTarget;
    for (; loaded && next < steps.size(); ++next) {
        const Step& step = steps[next];
        if (step.kind == Step::Kind::Points) {
            TRVCPUPicture& picture = *current;
            // Point steps after the read are applied in place to whichever picture holds the
            // latest result.
            TRVCPUParallelRows(picture.height, picture.width, [&](int y0, int y1) {
                for (int y = y0; y < y1; ++y) TRVCPUApplyPointOps(step.ops, picture.row(y), picture.width);
            });
            continue;
        }
        // The target is the scratch picture not being read. From `a_` with three passes, the
        // targets are `b_`, then `a_`, then `result`.
        TRVCPUPicture* target = --passes == 0 ? &result : current == &a_ ? &b_ : &a_;
        switch (step.kind) {
            // `smoothing_` keeps the smoothing's working storage between frames.
            case Step::Kind::SkinSmoothing: TRVCPUSkinSmoothing(step.value, step.factor, *current, *target, smoothing_); break;
            case Step::Kind::Sharpen: TRVCPUSharpen(step.value, *current, *target); break;
            case Step::Kind::Bilateral: TRVCPUBilateralFilter(step.bilateral, *current, *target); break;
            case Step::Kind::Points: break;
        }
        current = target;
    }
    // Unlocked on both outcomes; a failed read still returns null.
    CVPixelBufferUnlockBaseAddress(out, 0);
    return loaded ? out : nullptr;
}

bool TRVCPUFilterExecution::load(const CVPixelBufferRef& frame, const float* conversion,
                                 const std::vector<TRVCPUPointOp>& ops, TRVCPUPicture& picture, const Then* then) {
    // With `then`, each band's second pass follows the read through `TRVCPUParallelRowsThen`;
    // otherwise the bands run alone.
    const auto bands = [then](int rows, int width, const std::function<void(int, int)>& band) {
        if (then) {
            TRVCPUParallelRowsThen(rows, width, then->reach, band, then->band);
        } else {
            TRVCPUParallelRows(rows, width, band);
        }
    };
    const OSType format = CVPixelBufferGetPixelFormatType(frame);
    const bool nv12 = format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange ||
                      format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
    const bool rgb = isRGB(format);
    // Repeats `takes`' checks, since `load` reports an unreadable frame through its result.
    if ((!nv12 && !rgb) || (nv12 && CVPixelBufferGetPlaneCount(frame) < 2)) return false;
    if (CVPixelBufferLockBaseAddress(frame, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) return false;
    bool loaded = false;
    if (nv12) {
        TRVCPUNV12 in;
        std::tie(in.width, in.height) = pictureSize(frame);
        in.luma = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(frame, 0));
        in.lumaStride = CVPixelBufferGetBytesPerRowOfPlane(frame, 0);
        in.chroma = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(frame, 1));
        in.chromaStride = CVPixelBufferGetBytesPerRowOfPlane(frame, 1);
        // The video-range flag sets the luma offset used by the conversion.
        in.videoRange = format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
        if (in.luma && in.chroma && in.width > 0 && in.height > 0) {
            picture.resize(in.width, in.height);
            // Each band converts its rows and then applies the point operations, so the rows are
            // still in cache.
            bands(in.height, in.width, [&](int y0, int y1) {
                TRVCPUConvertNV12Rows(in, conversion, picture, y0, y1);
                for (int y = y0; y < y1; ++y) TRVCPUApplyPointOps(ops, picture.row(y), in.width);
            });
            loaded = true;
        }
    } else {
        const size_t stride = CVPixelBufferGetBytesPerRow(frame);
        // Plain names: lambdas below read them (clang 14 cannot capture structured bindings).
        const std::pair<int, int> size = pictureSize(frame);
        const int width = size.first, height = size.second;
        const auto* pixels = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(frame));
        if (pixels && width > 0 && height > 0) {
            picture.resize(width, height);
            bands(height, width, [&](int y0, int y1) {
                for (int y = y0; y < y1; ++y) {
                    // `width` comes from the stride here, so each row copy covers the whole
                    // stride, padding included.
                    const uint8_t* source = pixels + static_cast<size_t>(y) * stride;
                    if (format == kCVPixelFormatType_32ARGB) {
                        // Reorders each pixel's bytes from A, R, G, B in memory to the B, G, R, A
                        // the kernels read, one row at a time.
                        libyuv::BGRAToARGB(source, 0, picture.row(y), 0, width, 1);
                    } else {
                        std::memcpy(picture.row(y), source, static_cast<size_t>(width) * 4);
                    }
                    TRVCPUApplyPointOps(ops, picture.row(y), width);
                }
            });
            loaded = true;
        }
    }
    CVPixelBufferUnlockBaseAddress(frame, kCVPixelBufferLock_ReadOnly);
    return loaded;
}

CVPixelBufferRef TRVCPUFilterExecution::outputBuffer(int width, int height) {
    // The pool is created on first use and recreated whenever the requested size changes.
    if (!pool_ || width != poolWidth_ || height != poolHeight_) {
        CVPixelBufferAttributes attributes;
        attributes.pixelFormatType = kCVPixelFormatType_32BGRA;
        attributes.width = static_cast<size_t>(width);
        attributes.height = static_cast<size_t>(height);
        attributes.bytesPerRowAlignment = 0;
        attributes.openGLESCompatibility = true;  // as the GL sink's: receivers may draw them
        attributes.ioSurfaceBacked = true;
        CVPixelBufferPoolAttributes poolAttributes;
        poolAttributes.maximumBufferAge = std::chrono::seconds(0);
        pool_.reset();
        if (CVPixelBufferPoolCreate(&poolAttributes, &attributes, &pool_) != kCVReturnSuccess) return nullptr;
        poolWidth_ = width;
        poolHeight_ = height;
    }
    CVPixelBufferRef buffer;
    CVPixelBufferPoolAuxAttributes aux;
    // Once this many buffers are outstanding, the pool's call fails and `process` drops the frame.
    aux.allocationThreshold = 4;  // as the GL sink: receivers hold a few at most
    if (CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(pool_, &aux, &buffer) != kCVReturnSuccess) return nullptr;
    // Every buffer is tagged with BT.709 primaries and transfer function and a BT.601 YCbCr
    // matrix, attached so that they propagate with the buffer.
    CVBufferSetAttachment(buffer, kCVImageBufferColorPrimariesKey, std::string(kCVImageBufferColorPrimaries_ITU_R_709_2),
                          kCVAttachmentMode_ShouldPropagate);
    CVBufferSetAttachment(buffer, kCVImageBufferYCbCrMatrixKey, std::string(kCVImageBufferYCbCrMatrix_ITU_R_601_4),
                          kCVAttachmentMode_ShouldPropagate);
    CVBufferSetAttachment(buffer, kCVImageBufferTransferFunctionKey, std::string(kCVImageBufferTransferFunction_ITU_R_709_2),
                          kCVAttachmentMode_ShouldPropagate);
    return buffer;
}
