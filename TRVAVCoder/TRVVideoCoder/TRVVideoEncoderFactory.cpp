#include "TRVAVCoder/TRVVideoCoder/TRVVideoEncoderFactory.h"

// The concrete H.264 encoders register here as they are built; until then a manager made with
// the standard factory reports that it has no software encoder.
TRVVideoEncoderFactory TRVVideoEncoderFactory::standard() { return {}; }
