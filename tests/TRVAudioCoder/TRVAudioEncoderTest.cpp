// Both AAC encoders: cutting PCM into codec calls, access units that decode with the engine's
// AAC configuration, the failure count, the ADTS helper and the encoder choice.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AacTestSupport.h"
#include "TRVAVCoder/TRVAudioCoder/TRVAudioAACEncoder.h"
#include "TRVAVCoder/TRVAudioCoder/TRVAudioEncodeManager.h"
#include "TRVAVCoder/TRVAudioCoder/TRVAudioHWEncoder.h"

namespace {

using trv::test::decodeAAC;
using trv::test::engineAacConfig;
using trv::test::sinePCM;

// Collects every frame, error and log line the encoder reports; logged() needs an exact match of
// the whole line.
struct Recorder : TRVAudioOriginEncoderDelegate, TRVAudioLogDelegate {
    std::vector<std::shared_ptr<TRVAudioFrame>> frames;
    std::vector<NSErrorPtr> errors;
    std::vector<std::string> lines;
    void audioEncodeFrame(const std::shared_ptr<TRVAudioFrame>& frame) override { frames.push_back(frame); }
    void audioEncodeError(const NSErrorPtr& error) override { errors.push_back(error); }
    void externalDDLog(const std::string& line) override { lines.push_back(line); }
    bool logged(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

// frameSize is in bytes: 2048 bytes of mono 16-bit PCM are the 1024 samples of one AAC frame.
std::shared_ptr<TRVAudioEncodeParam> audioParam(int64_t channels = 1, bool hardware = false) {
    auto param = std::make_shared<TRVAudioEncodeParam>();
    param->samplerate = 44100;
    param->numOfChannels = channels;
    param->frameSize = 2048;
    param->bitrate = 64000;
    param->isUseHwEncoder = hardware;
    return param;
}

struct EncoderKind {
    std::string name;
    // leftLength casts to the concrete encoder to read its carried-over byte count; a wrong kind
    // throws bad_cast.
    std::function<std::shared_ptr<TRVAudioOriginEncoder>(std::shared_ptr<TRVAudioEncodeParam>)> make;
    std::function<size_t(const TRVAudioOriginEncoder&)> leftLength;
};

// Lets gtest print a parameter by name instead of dumping its bytes.
void PrintTo(const EncoderKind& kind, std::ostream* os) { *os << kind.name; }

EncoderKind softwareKind() {
    return {"software",
            [](auto param) { return std::shared_ptr<TRVAudioOriginEncoder>(TRVAudioAACEncoder::initWithAudioParaCtx(param)); },
            [](const TRVAudioOriginEncoder& e) { return dynamic_cast<const TRVAudioAACEncoder&>(e).leftLength(); }};
}

EncoderKind converterKind() {
    return {"converter",
            [](auto param) { return std::shared_ptr<TRVAudioOriginEncoder>(TRVAudioHWEncoder::initWithAudioParaCtx(param)); },
            [](const TRVAudioOriginEncoder& e) { return dynamic_cast<const TRVAudioHWEncoder&>(e).leftLength(); }};
}

class AudioEncoders : public ::testing::TestWithParam<EncoderKind> {
protected:
    void SetUp() override {
        encoder = GetParam().make(audioParam());
        ASSERT_TRUE(encoder);
        encoder->setDelegate(recorder);
        encoder->setLogDelegate(recorder);
    }
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<TRVAudioOriginEncoder> encoder;
};

// Each step adds bytes to the carry and emits one frame per full 2048 bytes: 3000 gives 1 frame
// and leaves 952; 952 + 1200 = 2152 gives 1 and leaves 104; 204 gives none; 204 + 4096 = 4300
// gives 2 and leaves 204; 204 + 1844 = 2048 gives 1 and leaves 0.
TEST_P(AudioEncoders, CutsBlocksIntoCallsOfFrameSizeAndStampsThemWithTheirBlock) {
    struct Step {
        size_t bytes;
        size_t newFrames;
        size_t left;
    };
    const Step steps[] = {{3000, 1, 952}, {1200, 1, 104}, {100, 0, 204}, {4096, 2, 204}, {1844, 1, 0}};
    uint64_t stamp = 1000;
    size_t offset = 0;
    for (const Step& step : steps) {
        const size_t before = recorder->frames.size();
        encoder->encodeAudioBuffer(sinePCM(step.bytes / 2, 440.0, offset), stamp);
        offset += step.bytes / 2;
        ASSERT_EQ(recorder->frames.size() - before, step.newFrames) << "block of " << step.bytes;
        EXPECT_EQ(GetParam().leftLength(*encoder), step.left) << "block of " << step.bytes;
        // A frame takes the timestamp of the block that completed it, even when part of its bytes
        // came from an earlier block.
        for (size_t i = before; i < recorder->frames.size(); ++i) EXPECT_EQ(recorder->frames[i]->timestamp, stamp);
        stamp += 23;
    }
    EXPECT_TRUE(recorder->errors.empty());
}

TEST_P(AudioEncoders, AccessUnitsDecodeCleanlyWithTheEngineConfiguration) {
    // Blocks of uneven sizes (10 ms, 20 ms, odd byte counts carried over) make 100 codec calls.
    const size_t totalSamples = 100 * 1024;
    const auto pcm = sinePCM(totalSamples);
    const size_t blockSamples[] = {441, 882, 1024, 300, 2048, 17};
    size_t at = 0;
    for (size_t i = 0; at < totalSamples; ++i) {
        // The block sizes repeat in a cycle of 4712 samples, and the last block is cut to what
        // remains; the timestamp is the sample offset.
        const size_t n = std::min(blockSamples[i % std::size(blockSamples)], totalSamples - at);
        encoder->encodeAudioBuffer(std::vector<uint8_t>(pcm.begin() + 2 * at, pcm.begin() + 2 * (at + n)), at);
        at += n;
    }
    ASSERT_EQ(recorder->frames.size(), 100u);
    EXPECT_TRUE(recorder->frames.front()->data.empty()) << "the codec's first call yields an empty unit";
    std::vector<std::vector<uint8_t>> units;
    for (size_t i = 1; i < recorder->frames.size(); ++i) {
        ASSERT_FALSE(recorder->frames[i]->data.empty()) << "unit " << i;
        // Raw access units: no ADTS sync word in front.
        EXPECT_FALSE(recorder->frames[i]->data[0] == 0xFF && (recorder->frames[i]->data[1] & 0xF0) == 0xF0);
        units.push_back(recorder->frames[i]->data);
    }

    const auto config = engineAacConfig();
    // The test fails early if the engine's configuration bytes differ, before decoding depends on
    // them.
    ASSERT_EQ(config, (std::vector<uint8_t>{0x12, 0x08}));
    const auto decoded = decodeAAC(units, config);
    ASSERT_TRUE(decoded.opened);
    EXPECT_EQ(decoded.errors, 0);
    EXPECT_EQ(decoded.channels, 1);
    EXPECT_EQ(decoded.sampleRate, 44100);
    EXPECT_EQ(decoded.profile, "LC");
    // One hundred codec calls give 99 non-empty units of 1024 samples each.
    EXPECT_EQ(decoded.samples.size(), 99u * 1024u);
    // The codec's one frame of priming delays the picture by 1024 samples; audio handed twice or
    // lost would break the alignment.
    EXPECT_GT(trv::test::snrDb(decoded.samples, pcm, 1024, 2048, 97 * 1024), 15.0);
    EXPECT_TRUE(recorder->errors.empty());
}

// Runs every parameterized test once per encoder, named "software" and "converter".
INSTANTIATE_TEST_SUITE_P(Both, AudioEncoders, ::testing::Values(softwareKind(), converterKind()),
                         [](const auto& info) { return info.param.name; });

TEST(TRVAudioAACEncoder, EveryFailureFromTheSixthOnRaisesAnError) {
    // Seven channels are beyond what the encoder sets up: the encoder stays in use without a codec.
    auto recorder = std::make_shared<Recorder>();
    auto encoder = TRVAudioAACEncoder::initWithAudioParaCtx(audioParam(7));
    ASSERT_TRUE(encoder);
    encoder->setDelegate(recorder);
    encoder->setLogDelegate(recorder);
    EXPECT_FALSE(encoder->resetCompressionSession());
    EXPECT_TRUE(recorder->logged("aacEncoder init failed"));

    // One frame's worth of bytes for seven channels, so every call reaches the codec step.
    const std::vector<uint8_t> block(2 * 7 * 1024, 0);
    for (int call = 1; call <= 7; ++call) {
        encoder->encodeBuffer(block.data(), 0);
        // Calls 1 to 5 fail silently; from call 6 on, each failure raises one error, so calls 6
        // and 7 leave 1 and 2 errors.
        EXPECT_EQ(recorder->errors.size(), call < 6 ? 0u : size_t(call - 5)) << "call " << call;
    }
    EXPECT_TRUE(recorder->frames.empty());
    EXPECT_TRUE(recorder->logged("aacEncoder encode failed : 6"));
    EXPECT_EQ(recorder->errors.front()->domain, NSOSStatusErrorDomain);
    EXPECT_EQ(recorder->errors.front()->code, -1);

    // A reset starts the count again.
    encoder->resetCompressionSession();
    // A reset clears the failure count even though the codec still cannot be set up.
    EXPECT_EQ(encoder->failedCount(), 0u);
}

TEST(TRVAudioHWEncoder, WithoutAConverterEveryCallFailsAndTheSixthRaises) {
    auto recorder = std::make_shared<Recorder>();
    auto encoder = TRVAudioHWEncoder::initWithAudioParaCtx(audioParam(9));
    ASSERT_TRUE(encoder);
    EXPECT_FALSE(encoder->hasConverter());
    encoder->setDelegate(recorder);
    encoder->setLogDelegate(recorder);
    const std::vector<uint8_t> block(2048, 0);
    for (int call = 1; call <= 6; ++call) encoder->encodeBuffer(block.data(), 0);
    // Six failed calls without a converter raise exactly one error, and the log line reads as
    // shown.
    ASSERT_EQ(recorder->errors.size(), 1u);
    EXPECT_EQ(recorder->errors[0]->code, -1);
    EXPECT_TRUE(recorder->logged("aHWEncoder encode failed : 5"));
}

TEST(TRVAudioHWEncoder, AdtsHeaderAndSampleRateIndex) {
    auto encoder = TRVAudioHWEncoder::initWithAudioParaCtx(audioParam());
    // The header is 7 bytes for the given profile and length.
    EXPECT_EQ(encoder->adtsData(1, 200), (std::vector<uint8_t>{0xFF, 0xF9, 0x50, 0x40, 0x19, 0xFF, 0xFC}));
    // A rate outside the standard ADTS table, such as 44101, maps to 15.
    const std::pair<int64_t, int64_t> rates[] = {{96000, 0}, {48000, 3}, {44100, 4}, {16000, 8}, {7350, 12}, {44101, 15}};
    for (const auto& [rate, index] : rates) EXPECT_EQ(TRVAudioHWEncoder::sampleRateIndex(rate), index) << rate;
}

TEST(TRVInputDataProc, HandsEachFrameOnceAndNeverMoreThanAsked) {
    std::vector<uint8_t> slice(2048);
    // 2048 bytes at 2 bytes per frame make 1024 frames.
    TRVInputDataCursor cursor{slice.data(), 2048, 2, 1};
    AudioBufferList list{AudioBuffer{1, 0, nullptr}};
    UInt32 asked = 600;
    // A request that fits is met in full, with a buffer that points into the slice rather than at
    // a copy.
    ASSERT_EQ(TRVInputDataProc(nullptr, &asked, &list, nullptr, &cursor), noErr);
    EXPECT_EQ(asked, 600u);
    EXPECT_EQ(list.mBuffers[0].mDataByteSize, 1200u);
    EXPECT_EQ(list.mBuffers[0].mData, slice.data());
    asked = 1024;
    ASSERT_EQ(TRVInputDataProc(nullptr, &asked, &list, nullptr, &cursor), noErr);
    // Only the 1024 - 600 = 424 remaining frames are given, starting 1200 bytes in.
    EXPECT_EQ(asked, 424u) << "only what is left";
    EXPECT_EQ(list.mBuffers[0].mData, slice.data() + 1200);
    asked = 1024;
    // Once the cursor is used up, the procedure reports zero frames and its own exhaustion status.
    EXPECT_EQ(TRVInputDataProc(nullptr, &asked, &list, nullptr, &cursor), kTRVInputDataExhausted);
    EXPECT_EQ(asked, 0u);
}

TEST(TRVAudioEncodeManager, StandardFactoryMakesTheRequestedEncoder) {
    auto software = TRVAudioEncodeManager::initWithAudioParaCtx(audioParam(1, false), {});
    ASSERT_TRUE(software);
    EXPECT_FALSE(software->isUseHwEncoder());
    // The software choice builds only the AAC encoder; no hardware encoder exists.
    EXPECT_TRUE(std::dynamic_pointer_cast<TRVAudioAACEncoder>(software->originEncoder()));
    EXPECT_FALSE(software->hwEncoder());

    auto hardware = TRVAudioEncodeManager::initWithAudioParaCtx(audioParam(1, true), {});
    ASSERT_TRUE(hardware);
    EXPECT_TRUE(hardware->isUseHwEncoder());
    // The hardware choice uses the converter encoder for output and still builds an AAC encoder
    // alongside it.
    EXPECT_TRUE(std::dynamic_pointer_cast<TRVAudioHWEncoder>(hardware->originEncoder()));
    EXPECT_TRUE(std::dynamic_pointer_cast<TRVAudioAACEncoder>(hardware->aacEncoder()));
}

}  // namespace
