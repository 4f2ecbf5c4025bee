// The mirrored ring buffer and the offline mixer: storage rules, wrap, mix arithmetic, buses.
#include <gtest/gtest.h>

#include <numeric>

#include "Audio/TRVAudioModule/TRVAudioMixerManager.h"
#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"
#include "Audio/TRVAudioModule/TRVRingBuffer.h"
#include "tests/AudioModule/AudioTestSupport.h"

using namespace trv::audiotest;

namespace {

struct Ring {
    // Asks for 64000 bytes; the test then checks how that size is rounded.
    Ring() { EXPECT_TRUE(TRVRingBufferInit(&ring, 64000, sizeof(TRVRingBuffer))); }
    ~Ring() { TRVRingBufferCleanup(&ring); }
    TRVRingBuffer ring;
};

TEST(RingBuffer, RoundsToPagesAndStoresAllOrNothing) {
    Ring r;
    // A request of 64000 bytes is rounded up to 65536.
    EXPECT_EQ(r.ring.length, 65536);
    // Leaves exactly 1000 bytes free.
    std::vector<uint8_t> big(65536 - 1000, 1);
    ASSERT_TRUE(TRVRingBufferStoreAll(&r.ring, big.data(), static_cast<uint32_t>(big.size())));
    std::vector<uint8_t> block(2048, 2);
    // A 2048-byte block does not fit in 1000 free bytes and is stored not in part but not at all,
    // as the stored count confirms.
    EXPECT_FALSE(TRVRingBufferStoreAll(&r.ring, block.data(), 2048)) << "1000 bytes free: the block is dropped whole";
    int32_t stored = 0;
    TRVRingBufferTail(&r.ring, &stored);
    EXPECT_EQ(stored, 65536 - 1000);

    TRVRingBufferClear(&r.ring);
    std::vector<uint8_t> thousand(1000, 7);
    ASSERT_TRUE(TRVRingBufferStoreAll(&r.ring, thousand.data(), 1000));
    // The buffer is pre-filled with 9, so the zeros checked below were written by the failed take.
    std::vector<uint8_t> out(2048, 9);
    EXPECT_FALSE(TRVRingBufferTakeExact(&r.ring, out.data(), 2048));
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 0; })) << "short ring gives silence";
    TRVRingBufferTail(&r.ring, &stored);
    EXPECT_EQ(stored, 1000) << "and leaves what it holds";
}

TEST(RingBuffer, BlockAcrossTheEndReadsBackIntact) {
    Ring r;
    // Storing and taking 65000 bytes moves both positions near the end, so the next 4000 bytes
    // straddle it: 65000 + 4000 goes past 65536 by 3464.
    std::vector<uint8_t> filler(65000, 0);
    ASSERT_TRUE(TRVRingBufferStoreAll(&r.ring, filler.data(), 65000));
    std::vector<uint8_t> sink(65000);
    ASSERT_TRUE(TRVRingBufferTakeExact(&r.ring, sink.data(), 65000));
    std::vector<uint8_t> block(4000);
    // Counting bytes that wrap every 256 give a pattern in which a misplaced chunk shows up.
    std::iota(block.begin(), block.end(), 0);
    ASSERT_TRUE(TRVRingBufferStoreAll(&r.ring, block.data(), 4000)) << "written across the end of the first mapping";
    EXPECT_LT(r.ring.head, r.ring.tail);
    std::vector<uint8_t> back(4000);
    ASSERT_TRUE(TRVRingBufferTakeExact(&r.ring, back.data(), 4000));
    EXPECT_EQ(back, block);
}

// A data source of one constant sample value.
class Constant : public TRVAudioMixerInputDataSource {
public:
    explicit Constant(int16_t value) : value_(value) {}
    // Writes `frames` copies of the value into the first buffer and counts pulls, so a test can
    // see that a disabled input is never pulled.
    void onRequire(AudioBufferList& list, uint32_t frames, int64_t, const std::string&) override {
        auto* s = static_cast<int16_t*>(list.mBuffers[0].mData);
        for (uint32_t i = 0; i < frames; ++i) s[i] = value_;
        ++pulls;
    }
    int pulls = 0;

private:
    int16_t value_;
};

const AudioStreamBasicDescription kCommon = TRVAudioModuleUtil::commonOutputAudioFormat(44100);

struct MixCase {
    const char* name;
    std::vector<std::pair<int16_t, float>> inputs;  // value, gain
    int16_t expected;
};

class MixArithmetic : public ::testing::TestWithParam<MixCase> {};

