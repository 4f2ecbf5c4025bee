// Custom PCM inputs: the play and send rings with their half-second backlog rule, the raw-PCM
// file reader's errors, pace, end and stop, and the file-driven input that joins the two.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <limits>
#include <numeric>
#include <thread>

#include "Audio/TRVAudioModule/TRVAudioCustomInput.h"
#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"
#include "Audio/TRVAudioModule/TRVAudioPcmFileInput.h"
#include "tests/AudioModule/AudioTestSupport.h"

using namespace trv::audiotest;

namespace {

// Samples that count up, so that any block shows where in the stream it came from.
std::vector<int16_t> Ramp(size_t count, int16_t first = 0) {
    std::vector<int16_t> s(count);
    for (size_t i = 0; i < count; ++i) s[i] = static_cast<int16_t>((first + i) % 30000);
    return s;
}

std::string WritePcm(const std::filesystem::path& dir, const std::string& name, const std::vector<int16_t>& samples) {
    const auto path = (dir / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
    return path;
}

std::vector<int16_t> Pull(TRVAudioCustomInput& input, int64_t reference, uint32_t frames) {
    std::vector<int16_t> out(frames, 7);
    AudioBufferList list{AudioBuffer{1, frames * 2, out.data()}};
    input.onRequire(list, frames, reference, {});
    return out;
}

TRVAudioCustomInputTask MonoTask(double rate) {
    TRVAudioCustomInputTask task;
    task.audioDescription = TRVAudioModuleUtil::commonOutputAudioFormat(static_cast<float>(rate));
    return task;
}

class CustomInput : public ::testing::Test {
protected:
    void SetUp() override { TRVAudioModuleUtil::sharedInstance()->setLogDelegate(log_); }
    void TearDown() override { TRVAudioModuleUtil::sharedInstance()->setLogDelegate({}); }
    std::shared_ptr<UtilLog> log_ = std::make_shared<UtilLog>();
};

// At 44100 Hz mono the threshold is 44100 bytes and a trim drops the oldest 35280 bytes.
TEST_F(CustomInput, BacklogPastHalfASecondLosesItsOldestPart) {
    auto input = TRVAudioCustomInput::initWithTask(MonoTask(44100));
    EXPECT_TRUE(log_->contains("audio custom input started"));
    const auto samples = Ramp(25000);  // 50000 bytes
    for (size_t at = 0; at < samples.size(); at += 1000) input->inputAudioData(samples.data() + at, 2000);
    ASSERT_EQ(input->playBufferedBytes(), 50000);
    const auto block = Pull(*input, TRVAudioCustomInput::kPlayerRefID, 1024);
    EXPECT_EQ(block, std::vector<int16_t>(samples.begin() + 35280 / 2, samples.begin() + 35280 / 2 + 1024));
    EXPECT_EQ(input->playBufferedBytes(), 50000 - 35280 - 2048);
    EXPECT_TRUE(log_->contains("audio custom input playbuffer availableBytes > halfSecondData"));
    EXPECT_FALSE(log_->contains("sendbuffer availableBytes"));
    // The send side keeps its own backlog until it is pulled.
    EXPECT_EQ(input->sendBufferedBytes(), 50000);
    Pull(*input, TRVAudioCustomInput::kSenderRefID, 1024);
    EXPECT_TRUE(log_->contains("audio custom input sendbuffer availableBytes > halfSecondData"));
    input->stopCustomInput();
}

TEST_F(CustomInput, BacklogBelowTheThresholdOrWithoutCacheClearIsKept) {
    for (const bool cacheClear : {true, false}) {
        auto task = MonoTask(44100);
        task.needCacheClear = cacheClear;
        auto input = TRVAudioCustomInput::initWithTask(task);
        const auto samples = Ramp(cacheClear ? 22050 : 30000);  // exactly half a second / more
        input->inputAudioData(samples.data(), static_cast<int32_t>(samples.size() * 2));
        const auto block = Pull(*input, TRVAudioCustomInput::kPlayerRefID, 1024);
        EXPECT_EQ(block, std::vector<int16_t>(samples.begin(), samples.begin() + 1024)) << cacheClear;
        input->stopCustomInput();
    }
    EXPECT_FALSE(log_->contains("halfSecondData"));
}

TEST_F(CustomInput, SidesAreIndependentAndStopEndsEverything) {
    auto task = MonoTask(48000);
    task.needSend = false;
    auto input = TRVAudioCustomInput::initWithTask(task);
    const auto samples = Ramp(512);
    input->inputAudioData(samples.data(), 1024);
    // needSend NO still fills the send ring (its bus plays at gain 0).
    EXPECT_EQ(Pull(*input, TRVAudioCustomInput::kSenderRefID, 512), samples);
    EXPECT_EQ(Pull(*input, TRVAudioCustomInput::kPlayerRefID, 512), samples);
    // Not enough for a whole pull: silence, nothing taken.
    input->inputAudioData(samples.data(), 1000);
    EXPECT_EQ(Pull(*input, TRVAudioCustomInput::kPlayerRefID, 512), std::vector<int16_t>(512, 0));
    EXPECT_EQ(input->playBufferedBytes(), 1000);
    EXPECT_EQ(Pull(*input, 3, 512), std::vector<int16_t>(512, 0)) << "an unknown reference";
    input->cleanCustomAudioData();
    EXPECT_EQ(input->playBufferedBytes(), 0);
    EXPECT_EQ(input->sendBufferedBytes(), 0);
    input->stopCustomInput();
    input->inputAudioData(samples.data(), 1024);
    EXPECT_EQ(Pull(*input, TRVAudioCustomInput::kPlayerRefID, 512), std::vector<int16_t>(512, 0));
    input->stopCustomInput();  // twice is harmless
}

// Collects what a reader publishes, with the media time of each block.
class Blocks : public TRVReadPcmAudioFileManagerDelegate {
public:
    void didReadAudioBufferList(AudioBufferList& list, uint32_t frames) override {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(frames, 1024u);
        EXPECT_EQ(list.mBuffers[0].mDataByteSize, 2048u);
        const auto* s = static_cast<const int16_t*>(list.mBuffers[0].mData);
        samples_.insert(samples_.end(), s, s + frames);
        if (times_.empty()) firstNs_ = dispatch_monotonic_now_ns();
        times_.push_back(dispatch_monotonic_now_ns() - firstNs_);
    }
    void didReadAudioFileComplete() override { completions_.fetch_add(1); }
    size_t blocks() {
        std::lock_guard lock(mutex_);
        return times_.size();
    }
    std::vector<int16_t> samples() {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    uint64_t elapsedNsAt(size_t block) {
        std::lock_guard lock(mutex_);
        return times_.at(block);
    }
    int completions() const { return completions_.load(); }

private:
    std::mutex mutex_;
    std::vector<int16_t> samples_;
    std::vector<uint64_t> times_;
    uint64_t firstNs_ = 0;
    std::atomic<int> completions_{0};
};

// The completion's error, waited for.
NSErrorPtr Start(TRVAudioPcmFileInput& reader, const std::string& path) {
    std::mutex m;
    std::optional<NSErrorPtr> result;
    reader.startCaptureWithFilePath(path, [&](const NSErrorPtr& error) {
        std::lock_guard lock(m);
        result = error;
    });
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::lock_guard lock(m);
            return result.has_value();
        },
        5s));
    std::lock_guard lock(m);
    return result.value_or(nullptr);
}

