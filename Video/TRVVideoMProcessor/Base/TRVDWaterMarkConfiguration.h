#pragma once
// State of the animated watermark; read and written on the processing queue only.

#include <cstdint>
#include <memory>

#include "Video/TRVVideoMProcessor/Base/TRVMPVideoDWaterMark.h"

class TRVDWaterMarkConfiguration {
public:
    bool openDynamicWaterMark = false;
    bool closePreviewDynamicWaterMark = false;
    std::shared_ptr<TRVMPVideoDWaterMark> dWaterMark;
    bool dWaterMarkLoad = false;
    int64_t currentIndex = 0;   // image drawn next
    bool loopComplete = false;  // a mark that does not loop has shown its last image
    int64_t loopCount = 0;      // draws of the current image so far
};
