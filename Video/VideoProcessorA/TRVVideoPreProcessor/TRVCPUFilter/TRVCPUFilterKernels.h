#pragma once
// CPU kernels of the filter stage's stock filters, each giving what the GL program gives: every
// pass reads 8-bit pixels and rounds its result to 8 bits, as a pass through an RGBA8 framebuffer
// does. Pictures are tightly packed, B, G, R, A bytes (the stage's output order); edges clamp.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <utility>
#include <vector>

// Leaves new bytes as they come (a vector's resize would zero them): every pass writes all of its
// picture before reading it, and a frame's first touch of new pages then falls in its bands, on
// every thread at once, instead of a zeroing pass on one thread ahead of them.
template <typename T>
struct TRVUninitialisedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = TRVUninitialisedAllocator<U>;
    };
    TRVUninitialisedAllocator() = default;
    template <typename U>
    TRVUninitialisedAllocator(const TRVUninitialisedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

struct TRVCPUPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t, TRVUninitialisedAllocator<uint8_t>> bgra;  // width x height x 4, unless the rows are borrowed
    // Own rows of this size; borrowed rows of the same size are kept.
    void resize(int w, int h);
    // Rows `stride` bytes apart in memory the picture does not own (the frame the result goes
    // to), so that the last pass writes there and nothing is copied; kept until a resize to
    // another size.
    void borrow(uint8_t* base, int w, int h, size_t stride);
    size_t stride() const { return borrowed_ ? stride_ : static_cast<size_t>(width) * 4; }
    uint8_t* row(int y) { return (borrowed_ ? borrowed_ : bgra.data()) + static_cast<size_t>(y) * stride(); }
    const uint8_t* row(int y) const { return (borrowed_ ? borrowed_ : bgra.data()) + static_cast<size_t>(y) * stride(); }

private:
    uint8_t* borrowed_ = nullptr;
    size_t stride_ = 0;
};

// Rows [0, rows) in bands on the global concurrent queue when the picture is large enough to
// pay for it; the caller waits for all bands.
void TRVCPUParallelRows(int rows, int width, const std::function<void(int, int)>& band);
// The same bands, each taken through `first` and then `second` in one go (one wait for the
// frame, and a band's rows read again while still in the cache): a band's `second` starts once
// `first` has run on every row within `reach` rows of it.
void TRVCPUParallelRowsThen(int rows, int width, int reach, const std::function<void(int, int)>& first,
                            const std::function<void(int, int)>& second);

// A 512x512 look-up image of 8x8 tiles of 64x64 (blue picks the tile) laid out for the CPU: the
// 64 x 64 x 64 nodes, one 32-bit word each, and each node's corners of its tile side by side, so
// that a pixel's eight corners are two reads.
struct TRVCPULookupCube {
    // Null unless the image is 512x512 RGBA.
    static std::shared_ptr<const TRVCPULookupCube> fromImage(const std::vector<uint8_t>& rgba, size_t width, size_t height);
    std::vector<uint32_t> nodes;   // R | G << 8 | B << 16 at (b x 64 + g) x 64 + r
    std::vector<uint32_t> blocks;  // trvcpu::lookupBlocks of the nodes
};

// One per-pixel step; its parameters are worked out once per setting.
struct TRVCPUPointOp {
    enum class Kind { ChannelTables, Matrix, Saturation, Hue, Lookup };
    Kind kind = Kind::ChannelTables;
    std::array<std::array<uint8_t, 256>, 3> tables{};  // R, G, B (alpha kept)
    std::array<std::array<float, 4>, 4> matrix{};       // rows: out R, G, B, A from in R, G, B, A
    float value = 0;                                    // saturation, hue turn (radians), look-up weight
    std::shared_ptr<const TRVCPULookupCube> lookup;

    static TRVCPUPointOp curve();  // the beauty combination's brightening curve
    static TRVCPUPointOp brightness(float value);
    static TRVCPUPointOp exposure(float value);
    static TRVCPUPointOp contrast(float value);
    // intensity x (M x colour) + (1 - intensity) x colour.
    static TRVCPUPointOp colorMatrix(const std::array<std::array<float, 4>, 4>& m, float intensity);
    static TRVCPUPointOp saturation(float value);
    static TRVCPUPointOp hue(float radians);
    static TRVCPUPointOp lookupTable(std::shared_ptr<const TRVCPULookupCube> cube, float intensity);
};
void TRVCPUApplyPointOps(const std::vector<TRVCPUPointOp>& ops, uint8_t* bgra, int pixels);

// Bi-planar 4:2:0 to B, G, R, A with the stage's column-order matrix; chroma sampled bilinearly
// between its sites as the GL texture does.
struct TRVCPUNV12 {
    const uint8_t* luma = nullptr;
    size_t lumaStride = 0;
    const uint8_t* chroma = nullptr;  // interleaved Cb, Cr
    size_t chromaStride = 0;
    int width = 0;
    int height = 0;
    bool videoRange = false;
};
void TRVCPUConvertNV12Rows(const TRVCPUNV12& in, const float* matrix, TRVCPUPicture& out, int y0, int y1);

// A separable two-pass bilateral (vertical, then horizontal): taps at whole-texel steps of
// `spacing`, each weighted by weights[k] x (1 - min(|centre - sample| x factor, 1)).
constexpr int kMaxBilateralTaps = 32;
struct TRVCPUBilateral {
    std::vector<float> weights;  // odd count up to kMaxBilateralTaps, centre in the middle
    int spacing = 4;
    float factor = 8;
};
void TRVCPUBilateralFilter(const TRVCPUBilateral& filter, const TRVCPUPicture& in, TRVCPUPicture& out);
// Rows [y0, y1) of it, into `out` already of in's size; reads in's rows up to the reach away.
void TRVCPUBilateralRows(const TRVCPUBilateral& filter, const TRVCPUPicture& in, TRVCPUPicture& out, int y0, int y1);
int TRVCPUBilateralReach(const TRVCPUBilateral& filter);
// The same rows and bytes, each tap distance worked out once for the pair of taps that share it
// (opaque rows, symmetric weights, AVX2); otherwise TRVCPUBilateralRows.
void TRVCPUBilateralRowsPaired(const TRVCPUBilateral& filter, const TRVCPUPicture& in, TRVCPUPicture& out, int y0, int y1);

// The four-neighbour sharpening of the adjustment chain.
void TRVCPUSharpen(float sharpness, const TRVCPUPicture& in, TRVCPUPicture& out);

// The beauty combination with smoothing on: the Canny edge map of the frame, the frame's nine-tap
// bilateral picture, the skin test and the brightening curve.
// `scratch` keeps its working pictures from frame to frame, so that a frame allocates nothing.
class TRVCPUSuppressionReads;
struct TRVCPUSmoothingScratch {
    TRVCPUPicture smoothed;
    std::array<std::vector<uint8_t>, 8> planes;
    // The curve of the skin's mix by frame and smoothed byte, for the degree it was made at.
    std::vector<uint8_t> mixedCurve;
    float mixedDegree = 0;
    // Where the edge map's reads land, for the frame size it was made for.
    std::shared_ptr<const TRVCPUSuppressionReads> suppressionReads;
    // The last frame's edge map, a byte a pixel (255 on an edge).
    const std::vector<uint8_t>& edges() const { return planes[7]; }
};
void TRVCPUSkinSmoothing(float smoothDegree, float bilateralFactor, const TRVCPUPicture& in, TRVCPUPicture& out,
                         TRVCPUSmoothingScratch& scratch);
