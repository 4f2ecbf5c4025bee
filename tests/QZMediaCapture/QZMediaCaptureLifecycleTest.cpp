// Construction, the media session's authorisation checks, take-down and the process-wide
// services a capture object resets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "Platform/AVFoundation/AVCaptureAuthorization.h"
#include "QZCommon/DataStore/QZDataSetting.h"
#include "QZCommon/QZMediaCaptureUtils.h"
#include "QZCommon/QZSwitchClassify.h"
#include "QZMacro/QZServerAddress.h"
#include "QZMediaCapture/QZMediaCaptureImpl.h"
#include "QZMediaCapture/TRVLiveStreaming.h"
#include "TRVBasicModuleFramework/TRVConsoleLogger.h"
#include "TRVBasicModuleFramework/TRVLocationManager.h"
#include "TRVBasicModuleFramework/TRVLogger.h"
#include "TRVBasicModuleFramework/TRVSpeedUploadManager.h"
#include "TRVCoder/TRVAVBaseTimer.h"
#include "TRVCoder/TRVAVSendManager.h"
#include "TRVCoder/TRVMonitorDataTransfer.h"
#include "TRVCoder/TRVSEIManager.h"
#include "tests/support/capture/CaptureTestSupport.h"

using namespace trv::capturetest;

namespace {

const std::string kUrl = "rtmp://127.0.0.1:1/live/lifecycle";

// Each test gets fresh TempDocuments and LogCapture members. TearDown resets the process-wide
// settings tests change, so one test's state does not leak into the next.
class QZMediaCaptureLifecycle : public ::testing::Test {
protected:
    void TearDown() override {
        // Statuses set through this call are process-wide, so they are reset before the next test.
        AVCaptureDeviceResetAuthorizationStatuses();
        // A console level set by a test is process-wide: the next test starts without one.
        QZMediaCapture::setConsoleTraceLevel(-1);
    }
    TempDocuments documents_;
    LogCapture log_;
};

// Construction returns null in three cases, each checked below: an audio sample rate of 48000
// refused by the parameter check, a bare video configuration at 61 fps, and a null configuration.
// A refused check logs its own line, and the audio case also logs the overall failure line.
TEST_F(QZMediaCaptureLifecycle, InvalidConfigurationFailsConstruction) {
    auto config = makeConfiguration(QZ_HAVE_AV);
    config->sQZAudioParaCtx->samplerate = 48000;
    EXPECT_FALSE(QZMediaCapture::initLiveStream(kUrl, config));
    EXPECT_TRUE(log_.contains("音频采样率参数不合法"));
    EXPECT_TRUE(log_.contains("---参数不合法，直播类初始化失败---"));

    // initLiveStream also accepts a video configuration on its own; 61 fps is refused by its
    // check.
    auto video = QZVideoParaCtxConfiguration::defaultVideoConfiguration(3);
    video->fps = 61;
    EXPECT_FALSE(QZMediaCapture::initLiveStream(kUrl, video));
    EXPECT_TRUE(log_.contains("视频帧率参数不合法"));
    EXPECT_FALSE(QZMediaCapture::initLiveStream(kUrl, std::shared_ptr<QZLiveStreamingParaCtxConfiguration>()));
}

// Weak pointers to seven shared instances are taken before construction. After a construction that
// fails its parameter check, every one must have expired, so that failed object's take-down
// released them.
TEST_F(QZMediaCaptureLifecycle, DroppingTheObjectResetsTheProcessWideServices) {
    const std::weak_ptr<TRVAVSendManager> sender = TRVAVSendManager::shareInstance();
    const std::weak_ptr<TRVAVBaseTimer> timer = TRVAVBaseTimer::shareInstance();
    const std::weak_ptr<TRVSEIManager> sei = TRVSEIManager::shareInstance();
    const std::weak_ptr<TRVMonitorDataTransfer> monitor = TRVMonitorDataTransfer::shareInstance();
    const std::weak_ptr<QZServerAddress> book = QZServerAddress::shareInstance();
    const std::weak_ptr<QZSwitchClassify> classify = QZSwitchClassify::shareInstance();
    const std::weak_ptr<TRVSpeedUploadManager> speed = TRVSpeedUploadManager::shareInstance();
    // Even an object whose configuration check failed.
    auto config = makeConfiguration(QZ_HAVE_AUDIO);
    // A bitrate of 1 makes the audio check fail.
    config->sQZAudioParaCtx->bitrate = 1;
    EXPECT_FALSE(QZMediaCapture::initLiveStream(kUrl, config));
    EXPECT_TRUE(sender.expired());
    EXPECT_TRUE(timer.expired());
    EXPECT_TRUE(sei.expired());
    EXPECT_TRUE(monitor.expired());
    EXPECT_TRUE(book.expired());
    EXPECT_TRUE(classify.expired());
    EXPECT_TRUE(speed.expired());
}

// One row of the authorisation table. It gives the stream type to build, the medium whose status
// is set, that status, whether construction must succeed, and the refusal log line, or null when
// none is expected.
struct AuthorisationCase {
    const char* name;
    QZOutputStreamType type;
    AVMediaType medium;
    AVAuthorizationStatus status;
    bool constructs;
    const char* line;
};

// gtest uses PrintTo to show a parameter, so a failing row is reported by its name.
void PrintTo(const AuthorisationCase& c, std::ostream* os) { *os << c.name; }

class Authorisation : public QZMediaCaptureLifecycle, public ::testing::WithParamInterface<AuthorisationCase> {};

// Sets one medium's status, then builds an object of the row's type. Only types that carry that
// medium are refused, and a refusal logs both the medium's line and the module failure line.
TEST_P(Authorisation, RefusedMediumFailsOnlyThePushesThatCarryIt) {
    const auto c = GetParam();
    AVCaptureDeviceSetAuthorizationStatusForMediaType(c.medium, c.status);
    auto capture = QZMediaCapture::initLiveStream(kUrl, makeConfiguration(c.type));
    EXPECT_EQ(capture != nullptr, c.constructs);
    if (c.line) {
        EXPECT_TRUE(log_.contains(c.line));
        EXPECT_TRUE(log_.contains("音视频采集编码模块初始化失败..."));
    }
    // Objects that did construct are taken down, so their shared services are released before the
    // next row.
    if (capture) capture->unInitLiveStream();
}

// The rows pair a denied or restricted camera or microphone with stream types that do and do not
// carry it. NotDetermined is not a refusal, so the video-only row still constructs. The lambda
// turns each row's name into the test's name.
INSTANTIATE_TEST_SUITE_P(
    Media, Authorisation,
    ::testing::Values(
        AuthorisationCase{"CameraDeniedAudioOnly", QZ_HAVE_AUDIO, AVMediaTypeVideo, AVAuthorizationStatusDenied, true, nullptr},
        AuthorisationCase{"CameraDeniedAV", QZ_HAVE_AV, AVMediaTypeVideo, AVAuthorizationStatusDenied, false, "SDK没有相机权限"},
        AuthorisationCase{"CameraRestrictedVideo", QZ_HAVE_VIDEO, AVMediaTypeVideo, AVAuthorizationStatusRestricted, false,
                          "SDK没有相机权限"},
        AuthorisationCase{"CameraNotDeterminedVideo", QZ_HAVE_VIDEO, AVMediaTypeVideo,
                          AVAuthorizationStatusNotDetermined, true, nullptr},
        AuthorisationCase{"MicrophoneDeniedVideoOnly", QZ_HAVE_VIDEO, AVMediaTypeAudio, AVAuthorizationStatusDenied, true,
                          nullptr},
        AuthorisationCase{"MicrophoneDeniedAudio", QZ_HAVE_AUDIO, AVMediaTypeAudio, AVAuthorizationStatusDenied, false,
                          "SDK没有麦克风权限"},
        AuthorisationCase{"MicrophoneRestrictedAV", QZ_HAVE_AV, AVMediaTypeAudio, AVAuthorizationStatusRestricted, false,
                          "SDK没有麦克风权限"}),
    [](const auto& info) { return std::string(info.param.name); });

// With the microphone denied and internal audio capture chosen, the refusal line must come before
// any line mentioning audio capture. This shows the permission check runs before the microphone is
// set up.
TEST_F(QZMediaCaptureLifecycle, MicrophoneIsCheckedBeforeTheMicrophoneIsSetUp) {
    AVCaptureDeviceSetAuthorizationStatusForMediaType(AVMediaTypeAudio, AVAuthorizationStatusDenied);
    auto config = makeConfiguration(QZ_HAVE_AUDIO);
    config->sQZAudioParaCtx->isUseExternalCapture = false;
    EXPECT_FALSE(QZMediaCapture::initLiveStream(kUrl, config));
    const auto lines = log_.lines();
    // std::find compares whole lines, so the refusal must be a log line of its own.
    const auto refused = std::find(lines.begin(), lines.end(), "SDK没有麦克风权限");
    ASSERT_NE(refused, lines.end());
    // Nothing of the audio capture was touched before the refusal.
    EXPECT_EQ(std::find_if(lines.begin(), refused, [](const std::string& l) { return l.find("音频采集") != std::string::npos; }),
              refused);
}

// Without video, zoom, flash and the sync timestamp give 0, 0, false and 0. With video they give
// the video module's values: maximum zoom 1.0 and flash on. bsContent is checked for a distinct
// value for each of the three stream types.
TEST_F(QZMediaCaptureLifecycle, ZoomAndFlashComeFromTheVideoModuleOnlyWithVideo) {
    auto audioOnly = QZMediaCapture::initLiveStream(kUrl, makeConfiguration(QZ_HAVE_AUDIO));
    ASSERT_TRUE(audioOnly);
    EXPECT_EQ(audioOnly->maxZoomScale(), 0.0);
    EXPECT_EQ(audioOnly->zoomScale(), 0.0);
    EXPECT_FALSE(audioOnly->flash());
    EXPECT_EQ(QZMediaCaptureImpl::of(audioOnly)->bsContent(), 1u);
    EXPECT_EQ(audioOnly->currentSyncTimestamp(), 0u) << "no video pipeline";
    audioOnly->unInitLiveStream();

    auto withVideo = QZMediaCapture::initLiveStream(kUrl, makeConfiguration(QZ_HAVE_AV));
    ASSERT_TRUE(withVideo);
    EXPECT_EQ(withVideo->maxZoomScale(), 1.0);
    EXPECT_TRUE(withVideo->flash());
    EXPECT_EQ(QZMediaCaptureImpl::of(withVideo)->bsContent(), 0u);
    EXPECT_TRUE(log_.contains("直播推流参数设置"));
    withVideo->unInitLiveStream();

    auto videoOnly = QZMediaCapture::initLiveStream(kUrl, makeConfiguration(QZ_HAVE_VIDEO));
    ASSERT_TRUE(videoOnly);
    EXPECT_EQ(QZMediaCaptureImpl::of(videoOnly)->bsContent(), 2u);
    videoOnly->unInitLiveStream();
}

// After unInitLiveStream the error block is cleared, so a reported stream error reaches nobody. A
// push start then fails with code 0 and its own message, and a second uninit does nothing. Once
// the local pointer is gone, the weak pointer must have expired, so nothing still running holds
// the object.
TEST_F(QZMediaCaptureLifecycle, UnInitEndsTheObjectAndClearsTheErrorBlock) {
    std::weak_ptr<QZMediaCapture> weak;
    {
        auto capture = QZMediaCapture::initLiveStream(kUrl, makeConfiguration(QZ_HAVE_AUDIO));
        ASSERT_TRUE(capture);
        weak = capture;
        auto reported = std::make_shared<int>(0);
        QZMediaCaptureUtils::setErrorBlock([reported](const NSErrorPtr&) { ++*reported; });
        capture->unInitLiveStream();
        EXPECT_TRUE(log_.contains("---实例资源释放---"));
        // Reports a stream error through the shared utility; a block still set would increment
        // reported.
        QZMediaCaptureUtils::checkLiveSteamError("音频流推流出错", 19);
        EXPECT_EQ(*reported, 0);
        const auto error = startPush(*capture);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, 0);
        EXPECT_EQ(error->localizedDescription(), "直播类已释放，无法开始直播");
        capture->unInitLiveStream();  // a second call does nothing
    }
    EXPECT_TRUE(weak.expired()) << "nothing keeps an ended object";
}

