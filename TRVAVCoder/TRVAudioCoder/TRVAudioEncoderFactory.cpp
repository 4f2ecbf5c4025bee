/*
 * Builds the standard encoder factory: each of its two makers forwards the parameters to one
 * concrete encoder's creator and returns the result as the common base pointer.
 */
#include "TRVAVCoder/TRVAudioCoder/TRVAudioEncoderFactory.h"

#include "TRVAVCoder/TRVAudioCoder/TRVAudioAACEncoder.h"
#include "TRVAVCoder/TRVAudioCoder/TRVAudioHWEncoder.h"

TRVAudioEncoderFactory TRVAudioEncoderFactory::standard() {
    TRVAudioEncoderFactory factory;
    factory.makeAACEncoder = [](const std::shared_ptr<TRVAudioEncodeParam>& param) {
        return std::shared_ptr<TRVAudioOriginEncoder>(TRVAudioAACEncoder::initWithAudioParaCtx(param));
    };
    factory.makeHardwareEncoder = [](const std::shared_ptr<TRVAudioEncodeParam>& param) {
        // Null parameters give a null encoder.
        return std::shared_ptr<TRVAudioOriginEncoder>(TRVAudioHWEncoder::initWithAudioParaCtx(param));
    };
    return factory;
}