class PcmFileInput : public ::testing::Test {
protected:
    std::shared_ptr<TRVAudioPcmFileInput> make(bool cycle, bool completeStop, float rate = 44100) {
        return std::make_shared<TRVAudioPcmFileInput>(TRVAudioPcmFileInputParam{cycle, completeStop, rate}, blocks_);
    }
    TempDir dir_;
    std::shared_ptr<Blocks> blocks_ = std::make_shared<Blocks>();
};

TEST_F(PcmFileInput, StartErrorsComeThroughTheCompletion) {
    const auto pcm = WritePcm(dir_.path(), "a.pcm", Ramp(44100));
    const auto wav = WritePcm(dir_.path(), "a.wav", Ramp(100));
    struct Case {
        std::string path;
        long code;
        std::string text;
    };
    const std::vector<Case> cases{{wav, 1002, "The file naming format is not support"},
                                  {(dir_.path() / "missing.pcm").string(), 1001,
                                   "File " + (dir_.path() / "missing.pcm").string() + " not found"},
                                  {dir_.path().string(), 1001, "File " + dir_.path().string() + " not found"},
                                  {"", 1001, "File  not found"}};
    for (const auto& c : cases) {
        auto reader = make(false, false);
        const auto error = Start(*reader, c.path);
        ASSERT_TRUE(error) << c.path;
        EXPECT_EQ(error->domain, TRVAudioPcmFileInputErrorDomain);
        EXPECT_EQ(error->code, c.code) << c.path;
        EXPECT_EQ(error->userInfo[TRVUnderlyingErrorKey], c.text);
        EXPECT_EQ(reader->status(), TRVAudioPcmFileInput::kStarted) << "stays started until stopped";
        reader->stopCapture();
    }
    // A started reader answers 1000 at once, on the caller's thread.
    auto reader = make(false, false);
    ASSERT_FALSE(Start(*reader, pcm));
    NSErrorPtr again;
    reader->startCaptureWithFilePath(pcm, [&](const NSErrorPtr& error) { again = error; });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code, 1000);
    EXPECT_EQ(again->userInfo[TRVUnderlyingErrorKey], "Capturer has been started.");
    ASSERT_TRUE(WaitUntil([&] { return blocks_->blocks() > 0; }, 5s));
    reader->stopCapture();
    EXPECT_EQ(blocks_->samples().front(), 0);
}