// Runs twice. With no upload pending, uploadLogFile never calls its completion. With tag 1 stored,
// three private-mode lines are logged instead of uploads, and the completion still never runs.
TEST_F(QZMediaCaptureLifecycle, LogUploadFollowsTheStoredRuleAndPrivateMode) {
    // No upload pending: the public upload never answers.
    auto capture = QZMediaCapture::initLiveStream(kUrl, makeConfiguration(QZ_HAVE_AUDIO));
    ASSERT_TRUE(capture);
    bool called = false;
    capture->uploadLogFile([&called](bool) { called = true; });
    EXPECT_FALSE(called);
    capture->unInitLiveStream();

    // Pending, in private-deployment mode: nothing is uploaded at construction, by the call or
    // at the end.
    QZDataSetting::setUploadLogTag(1);
    capture = QZMediaCapture::initLiveStream(kUrl, makeConfiguration(QZ_HAVE_AUDIO));
    ASSERT_TRUE(capture);
    capture->uploadLogFile([&called](bool) { called = true; });
    capture->unInitLiveStream();
    EXPECT_FALSE(called);
    EXPECT_TRUE(log_.contains("私有化SDK不做日志上传1"));
    EXPECT_TRUE(log_.contains("私有化SDK不做日志上传3"));
    EXPECT_TRUE(log_.contains("私有化SDK不做日志上传2"));
}

