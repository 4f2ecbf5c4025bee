// Both local music readers in the running module on the virtual device: the play mixer pulls
// them at the speaker's pace, and once stop returns no pull reaches the reader any more.
#include <gtest/gtest.h>

#include <fstream>

#include "Audio/TRVAudioModule/TRVAudioFileReaderInput.h"
#include "Audio/TRVAudioModule/TRVAudioLocalPcmFileReaderInput.h"
#include "Audio/TRVAudioModule/TRVAudioManager.h"
#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"
#include "Platform/AudioToolbox/AudioDevice.h"
#include "tests/AudioModule/AudioTestSupport.h"

using namespace trv::audiotest;

namespace {

const AudioStreamBasicDescription kCommon = TRVAudioModuleUtil::commonOutputAudioFormat(44100);

class Reports : public TRVAudioFileReaderInputDelegate {
public:
    // Atomic because the reader reports from the audio thread while the test reads.
    void onAudioFileReaderInputTaskComplete(uint64_t) override { ++completions; }
    void onAudioFileReaderInputCurrentPlayTime(int64_t, uint64_t) override { ++playTimes; }
    std::atomic<int> completions{0};
    std::atomic<int> playTimes{0};
};

class Encoded : public TRVAudioModuleDelegate {
public:
    // Required by the module setup; the count is not checked here.
    void onAudioModuleEncode(AudioBufferList&, uint32_t) override { ++buffers; }
    std::atomic<size_t> buffers{0};
};

using Open = std::function<std::shared_ptr<TRVAudioFileReaderInput>(const std::filesystem::path& dir,
                                                                      const TRVAudioFileMixerTask& task,
                                                                      std::weak_ptr<Reports> reports)>;
struct ReaderCase {
    const char* name;
    // Builds a reader in the test's directory for the given task and delegate.
    Open open;
};

class MusicReaderInModule : public ::testing::TestWithParam<ReaderCase> {
protected:
    void SetUp() override {
        // The virtual device must be current before setup so the module plays through it. TearDown
        // clears it only after freeing the module.
        AudioDevice::setCurrentDevice(audio_);
        // Counts each block the speaker takes, which is the pace at which the play mixer pulls.
        audio_->setSink([this](const int16_t*, UInt32, UInt32, Float64) { ++speakerBlocks_; });
        auto p = std::make_shared<TRVAudioModuleParamContext>();
        p->setCategory(AVAudioSessionCategoryPlayAndRecord);
        p->setMode(AVAudioSessionModeDefault);
        p->setDisableDeactivateAudioSession(true);
        ASSERT_TRUE(TRVAudioManager::sharedInstance()->setupAudioCaptureWithParaCtx(p, encoded_, log_));
    }
    void TearDown() override {
        TRVAudioManager::sharedInstance()->freeAudioModuleResource();
        AudioDevice::setCurrentDevice(nullptr);
    }
    bool waitForSpeakerBlocks(size_t more) {
        // The target is relative to blocks already played, so each wait asks for more blocks.
        const size_t target = speakerBlocks_.load() + more;
        return WaitUntil([&] { return speakerBlocks_.load() >= target; }, 10s);
    }

    TempDir dir_;
    std::shared_ptr<VirtualAudioDevice> audio_ = VirtualAudioDevice::make();
    std::shared_ptr<Encoded> encoded_ = std::make_shared<Encoded>();
    std::shared_ptr<ModuleLog> log_ = std::make_shared<ModuleLog>();
    std::atomic<size_t> speakerBlocks_{0};
};

TEST_P(MusicReaderInModule, StopEndsThePullsBeforeItReturns) {
    auto reports = std::make_shared<Reports>();
    TRVAudioFileMixerTask task;
    // Endless loops mean the reader never completes, so any completion counted would be wrong.
    task.numberOfLoops = -1;
    task.playbackVolume = task.sendVolume = 1.0f;
    task.isNeedSend = true;
    auto reader = GetParam().open(dir_.path(), task, reports);
    ASSERT_TRUE(reader);
    reader->start();
    // Twenty play-time reports show the mixer is pulling the reader.
    ASSERT_TRUE(WaitUntil([&] { return reports->playTimes.load() >= 20; }, 10s));
    reader->stop();
    // Once stop returns, the reader is no longer playing.
    EXPECT_FALSE(reader->isPlaying());
    const int atStop = reports->playTimes.load();
    // Many more speaker blocks, none of them read from the stopped reader.
    ASSERT_TRUE(waitForSpeakerBlocks(20));
    EXPECT_EQ(reports->playTimes.load(), atStop);
    EXPECT_EQ(reports->completions.load(), 0);
    // Started again, it is pulled again from where it stood.
    reader->start();
    // Five more reports show the pulls resumed after the second start.
    ASSERT_TRUE(WaitUntil([&] { return reports->playTimes.load() >= atStop + 5; }, 10s));
    reader->stop();
}

INSTANTIATE_TEST_SUITE_P(
    Readers, MusicReaderInModule,
    ::testing::Values(
        ReaderCase{"MediaFile",
                   [](const std::filesystem::path& dir, const TRVAudioFileMixerTask& base, std::weak_ptr<Reports> reports)
                       -> std::shared_ptr<TRVAudioFileReaderInput> {
                       TRVAudioFileMixerTask task = base;
                       task.fileURL = MakeToneFile(dir, "music.wav", 1000, 2);
                       return TRVAudioLocalFileReaderInput::initWithTask(task, kCommon, std::move(reports), 1, nullptr);
                   }},
        ReaderCase{"RawPcm",
                   [](const std::filesystem::path& dir, const TRVAudioFileMixerTask& base, std::weak_ptr<Reports> reports)
                       -> std::shared_ptr<TRVAudioFileReaderInput> {
                       std::vector<int16_t> samples(88200);
                       // Values 1 to 2000, never zero, so the file holds no silent sample.
                       for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i % 2000 + 1);
                       const auto path = dir / "music.pcm";
                       std::ofstream(path, std::ios::binary)
                           .write(reinterpret_cast<const char*>(samples.data()),
                                  static_cast<std::streamsize>(samples.size() * 2));
                       TRVAudioFileMixerTask task = base;
                       task.fileURL = "file://" + path.string();
                       // 1 is the task index; no error pointer is passed.
                       return TRVAudioLocalPcmFileReaderInput::initWithTask(task, kCommon, std::move(reports), 1, nullptr);
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
