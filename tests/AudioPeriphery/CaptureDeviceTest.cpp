// The older capture device on the virtual audio device: captured PCM reaches the capture delegate
// and the playback delegate's PCM reaches the speaker; interruptions, background moves, route
// changes and media-services events stop and restart both units as they should; failing unit
// initialisations are retried on both units.
#include <gtest/gtest.h>

#include <algorithm>

#include "Audio/TRVAudioModule/TRVAudioCaptureDevice.h"
#include "Audio/TRVAudioModule/TRVAudioIONotifications.h"
#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"
#include "Platform/AudioToolbox/AudioDevice.h"
#include "Platform/UIKit/UIApplication.h"
#include "tests/AudioModule/AudioTestSupport.h"

using namespace trv::audiotest;

namespace {

// Capture, playback, session and set-up delegate in one: records what it is told.
class Recorder : public TRVAudioCaptureDataDelegate, public TRVAudioCaptureSetUpDelegate {
public:
    // Each block's byte size and frame count are kept for the block-size checks, and its 16-bit
    // samples (bytes / 2) are appended to captured.
    void onCaptured(AudioBufferList& list, uint32_t frames) override {
        std::lock_guard lock(mutex);
        const auto& b = list.mBuffers.at(0);
        blockBytes.push_back(b.mDataByteSize);
        frameCounts.push_back(frames);
        const auto* s = static_cast<const int16_t*>(b.mData);
        captured.insert(captured.end(), s, s + b.mDataByteSize / 2);
    }
    // Counts only the calls that come with a time stamp; a test compares this with the number of
    // blocks.
    void onCaptured(AudioBufferList&, uint32_t, const AudioTimeStamp* timestamp) override {
        if (timestamp) ++timestamped;
    }
    // Fills each playback block with a ramp that starts at 1, so the sink can tell delegate audio
    // from the silence before it.
    void onPlayback(AudioBufferList& list, uint32_t frames) override {
        auto* s = static_cast<int16_t*>(list.mBuffers.at(0).mData);
        for (uint32_t i = 0; i < frames; ++i) s[i] = nextPlayed++;
    }
    void TRVAudioSessionInterruptionBegan() override { ++began; }
    void TRVAudioSessionInterruptionEnded() override { ++ended; }
    void TRVAudioRouteChanged(const NSNotification&) override { ++routeChanges; }
    void onTRVAudioCaptureInit() override { ++inits; }
    void onTRVAudioCaptureStarted() override { ++starts; }

    size_t capturedSamples() {
        std::lock_guard lock(mutex);
        return captured.size();
    }
    // Waits for `samples` more captured samples than there are now.
    bool waitForMore(size_t samples) {
        const size_t target = capturedSamples() + samples;
        return WaitUntil([&] { return capturedSamples() >= target; }, 10s);
    }

