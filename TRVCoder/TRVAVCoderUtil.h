#pragma once
// Turns the facade's configuration objects into the encoders' parameters (with the
// quality-to-size rule) and those into the push engine's stream parameter contexts.

#include <functional>
#include <memory>
#include <mutex>

#include "LiveStreaming/src/nMediaTypes.h"
#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "QZCommon/QZAudioParaCtxConfiguration.h"
#include "QZCommon/QZVideoParaCtxConfiguration.h"
#include "TRVAVCoder/TRVAudioCoder/TRVAudioEncodeParam.h"
#include "TRVAVCoder/TRVVideoCoder/TRVVideoEncodeParam.h"

class TRVAVCoderUtil {
public:
    TRVAVCoderUtil() = delete;

    // Size from quality, render mode and orientation (portrait swaps the landscape table's
    // width and height); bit rates and GOP from the configured bit rate and frame rate.
    static std::shared_ptr<TRVVideoEncodeParam> videoParaCtxConfiguration(const QZVideoParaCtxConfiguration& configuration,
                                                                          bool isUseHwEncoder);
    // Fills the engine's video context from the sample buffer's picture and the parameters; the
    // fields not named keep what the context held (the engine's defaults).
    static void SampleBufferToVideoParamContext(const CMSampleBufferRef& sampleBuffer, SVideoParamContext* videoParamContext,
                                                const TRVVideoEncodeParam& videoEncParamContext);

    static std::shared_ptr<TRVAudioEncodeParam> audioParaCtxConfiguration(const QZAudioParaCtxConfiguration& configuration,
                                                                          bool isUseHwEncoder);
    // Sample rate, channel count and bit rate; every other field keeps the engine's default.
    static void audioEncodeParamToAudioParamCtx(SAudioParamContext* audioParamContext,
                                                const TRVAudioEncodeParam& audioEncParamContext);

    // Answers an engine's stream-init result: QZ_OK calls the start handler, QZ_ERR_HEADER_WAITING
    // the header-waiting one (each copied under handlerMutex and called outside it); true for
    // those two, false for a failed init (nothing called).
    static bool notifyStreamInitResult(uint32_t result, std::mutex& handlerMutex,
                                       const std::function<void()>& startHandler,
                                       const std::function<void()>& headWaitingHandler);
};
