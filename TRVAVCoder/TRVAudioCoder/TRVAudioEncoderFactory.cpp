#include "TRVAVCoder/TRVAudioCoder/TRVAudioEncoderFactory.h"

// The concrete AAC encoders register here as they are built; until then a manager made with
// the standard factory reports that it has no encoder.
TRVAudioEncoderFactory TRVAudioEncoderFactory::standard() { return {}; }
