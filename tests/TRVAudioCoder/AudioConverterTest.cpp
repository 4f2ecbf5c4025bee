// The PCM-to-AAC audio converter: format checks, the input procedure model (exactly the frames
// needed, a status that pauses the fill, over-delivery refused), the warm-up packet and the bit
// rate property.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "AacTestSupport.h"
#include "Platform/AudioToolbox/AudioConverter.h"

namespace {

// Interleaved, packed, signed 16-bit PCM; a frame is 2 bytes per channel.
AudioStreamBasicDescription pcmFormat(UInt32 channels = 1, Float64 rate = 44100) {
    AudioStreamBasicDescription d;
    d.mSampleRate = rate;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    d.mBytesPerPacket = d.mBytesPerFrame = 2 * channels;
    d.mFramesPerPacket = 1;
    d.mChannelsPerFrame = channels;
    d.mBitsPerChannel = 16;
    return d;
}

// Only the rate, format, 1024 frames per packet and channel count are set; the converter is
// expected to accept this shape for AAC.
AudioStreamBasicDescription aacFormat(UInt32 channels = 1, Float64 rate = 44100) {
    AudioStreamBasicDescription d;
    d.mSampleRate = rate;
    d.mFormatID = kAudioFormatMPEG4AAC;
    d.mFramesPerPacket = 1024;
    d.mChannelsPerFrame = channels;
    return d;
}

// Input from a PCM vector: records what it was asked for; gives at most `chunk` frames a call
// (or more than asked when `overDeliver`); answers `pauseStatus` once its data is used up.
struct Source {
    explicit Source(std::vector<uint8_t> samples) : pcm(std::move(samples)) {}
    std::vector<uint8_t> pcm;
    size_t position = 0;  // frames given
    UInt32 chunk = 1u << 30;
    bool overDeliver = false;
    // Any nonzero status works here; the fill is expected to stop and return it unchanged.
    OSStatus pauseStatus = 1;
    std::vector<UInt32> asks;