// An unreadable file is a failure, not a started reader that plays nothing.
TEST_F(PcmFileInput, AFileThatCannotBeOpenedIsReported) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    const auto pcm = WritePcm(dir_.path(), "locked.pcm", Ramp(100));
    std::filesystem::permissions(pcm, std::filesystem::perms::none);
    auto reader = make(false, false);
    const auto error = Start(*reader, pcm);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 1001);
}

// Three full blocks and a short one: four blocks (the last padded with silence), then the end.
TEST_F(PcmFileInput, EndOfFileStopsOrLoops) {
    const auto samples = Ramp(3 * 1024 + 100);
    const auto path = WritePcm(dir_.path(), "end.pcm", samples);
    {
        auto reader = make(false, true);
        ASSERT_FALSE(Start(*reader, path));
        ASSERT_TRUE(WaitUntil([&] { return blocks_->completions() == 1; }, 5s));
        EXPECT_EQ(reader->status(), TRVAudioPcmFileInput::kStopped);
        auto expected = samples;
        expected.resize(4 * 1024, 0);
        EXPECT_EQ(blocks_->samples(), expected);
    }
    blocks_ = std::make_shared<Blocks>();
    auto reader = make(true, false);
    ASSERT_FALSE(Start(*reader, path));
    ASSERT_TRUE(WaitUntil([&] { return blocks_->blocks() >= 9; }, 5s));
    reader->stopCapture();
    const auto got = blocks_->samples();
    // The file again after its padded last block.
    EXPECT_EQ(std::vector<int16_t>(got.begin() + 4 * 1024, got.begin() + 8 * 1024),
              std::vector<int16_t>(got.begin(), got.begin() + 4 * 1024));
    EXPECT_EQ(blocks_->completions(), 0);
}

