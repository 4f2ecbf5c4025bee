#pragma once
// The decoding side of the audio converter: MP3 or AAC packets to 16-bit interleaved PCM at the
// destination's rate and channel count, on libavcodec and libswresample (the same conversion that
// extended audio files use, so both give the same samples).
//
// The input procedure is asked for one packet at a time, with its description. An answer of no
// packet with noErr ends the input: the codec is drained and later fills give nothing until
// AudioConverterReset. A non-zero status ends the fill with that status and what was made.

#include <memory>
#include <vector>

#include "Platform/AudioToolbox/AudioConverter.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

class AudioPacketDecoder {
public:
    // Null unless the source is MP3 or AAC (1024 frames per packet, object type in the flags) and
    // the destination 16-bit packed interleaved PCM of 1 to 8 channels.
    static std::unique_ptr<AudioPacketDecoder> make(const AudioStreamBasicDescription& source,
                                                    const AudioStreamBasicDescription& destination);
    ~AudioPacketDecoder();
    AudioPacketDecoder(const AudioPacketDecoder&) = delete;
    AudioPacketDecoder& operator=(const AudioPacketDecoder&) = delete;

    OSStatus fill(AudioConverterRef self, AudioConverterComplexInputDataProc proc, void* userData, UInt32* ioFrames,
                  AudioBufferList* out);
    OSStatus reset();

private:
    AudioPacketDecoder(const AudioStreamBasicDescription& source, const AudioStreamBasicDescription& destination)
        : source_(source), destination_(destination) {}
    bool open();
    void close();
    OSStatus decode(const uint8_t* data, UInt32 size);
    OSStatus receiveFrames();
    void convert(const uint8_t** in, int count);

    const AudioStreamBasicDescription source_;
    const AudioStreamBasicDescription destination_;
    AVCodecContext* codec_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwrContext* swr_ = nullptr;
    std::vector<int16_t> fifo_;  // decoded interleaved samples not yet handed out
    size_t fifoRead_ = 0;
    bool ended_ = false;
};