    std::mutex mutex;
    std::vector<int16_t> captured;
    std::vector<uint32_t> blockBytes, frameCounts;
    std::atomic<int> timestamped{0}, began{0}, ended{0}, routeChanges{0}, inits{0}, starts{0};
    std::atomic<int16_t> nextPlayed{1};
};

class LegacyCaptureDevice : public ::testing::Test {
protected:
    void SetUp() override {
        AVAudioSession::sharedInstance()->reset();
        AudioDevice::setCurrentDevice(audio_);
        auto next = std::make_shared<int16_t>(0);
        // The microphone delivers a ramp over every sample of every channel that wraps through
        // int16, which lets the tests count breaks in continuity.
        audio_->setSource([next](int16_t* s, UInt32 frames, UInt32 channels, Float64) {
            for (UInt32 i = 0; i < frames * channels; ++i) s[i] = (*next)++;
        });
        // Everything the speaker receives is kept under playedMutex_ for the playback checks.
        audio_->setSink([this](const int16_t* s, UInt32 frames, UInt32 channels, Float64) {
            std::lock_guard lock(playedMutex_);
            played_.insert(played_.end(), s, s + frames * channels);
        });
        TRVAudioModuleUtil::sharedInstance()->setLogDelegate(log_);
        // Counts how often a capture device announces its release; the token lets TearDown remove
        // the observer.
        uninitToken_ = NSNotificationCenter::defaultCenter()->addObserver(kTRVAudioCaptureUnInitNotificationName,
                                                                         [this](const NSNotification&) { ++uninits_; });
        param_->setCategory(AVAudioSessionCategoryPlayAndRecord);
        param_->setOptions(AVAudioSessionCategoryOptionAllowBluetooth | AVAudioSessionCategoryOptionDefaultToSpeaker);
        param_->setMode(AVAudioSessionModeDefault);
        param_->setCaptureSampleRate(44100);
        param_->setPlaybackSampleRate(44100);
    }
    void TearDown() override {
        // The device is destroyed first, while the observer, the log delegate and the virtual
        // device are still in place for its teardown.
        device_.reset();
        NSNotificationCenter::defaultCenter()->removeObserver(uninitToken_);
        TRVAudioModuleUtil::sharedInstance()->setLogDelegate({});
        AudioDevice::setCurrentDevice(nullptr);
    }
    std::shared_ptr<TRVAudioCaptureDevice> open() {
        // initWithParaCtx yields null when set-up fails, which the failure cases rely on; the data
        // and session delegates are only set on a device that exists.
        device_ = TRVAudioCaptureDevice::initWithParaCtx(param_, recorder_);
        if (device_) {
            device_->setCaptureDelegate(recorder_);
            device_->setDelegate(recorder_);
        }
        return device_;
    }
    // Both units run, each on one device stream.
    void expectRunning() {
        // Started state with exactly one stream per side, plus fresh captured samples, means both
        // units run.
        EXPECT_EQ(device_->state(), TRVAudioCaptureDevice::kStarted);
        EXPECT_EQ(audio_->openCaptureStreams(), 1);
        EXPECT_EQ(audio_->openPlaybackStreams(), 1);
        EXPECT_TRUE(recorder_->waitForMore(4096)) << "captured PCM arrives";
    }
    // Stopped means the given state and no open stream on either side.
    void expectStopped(int64_t state) {
        EXPECT_EQ(device_->state(), state);
        EXPECT_EQ(audio_->openCaptureStreams(), 0);
        EXPECT_EQ(audio_->openPlaybackStreams(), 0);
    }
    static void post(const char* name) { NSNotificationCenter::defaultCenter()->post(name); }

