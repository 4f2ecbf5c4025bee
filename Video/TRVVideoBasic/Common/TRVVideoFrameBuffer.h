#pragma once
// The picture protocols: every picture that moves between processing, rendering and the
// conversion helpers is a frame buffer with a size and a way to get it as I420.

#include <cstdint>
#include <memory>

// Clockwise rotation of the picture for display, in degrees. Held in a signed 64-bit field, so
// a caller can carry other values; the geometry ignores them.
enum TRVVideoRotation : int64_t {
    TRVVideoRotation_0 = 0,
    TRVVideoRotation_90 = 90,
    TRVVideoRotation_180 = 180,
    TRVVideoRotation_270 = 270,
};

enum TRVVideoFlipMode : int64_t {
    TRVVideoFlipModeNone = 0,
    TRVVideoFlipModeHorizontal = 1,  // left and right exchanged
    TRVVideoFlipModeVertical = 2,    // top and bottom exchanged
};

enum TRVFillModeType : int64_t {
    TRVFillModeStretch = 0,     // the whole view
    TRVFillModeAspectFit = 1,   // whole picture visible, bars where the ratios differ
    TRVFillModeAspectFill = 2,  // view filled, picture cut where the ratios differ
};

class TRVI420Buffer;

class TRVVideoFrameBuffer {
public:
    virtual ~TRVVideoFrameBuffer() = default;
    // Size of the picture that toI420() yields.
    virtual int64_t width() const = 0;
    virtual int64_t height() const = 0;
    // The picture as I420: a new buffer, or this very object when it already is one. The
    // receiver's picture is not changed. Never null.
    virtual std::shared_ptr<TRVI420Buffer> toI420() = 0;
};

// A planar 4:2:0 picture in memory. Chroma planes hold ceil(width/2) x ceil(height/2) samples.
class TRVYUVPlanarBuffer : public TRVVideoFrameBuffer {
public:
    virtual int64_t chromaWidth() const = 0;
    virtual int64_t chromaHeight() const = 0;
    virtual int64_t i420DataLength() const = 0;
    virtual uint8_t* data() const = 0;
    virtual uint8_t* dataY() const = 0;
    virtual uint8_t* dataU() const = 0;
    virtual uint8_t* dataV() const = 0;
    virtual void setData(uint8_t* data) = 0;
    virtual void setDataY(uint8_t* data) = 0;
    virtual void setDataU(uint8_t* data) = 0;
    virtual void setDataV(uint8_t* data) = 0;
    virtual int64_t strideY() const = 0;
    virtual int64_t strideU() const = 0;
    virtual int64_t strideV() const = 0;
    virtual uint64_t timetag() const = 0;
    virtual void setTimetag(uint64_t timetag) = 0;
    virtual uint32_t frameId() const = 0;
    virtual void setFrameId(uint32_t frameId) = 0;
};

// The planes a producer writes into.
class TRVMutableYUVPlanarBuffer {
public:
    virtual ~TRVMutableYUVPlanarBuffer() = default;
    virtual uint8_t* mutableDataY() const = 0;
    virtual uint8_t* mutableDataU() const = 0;
    virtual uint8_t* mutableDataV() const = 0;
};
