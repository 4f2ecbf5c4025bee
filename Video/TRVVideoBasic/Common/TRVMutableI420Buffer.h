#pragma once
// A writable I420 picture: the planes a producer fills.

#include "Video/TRVVideoBasic/Common/TRVI420Buffer.h"

class TRVMutableI420Buffer : public TRVI420Buffer, public TRVMutableYUVPlanarBuffer {
public:
    using TRVI420Buffer::TRVI420Buffer;

    uint8_t* mutableDataY() const override { return dataY(); }
    uint8_t* mutableDataU() const override { return dataU(); }
    uint8_t* mutableDataV() const override { return dataV(); }
};
