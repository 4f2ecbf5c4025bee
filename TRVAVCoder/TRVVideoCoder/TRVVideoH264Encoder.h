#pragma once
// Software H.264 encoder on OpenH264: one thread, one spatial and one temporal layer, bit-rate
// rate control. Frames are delivered synchronously, in Annex B form, before encodeSampleBuffer
// returns; the frame keeps the pipeline timestamp it was given (cts 0).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <wels/codec_api.h>

#include "TRVAVCoder/TRVVideoCoder/TRVVideoOriginEncoder.h"

// Growable output buffer of one access unit.
struct TRVVideoEncodedFrame {
    std::vector<uint8_t> buffer;  // capacity: buffer.size()
    uint64_t length = 0;          // bytes in use
    uint64_t size = 0;            // bytes available
};

class TRVVideoH264Encoder : public TRVVideoOriginEncoder {
public:
    // Never null; a failed set-up leaves an encoder that drops frames silently.
    static std::shared_ptr<TRVVideoH264Encoder> initWithVideoParaCtx(std::shared_ptr<TRVVideoEncodeParam> param);
    // The same encoder with its session opened only when it first becomes active: the manager
    // keeps a software encoder beside the hardware one, which most pushes never use.
    static std::shared_ptr<TRVVideoH264Encoder> deferredWithVideoParaCtx(std::shared_ptr<TRVVideoEncodeParam> param);
    ~TRVVideoH264Encoder() override;

    void encodeSampleBuffer(const CMSampleBufferRef& sampleBuffer, uint64_t timeStamp) override;
    void nextFrameForceIFrame() override;
    void setVideoRate(uint32_t bitrate, uint32_t framerate) override;
    bool resetCompressionSession() override;
    void willBecomeActive() override;

    void destroyCompressionSession();
    bool configureCompressionSession();
    SEncParamExt CreateEncoderParams();

    void videoEncodeError();
    void logOut(const std::string& line);

    bool hasEncoder() const { return m_pH264Encoder != nullptr; }

private:
    explicit TRVVideoH264Encoder(std::shared_ptr<TRVVideoEncodeParam> param);

    ISVCEncoder* m_pH264Encoder = nullptr;
    bool sessionDeferred_ = false;  // set up on activation, on the thread that activates it
    TRVVideoEncodedFrame m_sEncodeFrame;
    uint32_t _bitrate = 0;
    uint32_t _frameRate = 0;
};
