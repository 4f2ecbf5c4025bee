// The session policy and the reactions to session and application notifications.
#include <gtest/gtest.h>

#include "Audio/TRVAudioModule/TRVAudioManager.h"
#include "Platform/AudioToolbox/AudioDevice.h"
#include "Platform/UIKit/UIApplication.h"
#include "tests/AudioModule/AudioTestSupport.h"

using namespace trv::audiotest;

namespace {

// Counts each session-delegate callback in atomic counters that the tests read after posting
// notifications.
class SessionEvents : public TRVAudioModuleSessionDelegate {
public:
    void onAudioSessionInterruptionBegan() override { ++began; }
    void onAudioSessionInterruptionEnded() override { ++ended; }
    void onAudioRouteChanged(const NSNotification&) override { ++routes; }
    std::atomic<int> began{0}, ended{0}, routes{0};
};

class Session : public ::testing::Test {
protected:
    // The shared session fake is reset and a fresh virtual device made current before each test;
    // the parameters are only filled here and reach the manager in setUp().
    void SetUp() override {
        AVAudioSession::sharedInstance()->reset();
        AudioDevice::setCurrentDevice(device_);
        params_->setCategory(AVAudioSessionCategoryPlayAndRecord);
        params_->setOptions(5);
        params_->setMode(AVAudioSessionModeDefault);
        // With deactivation disabled, freeing the module must leave the session active, as the
        // first test checks.
        params_->setDisableDeactivateAudioSession(true);
    }
    void TearDown() override {
        // The module is freed while the virtual device is still current, and only then is the
        // device cleared.
        TRVAudioManager::sharedInstance()->freeAudioModuleResource();
        AudioDevice::setCurrentDevice(nullptr);
    }
    // Kept apart from SetUp so each test can arrange session failures or parameter flags before
    // the manager applies its policy.
    void setUp() {
        const auto manager = TRVAudioManager::sharedInstance();
        manager->setupAudioCaptureWithParaCtx(params_, {}, log_);
        manager->setSessionDelegate(events_);
    }
    static void post(const char* name) { NSNotificationCenter::defaultCenter()->post(name); }
    bool capturing() { return TRVAudioCPManager::sharedInstance()->isCaptureing(); }

