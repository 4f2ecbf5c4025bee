#pragma once
// The sample application's moving test picture: detailed enough to fill an encoder's bit rate
// the way a camera picture does (a scrolling gradient with a fine texture, colour blocks that
// change every second, a moving disc, fine stripes sliding, colour bars and a seconds strip), so
// that pushes compared against other tools carry comparable content.

#include <cstddef>
#include <cstdint>
#include <vector>

class QZPushTestPattern {
public:
    QZPushTestPattern(int width, int height, int fps);
    // Frame `number` into full-range bi-planar 4:2:0 planes.
    void draw(int64_t number, uint8_t* luma, size_t lumaStride, uint8_t* chroma, size_t chromaStride) const;

private:
    int width_, height_, fps_;
    std::vector<uint8_t> texture_;  // kTile x kTile luma offsets around 128
    // Per-column and per-step tables of the gradient region (a push draws every frame: the
    // drawing must cost little beside the encoder).
    std::vector<uint8_t> cellOf_;    // the colour block of each column
    std::vector<int> cellEnd_;       // the column after each block's last
    std::vector<uint8_t> gradient_;  // the gradient's luma rise at each step along the diagonal
};
