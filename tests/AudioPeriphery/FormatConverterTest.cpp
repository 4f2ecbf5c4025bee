// The synchronous format converter: pass-through copies, rate and channel conversion on
// libswresample, and a converter that cannot be made.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "Audio/TRVAudioModule/TRVAudioFormatConverter.h"
#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"
#include "tests/AudioModule/AudioTestSupport.h"

using namespace trv::audiotest;

namespace {

// Tests a synchronous format converter. When both formats match, it copies the input through in
// pieces no larger than kBlockBytes. When the rate or channel count differs, it resamples, and
// each call yields at most frames × samplesFactor() frames. A converter that cannot be built drops
// its input without ever calling the completion. Every input is a 12000-amplitude sine written
// with the same value in each interleaved channel, so a tone check on any output channel shows
// whether the conversion kept the signal.
std::vector<int16_t> Tone(double frequency, double rate, uint32_t frames, uint32_t channels) {
    std::vector<int16_t> s(static_cast<size_t>(frames) * channels);
    for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c)
            s[i * channels + c] = static_cast<int16_t>(12000 * std::sin(2 * std::numbers::pi * frequency * i / rate));
    return s;
}

TEST(FormatConverter, EqualFormatsCopyWithTheSameFrameCount) {
    const auto format = TRVAudioModuleUtil::commonOutputAudioFormat(44100);
    TRVAudioFormatConverter converter(format, format);
    EXPECT_TRUE(converter.passThrough());
    EXPECT_FALSE(converter.hasConverter());
    // 1024 mono 16-bit frames make the 2048-byte buffer declared on the next line.
    auto in = Tone(440, 44100, 1024, 1);
    AudioBufferList list{AudioBuffer{1, 2048, in.data()}};
    int calls = 0;
    converter.convert(list, 1024, [&](AudioBufferList& out, uint32_t frames) {
        ++calls;
        EXPECT_EQ(frames, 1024u);
        ASSERT_EQ(out.mBuffers.size(), 1u);
        EXPECT_EQ(out.mBuffers[0].mDataByteSize, 2048u);
        // A pass-through still hands back its own copy rather than the caller's memory, so the
        // bytes must match while the pointers differ.
        EXPECT_NE(out.mBuffers[0].mData, in.data());
        EXPECT_EQ(std::memcmp(out.mBuffers[0].mData, in.data(), 2048), 0);
    });
    EXPECT_EQ(calls, 1);
    converter.convert(list, 1024, nullptr);  // without a completion nothing happens
}

// A buffer larger than the 64000-byte copy block comes back whole, in pieces, never overflowing.
TEST(FormatConverter, PassThroughOfALargeBufferComesBackInPieces) {
    const auto format = TRVAudioModuleUtil::commonOutputAudioFormat(48000);
    TRVAudioFormatConverter converter(format, format);
    auto in = Tone(440, 48000, 48000, 1);  // 96000 bytes
    AudioBufferList list{AudioBuffer{1, 96000, in.data()}};
    std::vector<int16_t> out;
    converter.convert(list, 48000, [&](AudioBufferList& o, uint32_t frames) {
        // 96000 bytes against a 64000-byte block arrive as a 64000-byte piece (32000 frames) and
        // then a 32000-byte piece (16000 frames).
        EXPECT_LE(o.mBuffers[0].mDataByteSize, TRVAudioFormatConverter::kBlockBytes);
        const auto* s = static_cast<const int16_t*>(o.mBuffers[0].mData);
        out.insert(out.end(), s, s + frames);
    });
    EXPECT_EQ(out, in);
    // A frame count beyond the buffer is bounded by its bytes.
    out.clear();
    AudioBufferList small{AudioBuffer{1, 2048, in.data()}};
    // 48000 frames are asked for but only 2048 bytes exist, so exactly 1024 frames come back.
    converter.convert(small, 48000, [&](AudioBufferList&, uint32_t frames) { out.resize(out.size() + frames); });
    EXPECT_EQ(out.size(), 1024u);
}

// One conversion case: input rate and channel count, then output rate and channel count.
struct RateCase {
    double inRate;
    uint32_t inChannels;
    double outRate;
    uint32_t outChannels;
};

class FormatConverterRates : public ::testing::TestWithParam<RateCase> {};

