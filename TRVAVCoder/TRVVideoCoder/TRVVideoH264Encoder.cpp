/*
 * Runs an OpenH264 encoder session behind the TRVVideoOriginEncoder interface. A deferred encoder
 * keeps its rates but opens no session until willBecomeActive or resetCompressionSession creates
 * one, sets it up from the parameters and selects I420 input. encodeSampleBuffer converts each
 * buffer to I420 and encodes it. It then copies every layer's bytes into a growable buffer and
 * hands the frame to the delegate before returning. Without a session, every call except a reset
 * does nothing.
 */
#include "TRVAVCoder/TRVVideoCoder/TRVVideoH264Encoder.h"

#include <algorithm>
#include <cstring>

#include "TRVAVCoder/TRVVideoCoder/TRVYUVConverter.h"

namespace {
// One 1080p I420 picture: the first allocation serves every frame of a 1080p stream.
constexpr uint64_t kInitialOutputSize = 1920ULL * 1080ULL * 3ULL / 2ULL;

// Saturates to [0, INT32_MAX] for OpenH264's int fields: -5 gives 0, and 5,000,000,000 gives
// 2147483647.
int clampInt(int64_t value) { return static_cast<int>(std::clamp<int64_t>(value, 0, INT32_MAX)); }
}  // namespace

TRVVideoH264Encoder::TRVVideoH264Encoder(std::shared_ptr<TRVVideoEncodeParam> param)
    : TRVVideoOriginEncoder(std::move(param)) {}

std::shared_ptr<TRVVideoH264Encoder> TRVVideoH264Encoder::initWithVideoParaCtx(
    std::shared_ptr<TRVVideoEncodeParam> param) {
    // Opens the session at once by activating the deferred encoder right after building it.
    auto encoder = deferredWithVideoParaCtx(std::move(param));
    encoder->willBecomeActive();
    return encoder;
}

std::shared_ptr<TRVVideoH264Encoder> TRVVideoH264Encoder::deferredWithVideoParaCtx(
    std::shared_ptr<TRVVideoEncodeParam> param) {
    // The constructor is private, so make_shared cannot reach it and plain new is used.
    std::shared_ptr<TRVVideoH264Encoder> encoder(new TRVVideoH264Encoder(std::move(param)));
    if (auto p = encoder->videoEncodeParam()) {
        // The rates are cached so that setVideoRate skips values equal to these. A negative
        // parameter is cached as 0.
        encoder->_bitrate = static_cast<uint32_t>(clampInt(p->targetBitrate));
        encoder->_frameRate = static_cast<uint32_t>(clampInt(p->maxFramerate));
    }
    // No session exists yet. willBecomeActive or resetCompressionSession creates it.
    encoder->sessionDeferred_ = true;
    return encoder;
}

void TRVVideoH264Encoder::willBecomeActive() {
    // Only the first activation of a deferred encoder opens a session. Later calls, or calls after
    // a reset, return here.
    if (!sessionDeferred_) return;
    sessionDeferred_ = false;
    resetCompressionSession();
}

TRVVideoH264Encoder::~TRVVideoH264Encoder() { destroyCompressionSession(); }

SEncParamExt TRVVideoH264Encoder::CreateEncoderParams() {
    SEncParamExt params;
    // The struct is zeroed and then filled with library defaults when an encoder instance exists.
    // configureCompressionSession calls this after creating one. Without parameters, only those
    // defaults are returned.
    std::memset(&params, 0, sizeof(params));
    if (m_pH264Encoder) m_pH264Encoder->GetDefaultParams(&params);
    const auto p = videoEncodeParam();
    if (!p) return params;
    const int width = clampInt(p->width);
    const int height = clampInt(p->height);
    const int target = clampInt(p->targetBitrate);
    params.iPicWidth = width;
    params.iPicHeight = height;
    params.iTargetBitrate = target;
    params.iRCMode = RC_BITRATE_MODE;
    params.fMaxFrameRate = static_cast<float>(p->maxFramerate);
    params.iTemporalLayerNum = 1;
    params.iSpatialLayerNum = 1;
    SSpatialLayerConfig& layer = params.sSpatialLayers[0];
    layer.iVideoWidth = width;
    layer.iVideoHeight = height;
    layer.fFrameRate = params.fMaxFrameRate;
    layer.iSpatialBitrate = target;
    // The layer's peak is twice the configured maximum, for example 1,500,000 giving 3,000,000
    // bit/s. It is clamped like the other fields.
    layer.iMaxSpatialBitrate = clampInt(2 * p->maxBitrate);
    layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    layer.sSliceArgument.uiSliceNum = 1;
    params.uiIntraPeriod = static_cast<unsigned int>(clampInt(p->gopSize));
    params.eSpsPpsIdStrategy = CONSTANT_ID;
    params.iEntropyCodingModeFlag = 1;
    params.bEnableFrameSkip = true;
    params.iMaxBitrate = clampInt(p->maxBitrate);
    params.iMaxQp = 40;
    params.iMinQp = 16;
    params.uiMaxNalSize = 0;
    params.bEnableLongTermReference = false;
    params.iLtrMarkPeriod = static_cast<unsigned int>(clampInt(p->maxFramerate));
    params.iMultipleThreadIdc = 1;
    params.iLoopFilterDisableIdc = 0;
    params.bEnableDenoise = false;
    params.bEnableBackgroundDetection = true;
    params.bEnableAdaptiveQuant = true;
    return params;
}

