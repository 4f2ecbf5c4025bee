#pragma once
// Frames handed in by the application. Stateless: every buffer goes to the delegate at once, on
// the caller's thread; the buffer stays the caller's.

#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoInput.h"

class TRVVideoExternalInput : public TRVVideoInput {
public:
    using TRVVideoInput::TRVVideoInput;

    void externalInputPixelBuf(const CMSampleBufferRef& sampleBuffer);
};
