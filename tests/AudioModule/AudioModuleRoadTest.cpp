// The module's send and play roads on the virtual device: what the microphone captures reaches
// the encode callback unchanged, the music sent is the music played, and the capture unit's
// initialisation is retried.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "Audio/TRVAudioModule/TRVAudioFileReaderInput.h"
#include "Audio/TRVAudioModule/TRVAudioIONotifications.h"
#include "Audio/TRVAudioModule/TRVAudioManager.h"
#include "Platform/AudioToolbox/AudioDevice.h"
#include "tests/AudioModule/AudioTestSupport.h"

using namespace trv::audiotest;

namespace {

// What the facade would receive.
class EncodeSink : public TRVAudioModuleDelegate {
public:
    // Records, per encode call, the frame count and the first buffer's byte size and channel
    // count, then appends `frames` int16 samples read from that buffer, one per frame. The lock is
    // needed because the test thread reads these vectors while the callback appends to them.
    void onAudioModuleEncode(AudioBufferList& list, uint32_t frames) override {
        std::lock_guard lock(mutex);
        frameCounts.push_back(frames);
        byteSizes.push_back(list.mBuffers[0].mDataByteSize);
        channels.push_back(list.mBuffers[0].mNumberChannels);
        const auto* s = static_cast<const int16_t*>(list.mBuffers[0].mData);
        samples.insert(samples.end(), s, s + frames);
    }
    // Counts encode calls under the lock, so the test thread can poll it through WaitUntil while
    // callbacks go on appending.
    size_t buffers() {
        std::lock_guard lock(mutex);
        return frameCounts.size();
    }
    // Guards all four vectors; tests that read the vectors directly take this lock themselves.
    std::mutex mutex;
    std::vector<uint32_t> frameCounts, byteSizes, channels;
    std::vector<int16_t> samples;
};

// Builds a fresh context on each call, so a test that changes it, as the initialisation test does
// with setIsStartAudioCapture, leaves the other tests untouched.
std::shared_ptr<TRVAudioModuleParamContext> facadeParams() {
    auto p = std::make_shared<TRVAudioModuleParamContext>();
    p->setCategory(AVAudioSessionCategoryPlayAndRecord);
    p->setOptions(5);
    p->setMode(AVAudioSessionModeDefault);
    p->setDisableDeactivateAudioSession(true);
    return p;
}

class ModuleOnVirtualDevice : public ::testing::Test {
protected:
    // Installs the virtual device before any module setup, so the shared manager opens its streams
    // on this test's device.
    void SetUp() override { AudioDevice::setCurrentDevice(device_); }
    // Frees the shared manager's resources before clearing the device, so no stream outlives the
    // test. Tests that already freed the module are freed a second time here.
    void TearDown() override {
        TRVAudioManager::sharedInstance()->freeAudioModuleResource();
        AudioDevice::setCurrentDevice(nullptr);
    }
    // Each test gets its own device, sink and log, while the manager stays the same singleton
    // across tests.
    std::shared_ptr<VirtualAudioDevice> device_ = VirtualAudioDevice::make();
    std::shared_ptr<EncodeSink> sink_ = std::make_shared<EncodeSink>();
    std::shared_ptr<ModuleLog> log_ = std::make_shared<ModuleLog>();
};

TEST_F(ModuleOnVirtualDevice, MicrophoneRampReachesTheEncoderUnchanged) {
    // The counter lives behind a shared_ptr, so the source lambda keeps it alive for as long as
    // the device holds the lambda.
    auto next = std::make_shared<int16_t>(0);
    // Fills frames × channels values with a running count that wraps as int16, so every sample the
    // device captures follows the one before it by one.
    device_->setSource([next](int16_t* s, UInt32 frames, UInt32 channels, Float64) {
        for (UInt32 i = 0; i < frames * channels; ++i) s[i] = (*next)++;
    });
    ASSERT_TRUE(TRVAudioManager::sharedInstance()->setupAudioCaptureWithParaCtx(facadeParams(), sink_, log_));
    ASSERT_TRUE(WaitUntil([&] { return sink_->buffers() >= 30; }, 10s));
    // Capture is freed first, and only then are the vectors read under the sink's lock.
    TRVAudioManager::sharedInstance()->freeAudioModuleResource();
    std::lock_guard lock(sink_->mutex);
    for (size_t i = 0; i < sink_->frameCounts.size(); ++i) {
        // Two bytes per mono int16 sample: 1024 frames must arrive as 2048 bytes.
        EXPECT_EQ(sink_->byteSizes[i], sink_->frameCounts[i] * 2);
        EXPECT_EQ(sink_->channels[i], 1u);
    }
    // Consecutive values from wherever the first delivered buffer started: no gap, no reorder.
    size_t breaks = 0;
    for (size_t i = 1; i < sink_->samples.size(); ++i) {
        // The sum is cast back to int16, so the wrap from 32767 to -32768 counts as consecutive.
        // 32767 + 1 is 32768 as an int, and the cast turns it into -32768, which matches the next
        // sample.
        breaks += static_cast<int16_t>(sink_->samples[i - 1] + 1) != sink_->samples[i] ? 1 : 0;
    }
    EXPECT_EQ(breaks, 0u);
    // Thirty buffers must carry at least 30 × 1024 = 30720 samples in all.
    EXPECT_GE(sink_->samples.size(), 30u * 1024);
    EXPECT_TRUE(log_->contains("[TRV][Audio][IO][Module] setup success"));
}

// Ignores completion; the test stops the reader itself.
class MusicDelegate : public TRVAudioFileReaderInputDelegate {
public:
    void onAudioFileReaderInputTaskComplete(uint64_t) override {}
};

TEST_F(ModuleOnVirtualDevice, MusicSentIsMusicPlayed) {
    TempDir dir;
    // A 1000 Hz tone, the frequency that ToneShare checks at the end.
    const std::string path = MakeToneFile(dir.path(), "music.wav", 1000, 3);
    ASSERT_FALSE(path.empty());
    auto playedMutex = std::make_shared<std::mutex>();
    auto played = std::make_shared<std::vector<int16_t>>();
    // Keeps every sample the device plays, across all channels, under its own mutex, because the
    // device calls this lambda on its own thread.
    device_->setSink([played, playedMutex](const int16_t* s, UInt32 frames, UInt32 channels, Float64) {
        std::lock_guard lock(*playedMutex);
        played->insert(played->end(), s, s + frames * channels);
    });
    ASSERT_TRUE(TRVAudioManager::sharedInstance()->setupAudioCaptureWithParaCtx(facadeParams(), sink_, log_));
    TRVAudioFileMixerTask task(path);
    // Full gain on both paths, plus isNeedSend, puts the file into both the send mix and the play
    // mix at the same level, so sent and played blocks can be compared sample for sample.
    task.playbackVolume = task.sendVolume = 1.0f;
    task.isNeedSend = true;
    auto music = std::make_shared<MusicDelegate>();
    auto reader = TRVAudioLocalFileReaderInput::initWithTask(
        task, TRVAudioModuleUtil::commonOutputAudioFormat(44100), music, 1, nullptr);
    ASSERT_TRUE(reader);
    reader->start();
    // A cheap probe that counts whole 1024-sample blocks of encoded audio whose sample 100 or
    // sample 512 is non-zero, instead of scanning every sample. Forty blocks means 40960 samples.
    auto musicBlocks = [&] {
        std::lock_guard lock(sink_->mutex);
        size_t n = 0;
        for (size_t at = 0; at + 1024 <= sink_->samples.size(); at += 1024)
            n += sink_->samples[at + 512] != 0 || sink_->samples[at + 100] != 0 ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(WaitUntil([&] { return musicBlocks() >= 40; }, 30s));
    // The reader is stopped and the module freed, so neither vector grows while it is compared.
    reader->stop();
    TRVAudioManager::sharedInstance()->freeAudioModuleResource();

    // Whole blocks of music, in order. A loaded machine may let a pull find the ring short (a
    // silent block) or full (a played block left out of the sent mix), so the sent blocks are
    // checked to be the played blocks, in the played order.
    auto blocks = [](const std::vector<int16_t>& in) {
        // Cuts the input into 1024-sample blocks from index 0, drops a trailing partial block and
        // keeps only blocks with a non-zero sample. 2500 samples, for example, give at most two
        // blocks, and the last 452 are dropped.
        std::vector<std::vector<int16_t>> out;
        for (size_t at = 0; at + 1024 <= in.size(); at += 1024) {
            std::vector<int16_t> b(in.begin() + at, in.begin() + at + 1024);
            if (std::any_of(b.begin(), b.end(), [](int16_t v) { return v != 0; })) out.push_back(std::move(b));
        }
        return out;
    };
    std::vector<std::vector<int16_t>> sent;
    {
        std::lock_guard lock(sink_->mutex);
        sent = blocks(sink_->samples);
    }
    std::vector<std::vector<int16_t>> heard;
    {
        std::lock_guard lock(*playedMutex);
        heard = blocks(*played);
    }
    ASSERT_GE(sent.size(), 40u);
    // `at` only moves forward through `heard`, so each sent block must appear later than the
    // previous match. With sent A,C and heard A,B,C, two blocks match; with sent C,A, only one
    // does.
    size_t at = 0;
    size_t matched = 0;
    for (const auto& block : sent) {
        while (at < heard.size() && heard[at] != block) ++at;
        // Once `heard` is used up, the remaining sent blocks stay unmatched, so `matched` falls
        // below sent.size().
        if (at == heard.size()) break;
        ++matched;
        ++at;
    }
    EXPECT_EQ(matched, sent.size()) << "every sent block is a played block, in order";
    // The middle sent block must be more than 90% the 1000 Hz tone at 44100 Hz.
    EXPECT_GT(ToneShare(sent[sent.size() / 2], 1000, 44100), 0.9);
}

TEST_F(ModuleOnVirtualDevice, FourFailedInitialisationsBackOffAndReportFailure) {
    int failed = 0;
    int succeeded = 0;
    const auto center = NSNotificationCenter::defaultCenter();
    // The observers capture the local counters by reference, which is why they are removed at the
    // end of the test.
    auto a = center->addObserver(kTRVAudioCaptureInitFailedNotificationName, [&](const NSNotification&) { ++failed; });
    auto b = center->addObserver(kTRVAudioCaptureInitNotificationName, [&](const NSNotification&) { ++succeeded; });
    auto params = facadeParams();
    // The first round does not start capture, so only initialisation and its retries are
    // exercised.
    params->setIsStartAudioCapture(false);
    AudioUnitTestingFailInitializations(4);
    const auto begin = std::chrono::steady_clock::now();
    TRVAudioManager::sharedInstance()->setupAudioCaptureWithParaCtx(params, sink_, log_);
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    // Setup returns only after all retries, and the waits between them must add up to at least 300
    // ms.
    EXPECT_GE(elapsed, 300ms);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(succeeded, 0);
    // The counted prefix also matches the line numbered 3, so four failed initialisations yield
    // three failure lines in all, one of them that final line, and a single failure notification.
    EXPECT_EQ(log_->count("[Audio][IO][Capture] initializeAudioCapture: failed"), 3u);
    EXPECT_TRUE(log_->contains("[TRV][Audio][IO][Capture] initializeAudioCapture: failed 3 error"));
    TRVAudioManager::sharedInstance()->freeAudioModuleResource();

    // Three failures: the fourth attempt succeeds.
    AudioUnitTestingFailInitializations(3);
    // The second round starts capture. With three injected failures the fourth attempt succeeds,
    // which the success notification and isCaptureing confirm, since setup's return value is not
    // asserted here.
    params->setIsStartAudioCapture(true);
    TRVAudioManager::sharedInstance()->setupAudioCaptureWithParaCtx(params, sink_, log_);
    EXPECT_EQ(succeeded, 1);
    EXPECT_TRUE(TRVAudioManager::sharedInstance()->isCaptureing());
    center->removeObserver(a);
    center->removeObserver(b);
}

TEST_F(ModuleOnVirtualDevice, DataDelegateAnsweringZeroDropsTheBuffer) {
    class Dropper : public EncodeSink {
    public:
        // Answers 0 for every captured buffer and counts the calls. The test expects that no such
        // buffer reaches onAudioModuleEncode.
        uint32_t onAudioModuleCaptured(AudioBufferList&, uint32_t) override {
            ++captured;
            return 0;
        }
        std::atomic<int> captured{0};
    };
    auto dropper = std::make_shared<Dropper>();
    TRVAudioManager::sharedInstance()->setupAudioCaptureWithParaCtx(facadeParams(), dropper, log_);
    // Five captures with no encode call show the buffers were dropped, not merely delayed.
    ASSERT_TRUE(WaitUntil([&] { return dropper->captured.load() >= 5; }, 5s));
    EXPECT_EQ(dropper->buffers(), 0u);
}

// A capture reset and a media-services reset rebuild the unit without leaking the old one
// (the leak checker of the sanitizer build would report it) and capture goes on.
TEST_F(ModuleOnVirtualDevice, ResetsRebuildCaptureAndPlayback) {
    ASSERT_TRUE(TRVAudioManager::sharedInstance()->setupAudioCaptureWithParaCtx(facadeParams(), sink_, log_));
    ASSERT_TRUE(WaitUntil([&] { return sink_->buffers() >= 2; }, 5s));
    // Both resets run back to back, and each stream kind must still be open exactly once, so the
    // rebuild replaced the old streams rather than adding new ones.
    TRVAudioManager::sharedInstance()->resetAudioCapture();
    AVAudioSession::sharedInstance()->postMediaServicesWereReset();
    EXPECT_EQ(device_->openCaptureStreams(), 1);
    EXPECT_EQ(device_->openPlaybackStreams(), 1);
    const size_t before = sink_->buffers();
    // Five more buffers after the resets show that capture resumed.
    ASSERT_TRUE(WaitUntil([&] { return sink_->buffers() >= before + 5; }, 5s));
    TRVAudioManager::sharedInstance()->freeAudioModuleResource();
    EXPECT_EQ(device_->openCaptureStreams(), 0);
    EXPECT_EQ(device_->openPlaybackStreams(), 0);
}

TEST_F(ModuleOnVirtualDevice, CallRecordingOfTheModuleIsReadable) {
    TempDir dir;
    ASSERT_TRUE(TRVAudioManager::sharedInstance()->setupAudioCaptureWithParaCtx(facadeParams(), sink_, log_));
    // The tone source replaces the default input while the module is already running.
    device_->setSource(VirtualAudioDevice::toneSource(440, 8000));
    const std::string base = (dir.path() / "call").string();
    // The path is given without an extension; the file is probed as base + ".aac".
    ASSERT_TRUE(TRVAudioManager::sharedInstance()->startRecordFilePath(base));
    const size_t start = sink_->buffers();
    // At 1024 frames per buffer and 44100 Hz, 43 buffers are 44032 frames, about 0.998 s, so the
    // file should last about a second.
    ASSERT_TRUE(WaitUntil([&] { return sink_->buffers() >= start + 43; }, 5s));
    TRVAudioManager::sharedInstance()->stopRecord();
    const auto probe = ProbeAudio(base + ".aac");
    EXPECT_EQ(probe.codec, "aac");
    EXPECT_NEAR(probe.duration, 1.0, 0.3);
}

// Ear monitoring on the running module: what the microphone hears is played at the ear-back
// gain (0.5 at start), a new volume changes what is played, stop takes it out of the play mix.
TEST_F(ModuleOnVirtualDevice, EarBackPlaysTheMicrophoneAtItsVolumeUntilStopped) {
    constexpr int16_t kTone = 8000;
    device_->setSource(VirtualAudioDevice::toneSource(1000, kTone));
    auto playedMutex = std::make_shared<std::mutex>();
    auto played = std::make_shared<std::vector<int16_t>>();
    device_->setSink([played, playedMutex](const int16_t* s, UInt32 frames, UInt32 channels, Float64) {
        std::lock_guard lock(*playedMutex);
        played->insert(played->end(), s, s + frames * channels);
    });
    const auto manager = TRVAudioManager::sharedInstance();
    ASSERT_TRUE(manager->setupAudioCaptureWithParaCtx(facadeParams(), sink_, log_));
    // Finds the play mixer input whose ref id is 4 and returns its gain, or nullopt when no such
    // input is in the mixer.
    auto earBackGain = [&]() -> std::optional<float> {
        const auto mixer = manager->playMixerManager();
        for (const auto& input : mixer->inputs().snapshot()) {
            if (input && input->refID() == 4) return mixer->getInputGain(input);
        }
        return std::nullopt;
    };
    struct Step {
        const char* name;
        std::function<void()> action;
        std::optional<float> gain;  // of the ear-back input in the play mixer; none: not there
    };
    // Each step pairs an action with the gain expected right after it. The gain is checked at
    // once, so the change must already be in place when the call returns.
    const Step steps[] = {
        {"start", [&] { manager->startEarBack(); }, 0.5f},
        {"same volume", [&] { manager->changeEarBackVolume(0.5f); }, 0.5f},
        {"new volume", [&] { manager->changeEarBackVolume(0.8f); }, 0.8f},
        {"stop", [&] { manager->stopEarBack(); }, std::nullopt},
        {"volume after stop", [&] { manager->changeEarBackVolume(0.3f); }, std::nullopt},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.action();
        EXPECT_EQ(earBackGain(), step.gain);
        {
            std::lock_guard lock(*playedMutex);
            // Clearing first means only audio played after the step is judged.
            played->clear();
        }
        // Blocks mixed before the step may still be on their way: judge the 4 blocks after 3.
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard lock(*playedMutex);
            return played->size() >= 7 * 1024;
        }, 10s));
        std::lock_guard lock(*playedMutex);
        // Skips the first 3 blocks (3072 samples) and judges the next 4 (4096 samples).
        const auto [low, high] = std::minmax_element(played->begin() + 3 * 1024, played->begin() + 7 * 1024);
        // Negating the minimum as a double keeps -32768 from overflowing int16.
        const double peak = std::max(-static_cast<double>(*low), static_cast<double>(*high));
        // Expects a peak of kTone × gain within 2% of kTone. For 0.8 that is 6400 ± 160; for a
        // missing input the target is 0, so stopped ear-back must play at most 160.
        EXPECT_NEAR(peak, kTone * step.gain.value_or(0.0f), kTone * 0.02);
    }
}

} // namespace