// Checks the version string, the level name logged for setTraceLevel(8) as the shared classifier
// spells it, and one line for each isLogToFile setting. Custom statistics are logged as JSON with
// sorted keys, and each value keeps its type: string, integer, double or boolean.
TEST_F(QZMediaCaptureLifecycle, LoggingControlsAndVersion) {
    auto capture = QZMediaCapture::initLiveStream(kUrl, makeConfiguration(QZ_HAVE_AUDIO));
    ASSERT_TRUE(capture);
    EXPECT_EQ(QZMediaCapture::getSDKVersionID(), "V3.3.0-ios");
    EXPECT_TRUE(log_.contains("---SDK版本为:V3.3.0-ios---"));
    capture->setTraceLevel(8);
    EXPECT_TRUE(log_.contains("---设置日志级别:" + QZSwitchClassify::shareInstance()->fileLogLevel(8) + "---"));
    capture->isLogToFile(false);
    capture->isLogToFile(true);
    EXPECT_TRUE(log_.contains("---日志是否写入文件:否---"));
    EXPECT_TRUE(log_.contains("---日志是否写入文件:是---"));
    // Each kind of value keeps its kind in the reports' fields.
    capture->updateCutomStatistics(NSDictionary{{"room", "42"}, {"viewers", 7}, {"ratio", 0.5}, {"vip", true}});
    // std::nullopt logs the statistics line with nothing after the colon.
    capture->updateCutomStatistics(std::nullopt);
    EXPECT_TRUE(log_.contains("---设置自定义统计数据：{\"ratio\":0.5,\"room\":\"42\",\"viewers\":7,\"vip\":true}---"));
    EXPECT_TRUE(log_.contains("---设置自定义统计数据：---"));
    capture->unInitLiveStream();
}

