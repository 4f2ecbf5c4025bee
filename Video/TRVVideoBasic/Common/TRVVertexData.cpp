/*
 * Builds quad vertex data for drawing a video frame into a view. TRVGetGlobalVertexData sizes the
 * quad from the frame's fill mode and the aspect ratios of view and frame. The other functions
 * pair that quad's corner positions with texture coordinates chosen for the frame's rotation and
 * flip. TRVComputeVertexData covers the whole texture in fan order, while the TRVRender and TRVMP
 * functions cover a crop rectangle normalised to the buffer, in strip order.
 */
#include "Video/TRVVideoBasic/Common/TRVVertexData.h"

#include <GLES3/gl3.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "Platform/Foundation/NSLog.h"

namespace {

// Corners of the crop: which edge each texture coordinate takes.
enum Edge : uint8_t { L, R, T, B };
// One texture corner: u names the left or right crop edge, and v names the top or bottom edge.
struct Corner {
    Edge u;
    Edge v;
};
// Per rotation (0, 90, 180, 270) and flip (none, horizontal, vertical): the texture corner of the
// output's bottom-left, bottom-right, top-left and top-right vertex.
constexpr Corner kDisplayTable[4][3][4] = {
    {{{L, B}, {R, B}, {L, T}, {R, T}}, {{R, B}, {L, B}, {R, T}, {L, T}}, {{L, T}, {R, T}, {L, B}, {R, B}}},
    {{{R, B}, {R, T}, {L, B}, {L, T}}, {{R, T}, {R, B}, {L, T}, {L, B}}, {{L, B}, {L, T}, {R, B}, {R, T}}},
    {{{R, T}, {L, T}, {R, B}, {L, B}}, {{L, T}, {R, T}, {L, B}, {R, B}}, {{R, B}, {L, B}, {R, T}, {L, T}}},
    {{{L, T}, {L, B}, {R, T}, {R, B}}, {{L, B}, {L, T}, {R, B}, {R, T}}, {{R, T}, {R, B}, {L, T}, {L, B}}},
};

// Only exactly 0, 90, 180 and 270 map to a table row; any other value makes displayCoordinates
// fail.
int rotationIndex(int64_t rotation) {
    switch (rotation) {
        case 0: return 0;
        case 90: return 1;
        case 180: return 2;
        case 270: return 3;
        default: return -1;
    }
}

struct CropEdges {
    float l, r, t, b;
    float at(Edge e) const { return e == L ? l : e == R ? r : e == T ? t : b; }
};

// Crop edges as fractions of the buffer: crop x 320 with width 1280 in a 1920-wide buffer gives l
// = 320 / 1920 ≈ 0.167 and r = 1600 / 1920 ≈ 0.833. A buffer with a zero dimension yields the full
// 0 to 1 range.
CropEdges cropEdges(int32_t cropX, int32_t cropY, int32_t cropWidth, int32_t cropHeight, uint32_t bufferWidth,
                    uint32_t bufferHeight) {
    if (bufferWidth == 0 || bufferHeight == 0) return {0.f, 1.f, 0.f, 1.f};
    const float bw = static_cast<float>(bufferWidth);
    const float bh = static_cast<float>(bufferHeight);
    return {static_cast<float>(cropX) / bw, static_cast<float>(cropX + cropWidth) / bw, static_cast<float>(cropY) / bh,
            static_cast<float>(cropY + cropHeight) / bh};
}

// Texture coordinates of BL, BR, TL, TR; false for an unknown rotation or flip.
bool displayCoordinates(int64_t rotation, int64_t flip, const CropEdges& e, float uv[8]) {
    // The flip value indexes the table's second dimension directly. For example, rotation 90 with
    // no flip gives the bottom-left vertex the texture's (r, b) corner and the top-right vertex
    // (l, t).
    const int r = rotationIndex(rotation);
    if (r < 0 || flip < 0 || flip > 2) return false;
    const Corner* row = kDisplayTable[r][flip];
    for (int i = 0; i < 4; ++i) {
        uv[2 * i] = e.at(row[i].u);
        uv[2 * i + 1] = e.at(row[i].v);
    }
    return true;
}

// The largest rectangle of the aspect ratio that fits centred in the bounds.
CGSize aspectFitSize(CGSize aspect, CGSize bounds) {
    // Example: a 1920 x 1080 aspect in 375 x 667 bounds gives scale = min(0.195, 0.618) = 0.195,
    // so the result is 375 x 210.9.
    const double scale = std::min(bounds.width / aspect.width, bounds.height / aspect.height);
    return CGSizeMake(aspect.width * scale, aspect.height * scale);
}

// Strip order is bottom-left, bottom-right, top-left, top-right, centred on the origin and
// spanning plus and minus the scale on each axis; this matches the vertex order of kDisplayTable.
void writeStripPositions(const TRVVertexScale& s, float positions[8]) {
    const float x = static_cast<float>(s.x);
    const float y = static_cast<float>(s.y);
    const float p[8] = {-x, -y, x, -y, -x, y, x, y};
    std::copy(p, p + 8, positions);
}

}  // namespace