// Each output sample is the sum of value × gain, clipped to int16. 1000×1 + 2000×0.5 = 2000; 30000
// + 30000 clips to 32767; 5000×0 − 7 = −7.
TEST_P(MixArithmetic, SumsGainedInputsAndSaturates) {
    const MixCase c = GetParam();
    auto mixer = TRVAudioMixerManager::initWithOutputFormat(kCommon);
    ASSERT_TRUE(mixer);
    std::vector<std::shared_ptr<Constant>> sources;
    for (const auto& [value, gain] : c.inputs) {
        auto source = std::make_shared<Constant>(value);
        auto input = std::make_shared<TRVAudioMixerInput>(kCommon, source);
        ASSERT_TRUE(mixer->addInput(input));
        mixer->setInputGain(gain, input);
        sources.push_back(source);
    }
    // Pre-filled with 123, so the case with no inputs proves the pull writes 0.
    std::vector<int16_t> out(1024, 123);
    // One mono buffer of 2048 bytes, which is 1024 int16 samples.
    AudioBufferList list{AudioBuffer{1, 2048, out.data()}};
    ASSERT_TRUE(mixer->pull(list, 1024));
    EXPECT_EQ(out.front(), c.expected);
    EXPECT_EQ(out.back(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Mixer, MixArithmetic,
                         ::testing::Values(MixCase{"gains", {{1000, 1.0f}, {2000, 0.5f}}, 2000},
                                           MixCase{"saturates_up", {{30000, 1.0f}, {30000, 1.0f}}, 32767},
                                           MixCase{"saturates_down", {{-30000, 1.0f}, {-30000, 1.0f}}, -32768},
                                           MixCase{"silent_gain", {{5000, 0.0f}, {-7, 1.0f}}, -7},
                                           MixCase{"no_inputs", {}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Mixer, DisabledInputIsLeftOutAndPullsAreChecked) {
    auto mixer = TRVAudioMixerManager::initWithOutputFormat(kCommon);
    auto on = std::make_shared<Constant>(100);
    auto off = std::make_shared<Constant>(900);
    auto a = std::make_shared<TRVAudioMixerInput>(kCommon, on);
    auto b = std::make_shared<TRVAudioMixerInput>(kCommon, off);
    ASSERT_TRUE(mixer->addInput(a));
    ASSERT_TRUE(mixer->addInput(b));
    mixer->setInputEnable(false, b);
    std::vector<int16_t> out(8192);
    // The buffer holds 8192 samples, so rejecting 4097 frames comes from the frame limit, not the
    // buffer's size. A pull of 0 frames fails as well.
    AudioBufferList list{AudioBuffer{1, 16384, out.data()}};
    ASSERT_TRUE(mixer->pull(list, 512));
    EXPECT_EQ(out[0], 100);
    EXPECT_EQ(off->pulls, 0);
    EXPECT_FALSE(mixer->pull(list, 0));
    EXPECT_FALSE(mixer->pull(list, 4097)) << "more than the slice maximum";
}

TEST(Mixer, BusesAreReusedAndElementCountsFollow) {
    UtilLog log;
    // A non-owning shared_ptr with a no-op deleter over the stack log; the delegate is cleared at
    // the end, before the log goes away.
    auto logRef = std::shared_ptr<UtilLog>(&log, [](UtilLog*) {});
    TRVAudioModuleUtil::sharedInstance()->setLogDelegate(logRef);
    auto mixer = TRVAudioMixerManager::initWithOutputFormat(kCommon);
    auto source = std::make_shared<Constant>(1);
    auto make = [&] { return std::make_shared<TRVAudioMixerInput>(kCommon, source); };
    auto a = make(), b = make(), c = make(), d = make();
    // Inputs a, b and c take buses 0, 1 and 2, and the element count is always the highest bus +
    // 1.
    for (auto& [input, bus] : std::vector<std::pair<TRVAudioMixerInputPtr, uint64_t>>{{a, 0}, {b, 1}, {c, 2}}) {
        ASSERT_TRUE(mixer->addInput(input));
        EXPECT_EQ(mixer->inputs().inputIndex(input), bus);
        EXPECT_EQ(mixer->mixerElementCount(), bus + 1);
    }
    // Removing b still keeps three elements, because c holds bus 2. d then reuses the freed bus 1,
    // and once d and c are gone only a's bus 0 is left.
    ASSERT_TRUE(mixer->removeInput(b));
    EXPECT_EQ(mixer->mixerElementCount(), 3u) << "bus 2 stays covered";
    ASSERT_TRUE(mixer->addInput(d));
    EXPECT_EQ(mixer->inputs().inputIndex(d), 1u);
    ASSERT_TRUE(mixer->removeInput(d));
    ASSERT_TRUE(mixer->removeInput(c));
    EXPECT_EQ(mixer->mixerElementCount(), 1u);

    // An input that was never added: removing it fails, setting its gain only logs its ref id, and
    // reading its gain gives 0.
    auto never = make();
    never->setRefID(77);
    EXPECT_FALSE(mixer->removeInput(never));
    EXPECT_TRUE(log.contains("[Audio][IO][Mixer] Remove input but not found, ref id is 77"));
    mixer->setInputGain(0.3f, never);
    EXPECT_TRUE(log.contains("[Audio][IO][Mixer] setInputGain not found, ref id is 77"));
    EXPECT_EQ(mixer->getInputGain(never), 0.0f);
    auto empty = TRVAudioMixerManager::initWithOutputFormat(kCommon);
    // A mixer with no inputs reports its gains as "{}".
    EXPECT_EQ(empty->getAllInputGain(), "{}");
    TRVAudioModuleUtil::sharedInstance()->setLogDelegate({});
}

// Inputs come and go while another thread pulls: no pull sees a removed input's converter.
TEST(Mixer, AddAndRemoveWhilePulling) {
    auto mixer = TRVAudioMixerManager::initWithOutputFormat(kCommon);
    auto base = std::make_shared<Constant>(10);
    ASSERT_TRUE(mixer->addInput(std::make_shared<TRVAudioMixerInput>(kCommon, base)));
    std::atomic<bool> running{true};
    std::atomic<int> pulls{0};
    // Pulls continuously on another thread while the main thread adds and removes inputs 200
    // times. The final check that pulls is above zero shows that the two threads really
    // overlapped.
    std::thread puller([&] {
        std::vector<int16_t> out(1024);
        while (running.load()) {
            AudioBufferList list{AudioBuffer{1, 2048, out.data()}};
            mixer->pull(list, 1024);
            pulls.fetch_add(1);
        }
    });
    for (int i = 0; i < 200; ++i) {
        auto source = std::make_shared<Constant>(20);
        auto input = std::make_shared<TRVAudioMixerInput>(kCommon, source);
        ASSERT_TRUE(mixer->addInput(input));
        ASSERT_TRUE(mixer->removeInput(input));
    }
    running.store(false);
    puller.join();
    EXPECT_GT(pulls.load(), 0);
}

TEST(ModuleUtil, BufferListsFormatsAndStatus) {
    AudioStreamBasicDescription planar = TRVAudioModuleUtil::audioCaptureFormat(44100, 2);
    // Marking the format non-interleaved at 2 bytes per frame gives one buffer per channel: two
    // buffers of 512 × 2 = 1024 bytes, each with one channel.
    planar.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
    planar.mBytesPerFrame = planar.mBytesPerPacket = 2;
    auto list = TRVAudioBufferListCreateWithFormat(512, planar);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->mBuffers.size(), 2u);
    EXPECT_EQ(list->mBuffers[0].mDataByteSize, 1024u);
    EXPECT_EQ(list->mBuffers[1].mNumberChannels, 1u);
    // The common format is also 2 bytes per frame, in a single buffer.
    auto common = TRVAudioBufferListCreateWithFormat(512, kCommon);
    ASSERT_EQ(common->mBuffers.size(), 1u);
    EXPECT_EQ(common->mBuffers[0].mDataByteSize, 1024u);
    // Zero frames leave the buffer's data null.
    auto empty = TRVAudioBufferListCreateWithFormat(0, kCommon);
    EXPECT_EQ(empty->mBuffers[0].mData, nullptr);

    AudioStreamBasicDescription reserved = kCommon;
    // mReserved is ignored by the comparison, while a different sample rate makes the formats
    // differ.
    reserved.mReserved = 9;
    EXPECT_TRUE(TRVAudioModuleUtil::isSameAudioFormat(kCommon, reserved));
    EXPECT_FALSE(TRVAudioModuleUtil::isSameAudioFormat(kCommon, TRVAudioModuleUtil::commonOutputAudioFormat(48000)));
    EXPECT_EQ(kCommon.mFormatFlags, 12u);

    UtilLog log;
    auto logRef = std::shared_ptr<UtilLog>(&log, [](UtilLog*) {});
    TRVAudioModuleUtil::sharedInstance()->setLogDelegate(logRef);
    // A zero status with no error returns true. Given an error, a zero status logs the error's
    // text after the context; a non-zero status logs the code and leaves the error's text out.
    EXPECT_TRUE(TRVAudioModuleUtil::audioStatus(0, "ok"));
    EXPECT_FALSE(TRVAudioModuleUtil::audioStatus(0, "ctx", NSError::make("d", 1, "the cause")));
    EXPECT_TRUE(log.contains("ctx : the cause"));
    EXPECT_FALSE(TRVAudioModuleUtil::audioStatus(-50, "ctx2", NSError::make("d", 1, "hidden")));
    EXPECT_TRUE(log.contains("ctx2 : -50"));
    EXPECT_FALSE(log.contains("hidden"));
    TRVAudioModuleUtil::sharedInstance()->setLogDelegate({});
}

} // namespace