// Standard error into a file for the fixture's life.
class StderrCapture {
public:
    // tmpfile gives an unnamed file that is removed when closed. The original stderr descriptor is
    // duplicated first so it can be restored, and stderr is flushed before the switch so output
    // buffered earlier does not land in the file.
    StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
        std::fflush(stderr);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    // Flushing before the restore keeps captured output from reaching the real stderr later. dup2
    // puts descriptor 2 back, and the saved copy is closed so it does not leak.
    ~StderrCapture() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::fclose(file_);
    }
    // A copy would close the same file and restore stderr a second time.
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    // Reads the whole file from its start each time, so every call returns all output since
    // construction. The flush first moves stdio's buffer into the file.
    std::string text() const {
        std::fflush(stderr);
        std::string out;
        std::rewind(file_);
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file_)) > 0;) out.append(buffer, n);
        return out;
    }

private:
    FILE* file_;
    int saved_;
};

// The application's console level holds against the library's own (construction raises it to 4),
// and once the last capture object has gone nothing more reaches the console.
TEST_F(QZMediaCaptureLifecycle, ConsoleKeepsTheApplicationsLevelAndFallsSilentAfterTheLastObject) {
    // In the first phase, application level 0 keeps the console silent through a whole object's
    // life, so no [push] line reaches stderr. After -1 removes the application's level,
    // setTraceLevel(1) keeps an info line off the console while an error line still appears. The
    // console logger stays registered while any object lives and is unregistered after the last
    // one.
    const auto console = TRVConsoleLogger::sharedInstance();
    {
        StderrCapture err;
        QZMediaCapture::setConsoleTraceLevel(0);
        auto capture = QZMediaCapture::initLiveStream(kUrl, makeConfiguration(QZ_HAVE_AUDIO));
        ASSERT_TRUE(capture);
        EXPECT_FALSE(TRVLogger::isRegistered(console));
        capture->unInitLiveStream();
        capture.reset();
        // Flushing makes pending log lines reach stderr before the captured text is read.
        TRVLogger::flush();
        EXPECT_EQ(err.text().find("[push]"), std::string::npos) << err.text();
    }

    QZMediaCapture::setConsoleTraceLevel(-1);
    auto first = QZMediaCapture::initLiveStream(kUrl, makeConfiguration(QZ_HAVE_AUDIO));
    ASSERT_TRUE(first);
    first->setTraceLevel(1);  // errors only
    auto second = QZMediaCapture::initLiveStream(kUrl, makeConfiguration(QZ_HAVE_AUDIO));
    ASSERT_TRUE(second);
    {
        StderrCapture err;
        QZLogInfo("an information line the console must not show");
        QZLogError("an error line the console shows");
        TRVLogger::flush();
        EXPECT_EQ(err.text().find("an information line"), std::string::npos) << err.text();
        EXPECT_NE(err.text().find("an error line the console shows"), std::string::npos) << err.text();
    }
    first->unInitLiveStream();
    first.reset();
    EXPECT_TRUE(TRVLogger::isRegistered(console)) << "another object is alive";
    second->unInitLiveStream();
    second.reset();
    {
        StderrCapture err;
        QZLogError("an error after the last object");
        TRVLogger::flush();
        EXPECT_FALSE(TRVLogger::isRegistered(console));
        // Empty text means not even the error line reached stderr once the last object was gone.
        EXPECT_EQ(err.text(), "");
    }
    QZMediaCapture::setConsoleTraceLevel(-1);
}