TRVVertexScale TRVGetGlobalVertexData(const TRVVideoRenderFrame& frame, CGRect viewBounds) {
    const double viewW = viewBounds.size.width;
    const double viewH = viewBounds.size.height;
    // A view with zero width and zero height answers the default scale, without logging.
    if (viewW == 0 && viewH == 0) return {};
    const double frameW = static_cast<double>(frame.width());
    const double frameH = static_cast<double>(frame.height());
    // A view or picture without a usable size would give an infinite or NaN quad.
    if (!(viewW > 0) || !(viewH > 0) || !std::isfinite(viewW) || !std::isfinite(viewH) || !(frameW > 0) ||
        !(frameH > 0)) {
        NSLog("====> unusable sizes: view (%.2f,%.2f), frame (%.2f,%.2f)", viewW, viewH, frameW, frameH);
        return {};
    }
    const CGSize inset = aspectFitSize(CGSizeMake(frameW, frameH), viewBounds.size);
    NSLog("===>  currentViewSize : (%.2f,%.2f), insetRect : (%.2f,%.2f)", viewW, viewH, inset.width, inset.height);
    NSLog("===>  viewAspect : %.2f, contentAspect : %.2f", viewW / viewH, frameW / frameH);
    TRVVertexScale s;
    switch (frame.fillMode()) {
        case TRVFillModeAspectFit:
            // Continuing the 375 x 667 view and 1920 x 1080 frame: s = (375 / 375, 210.9 / 667) =
            // (1.0, 0.316), a quad shorter than the view.
            s = {static_cast<float>(inset.width / viewW), static_cast<float>(inset.height / viewH)};
            break;
        case TRVFillModeAspectFill:
            s = {static_cast<float>(viewH / inset.height), static_cast<float>(viewW / inset.width)};
            break;
        default:
            // Any other fill mode stretches the quad over the whole view.
            s = {1, 1};
            break;
    }
    NSLog("====> (%.2f, %.2f)", s.x, s.y);
    return s;
}

// An exact floating-point comparison of origin and size.
bool TRVViewBoundsIsEqual(CGRect a, CGRect b) {
    return a.origin.x == b.origin.x && a.origin.y == b.origin.y && a.size.width == b.size.width &&
           a.size.height == b.size.height;
}

bool TRVComputeVertexData(const TRVVideoRenderFrame& frame, CGRect viewBounds, float vertexData[16]) {
    const int64_t flip = frame.flipMode();
    if (flip < 0 || flip > 2) return false;
    const TRVVertexScale s = TRVGetGlobalVertexData(frame, viewBounds);
    const float sx = static_cast<float>(s.x);
    const float sy = static_cast<float>(s.y);
    // Texture coordinates of bottom-left, bottom-right, top-right and top-left before rotation.
    // Each 90 degrees rotates the list left by one, so 90 gives (1, 1), (1, 0), (0, 0), (0, 1).
    // Rotations other than 90, 180 and 270 behave as 0.
    std::array<std::array<float, 2>, 4> coords{{{0, 1}, {1, 1}, {1, 0}, {0, 0}}};
    int shift = 0;
    switch (frame.rotation()) {
        case 90: shift = 1; break;
        case 180: shift = 2; break;
        case 270: shift = 3; break;
        default: break;
    }
    std::rotate(coords.begin(), coords.begin() + shift, coords.end());
    // Flip 1 exchanges the left and right corners; flip 2 reverses the list, which exchanges top
    // and bottom.
    static constexpr int kOrder[3][4] = {{0, 1, 2, 3}, {1, 0, 3, 2}, {3, 2, 1, 0}};
    // Triangle fan: bottom-left, bottom-right, top-right, top-left.
    const float positions[4][2] = {{-sx, -sy}, {sx, -sy}, {sx, sy}, {-sx, sy}};
    // Interleaved x, y, u, v per vertex: 4 vertices of 4 floats fill all 16 slots.
    for (int i = 0; i < 4; ++i) {
        vertexData[4 * i] = positions[i][0];
        vertexData[4 * i + 1] = positions[i][1];
        vertexData[4 * i + 2] = coords[kOrder[flip][i]][0];
        vertexData[4 * i + 3] = coords[kOrder[flip][i]][1];
    }
    return true;
}