bool TRVVideoH264Encoder::configureCompressionSession() {
    // A failed create, or a null instance, leaves m_pH264Encoder null. encodeSampleBuffer and
    // nextFrameForceIFrame then do nothing.
    if (WelsCreateSVCEncoder(&m_pH264Encoder) != 0 || !m_pH264Encoder) {
        m_pH264Encoder = nullptr;
        logOut("h264Encoder create failed");
        return false;
    }
    const SEncParamExt params = CreateEncoderParams();
    // On a failed initialisation the created instance is destroyed, so no half-set-up encoder is
    // kept.
    if (m_pH264Encoder->InitializeExt(&params) != cmResultSuccess) {
        logOut("h264Encoder init failed");
        WelsDestroySVCEncoder(m_pH264Encoder);
        m_pH264Encoder = nullptr;
        return false;
    }
    // The input format matches what TRVYUVConverter::pixelBufferToI420 produces.
    int format = videoFormatI420;
    m_pH264Encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    logOut("h264Encoder configureCompressionSession");
    return true;
}

void TRVVideoH264Encoder::destroyCompressionSession() {
    // Swapping with an empty vector frees the memory rather than just clearing it. size is reset
    // to 0, so the next encode allocates again.
    std::vector<uint8_t>().swap(m_sEncodeFrame.buffer);
    m_sEncodeFrame.length = 0;
    m_sEncodeFrame.size = 0;
    if (m_pH264Encoder) {
        m_pH264Encoder->Uninitialize();
        WelsDestroySVCEncoder(m_pH264Encoder);
        m_pH264Encoder = nullptr;
        logOut("h264Encoder destroyCompressionSession");
    }
}

bool TRVVideoH264Encoder::resetCompressionSession() {
    // The deferred flag is cleared first, so a later willBecomeActive does not rebuild the session
    // this reset opens.
    sessionDeferred_ = false;
    destroyCompressionSession();
    const bool ok = configureCompressionSession();
    logOut(ok ? "h264Encoder resetCompressionSession" : "h264Encoder resetCompressionSession failed");
    return ok;
}

