/*
 * Forwards each handed-in buffer through deliver, which drops it when no delegate is alive.
 */
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoExternalInput.h"

void TRVVideoExternalInput::externalInputPixelBuf(const CMSampleBufferRef& sampleBuffer) { deliver(sampleBuffer); }
