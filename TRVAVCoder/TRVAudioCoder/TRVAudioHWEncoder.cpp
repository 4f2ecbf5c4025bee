/*
 * Encodes interleaved 16-bit PCM to raw AAC-LC through the platform audio converter.
 * encodeAudioBuffer feeds each block to the slicer, which calls encodeBuffer once per
 * frameSize-byte slice. encodeBuffer points a cursor at the slice and pulls output one packet per
 * fill, while TRVInputDataProc hands the converter input from that cursor. Each fill gives the
 * delegate one TRVAudioFrame, and failures go to the base's counter.
 */
#include "TRVAVCoder/TRVAudioCoder/TRVAudioHWEncoder.h"

#include <algorithm>

OSStatus TRVInputDataProc(AudioConverterRef, UInt32* ioNumberDataPackets, AudioBufferList* ioData,
                          AudioStreamPacketDescription** outDataPacketDescription, void* inUserData) {
    auto* cursor = static_cast<TRVInputDataCursor*>(inUserData);
    // Rejects calls that lack the cursor, the count or the buffer list, and a zero bytesPerFrame
    // that would divide by zero below.
    if (!cursor || !ioNumberDataPackets || !ioData || ioData->mBuffers.empty() || cursor->bytesPerFrame == 0)
        return kAudio_ParamError;
    if (outDataPacketDescription) *outDataPacketDescription = nullptr;
    // Only whole sample frames are handed over: with stereo (4 bytes per frame) and 10 bytes left,
    // framesLeft is 2 and the last 2 bytes stay unread.
    const UInt32 framesLeft = cursor->bytesLeft / cursor->bytesPerFrame;
    if (framesLeft == 0) {
        *ioNumberDataPackets = 0;
        // Exhaustion is reported with the custom status, so encodeBuffer can tell it apart from an
        // error and end its loop.
        return kTRVInputDataExhausted;
    }
    const UInt32 frames = std::min(*ioNumberDataPackets, framesLeft);
    const UInt32 bytes = frames * cursor->bytesPerFrame;
    AudioBuffer& buffer = ioData->mBuffers[0];
    buffer.mNumberChannels = cursor->channels;
    buffer.mDataByteSize = bytes;
    // The converter reads the slice in place; the cursor then advances, so no frame is given
    // twice.
    buffer.mData = const_cast<uint8_t*>(cursor->data);
    cursor->data += bytes;
    cursor->bytesLeft -= bytes;
    *ioNumberDataPackets = frames;
    return noErr;
}

std::shared_ptr<TRVAudioHWEncoder> TRVAudioHWEncoder::initWithAudioParaCtx(std::shared_ptr<TRVAudioEncodeParam> param) {
    if (!param) return nullptr;
    std::shared_ptr<TRVAudioHWEncoder> encoder(new TRVAudioHWEncoder(std::move(param)));
    // Retries once when the first converter cannot be made; the encoder is returned even if both
    // attempts fail.
    if (!encoder->resetCompressionSession()) encoder->resetCompressionSession();
    return encoder;
}

TRVAudioHWEncoder::TRVAudioHWEncoder(std::shared_ptr<TRVAudioEncodeParam> param)
    : TRVAudioOriginEncoder(param),
      slicer_(param->frameSize > 0 ? static_cast<size_t>(param->frameSize) : 0),
      aacBuf_(param->frameSize > 0 ? static_cast<size_t>(param->frameSize) : 0) {}

TRVAudioHWEncoder::~TRVAudioHWEncoder() { disposeAudioConvert(); }

bool TRVAudioHWEncoder::createAudioConvert() {
    const auto param = audioParam();
    // Only 1 to 8 channels and a positive rate are accepted; anything else leaves m_converter
    // null.
    if (!param || param->numOfChannels < 1 || param->numOfChannels > 8 || param->samplerate <= 0) {
        logOut("aHWEncoder create failed");
        return false;
    }
    const auto channels = static_cast<UInt32>(param->numOfChannels);
    AudioStreamBasicDescription input;
    input.mSampleRate = static_cast<Float64>(param->samplerate);
    input.mFormatID = kAudioFormatLinearPCM;
    input.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    input.mBytesPerPacket = 2 * channels;
    input.mFramesPerPacket = 1;
    input.mBytesPerFrame = 2 * channels;
    input.mChannelsPerFrame = channels;
    input.mBitsPerChannel = 16;

    AudioStreamBasicDescription output;
    output.mSampleRate = static_cast<Float64>(param->samplerate);
    output.mFormatID = kAudioFormatMPEG4AAC;
    output.mFormatFlags = 0;
    output.mBytesPerPacket = 0;
    // AAC-LC packs 1024 sample frames into each packet; the byte sizes stay 0 because packet
    // lengths vary.
    output.mFramesPerPacket = 1024;
    output.mBytesPerFrame = 0;
    output.mChannelsPerFrame = channels;
    output.mBitsPerChannel = 0;

    // Preferred codec order for the converter: the software AAC encoder first, then the hardware
    // one.
    const AudioClassDescription codecs[] = {
        {kAudioEncoderComponentType, kAudioFormatMPEG4AAC, kAppleSoftwareAudioCodecManufacturer},
        {kAudioEncoderComponentType, kAudioFormatMPEG4AAC, kAppleHardwareAudioCodecManufacturer},
    };
    AudioConverterRef converter = nullptr;
    if (AudioConverterNewSpecific(&input, &output, 2, codecs, &converter) != noErr || !converter) {
        logOut("aHWEncoder create failed");
        return false;
    }
    m_converter = converter;
    // A negative bitrate is clamped to 0, and the converter is kept whatever the property call
    // returns.
    const auto bitRate = static_cast<UInt32>(std::max<int64_t>(param->bitrate, 0));
    AudioConverterSetProperty(m_converter, kAudioConverterEncodeBitRate, sizeof bitRate, &bitRate);
    logOut("aHWEncoder create success");
    return true;
}