    std::shared_ptr<VirtualAudioDevice> audio_ = VirtualAudioDevice::make();
    std::shared_ptr<TRVAudioModuleParamContext> param_ = std::make_shared<TRVAudioModuleParamContext>();
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
    std::shared_ptr<UtilLog> log_ = std::make_shared<UtilLog>();
    std::shared_ptr<TRVAudioCaptureDevice> device_;
    std::mutex playedMutex_;
    std::vector<int16_t> played_;
    std::atomic<int> uninits_{0};
    NSNotificationObserverToken uninitToken_;
};

TEST_F(LegacyCaptureDevice, CapturesTheMicrophoneAndPlaysThePlaybackDelegate) {
    ASSERT_TRUE(open());
    EXPECT_EQ(recorder_->inits.load(), 1);
    EXPECT_EQ(recorder_->starts.load(), 1);
    // Without pre-processing the plain I/O unit is used with gain control off.
    EXPECT_TRUE(log_->contains("[Audio][IO] setupAudioComponentInstance: AudioUnit is using RIOC"));
    EXPECT_TRUE(log_->contains("[Audio][IO] setupInputAudioUnit: inputAudioUnit EnableAGC Global 0"));
    EXPECT_EQ(AVAudioSession::sharedInstance()->category(), AVAudioSessionCategoryPlayAndRecord);
    EXPECT_TRUE(AVAudioSession::sharedInstance()->isActive());
    expectRunning();
    // The playback delegate is set only once the device runs, so the speaker gets silence first.
    device_->setPlaybackDelegate(recorder_);
    ASSERT_TRUE(recorder_->waitForMore(10 * 1024));
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::lock_guard lock(playedMutex_);
            // Waits until more than 4096 non-zero samples have reached the speaker.
            return std::count(played_.begin(), played_.end(), int16_t{0}) + 4096 < static_cast<long>(played_.size());
        },
        10s));
    // Destroying the device posts the release notification exactly once and closes both streams.
    device_.reset();
    EXPECT_EQ(uninits_.load(), 1);
    EXPECT_EQ(audio_->openCaptureStreams(), 0);
    EXPECT_EQ(audio_->openPlaybackStreams(), 0);

    // The microphone's ramp arrives whole, in full blocks of the capture format, with time stamps.
    std::lock_guard lock(recorder_->mutex);
    // Every block is complete mono 16-bit: its byte count is twice its frame count.
    for (size_t i = 0; i < recorder_->frameCounts.size(); ++i) EXPECT_EQ(recorder_->blockBytes[i], recorder_->frameCounts[i] * 2);
    size_t breaks = 0;
    for (size_t i = 1; i < recorder_->captured.size(); ++i)
        breaks += static_cast<int16_t>(recorder_->captured[i - 1] + 1) != recorder_->captured[i] ? 1 : 0;
    EXPECT_EQ(breaks, 0u);
    // Every captured block also reached the time-stamped callback with a stamp.
    EXPECT_EQ(recorder_->timestamped.load(), static_cast<int>(recorder_->frameCounts.size()));
    // Silence until the playback delegate is set, then its ramp from 1 without a gap.
    std::lock_guard playedLock(playedMutex_);
    // The ramp from the delegate starts at 1, so the first non-zero sample must be 1 and
    // everything after it must follow without a gap.
    const auto first = std::find_if(played_.begin(), played_.end(), [](int16_t s) { return s != 0; });
    ASSERT_NE(first, played_.end());
    EXPECT_EQ(*first, 1);
    int16_t expected = 1;
    size_t gaps = 0;
    for (auto it = first; it != played_.end(); ++it) gaps += *it != expected++ ? 1 : 0;
    EXPECT_EQ(gaps, 0u);
}

TEST_F(LegacyCaptureDevice, VoiceProcessingUnitTakesTheGainControlSetting) {
    // Pre-processing selects the voice-processing unit, and the gain-control flag is passed
    // through to its AGC property, read back here.
    param_->setIsUseAudioPreProcess(true);
    param_->setEnableAgc(true);
    ASSERT_TRUE(open());
    EXPECT_TRUE(log_->contains("[Audio][IO] setupAudioComponentInstance: AudioUnit is using VPIO"));
    EXPECT_TRUE(log_->contains("[Audio][IO] setupInputAudioUnit: inputAudioUnit EnableAGC Global 1"));
    UInt32 agc = 0;
    UInt32 size = sizeof agc;
    ASSERT_EQ(AudioUnitGetProperty(device_->inputAudioUnit(), kAUVoiceIOProperty_VoiceProcessingEnableAGC,
                                   kAudioUnitScope_Global, 0, &agc, &size),
              noErr);
    EXPECT_EQ(agc, 1u);
    expectRunning();
}

TEST_F(LegacyCaptureDevice, MutedCaptureDeliversZeroedFullBlocks) {
    // When muted, blocks still arrive full size but every sample is zero.
    param_->setIsMuted(true);
    ASSERT_TRUE(open());
    ASSERT_TRUE(recorder_->waitForMore(8 * 1024));
    device_.reset();
    std::lock_guard lock(recorder_->mutex);
    for (size_t i = 0; i < recorder_->frameCounts.size(); ++i) EXPECT_EQ(recorder_->blockBytes[i], recorder_->frameCounts[i] * 2);
    EXPECT_EQ(std::count(recorder_->captured.begin(), recorder_->captured.end(), int16_t{0}),
              static_cast<long>(recorder_->captured.size()));
}