// One second in 1024-frame blocks: each call gives at most frames × factor, the whole comes to a
// second at the output rate, and the tone survives in every output channel.
TEST_P(FormatConverterRates, ConvertsRateAndChannels) {
    const RateCase c = GetParam();
    const auto inFormat = TRVAudioModuleUtil::audioCaptureFormat(static_cast<float>(c.inRate), c.inChannels);
    const auto outFormat = TRVAudioModuleUtil::audioCaptureFormat(static_cast<float>(c.outRate), c.outChannels);
    TRVAudioFormatConverter converter(inFormat, outFormat);
    ASSERT_FALSE(converter.passThrough());
    ASSERT_TRUE(converter.hasConverter());
    // Using the input rate as the frame count makes the input exactly one second long.
    const auto frames = static_cast<uint32_t>(c.inRate);
    auto in = Tone(1000, c.inRate, frames, c.inChannels);
    // The per-call ceiling that every callback below is checked against.
    const uint32_t perCall = static_cast<uint32_t>(1024 * converter.samplesFactor());
    std::vector<std::vector<int16_t>> channels(c.outChannels);
    for (uint32_t done = 0; done < frames; done += 1024) {
        // The last block can be short: 44100 is 43 × 1024 + 68, so the final call converts only 68
        // frames.
        const uint32_t n = std::min<uint32_t>(1024, frames - done);
        // Samples are interleaved, so the start of block done lies done × inChannels samples into
        // the vector, and its byte size counts every channel.
        AudioBufferList list{AudioBuffer{c.inChannels, n * 2 * c.inChannels, in.data() + done * c.inChannels}};
        converter.convert(list, n, [&](AudioBufferList& out, uint32_t got) {
            EXPECT_LE(got, perCall);
            // The output is a single interleaved buffer, so its bytes must equal frames × 2 bytes
            // × channels, which makes the per-channel split below valid.
            ASSERT_EQ(out.mBuffers[0].mDataByteSize, got * 2 * c.outChannels);
            const auto* s = static_cast<const int16_t*>(out.mBuffers[0].mData);
            for (uint32_t i = 0; i < got; ++i)
                for (uint32_t ch = 0; ch < c.outChannels; ++ch) channels[ch].push_back(s[i * c.outChannels + ch]);
        });
    }
    // The resampler keeps a short filter delay back.
    EXPECT_NEAR(static_cast<double>(channels[0].size()), c.outRate, c.outRate * 0.01);
    // This also checks that a channel duplicated by upmixing, or one produced by downmixing, still
    // carries the 1000 Hz tone.
    for (const auto& ch : channels) EXPECT_GT(ToneShare(ch, 1000, c.outRate), 0.9);
}

// Each case is named like 44100x1_to_48000x1; the separators are limited to letters and
// underscores so the names stay valid gtest names.
INSTANTIATE_TEST_SUITE_P(Table, FormatConverterRates,
                         ::testing::Values(RateCase{44100, 1, 48000, 1}, RateCase{48000, 1, 44100, 1},
                                           RateCase{16000, 1, 48000, 2}, RateCase{48000, 2, 16000, 1},
                                           RateCase{44100, 2, 44100, 1}, RateCase{32000, 1, 32000, 2},
                                           RateCase{8000, 1, 44100, 1}),
                         [](const auto& info) {
                             const RateCase& c = info.param;
                             return std::to_string(static_cast<int>(c.inRate)) + "x" + std::to_string(c.inChannels) + "_to_" +
                                    std::to_string(static_cast<int>(c.outRate)) + "x" + std::to_string(c.outChannels);
                         });

TEST(FormatConverter, FactorOf44100To48000AsksFor1114Packets) {
    TRVAudioFormatConverter converter(TRVAudioModuleUtil::commonOutputAudioFormat(44100),
                                      TRVAudioModuleUtil::commonOutputAudioFormat(48000));
    // 1024 × 48000 / 44100 is about 1114.5, and the cast drops the fraction.
    EXPECT_EQ(static_cast<uint32_t>(1024 * converter.samplesFactor()), 1114u);
}

TEST(FormatConverter, AConverterThatCannotBeMadeNeverCompletes) {
    auto log = std::make_shared<UtilLog>();
    TRVAudioModuleUtil::sharedInstance()->setLogDelegate(log);
    auto floatFormat = TRVAudioModuleUtil::commonOutputAudioFormat(44100);
    // These lines turn the 16-bit input format into packed 32-bit float at 4 bytes per frame, a
    // format the converter is expected to reject.
    floatFormat.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    floatFormat.mBitsPerChannel = 32;
    floatFormat.mBytesPerFrame = floatFormat.mBytesPerPacket = 4;
    TRVAudioFormatConverter converter(floatFormat, TRVAudioModuleUtil::commonOutputAudioFormat(48000));
    EXPECT_FALSE(converter.passThrough());
    EXPECT_FALSE(converter.hasConverter());
    // The failed build is only logged, which is why the log delegate is installed first.
    EXPECT_TRUE(log->contains("[Audio][IO][Converter] init"));
    std::vector<float> in(1024);
    // 1024 floats at 4 bytes each make 4096 bytes.
    AudioBufferList list{AudioBuffer{1, 4096, in.data()}};
    bool called = false;
    converter.convert(list, 1024, [&](AudioBufferList&, uint32_t) { called = true; });
    EXPECT_FALSE(called);
    // Clearing the shared delegate stops later tests from writing into this test's log.
    TRVAudioModuleUtil::sharedInstance()->setLogDelegate({});
}

}  // namespace