void TRVAudioHWEncoder::disposeAudioConvert() {
    if (m_converter) AudioConverterDispose(m_converter);
    m_converter = nullptr;
    logOut("aHWEncoder dispose success");
}

bool TRVAudioHWEncoder::resetCompressionSession() {
    disposeAudioConvert();
    return createAudioConvert();
}

void TRVAudioHWEncoder::encodeAudioBuffer(const std::vector<uint8_t>& pcm, uint64_t timeStamp) {
    // Every slice cut from this block carries the block's stamp, including a slice completed from
    // bytes carried over from the previous block.
    slicer_.cut(pcm.data(), pcm.size(), [this, timeStamp](const uint8_t* slice) { encodeBuffer(slice, timeStamp); });
}

void TRVAudioHWEncoder::encodeBuffer(const uint8_t* slice, uint64_t timeStamp) {
    const auto param = audioParam();
    if (!m_converter || !slice || !param || aacBuf_.empty()) {
        logOut("aHWEncoder encode failed : " + std::to_string(failedCount()));
        audioEncodeError();
        return;
    }
    const auto channels = static_cast<UInt32>(param->numOfChannels);
    TRVInputDataCursor cursor{slice, static_cast<UInt32>(slicer_.frameSize()), 2 * channels, channels};
    // One packet per fill: a slice of more than one AAC frame takes more fills, and a slice of
    // less is kept by the converter until the next call completes the frame.
    do {
        UInt32 packets = 1;
        // The output capacity is aacBuf_, frameSize bytes, reused for every fill.
        AudioBufferList output{AudioBuffer{channels, static_cast<UInt32>(aacBuf_.size()), aacBuf_.data()}};
        const OSStatus status =
            AudioConverterFillComplexBuffer(m_converter, TRVInputDataProc, &cursor, &packets, &output, nullptr);
        if (status != noErr && status != kTRVInputDataExhausted) {
            logOut("aHWEncoder encode failed : " + std::to_string(failedCount()));
            audioEncodeError();
            return;
        }
        // Emitted even when no packet came out, as an empty frame with the slice's stamp.
        emit(aacBuf_.data(), packets ? output.mBuffers[0].mDataByteSize : 0, timeStamp);
        // Exhaustion ends the slice; otherwise the loop goes on while a whole sample frame is
        // left.
        if (status != noErr) return;
    } while (cursor.bytesLeft >= cursor.bytesPerFrame);
}

void TRVAudioHWEncoder::emit(const uint8_t* data, size_t size, uint64_t timeStamp) {
    auto frame = std::make_shared<TRVAudioFrame>();
    frame->timestamp = timeStamp;
    if (size) frame->data.assign(data, data + size);
    if (auto receiver = delegate()) receiver->audioEncodeFrame(frame);
}

std::vector<uint8_t> TRVAudioHWEncoder::adtsData(int64_t channelConfiguration, int64_t rawDataLength) const {
    const auto param = audioParam();
    const int64_t index = sampleRateIndex(param ? param->samplerate : 0);
    // The length field counts the 7 header bytes. For 100 raw bytes at 44100 Hz stereo, length is
    // 107 and bytes 2 to 5 are 0x50, 0x80, 0x0D and 0x7F.
    const int64_t length = rawDataLength + 7;
    return {
        0xFF,
        0xF9,
        static_cast<uint8_t>((1 << 6) | (index << 2) | (channelConfiguration >> 2)),
        static_cast<uint8_t>(((channelConfiguration & 3) << 6) | (length >> 11)),
        static_cast<uint8_t>((length >> 3) & 0xFF),
        static_cast<uint8_t>(((length & 7) << 5) | 0x1F),
        0xFC,
    };
}

int64_t TRVAudioHWEncoder::sampleRateIndex(int64_t sampleRate) {
    static constexpr int64_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                         22050, 16000, 12000, 11025, 8000,  7350};
    for (int64_t i = 0; i < static_cast<int64_t>(std::size(kRates)); ++i)
        if (kRates[i] == sampleRate) return i;
    return 15;
}

void TRVAudioHWEncoder::logOut(const std::string& line) const {
    if (auto receiver = logDelegate()) receiver->externalDDLog(line);
}