    // Logs each request, then gives the smallest of the amount asked, chunk and frames left. With
    // overDeliver it gives 10 more than asked, capped by what is left. Once empty, it reports zero
    // frames and returns pauseStatus.
    static OSStatus proc(AudioConverterRef, UInt32* io, AudioBufferList* data, AudioStreamPacketDescription**, void* user) {
        auto* self = static_cast<Source*>(user);
        self->asks.push_back(*io);
        const size_t left = self->pcm.size() / 2 - self->position;
        if (left == 0) {
            *io = 0;
            return self->pauseStatus;
        }
        UInt32 n = std::min<UInt32>({*io, self->chunk, static_cast<UInt32>(left)});
        if (self->overDeliver) n = std::min<UInt32>(*io + 10, static_cast<UInt32>(left));
        // The buffer points straight into pcm with one channel, so Source suits only mono input.
        data->mBuffers[0] = {1, 2 * n, self->pcm.data() + 2 * self->position};
        self->position += n;
        *io = n;
        return noErr;
    }
};

struct Converter {
    AudioConverterRef ref = nullptr;
    ~Converter() {
        if (ref) AudioConverterDispose(ref);
    }
};

struct FillResult {
    OSStatus status;
    UInt32 packets;
    UInt32 bytes;
};

// Requests `packets` packets into one buffer; the converter writes back how many packets it
// produced and how many bytes it used, and both are returned with the status.
FillResult fill(AudioConverterRef converter, Source& source, std::vector<uint8_t>& out, UInt32 packets = 1) {
    AudioBufferList list{AudioBuffer{1, static_cast<UInt32>(out.size()), out.data()}};
    const OSStatus status = AudioConverterFillComplexBuffer(converter, Source::proc, &source, &packets, &list, nullptr);
    return {status, packets, list.mBuffers[0].mDataByteSize};
}

// Input must be packed, interleaved, signed 16-bit PCM; AAC output must keep the input's channel
// count and rate, and the rate must be one AAC can carry. PCM-to-PCM with a rate change is
// accepted, but float PCM output is not.
TEST(AudioConverter, AcceptsOnlyPackedSigned16BitPCMToAACOfTheSameShape) {
    struct Case {
        const char* what;
        AudioStreamBasicDescription in, out;
        OSStatus expected;
    };
    auto floatPCM = pcmFormat();
    floatPCM.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
    floatPCM.mBitsPerChannel = 32;
    floatPCM.mBytesPerFrame = floatPCM.mBytesPerPacket = 4;
    auto planar = pcmFormat(2);
    planar.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
    const Case cases[] = {
        {"mono 44100", pcmFormat(), aacFormat(), noErr},
        {"stereo 48000", pcmFormat(2, 48000), aacFormat(2, 48000), noErr},
        {"float input", floatPCM, aacFormat(), kAudioConverterErr_FormatNotSupported},
        {"non-interleaved input", planar, aacFormat(2), kAudioConverterErr_FormatNotSupported},
        {"channel count changes", pcmFormat(2), aacFormat(1), kAudioConverterErr_FormatNotSupported},
        {"rate changes", pcmFormat(1, 48000), aacFormat(1, 44100), kAudioConverterErr_FormatNotSupported},
        {"rate AAC cannot carry", pcmFormat(1, 44000), aacFormat(1, 44000), kAudioConverterErr_FormatNotSupported},
        {"PCM out of another rate", pcmFormat(), pcmFormat(1, 48000), noErr},
        {"float PCM out", pcmFormat(), floatPCM, kAudioConverterErr_FormatNotSupported},
    };
    for (const Case& c : cases) {
        Converter converter;
        EXPECT_EQ(AudioConverterNew(&c.in, &c.out, &converter.ref), c.expected) << c.what;
        // A converter reference exists exactly when creation succeeded.
        EXPECT_EQ(converter.ref != nullptr, c.expected == noErr) << c.what;
    }
    Converter converter;
    // The class description names a decoder, so it cannot serve a PCM-to-AAC encode.
    const AudioClassDescription decoderOnly{FourCC("adec"), kAudioFormatMPEG4AAC, kAppleSoftwareAudioCodecManufacturer};
    const auto in = pcmFormat();
    const auto out = aacFormat();
    EXPECT_EQ(AudioConverterNewSpecific(&in, &out, 1, &decoderOnly, &converter.ref), kAudioConverterErr_FormatNotSupported);
}

TEST(AudioConverter, PullsExactlyTheFramesOfOnePacketAndReportsTheWarmUpPacketEmpty) {
    const auto in = pcmFormat();
    const auto out = aacFormat();
    Converter converter;
    ASSERT_EQ(AudioConverterNew(&in, &out, &converter.ref), noErr);
    Source source(trv::test::sinePCM(4 * 1024));
    std::vector<uint8_t> buffer(2048);

    // The first packet pulls 1024 frames but reports 0 bytes; its audio reappears in the following
    // units.
    const auto first = fill(converter.ref, source, buffer);
    EXPECT_EQ(first.status, noErr);
    EXPECT_EQ(first.packets, 1u);
    EXPECT_EQ(first.bytes, 0u) << "warm-up packet";
    EXPECT_EQ(source.asks, (std::vector<UInt32>{1024}));

    std::vector<std::vector<uint8_t>> units;
    for (int i = 0; i < 3; ++i) {
        const auto next = fill(converter.ref, source, buffer);
        ASSERT_EQ(next.status, noErr);
        ASSERT_EQ(next.packets, 1u);
        ASSERT_GT(next.bytes, 0u);
        units.emplace_back(buffer.begin(), buffer.begin() + next.bytes);
    }
    EXPECT_EQ(source.asks.size(), 4u) << "one request per packet: nothing pulled twice";
    // Four fills used all 4096 frames, yet only three units carry data, and they decode to 3 x
    // 1024 samples.
    EXPECT_EQ(source.position, 4u * 1024u);
    const auto decoded = trv::test::decodeAAC(units, trv::test::engineAacConfig());
    EXPECT_EQ(decoded.errors, 0);
    EXPECT_EQ(decoded.samples.size(), 3u * 1024u);
}

TEST(AudioConverter, ShortInputIsAskedForTheRestAndAPauseKeepsWhatWasGiven) {
    const auto in = pcmFormat();
    const auto out = aacFormat();
    Converter converter;
    ASSERT_EQ(AudioConverterNew(&in, &out, &converter.ref), noErr);
    Source source(trv::test::sinePCM(1500));
    source.chunk = 400;
    std::vector<uint8_t> buffer(2048);

    // 400 + 400 + 224 frames complete the first packet.
    const auto first = fill(converter.ref, source, buffer);
    EXPECT_EQ(first.status, noErr);
    // Each request is what the packet still lacks: 1024, then 1024 - 400 = 624, then 624 - 400 =
    // 224.
    EXPECT_EQ(source.asks, (std::vector<UInt32>{1024, 624, 224}));

    // 476 frames are left, then the source pauses: the fill ends with its status and no packet.
    const auto paused = fill(converter.ref, source, buffer);
    // The second fill gets 400 and then 76 frames, asks for 548 more, and receives the pause,
    // whose status is returned with no packet.
    EXPECT_EQ(paused.status, 1);
    EXPECT_EQ(paused.packets, 0u);
    EXPECT_EQ(source.position, 1500u);

    // The kept frames count toward the next packet: only the missing 548 are asked for.
    const auto more = trv::test::sinePCM(1024, 440.0, 1500);
    source.pcm.insert(source.pcm.end(), more.begin(), more.end());
    source.asks.clear();
    source.chunk = 1u << 30;
    const auto next = fill(converter.ref, source, buffer);
    EXPECT_EQ(next.status, noErr);
    EXPECT_EQ(next.packets, 1u);
    EXPECT_GT(next.bytes, 0u);
    // 1024 - 476 kept frames = 548, the only request made once more data exists.
    EXPECT_EQ(source.asks, (std::vector<UInt32>{548}));
}

TEST(AudioConverter, InputBeyondTheRequestIsRefused) {
    const auto in = pcmFormat();
    const auto out = aacFormat();
    Converter converter;
    ASSERT_EQ(AudioConverterNew(&in, &out, &converter.ref), noErr);
    Source source(trv::test::sinePCM(4096));
    source.overDeliver = true;
    std::vector<uint8_t> buffer(2048);
    // Receiving 10 frames beyond the request is rejected with a status rather than clamped.
    EXPECT_EQ(fill(converter.ref, source, buffer).status, kAudioConverterErr_InvalidInputSize);
}

TEST(AudioConverter, EncodeBitRateIsSetBeforeTheFirstFillAndShapesTheStream) {
    // Each call builds its own converter, sets the rate, reads it back, encodes 44 packets of a 1
    // kHz tone (the first being the empty warm-up) and sums the bytes.
    auto bytesAt = [](UInt32 bitRate) {
        const auto in = pcmFormat();
        const auto out = aacFormat();
        Converter converter;
        EXPECT_EQ(AudioConverterNew(&in, &out, &converter.ref), noErr);
        EXPECT_EQ(AudioConverterSetProperty(converter.ref, kAudioConverterEncodeBitRate, sizeof bitRate, &bitRate), noErr);
        UInt32 readBack = 0;
        UInt32 size = sizeof readBack;
        EXPECT_EQ(AudioConverterGetProperty(converter.ref, kAudioConverterEncodeBitRate, &size, &readBack), noErr);
        EXPECT_EQ(readBack, bitRate);
        Source source(trv::test::sinePCM(44 * 1024, 1000.0));
        std::vector<uint8_t> buffer(2048);
        size_t total = 0;
        for (int i = 0; i < 44; ++i) total += fill(converter.ref, source, buffer).bytes;
        // After encoding has started, the bit rate can no longer be changed.
        const UInt32 late = 96000;
        EXPECT_EQ(AudioConverterSetProperty(converter.ref, kAudioConverterEncodeBitRate, sizeof late, &late),
                  kAudioConverterErr_OperationNotSupported);
        return total;
    };
    // Four times the bit rate must give more than 1.5 times the bytes.
    EXPECT_GT(bytesAt(128000), bytesAt(32000) * 3 / 2);
}

}  // namespace
