#pragma once
// AAC-LC encoder over the platform's audio converter: cuts PCM into codec calls of frameSize
// bytes and hands every raw access unit (no ADTS header) to its delegate.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/AudioToolbox/AudioConverter.h"
#include "TRVAVCoder/TRVAudioCoder/TRVAudioEncodeParam.h"
#include "TRVAVCoder/TRVAudioCoder/TRVAudioOriginEncoder.h"
#include "TRVAVCoder/TRVAudioCoder/TRVAudioPCMSlicer.h"

// The PCM of one codec call, handed to the converter by TRVInputDataProc.
struct TRVInputDataCursor {
    const uint8_t* data = nullptr;
    UInt32 bytesLeft = 0;
    UInt32 bytesPerFrame = 0;
    UInt32 channels = 0;
};

// Answer of TRVInputDataProc once the slice is used up: the converter keeps what it has and asks
// again at the next call.
inline constexpr OSStatus kTRVInputDataExhausted = static_cast<OSStatus>(FourCC("TRV0"));

// Gives the converter at most the frames it asks for from the cursor, each frame once.
OSStatus TRVInputDataProc(AudioConverterRef inAudioConverter, UInt32* ioNumberDataPackets, AudioBufferList* ioData,
                          AudioStreamPacketDescription** outDataPacketDescription, void* inUserData);

class TRVAudioHWEncoder : public TRVAudioOriginEncoder {
public:
    // Never null for parameters: an encoder whose converter could not be made stays in use and
    // counts a failure for every codec call.
    static std::shared_ptr<TRVAudioHWEncoder> initWithAudioParaCtx(std::shared_ptr<TRVAudioEncodeParam> param);
    ~TRVAudioHWEncoder() override;

    void encodeAudioBuffer(const std::vector<uint8_t>& pcm, uint64_t timeStamp) override;
    // One codec call over frameSize bytes.
    void encodeBuffer(const uint8_t* slice, uint64_t timeStamp);
    bool resetCompressionSession() override;

    bool createAudioConvert();
    void disposeAudioConvert();

    // A 7-byte ADTS header (MPEG-2, no CRC, AAC LC) for a raw access unit of rawDataLength bytes.
    std::vector<uint8_t> adtsData(int64_t channelConfiguration, int64_t rawDataLength) const;
    // Sampling-frequency index of ISO/IEC 14496-3 (96000 -> 0 ... 7350 -> 12), 15 for any other rate.
    static int64_t sampleRateIndex(int64_t sampleRate);

    bool hasConverter() const { return m_converter != nullptr; }
    size_t leftLength() const { return slicer_.leftLength(); }

    void logOut(const std::string& line) const;

private:
    explicit TRVAudioHWEncoder(std::shared_ptr<TRVAudioEncodeParam> param);
    void emit(const uint8_t* data, size_t size, uint64_t timeStamp);

    TRVAudioPCMSlicer slicer_;
    std::vector<uint8_t> aacBuf_;
    AudioConverterRef m_converter = nullptr;
};
