#pragma once
// How the audio encode manager makes its concrete encoders. standard() gives the built-in
// encoders; tests and tools may supply their own.

#include <functional>
#include <memory>

#include "TRVAVCoder/TRVAudioCoder/TRVAudioEncodeParam.h"
#include "TRVAVCoder/TRVAudioCoder/TRVAudioOriginEncoder.h"

struct TRVAudioEncoderFactory {
    using Maker = std::function<std::shared_ptr<TRVAudioOriginEncoder>(const std::shared_ptr<TRVAudioEncodeParam>&)>;

    Maker makeAACEncoder;       // software AAC-LC encoder, always made
    Maker makeHardwareEncoder;  // AudioConverter encoder, made only when requested; may answer null

    static TRVAudioEncoderFactory standard();
};
