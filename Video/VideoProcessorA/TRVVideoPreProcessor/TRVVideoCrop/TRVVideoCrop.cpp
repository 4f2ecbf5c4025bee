/*
 * Returns a crop rectangle as fractions of the picture for a scale mode and quality. Modes 0 to 3
 * pick fixed fractions for each quality, and mode 4 centres the encode size inside the quality's
 * reference size. Any other mode gives the whole picture when negative and an empty rectangle when
 * above 4. Orientations 0 and 1 keep the portrait layout, and any other orientation swaps the
 * axes.
 */
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoCrop/TRVVideoCrop.h"

#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoProcessUtil.h"

namespace {

constexpr double A = 45.0 / 46.0;
constexpr double B = 135.0 / 136.0;
const CGRect kFull = CGRectMake(0, 0, 1, 1);

// A portrait rectangle, exchanged for a landscape orientation.
CGRect oriented(bool portrait, double x, double y, double w, double h) {
    // For example, oriented(false, 0.125, 0, 0.75, 1) gives x 0, y 0.125, width 1 and height 0.75.
    return portrait ? CGRectMake(x, y, w, h) : CGRectMake(y, x, h, w);
}

}  // namespace

CGRect TRVVideoCrop::cropRegionWithQuality(long quality, long orientation, long mode, long outMode,
                                           const TRVVideoPreProcessorParaCtx& param) {
    const bool P = orientation == 0 || orientation == 1;
    const bool out0 = outMode == 0;
    switch (mode) {
        case 0:
            // Only outMode 0 narrows the width to A or B; any other outMode keeps the whole
            // picture.
            if (quality == 2) return out0 ? oriented(P, 0, 0, A, 1) : kFull;
            if (quality == 4 || quality == 6) return out0 ? oriented(P, 0, 0, B, 1) : kFull;
            return kFull;
        case 1:
            switch (quality) {
                case 0:
                case 2: return oriented(P, 0.125, 0, 0.75, 1);
                case 1: return oriented(P, 0.15625, 0, 0.6875, 1);
                case 3: return oriented(P, 0.09375, 0, 0.75, 1);
                case 4: return out0 ? oriented(P, 0, 0, B, 1) : kFull;
                default: return kFull;
            }
        case 2:
            switch (quality) {
                case 1: return oriented(P, 1.0 / 24, 0, 11.0 / 12, 1);
                case 2: return out0 ? oriented(P, 0, 0, A, 1) : kFull;
                case 4:
                // The band of height 0.75 is centred, since 0.125 + 0.75 + 0.125 = 1.
                case 6: return oriented(P, 0, 0.125, out0 ? B : 1, 0.75);
                case 5: return oriented(P, 0, 0.125, 1, 0.75);
                default: return kFull;
            }
        case 3:
            switch (quality) {
                case 1: return oriented(P, 0, 1.0 / 11, 1, 9.0 / 11);
                case 2: return oriented(P, 0, 0.125, out0 ? A : 1, 0.75);
                case 4:
                // The same centring with a narrower band: 0.21875 + 0.5625 + 0.21875 = 1.
                case 6: return oriented(P, 0, 0.21875, out0 ? B : 1, 0.5625);
                case 5: return oriented(P, 0, 0.21875, 1, 0.5625);
                default: return oriented(P, 0, 0.125, 1, 0.75);
            }
        case 4: {
            const CGSize ref = TRVVideoProcessUtil::videoStreamingQualityConvertSize(quality, 0);
            const double W = ref.width, H = ref.height, Ew = param.EncodeWidth, Eh = param.EncodeHeight;
            // An encode size larger than the reference on either side gives the whole picture.
            if (Ew > W || Eh > H) return kFull;
            // With a 1280 x 720 reference and a 960 x 720 encode, x = 160 / 1280 = 0.125, y is 0,
            // the width is 0.75 and the height is 1.
            if (P) return CGRectMake((W - Ew) / 2 / W, (H - Eh) / 2 / H, Ew / W, Eh / H);
            // This is the portrait rectangle with its axes swapped, as oriented() does.
            return CGRectMake((H - Eh) / 2 / H, (W - Ew) / 2 / W, Eh / H, Ew / W);
        }
        default:
            return mode > 4 ? CGRectMake(0, 0, 0, 0) : kFull;
    }
}
