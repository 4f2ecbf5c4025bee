#pragma once
// State of the static watermark; read and written on the processing queue only.

#include <memory>

#include "Video/TRVVideoMProcessor/Base/TRVMPVideoSWaterMark.h"

class TRVSWaterMarkConfiguration {
public:
    bool openWaterMark = false;          // the mark is on
    bool closePreviewWaterMark = false;  // left out of the preview branch only
    std::shared_ptr<TRVMPVideoSWaterMark> sWaterMark;
    bool sWaterMarkLoad = false;  // a texture load was started for the current model
};