TEST_F(LegacyCaptureDevice, InterruptionStopsBothUnitsAndItsEndRestartsThem) {
    ASSERT_TRUE(open());
    expectRunning();
    AVAudioSession::sharedInstance()->postInterruption(AVAudioSessionInterruptionTypeBegan);
    EXPECT_EQ(recorder_->began.load(), 1);
    // A begun interruption sets the interrupted flag and leaves both units in the set-up state
    // with no open streams.
    EXPECT_TRUE(device_->wasAudioInterreputed());
    expectStopped(TRVAudioCaptureDevice::kSetUp);
    // An end without the resume option is no end.
    AVAudioSession::sharedInstance()->postInterruption(AVAudioSessionInterruptionTypeEnded);
    expectStopped(TRVAudioCaptureDevice::kSetUp);
    AVAudioSession::sharedInstance()->postInterruption(AVAudioSessionInterruptionTypeEnded,
                                                       AVAudioSessionInterruptionOptionShouldResume);
    EXPECT_EQ(recorder_->ended.load(), 1);
    // The restart calls the started delegate a second time.
    EXPECT_EQ(recorder_->starts.load(), 2);
    expectRunning();
    // The secondary-audio hint does the same.
    AVAudioSession::sharedInstance()->postSilenceSecondaryAudioHint(AVAudioSessionSilenceSecondaryAudioHintTypeBegin);
    expectStopped(TRVAudioCaptureDevice::kSetUp);
    AVAudioSession::sharedInstance()->postSilenceSecondaryAudioHint(AVAudioSessionSilenceSecondaryAudioHintTypeEnd);
    expectRunning();
}

TEST_F(LegacyCaptureDevice, InterruptionEndedInTheBackgroundRestartsOnTheWayBack) {
    ASSERT_TRUE(open());
    expectRunning();
    AVAudioSession::sharedInstance()->postInterruption(AVAudioSessionInterruptionTypeBegan);
    // Background entry comes after the interruption began, so its end is seen while in the
    // background.
    post(UIApplicationDidEnterBackgroundNotification);
    EXPECT_TRUE(device_->isEnterBackground());
    AVAudioSession::sharedInstance()->postInterruption(AVAudioSessionInterruptionTypeEnded,
                                                       AVAudioSessionInterruptionOptionShouldResume);
    // The end is reported, but the units stay stopped until the foreground notification restarts
    // them and clears both flags.
    EXPECT_EQ(recorder_->ended.load(), 1);
    expectStopped(TRVAudioCaptureDevice::kSetUp);
    post(UIApplicationWillEnterForegroundNotification);
    EXPECT_FALSE(device_->isEnterBackground());
    EXPECT_FALSE(device_->wasAudioInterreputed());
    expectRunning();
}

TEST_F(LegacyCaptureDevice, RouteChangeRestartsAfterAnInterruptionAndPinsTheNewInput) {
    ASSERT_TRUE(open());
    ASSERT_TRUE(device_->device());
    // Before any route change the input is the built-in microphone.
    EXPECT_EQ(device_->device()->port()->portType, AVAudioSessionPortBuiltInMic);
    const auto session = AVAudioSession::sharedInstance();
    session->postInterruption(AVAudioSessionInterruptionTypeBegan);
    // A category change is no device change: nothing restarts.
    session->postRouteChange(AVAudioSessionRouteChangeReasonCategoryChange);
    // The delegate still hears every route change, whatever its reason.
    EXPECT_EQ(recorder_->routeChanges.load(), 1);
    expectStopped(TRVAudioCaptureDevice::kSetUp);

    // A wired headset port with the UID the checks below look for.
    const auto headset = std::make_shared<const AVAudioSessionPortDescription>(
        AVAudioSessionPortDescription{AVAudioSessionPortHeadsetMic, "Headset Microphone", "wired-headset", {}, nullptr});
    const auto previous = session->currentRoute();
    auto route = std::make_shared<AVAudioSessionRouteDescription>(*previous);
    route->inputs = {headset};
    auto inputs = session->availableInputs();
    // The headset is put at the front of the available inputs as well as into the route.
    inputs.insert(inputs.begin(), headset);
    session->setRoute(route, inputs);
    // A new device with the previous route restarts the interrupted units, pins the headset as the
    // device's input and makes it the session's preferred input.
    session->postRouteChange(AVAudioSessionRouteChangeReasonNewDeviceAvailable, previous);
    EXPECT_EQ(recorder_->routeChanges.load(), 2);
    EXPECT_FALSE(device_->wasAudioInterreputed());
    ASSERT_TRUE(device_->device());
    EXPECT_EQ(device_->device()->port()->UID, "wired-headset");
    ASSERT_TRUE(session->preferredInput());
    EXPECT_EQ(session->preferredInput()->UID, "wired-headset");
    expectRunning();
}

