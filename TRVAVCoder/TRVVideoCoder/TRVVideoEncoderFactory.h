#pragma once
// How the video encode manager makes its concrete encoders. standard() gives the built-in
// encoders; tests and tools may supply their own.

#include <functional>
#include <memory>

#include "TRVAVCoder/TRVVideoCoder/TRVVideoEncodeParam.h"
#include "TRVAVCoder/TRVVideoCoder/TRVVideoOriginEncoder.h"

struct TRVVideoEncoderFactory {
    using Maker = std::function<std::shared_ptr<TRVVideoOriginEncoder>(const std::shared_ptr<TRVVideoEncodeParam>&)>;

    Maker makeInternalEncoder;  // built-in software H.264 encoder
    Maker makeExternalEncoder;  // adapter around the registered plug-in
    Maker makeHardwareEncoder;  // answers null when no compression session can be made
    // The system version, read as a number; the hardware encoder needs 8.0 or later.
    std::function<double()> systemVersion;

    static TRVVideoEncoderFactory standard();
};
