/*
 * Maps the facade's video and audio configurations onto encoder parameter objects, and those onto
 * the push engine's parameter contexts. The video path picks a size from quality level and render
 * mode through a landscape table, swapped for portrait orientations. Bit rates, frame rate and GOP
 * come from the configured values. notifyStreamInitResult() picks which handler an engine's init
 * result calls.
 */
#include "TRVCoder/TRVAVCoderUtil.h"

#include "Platform/CoreVideo/CVPixelBuffer.h"

namespace {

struct Size {
    int64_t width;
    int64_t height;
};

// Landscape sizes by quality level; render mode 1 changes only the two middle levels.
bool landscapeSize(int32_t quality, int32_t renderMode, Size* size) {
    // Only the 16:9 scale mode changes anything, and only for MEDIUM and HIGH; every other level
    // has one size.
    const bool scale16x9 = renderMode == QZ_VIDEO_RENDER_MODE_SCALE_16x9;
    switch (quality) {
    case QZ_VIDEO_QUALITY_LOW: *size = {352, 288}; return true;
    case QZ_VIDEO_QUALITY_MEDIUM: *size = scale16x9 ? Size{480, 270} : Size{480, 360}; return true;
    case QZ_VIDEO_QUALITY_HIGH: *size = scale16x9 ? Size{640, 360} : Size{640, 480}; return true;
    case QZ_VIDEO_QUALITY_SUPER: *size = {960, 540}; return true;
    case QZ_VIDEO_QUALITY_SUPER_HIGH: *size = {1280, 720}; return true;
    case QZ_VIDEO_QUALITY_SUPER_SUPER_HIGH: *size = {1920, 1080}; return true;
    // An unknown level answers false, and the caller then leaves the parameter's size as it was.
    default: return false;
    }
}

}  // namespace

std::shared_ptr<TRVVideoEncodeParam> TRVAVCoderUtil::videoParaCtxConfiguration(
    const QZVideoParaCtxConfiguration& configuration, bool isUseHwEncoder) {
    auto param = std::make_shared<TRVVideoEncodeParam>();
    param->isUseHwEncoder = isUseHwEncoder;
    param->isUseHwBFrame = configuration.isUseHwBFrame;
    // Scene type 1 selects fluency, later passed to the engine as encodeMode 1; any other value
    // gives encodeMode 2.
    param->videoSceneTypeFluency = configuration.sceneType == 1;
    param->isYUV = !configuration.isOutputRGB;
    const auto bitrate = static_cast<int32_t>(configuration.bitrate);
    const auto fps = static_cast<int32_t>(configuration.fps);
    // One configured bit rate is start, target and maximum; the minimum is half of it, e.g. 1000
    // gives 500.
    param->startBitrate = param->targetBitrate = param->maxBitrate = bitrate;
    param->minBitrate = bitrate / 2;
    param->maxFramerate = fps;
    // Two seconds of frames per GOP, e.g. 15 fps gives 30; widened to 64 bits before doubling.
    param->gopSize = 2 * static_cast<int64_t>(fps);
    Size size{};
    if (landscapeSize(configuration.videoStreamingQuality, configuration.videoRenderMode, &size)) {
        // E.g. HIGH in 16:9 scale mode is 640x360 landscape and 360x640 in portrait or
        // upside-down.
        const bool portrait = configuration.interfaceOrientation == QZ_CAMERA_ORIENTATION_PORTRAIT ||
                              configuration.interfaceOrientation == QZ_CAMERA_ORIENTATION_UPDOWN;
        param->width = portrait ? size.height : size.width;
        param->height = portrait ? size.width : size.height;
    }
    return param;
}