TEST_F(LegacyCaptureDevice, MediaServicesResetReplacesBothUnitsWithoutLeavingTheOldOnesRunning) {
    ASSERT_TRUE(open());
    expectRunning();
    const auto session = AVAudioSession::sharedInstance();
    session->postMediaServicesWereLost();
    EXPECT_FALSE(session->isActive());
    session->postMediaServicesWereReset();
    EXPECT_TRUE(session->isActive());
    // The reset starts the units again, calling the started delegate a second time.
    EXPECT_EQ(recorder_->starts.load(), 2);
    // One stream per side: the units from before the reset were released, not left playing.
    expectRunning();
    device_.reset();
    EXPECT_EQ(audio_->openCaptureStreams(), 0);
    EXPECT_EQ(audio_->openPlaybackStreams(), 0);
}

TEST_F(LegacyCaptureDevice, CloseStopsEverythingAndOpenStartsAgain) {
    ASSERT_TRUE(open());
    // Closing frees both units, so stopping again returns false and logs that audio has not
    // started.
    device_->closeAudioCaptureDevice();
    EXPECT_FALSE(device_->inputAudioUnit());
    EXPECT_FALSE(device_->outputAudioUnit());
    expectStopped(TRVAudioCaptureDevice::kSetUp);
    EXPECT_FALSE(device_->stopAudioUnit());
    EXPECT_TRUE(log_->contains("[Audio][IO] stopAudioUnit error : audio not start"));
    // Opening starts both units again, and a reset of the capture device leaves them running.
    device_->openAudioCaptureDevice();
    expectRunning();
    device_->resetAudioCaptureDevice();
    expectRunning();
}

// Failed initialisations of the I/O units, in the order made (input unit, then output unit).
struct InitFailureCase {
    // Names the parameterised case in test output.
    const char* name;
    // How many calls to AudioUnitInitialize fail in a row before it succeeds.
    int failures;
    // Whether opening should still produce a device.
    bool created;
};

class LegacyCaptureDeviceInit : public LegacyCaptureDevice, public ::testing::WithParamInterface<InitFailureCase> {};

TEST_P(LegacyCaptureDeviceInit, RetriesBothUnitsThenGivesUp) {
    // The injected failures are reset to 0 straight after opening, so later starts are unaffected.
    AudioUnitTestingFailInitializations(GetParam().failures);
    const bool created = open() != nullptr;
    AudioUnitTestingFailInitializations(0);
    ASSERT_EQ(created, GetParam().created);
    if (created) {
        EXPECT_TRUE(log_->contains("[Audio][IO] initializeAudioUnit: AudioUnitInitialize failed error"));
        expectRunning();
        return;
    }
    // With 8 failures set-up gives up, logging the failure count 3, releasing the device once and
    // leaving no stream open; with 6 a device still comes up.
    EXPECT_TRUE(log_->contains("[Audio][IO] initializeAudioUnit: AudioUnitInitialize failed 3 error"));
    EXPECT_EQ(uninits_.load(), 1) << "the failed device was released";
    EXPECT_EQ(audio_->openCaptureStreams(), 0);
    EXPECT_EQ(audio_->openPlaybackStreams(), 0);
}

// The name generator uses each case's name as the test's suffix.
INSTANTIATE_TEST_SUITE_P(Table, LegacyCaptureDeviceInit,
                         ::testing::Values(InitFailureCase{"InputUnitOnce", 1, true},
                                           InitFailureCase{"BothUnitsThrice", 6, true},
                                           InitFailureCase{"BothUnitsEveryTime", 8, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
