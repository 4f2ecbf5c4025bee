#pragma once
// Software AAC-LC encoder: cuts PCM into codec calls of frameSize bytes and hands every raw access
// unit (no ADTS header) to its delegate. Runs on libavcodec's AAC encoder.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/FFmpeg/FFmpegHandles.h"
#include "TRVAVCoder/TRVAudioCoder/TRVAudioEncodeParam.h"
#include "TRVAVCoder/TRVAudioCoder/TRVAudioOriginEncoder.h"
#include "TRVAVCoder/TRVAudioCoder/TRVAudioPCMSlicer.h"

class TRVAudioAACEncoder : public TRVAudioOriginEncoder {
public:
    // Never null for parameters: an encoder whose codec could not be set up stays in use and counts
    // a failure for every codec call.
    static std::shared_ptr<TRVAudioAACEncoder> initWithAudioParaCtx(std::shared_ptr<TRVAudioEncodeParam> param);
    ~TRVAudioAACEncoder() override;

    void encodeAudioBuffer(const std::vector<uint8_t>& pcm, uint64_t timeStamp) override;
    // One codec call over frameSize bytes.
    void encodeBuffer(const uint8_t* slice, uint64_t timeStamp);
    // Closes and sets the codec up again (the failure count starts again at 0).
    bool resetCompressionSession() override;

    bool aacEncodeInit();
    void aacEncodeUnInit();

    // Samples per channel of one AAC frame (1024 once set up, 0 before).
    uint32_t m_audio_frame_length() const { return frameLength_; }
    size_t leftLength() const { return slicer_.leftLength(); }

    void logOut(const std::string& line) const;

private:
    explicit TRVAudioAACEncoder(std::shared_ptr<TRVAudioEncodeParam> param);
    void emit(const uint8_t* data, size_t size, uint64_t timeStamp);

    TRVAudioPCMSlicer slicer_;
    AVCodecContextPtr m_handle;
    AVFramePtr frame_;
    AVPacketPtr packet_;
    uint32_t frameLength_ = 0;
};