void TRVSetVertexData(const TRVVideoRenderFrame& frame, CGRect viewBounds) {
    float data[16];
    if (!TRVComputeVertexData(frame, viewBounds, data)) return;
    // Writes the 64 bytes at offset 0 of whatever buffer is bound to GL_ARRAY_BUFFER in the
    // current context; an unknown flip writes nothing.
    glBufferSubData(GL_ARRAY_BUFFER, 0, sizeof data, data);
}

void TRVRenderVertexData(int32_t cropX, int32_t cropY, int32_t cropWidth, int32_t cropHeight, uint32_t bufferWidth,
                         uint32_t bufferHeight, TRVVideoRotation rotation, TRVVideoFlipMode flip, TRVFillModeType,
                         CGRect viewBounds, const TRVVideoRenderFrame& frame, float vertexData[16]) {
    // The fill-mode argument is unused, and the scale follows the frame's own fill mode. An
    // unknown rotation or flip returns with vertexData untouched.
    const TRVVertexScale s = TRVGetGlobalVertexData(frame, viewBounds);
    const CropEdges e = cropEdges(cropX, cropY, cropWidth, cropHeight, bufferWidth, bufferHeight);
    float uv[8];
    if (!displayCoordinates(rotation, flip, e, uv)) return;
    float positions[8];
    writeStripPositions(s, positions);
    for (int i = 0; i < 4; ++i) {
        vertexData[4 * i] = positions[2 * i];
        vertexData[4 * i + 1] = positions[2 * i + 1];
        vertexData[4 * i + 2] = uv[2 * i];
        vertexData[4 * i + 3] = uv[2 * i + 1];
    }
}

void TRVRenderGetVertexTextureData(int32_t cropX, int32_t cropY, int32_t cropWidth, int32_t cropHeight,
                                   uint32_t bufferWidth, uint32_t bufferHeight, TRVVideoRotation rotation,
                                   TRVVideoFlipMode flip, TRVFillModeType, CGRect viewBounds,
                                   const TRVVideoRenderFrame& frame, float positions[8], float textureCoordinates[8]) {
    writeStripPositions(TRVGetGlobalVertexData(frame, viewBounds), positions);
    const CropEdges e = cropEdges(cropX, cropY, cropWidth, cropHeight, bufferWidth, bufferHeight);
    float uv[8];
    // Positions are always written; texture coordinates are written only for a known rotation and
    // flip.
    if (displayCoordinates(rotation, flip, e, uv)) std::copy(uv, uv + 8, textureCoordinates);
}

// Works like TRVRenderGetVertexTextureData, except that the texture coordinates of the bottom and
// top vertex pairs are exchanged; positions are written even when the rotation or flip is unknown.
void TRVMPGetVertexTextureData(int32_t cropX, int32_t cropY, int32_t cropWidth, int32_t cropHeight,
                               uint32_t bufferWidth, uint32_t bufferHeight, TRVVideoRotation rotation,
                               TRVVideoFlipMode flip, TRVFillModeType, CGRect viewBounds,
                               const TRVVideoRenderFrame& frame, float positions[8], float textureCoordinates[8]) {
    writeStripPositions(TRVGetGlobalVertexData(frame, viewBounds), positions);
    const CropEdges e = cropEdges(cropX, cropY, cropWidth, cropHeight, bufferWidth, bufferHeight);
    float uv[8];
    if (!displayCoordinates(rotation, flip, e, uv)) return;
    // Rows exchanged: the framebuffer's first row is the picture's top row.
    const int from[4] = {2, 3, 0, 1};  // BL<-TL, BR<-TR, TL<-BL, TR<-BR
    for (int i = 0; i < 4; ++i) {
        textureCoordinates[2 * i] = uv[2 * from[i]];
        textureCoordinates[2 * i + 1] = uv[2 * from[i] + 1];
    }
}