void TRVAVCoderUtil::SampleBufferToVideoParamContext(const CMSampleBufferRef& sampleBuffer,
                                                     SVideoParamContext* videoParamContext,
                                                     const TRVVideoEncodeParam& videoEncParamContext) {
    if (!videoParamContext) return;
    SVideoParamContext& ctx = *videoParamContext;
    ctx.width = static_cast<int32_t>(videoEncParamContext.width);
    ctx.height = static_cast<int32_t>(videoEncParamContext.height);
    // Strides and format are zeroed first, so a sample buffer without an image buffer, or of
    // another pixel format, leaves them 0.
    ctx.linesize0 = 0;
    ctx.linesize1 = 0;
    ctx.fmt = 0;
    if (const CVPixelBufferRef pixelBuffer = CMSampleBufferGetImageBuffer(sampleBuffer)) {
        // Locked read-only only while the strides are read; the pixels themselves are not
        // accessed.
        CVPixelBufferLockBaseAddress(pixelBuffer, kCVPixelBufferLock_ReadOnly);
        switch (CVPixelBufferGetPixelFormatType(pixelBuffer)) {
        case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
        // Both bi-planar ranges share fmt 0 and report the luma and chroma plane strides
        // separately.
        case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
            ctx.linesize0 = static_cast<int32_t>(CVPixelBufferGetBytesPerRowOfPlane(pixelBuffer, 0));
            ctx.linesize1 = static_cast<int32_t>(CVPixelBufferGetBytesPerRowOfPlane(pixelBuffer, 1));
            ctx.fmt = 0;
            break;
        // Packed formats have one plane, so only linesize0 is set.
        case kCVPixelFormatType_32ARGB:
            ctx.linesize0 = static_cast<int32_t>(CVPixelBufferGetBytesPerRow(pixelBuffer));
            ctx.fmt = 4;
            break;
        case kCVPixelFormatType_32BGRA:
            ctx.linesize0 = static_cast<int32_t>(CVPixelBufferGetBytesPerRow(pixelBuffer));
            ctx.fmt = 3;
            break;
        default:
            break;
        }
        CVPixelBufferUnlockBaseAddress(pixelBuffer, kCVPixelBufferLock_ReadOnly);
    }
    ctx.bitrate = static_cast<int32_t>(videoEncParamContext.maxBitrate);
    ctx.framerate = static_cast<int32_t>(videoEncParamContext.maxFramerate);
    ctx.cameraid = 0;
    ctx.encodeWidth = static_cast<int32_t>(videoEncParamContext.width);
    ctx.encodeHeight = static_cast<int32_t>(videoEncParamContext.height);
    ctx.isHwEncoder = videoEncParamContext.isUseHwEncoder;
    ctx.encodeMode = videoEncParamContext.videoSceneTypeFluency ? 1 : 2;
}

std::shared_ptr<TRVAudioEncodeParam> TRVAVCoderUtil::audioParaCtxConfiguration(
    const QZAudioParaCtxConfiguration& configuration, bool isUseHwEncoder) {
    auto param = std::make_shared<TRVAudioEncodeParam>();
    param->numOfChannels = configuration.numOfChannels;
    param->bitrate = configuration.bitrate;
    param->samplerate = configuration.samplerate;
    param->frameSize = configuration.frameSize;
    param->isUseHwEncoder = isUseHwEncoder;
    return param;
}

void TRVAVCoderUtil::audioEncodeParamToAudioParamCtx(SAudioParamContext* audioParamContext,
                                                     const TRVAudioEncodeParam& audioEncParamContext) {
    if (!audioParamContext) return;
    audioParamContext->sample_rate = static_cast<int32_t>(audioEncParamContext.samplerate);
    audioParamContext->channels = static_cast<int32_t>(audioEncParamContext.numOfChannels);
    audioParamContext->bitrate = static_cast<int32_t>(audioEncParamContext.bitrate);
}

bool TRVAVCoderUtil::notifyStreamInitResult(uint32_t result, std::mutex& handlerMutex,
                                            const std::function<void()>& startHandler,
                                            const std::function<void()>& headWaitingHandler) {
    if (result != QZ_OK && result != QZ_ERR_HEADER_WAITING) return false;
    std::function<void()> handler;
    {
        std::lock_guard lock(handlerMutex);
        // The handler is copied under the lock and called after it is released, so a handler may
        // take handlerMutex itself or replace the handlers without deadlocking.
        handler = result == QZ_OK ? startHandler : headWaitingHandler;
    }
    if (handler) handler();
    return true;
}