void TRVVideoH264Encoder::encodeSampleBuffer(const CMSampleBufferRef& sampleBuffer, uint64_t timeStamp) {
    // With no session (deferred or failed set-up), the frame is dropped without a log.
    if (!m_pH264Encoder) return;
    auto picture = TRVYUVConverter::pixelBufferToI420(sampleBuffer, 0.0f, 1.0f, 0);
    // A failed conversion drops the frame.
    if (!picture) return;

    SSourcePicture source;
    std::memset(&source, 0, sizeof(source));
    source.iColorFormat = videoFormatI420;
    // The three planes (Y, U, V) are passed with their own strides.
    for (uint32_t i = 0; i < 3; ++i) {
        source.iStride[i] = static_cast<int>(picture->strideOfPlane(i));
        source.pData[i] = picture->dataOfPlane(i);
    }
    source.iPicWidth = picture->width();
    source.iPicHeight = picture->height();
    // The library's own rate control runs on the wall clock.
    source.uiTimeStamp = static_cast<long long>(TRVGetCurrentTime());
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof(info));
    if (m_pH264Encoder->EncodeFrame(&source, &info) != cmResultSuccess) {
        // Each failed EncodeFrame adds one to the count. Once the count reaches 6, that failure
        // and any later one report an error while the count stays at 6 or more.
        setFailedCount(failedCount() + 1);
        if (failedCount() >= 6) videoEncodeError();
        logOut("h264Encoder encode failed");
        return;
    }

    // The first pass sums the NAL lengths of all layers to size the output. A negative length
    // counts as 0.
    uint64_t total = 0;
    for (int layer = 0; layer < info.iLayerNum; ++layer) {
        const SLayerBSInfo& l = info.sLayerInfo[layer];
        for (int n = 0; n < l.iNalCount; ++n) total += static_cast<uint64_t>(std::max(l.pNalLengthInByte[n], 0));
    }
    // The buffer only grows, and to at least one 1080p picture: a total of 40,000 bytes with size
    // 0 allocates 3,110,400 bytes, while 4,000,000 allocates 4,000,000. The old contents can be
    // dropped because length restarts at 0.
    if (m_sEncodeFrame.size < total) {
        const uint64_t size = std::max(total, kInitialOutputSize);
        std::vector<uint8_t>(static_cast<size_t>(size)).swap(m_sEncodeFrame.buffer);
        m_sEncodeFrame.size = size;
    }
    m_sEncodeFrame.length = 0;
    // The second pass appends each layer's bitstream, whose NAL units lie back to back from
    // pBsBuf. They already carry start codes.
    for (int layer = 0; layer < info.iLayerNum; ++layer) {
        const SLayerBSInfo& l = info.sLayerInfo[layer];
        uint64_t layerBytes = 0;
        for (int n = 0; n < l.iNalCount; ++n) layerBytes += static_cast<uint64_t>(std::max(l.pNalLengthInByte[n], 0));
        // Layers with no bytes are skipped.
        if (layerBytes == 0) continue;
        std::memcpy(m_sEncodeFrame.buffer.data() + m_sEncodeFrame.length, l.pBsBuf, static_cast<size_t>(layerBytes));
        m_sEncodeFrame.length += layerBytes;
    }

    bool keyFrame = false;
    switch (info.eFrameType) {
        case videoFrameTypeInvalid:
            logOut("h264Encoder encode videoFrameTypeInvalid");
            break;
        case videoFrameTypeIDR:
        case videoFrameTypeI:
            keyFrame = true;
            break;
        case videoFrameTypeP:
            break;
        case videoFrameTypeSkip:
            logOut("h264Encoder encode videoFrameTypeSkip");
            return;
        case videoFrameTypeIPMixed:
            logOut("h264Encoder encode videoFrameTypeIPMixed");
            break;
        default:
            break;
    }

    auto frame = std::make_shared<TRVVideoFrame>();
    // Only the bytes in use are copied, so the frame does not share the reused buffer.
    frame->data.assign(m_sEncodeFrame.buffer.begin(),
                       m_sEncodeFrame.buffer.begin() + static_cast<std::ptrdiff_t>(m_sEncodeFrame.length));
    // The caller's pipeline timestamp is kept as it is. pts and dts stay 0.
    frame->timestamp = timeStamp;
    frame->isKeyFrame = keyFrame;
    if (auto p = videoEncodeParam()) {
        frame->width = p->width;
        frame->height = p->height;
    }
    frame->cts = 0;
    // Delivery happens on the caller's thread, inside encodeSampleBuffer.
    if (auto receiver = delegate()) receiver->videoEncodeFrame(frame);
}

void TRVVideoH264Encoder::nextFrameForceIFrame() {
    if (m_pH264Encoder) m_pH264Encoder->ForceIntraFrame(true, -1);
}

void TRVVideoH264Encoder::setVideoRate(uint32_t bitrate, uint32_t framerate) {
    // A zero bitrate or zero framerate ignores the whole call, including the other value.
    if (bitrate == 0 || framerate == 0) return;
    // Only changed values touch the session. The cache updates even without a session, so
    // repeating the same rate later does not send it again.
    if (bitrate != _bitrate) {
        _bitrate = bitrate;
        if (m_pH264Encoder) {
            SBitrateInfo info;
            std::memset(&info, 0, sizeof(info));
            // The new bitrate applies to all spatial layers at once.
            info.iLayer = SPATIAL_LAYER_ALL;
            info.iBitrate = clampInt(bitrate);
            m_pH264Encoder->SetOption(ENCODER_OPTION_BITRATE, &info);
        }
        logOut("h264Encoder set bitrate: " + std::to_string(bitrate));
    }
    if (framerate != _frameRate) {
        _frameRate = framerate;
        if (m_pH264Encoder) {
            float rate = static_cast<float>(framerate);
            m_pH264Encoder->SetOption(ENCODER_OPTION_FRAME_RATE, &rate);
        }
        logOut("h264Encoder set framerate: " + std::to_string(framerate));
    }
}

void TRVVideoH264Encoder::videoEncodeError() {
    // Reports a generic error: OSStatus domain, code -1.
    if (auto receiver = delegate()) receiver->videoEncodeError(NSError::make(NSOSStatusErrorDomain, -1));
}

// Lines go to the log delegate only when it is present.
void TRVVideoH264Encoder::logOut(const std::string& line) {
    if (auto receiver = logDelegate()) receiver->videoDDLog(line);
}