TEST_F(PcmFileInput, NothingIsPublishedAfterStopReturns) {
    const auto path = WritePcm(dir_.path(), "long.pcm", Ramp(44100 * 10));
    auto reader = make(false, false, 96000);  // short ticks
    ASSERT_FALSE(Start(*reader, path));
    ASSERT_TRUE(WaitUntil([&] { return blocks_->blocks() >= 5; }, 5s));
    reader->stopCapture();
    const size_t atStop = blocks_->blocks();
    std::this_thread::sleep_for(100ms);  // several tick times
    EXPECT_EQ(blocks_->blocks(), atStop);
    EXPECT_EQ(reader->status(), TRVAudioPcmFileInput::kStopped);
    // Started again after a stop, it reads the file from its start.
    blocks_ = std::make_shared<Blocks>();
    auto second = make(false, false);
    ASSERT_FALSE(Start(*second, path));
    ASSERT_TRUE(WaitUntil([&] { return blocks_->blocks() >= 1; }, 5s));
    second->stopCapture();
    EXPECT_EQ(blocks_->samples()[0], 0);
}

// One minute of media: the blocks come at the file's rate on the media clock, not 2.4 % fast.
TEST_F(PcmFileInput, KeepsRealTimeOverAMinuteOfMedia) {
    constexpr double kRate = 44100;
    const auto path = WritePcm(dir_.path(), "minute.pcm", std::vector<int16_t>(44100));
    auto reader = make(true, false, static_cast<float>(kRate));
    EXPECT_NEAR(reader->tickIntervalMs(), 1024 * 1000.0 / kRate, 1e-9);
    ASSERT_FALSE(Start(*reader, path));
    const size_t blocks = static_cast<size_t>(60 * kRate / 1024) + 1;
    ASSERT_TRUE(WaitUntil([&] { return blocks_->blocks() >= blocks; }, 75s));
    reader->stopCapture();
    const double mediaSeconds = (blocks - 1) * 1024 / kRate;
    // A busy machine only makes a block late, never early: the least late of the last 20 blocks,
    // brought forward to the last one, is the reader's own pace (one late last block broke 0.5 %).
    double clockSeconds = std::numeric_limits<double>::infinity();
    for (size_t k = blocks - 20; k < blocks; ++k) {
        clockSeconds = std::min(clockSeconds, static_cast<double>(blocks_->elapsedNsAt(k)) * 1e-9 +
                                                  static_cast<double>(blocks - 1 - k) * 1024 / kRate);
    }
    EXPECT_NEAR(clockSeconds / mediaSeconds, 1.0, 0.005) << clockSeconds << " s for " << mediaSeconds << " s of media";
}

// The file-driven input: the reader's blocks reach both rings of its custom input.
TEST(PCMInput, PlaysTheTaskFileIntoTheCustomInput) {
    TempDir dir;
    auto task = MonoTask(44100);
    task.pcmFilePath = WritePcm(dir.path(), "task.pcm", Ramp(44100));
    auto input = std::make_shared<TRVAudioPCMInput>();
    input->startAudioPCMInputTask(task);
    ASSERT_TRUE(WaitUntil([&] { return input->isWorking(); }, 5s));
    auto custom = input->customInput();
    ASSERT_TRUE(custom);
    ASSERT_TRUE(WaitUntil([&] { return custom->playBufferedBytes() >= 4096 && custom->sendBufferedBytes() >= 4096; }, 5s));
    const auto played = Pull(*custom, TRVAudioCustomInput::kPlayerRefID, 2048);
    const auto sent = Pull(*custom, TRVAudioCustomInput::kSenderRefID, 2048);
    EXPECT_EQ(played, sent);
    // A stretch of the file in order (blocks read before the custom input existed are dropped).
    EXPECT_EQ(played, Ramp(2048, played[0]));
    input->stopAudioPCMInput();
    EXPECT_FALSE(input->isWorking());
    EXPECT_FALSE(input->customInput());
    EXPECT_EQ(custom->playBufferedBytes(), 0);
}

}  // namespace