    std::shared_ptr<VirtualAudioDevice> device_ = VirtualAudioDevice::make();
    std::shared_ptr<TRVAudioModuleParamContext> params_ = std::make_shared<TRVAudioModuleParamContext>();
    std::shared_ptr<ModuleLog> log_ = std::make_shared<ModuleLog>();
    std::shared_ptr<SessionEvents> events_ = std::make_shared<SessionEvents>();
};

TEST_F(Session, PolicyAppliesSettingsAndRestoresTheApplications) {
    const auto session = AVAudioSession::sharedInstance();
    // An Ambient category with option 1 set beforehand is what the policy must record as the
    // original and put back when the module is freed.
    session->setCategory(AVAudioSessionCategoryAmbient, 1, nullptr);
    // A failing unchecked step must not fail the checked one after it.
    session->failNext(AVAudioSessionOperation::SetPreferredIOBufferDuration, nullptr);
    setUp();
    EXPECT_EQ(session->category(), AVAudioSessionCategoryPlayAndRecord);
    EXPECT_EQ(session->categoryOptions(), 5u);
    EXPECT_TRUE(session->isActive());
    EXPECT_FALSE(log_->contains("set audioSession Category error"));
    // The category that was active before setUp is kept in the parameter context.
    EXPECT_EQ(params_->originalCategory(), AVAudioSessionCategoryAmbient);
    TRVAudioManager::sharedInstance()->freeAudioModuleResource();
    // Freeing the module restores both the original category and its options.
    EXPECT_EQ(session->category(), AVAudioSessionCategoryAmbient);
    EXPECT_EQ(session->categoryOptions(), 1u);
    EXPECT_TRUE(session->isActive()) << "the facade keeps the session active";
}

TEST_F(Session, FailedStepStopsThePolicy) {
    const auto session = AVAudioSession::sharedInstance();
    // Only the SetMode step fails, and the error's message busy is what the log line carries.
    session->failNext(AVAudioSessionOperation::SetMode, NSError::make("AVAudioSession", 561017449, "busy"));
    setUp();
    EXPECT_TRUE(log_->contains("[Audio][Device]  set audioSession Mode error : busy"));
    // Activation would come after the mode step, so the session stays inactive once that step
    // fails.
    EXPECT_FALSE(session->isActive()) << "later steps are not done";
    EXPECT_TRUE(capturing()) << "the module runs on the session as it is";
}

TEST_F(Session, DisabledConfigurationLeavesTheSessionAlone) {
    // With this flag the session keeps the reset defaults: SoloAmbient, a preferred buffer
    // duration of 0 and no activation.
    params_->setDisEnableAudioSessionConfigration(true);
    setUp();
    const auto session = AVAudioSession::sharedInstance();
    EXPECT_EQ(session->category(), AVAudioSessionCategorySoloAmbient);
    EXPECT_EQ(session->preferredIOBufferDuration(), 0.0);
    EXPECT_FALSE(session->isActive());
}

TEST_F(Session, InterruptionStopsAndRestartsInTheForeground) {
    setUp();
    ASSERT_TRUE(capturing());
    const auto session = AVAudioSession::sharedInstance();
    // A begun interruption stops capture and closes both the capture and playback streams of the
    // device.
    session->postInterruption(AVAudioSessionInterruptionTypeBegan);
    EXPECT_EQ(events_->began.load(), 1);
    EXPECT_FALSE(capturing());
    EXPECT_EQ(device_->openCaptureStreams(), 0);
    EXPECT_EQ(device_->openPlaybackStreams(), 0);
    // Options 0 lack ShouldResume, so neither the delegate nor capture reacts.
    session->postInterruption(AVAudioSessionInterruptionTypeEnded, 0);
    EXPECT_EQ(events_->ended.load(), 0) << "an end without the resume option is ignored";
    EXPECT_FALSE(capturing());
    // With ShouldResume the delegate hears the end once and capture and playback are open again.
    session->postInterruption(AVAudioSessionInterruptionTypeEnded, AVAudioSessionInterruptionOptionShouldResume);
    EXPECT_EQ(events_->ended.load(), 1);
    EXPECT_TRUE(capturing());
    EXPECT_EQ(device_->openPlaybackStreams(), 1);
}

TEST_F(Session, InterruptionEndingInTheBackgroundWaitsForTheForeground) {
    setUp();
    const auto session = AVAudioSession::sharedInstance();
    // Entering the background by itself leaves capture running.
    post(UIApplicationDidEnterBackgroundNotification);
    EXPECT_TRUE(capturing()) << "the background alone stops nothing";
    session->postInterruption(AVAudioSessionInterruptionTypeBegan);
    // An end that comes in the background still reaches the delegate, but capture stays stopped
    // until the foreground returns.
    session->postInterruption(AVAudioSessionInterruptionTypeEnded, AVAudioSessionInterruptionOptionShouldResume);
    EXPECT_FALSE(capturing());
    EXPECT_EQ(events_->ended.load(), 1);
    // Another category set while away shows that the return to the foreground applies the policy
    // again.
    session->setCategory(AVAudioSessionCategoryAmbient, nullptr);
    post(UIApplicationWillEnterForegroundNotification);
    EXPECT_TRUE(capturing());
    EXPECT_EQ(session->category(), AVAudioSessionCategoryPlayAndRecord) << "the policy is applied again";
    // The restart on return clears the interrupted flag.
    EXPECT_FALSE(TRVAudioCPManager::sharedInstance()->wasAudioInterreputed());
}

TEST_F(Session, RouteChangesUpdateDevicesOnlyForArrivalsAndRemovals) {
    setUp();
    const auto session = AVAudioSession::sharedInstance();
    auto headset = std::make_shared<AVAudioSessionPortDescription>();
    headset->portType = AVAudioSessionPortHeadsetMic;
    headset->portName = "Headset Microphone";
    headset->UID = "headset";
    // A copy of the current route with only its inputs replaced, so the outputs stay as they were;
    // the headset is also the only available input.
    auto route = std::make_shared<AVAudioSessionRouteDescription>(*session->currentRoute());
    route->inputs = {headset};
    session->setRoute(route, {headset});

    // A category change reaches the delegate and the log but does not switch the input device.
    session->postRouteChange(AVAudioSessionRouteChangeReasonCategoryChange);
    EXPECT_EQ(events_->routes.load(), 1);
    EXPECT_NE(TRVAudioCPManager::sharedInstance()->inputDevice()->port()->UID, "headset");
    EXPECT_TRUE(log_->contains("Audio route changed: CategoryChange to :AVAudioSessionCategoryPlayAndRecord"));

    // The interruption stops capture so the next route change can show that a device arrival
    // restarts it.
    session->postInterruption(AVAudioSessionInterruptionTypeBegan);
    ASSERT_FALSE(capturing());
    // A new device switches the input to the headset, makes it the preferred input and restarts
    // capture.
    session->postRouteChange(AVAudioSessionRouteChangeReasonNewDeviceAvailable);
    EXPECT_EQ(events_->routes.load(), 2);
    EXPECT_EQ(TRVAudioCPManager::sharedInstance()->inputDevice()->port()->UID, "headset");
    EXPECT_TRUE(capturing()) << "a device arrival restarts what an interruption stopped";
    EXPECT_EQ(session->preferredInput()->UID, "headset");
}

TEST_F(Session, MediaServicesLostDeactivatesTheSession) {
    setUp();
    const auto session = AVAudioSession::sharedInstance();
    // Losing media services deactivates the session; the reset notification reactivates it and
    // capture runs again.
    session->postMediaServicesWereLost();
    EXPECT_FALSE(session->isActive());
    session->postMediaServicesWereReset();
    EXPECT_TRUE(session->isActive());
    EXPECT_TRUE(capturing());
}

// A plain test without the fixture, so it resets the shared session itself.
TEST(SessionWrapper, OptionsDevicesAndRouteText) {
    AVAudioSession::sharedInstance()->reset();
    const auto session = AVAudioSession::sharedInstance();
    session->setCategory(AVAudioSessionCategoryPlayAndRecord, 8, nullptr);
    // The expected results trace how the current option bits combine with the two flags: current 8
    // gives 4, current 1 gives 5, and current 0 gives 12 whether the first flag is true or false.
    EXPECT_EQ(TRVAudioSession::optionsWithCurrent(true, false), 4u);
    session->setCategory(AVAudioSessionCategoryPlayAndRecord, 1, nullptr);
    EXPECT_EQ(TRVAudioSession::optionsWithCurrent(true, false), 5u);
    session->setCategory(AVAudioSessionCategoryPlayAndRecord, 0, nullptr);
    EXPECT_EQ(TRVAudioSession::optionsWithCurrent(true, true), 12u);
    EXPECT_EQ(TRVAudioSession::optionsWithCurrent(false, true), 12u);

    auto port = std::make_shared<AVAudioSessionPortDescription>();
    port->UID = "p";
    auto front = std::make_shared<AVAudioSessionDataSourceDescription>();
    front->dataSourceID = 1;
    auto back = std::make_shared<AVAudioSessionDataSourceDescription>();
    back->dataSourceID = 2;
    // Devices with the same port and no data source compare equal; the same port with different
    // data source IDs does not.
    EXPECT_TRUE(TRVAudioiOSDevice(port, nullptr).isEqual(TRVAudioiOSDevice(port, nullptr)));
    EXPECT_FALSE(TRVAudioiOSDevice(port, front).isEqual(TRVAudioiOSDevice(port, back)));
    // The route has a single input device, so there is no microphone location to switch to.
    EXPECT_FALSE(TRVAudioSession::switchCurrentRouteMicrophoneLocation()) << "a single input device";

    auto empty = std::make_shared<AVAudioSessionRouteDescription>();
    // An empty route still produces its layout text, and with no ports the route type reads no
    // port type.
    EXPECT_EQ(TRVAudioModuleUtil::getRouteDesc(empty), " \n \n");
    session->setRoute(empty, {});
    EXPECT_EQ(TRVAudioSession::getCurrentAudioRouteType(), "no port type");
}

} // namespace