// A failed location is ignored. A located result whose district is the text null logs the line
// with the whole address empty, not only the district. Longitude and latitude print with six
// decimals, and the line appears exactly once.
TEST_F(QZMediaCaptureLifecycle, LocationEndingInNullIsStoredWithoutAddress) {
    auto capture = QZMediaCapture::initLiveStream(kUrl, makeConfiguration(QZ_HAVE_AUDIO));
    ASSERT_TRUE(capture);
    TRVLocationResult failed;
    failed.status = TRVLocationStatusFailed;
    TRVLocationManager::shareInstance()->setLocation(failed);
    TRVLocationResult located;
    located.status = TRVLocationStatusLocated;
    located.province = "Zhejiang";
    located.city = "Hangzhou";
    located.district = "null";
    located.latitude = 30.25;
    located.longitude = 120.5;
    TRVLocationManager::shareInstance()->setLocation(located);
    // The line is awaited because it may be written after setLocation returns.
    ASSERT_TRUE(log_.waitFor("当前用户定位:，经度:120.500000，纬度:30.250000", 5s));
    EXPECT_EQ(log_.count("当前用户定位"), 1u) << "a failed location is ignored";
    capture->unInitLiveStream();
    // The location manager is a shared instance; destroying it keeps this stored location from
    // reaching later tests.
    TRVLocationManager::destoryInstance();
}

} // namespace
