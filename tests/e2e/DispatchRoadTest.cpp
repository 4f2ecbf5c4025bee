// The dispatch road of a start against local services: a GSLB answer with origin servers and
// rules, the reports of the push, vendor dispatch with a speed test asked for, ending in a push
// to the local nginx.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "QZCommon/QZMediaCaptureUtils.h"
#include "QZMediaCapture/TRVLiveStreaming.h"
#include "tests/QZServices/QZServicesTestSupport.h"
#include "tests/support/capture/CaptureTestSupport.h"
#include "tests/support/rtmp/Ffprobe.h"
#include "tests/support/rtmp/RtmpTestServer.h"

using namespace trv::capturetest;
using nlohmann::json;
using trv::test::RtmpTestServer;
namespace paths = trvtest::paths;

namespace {

// Puts the rules under "sdkParasRet" with code 200, and the rules go in as a JSON string
// (rules.dump()), not as a nested object, so the code under test has to parse them from text.
json withRules(json answer, const json& rules) {
    answer["sdkParasRet"] = {{"code", 200}, {"ret", {{"rules", rules.dump()}}}};
    return answer;
}

// Every test needs the nginx fixture; SetUp fails the test when it is absent and points the
// services at services_, so each reply set with setReply is what the capture receives.
class DispatchRoad : public ::testing::Test {
protected:
    void SetUp() override {
        auto found = RtmpTestServer::fromFixture();
        ASSERT_TRUE(found) << "nginx fixture not running";
        // Later code dereferences server_ without checking it, relying on the assertion above
        // having passed.
        server_ = *found;
        trvtest::pointServicesAt(services_);
    }
    // A push of a few seconds through the public object; the configuration asks for dispatch.
    std::shared_ptr<QZMediaCapture> make(const std::string& url) {
        // The configuration is kept in config_ because pushBriefly reads the pushed size from it.
        config_ = makeConfiguration(QZ_HAVE_AV, QZ_HRD_NO);
        config_->privateConfig = false;
        return QZMediaCapture::initLiveStream(url, config_);
    }
    // The counters are created before the feeder starts, so a Started notification posted as soon
    // as media arrives is not missed; whileLive runs after frames are confirmed sent and before
    // the stop, while the push is still live.
    void pushBriefly(const std::shared_ptr<QZMediaCapture>& capture, const std::function<void()>& whileLive = {}) {
        NotificationCounter started(QZ_LiveStreaming_Started);
        NotificationCounter finished(QZ_LiveStreaming_Finished);
        const auto [width, height] = pushedSize(*config_);
        MediaFeeder feeder(capture, true, true, width, height);
        ASSERT_TRUE(started.waitFor(1, kLiveBound));
        // A reported second and frames sent: a slow machine sends few a second.
        StatisticsTally sent;
        capture->setOnStatisticInfoGot(sent.callback());
        ASSERT_TRUE(sent.waitForTicks(1, 10s));
        ASSERT_TRUE(sent.waitForVideoFrames(5, 60s)) << sent.videoFrames() << " video frames sent";
        if (whileLive) whileLive();
        EXPECT_EQ(stopPush(*capture), nullptr);
        ASSERT_TRUE(finished.waitFor(1, kLiveBound));
        // The feeder is stopped only after Finished, so media keeps flowing until the stop has
        // completed.
        feeder.stop();
    }

    TempDocuments documents_;
    trvtest::RecordingHttpServer services_;
    std::optional<RtmpTestServer> server_;
    std::shared_ptr<QZLiveStreamingParaCtxConfiguration> config_;
};

// Two origin servers come back: priority 20 points at a port that refuses connections and priority
// 10 at nginx, so only the nginx entry can take the push, under the dispatched name.
TEST_F(DispatchRoad, OriginServerOfTheAnswerIsPushedToAndReported) {
    const std::string original = trv::test::UniqueStreamName("original");
    const std::string dispatched = trv::test::UniqueStreamName("dispatched");
    // Gives a port that refuses connections, so the entry built on it is unreachable.
    trvtest::RefusingPort closed;
    const json answer = withRules(
        {{"rtmpservers",
          json::array({{{"url", "rtmp://127.0.0.1:" + std::to_string(closed.port()) + "/live/" + dispatched},
                        {"type", "zembrix"},
                        {"priority", 20}},
                       {{"url", server_->publishUrl(dispatched)}, {"type", "zembrix"}, {"priority", 10}}})},
         {"time", 1700000000000}},
        {{"uploadLog", 0}, {"res_switch_v2_4_0", true}});
    services_.setReply(paths::kGSLB, trvtest::Reply::with(200, answer.dump()));

    auto capture = make(server_->publishUrl(original));
    ASSERT_TRUE(capture);
    ASSERT_EQ(startPush(*capture), nullptr);
    pushBriefly(capture);
    capture->unInitLiveStream();
    // The close-channel request at the stop carries the address in its path.
    const auto channelClosed = [this] {
        for (const auto& request : services_.requests()) {
            if (request.target.rfind(paths::kClose + "/url=", 0) == 0) return true;
        }
        return false;
    };
    // Waits for one request beyond the current count, at most 10s each time, and stops once the
    // close-channel request is seen or no new request comes; seen is refreshed each pass so every
    // wait asks for a new request.
    for (size_t seen = services_.requests().size(); !channelClosed() && services_.waitForRequests(seen + 1, 10s);) {
        seen = services_.requests().size();
    }
    EXPECT_TRUE(channelClosed());

    const auto gslb = services_.requestsTo(paths::kGSLB);
    // Exactly one dispatch request per start; a retry or a second query fails here.
    ASSERT_EQ(gslb.size(), 1u);
    // The dispatch request sends the application's own address as pushUrl.
    EXPECT_EQ(json::parse(gslb[0].body)["pushUrl"], server_->publishUrl(original));
    EXPECT_GE(services_.requestsTo(paths::kStatistics).size(), 1u) << "connection status";
    EXPECT_GE(services_.requestsTo(paths::kHeartBeat).size(), 1u) << "first heartbeat at the start";
    // The reachable origin server was used; the push address the application gave was not.
    ASSERT_TRUE(server_->waitForRecording(dispatched, 10s));
    const auto probe = trv::test::Ffprobe(server_->recordPath(dispatched));
    ASSERT_TRUE(probe.ok) << probe.error;
    EXPECT_TRUE(probe.stream("video"));
    EXPECT_TRUE(probe.stream("audio"));
    // No recording under the original name shows the push did not also go to the application's
    // address.
    EXPECT_FALSE(std::filesystem::exists(server_->recordPath(original)));
}

// The GSLB answer names a vendor cdnType and asks for a speed test; the vendor reply is an http
// address, not rtmp, so the push must fall back to the application's address, where the recording
// is then expected.
TEST_F(DispatchRoad, VendorAnswerOutsideRtmpFallsBackAndSpeedTestIsAnnounced) {
    const std::string stream = trv::test::UniqueStreamName("vendor");
    services_.setReply(paths::kGSLB,
                       trvtest::Reply::with(200, withRules({{"cdnType", "CNC"}}, {{"speedTest", true}}).dump()));
    services_.setReply(paths::kWangSu, trvtest::Reply::with(200, "http://not.rtmp.example/live"));
    auto capture = make(server_->publishUrl(stream));
    ASSERT_TRUE(capture);
    auto speedStart = std::make_shared<NotificationCounter>(QZ_LiveStreaming_SpeedStart);
    auto speedStop = std::make_shared<NotificationCounter>(QZ_LiveStreaming_SpeedStop);
    // The completion handler copies these shared pointers, so the counters and results stay alive
    // for as long as the capture holds the handler.
    auto seenAtCompletion = std::make_shared<Awaited<std::pair<int, int>>>();
    auto failure = std::make_shared<Awaited<NSErrorPtr>>();
    capture->startLiveStream([speedStart, speedStop, seenAtCompletion, failure](const NSErrorPtr& error) {
        failure->set(error);
        // The counts are read at completion, so the check that follows proves both speed
        // notifications came before the start finished, not merely before the test looked.
        seenAtCompletion->set({speedStart->count(), speedStop->count()});
    });
    ASSERT_TRUE(seenAtCompletion->wait(20s));
    ASSERT_EQ(failure->value(), nullptr);
    EXPECT_EQ(seenAtCompletion->value(), std::make_pair(1, 1)) << "both posted before the start went on";
    // The speed notification is posted with the capture itself as its object.
    EXPECT_EQ(speedStart->lastObject(), capture.get());
    pushBriefly(capture);
    capture->unInitLiveStream();
    ASSERT_TRUE(server_->waitForRecording(stream, 10s));
    EXPECT_TRUE(trv::test::Ffprobe(server_->recordPath(stream)).ok);
}

// The session of each connection-status report, in the order received.
std::vector<std::string> reportedSessions(const trvtest::RecordingHttpServer& services) {
    std::vector<std::string> sessions;
    for (const auto& request : services.requestsTo(paths::kStatistics)) {
        // A body that is not gzip is used as it stands; parsing with exceptions off yields a
        // non-object on bad JSON, which the check below skips.
        const std::string body = trvtest::gunzip(request.body).value_or(request.body);
        const auto report = json::parse(body, nullptr, false);
        // Statistics reports carry "connectStats" 0; connection reports 1 or 2.
        if (report.is_object() && report.value("connectStats", "0") != "0") sessions.push_back(report.value("session_id", ""));
    }
    return sessions;
}

// A dispatch answer with no servers still lets the start succeed and the heartbeat begin; the test
// then ends the push with an error before any media, and expects the error handler, the
// close-channel request, and a fresh reporter for the next push.
TEST_F(DispatchRoad, PushFailedBeforeGoingLiveEndsItsHeartbeatAndReporter) {
    const std::string stream = trv::test::UniqueStreamName("failedearly");
    services_.setReply(paths::kGSLB, trvtest::Reply::with(200, json{{"message", "no dispatch"}}.dump()));
    auto capture = make(server_->publishUrl(stream));
    ASSERT_TRUE(capture);
    auto errors = std::make_shared<Awaited<NSErrorPtr>>();
    capture->setOnLiveStreamError([errors](const NSErrorPtr& error) { errors->set(error); });
    ASSERT_EQ(startPush(*capture), nullptr);
    // Waiting for the first heartbeat makes sure the push is under way before the error is raised.
    ASSERT_TRUE(services_.waitForRequestsTo(paths::kHeartBeat, 1, 10s));
    // No media: the push never went live; an init error ends it.
    QZMediaCaptureUtils::checkLiveSteamError("视频推流初始化出错", 16);
    ASSERT_TRUE(errors->wait(10s));
    const auto channelClosed = [this] {
        for (const auto& request : services_.requests()) {
            if (request.target.rfind(paths::kClose + "/url=", 0) == 0) return true;
        }
        return false;
    };
    for (size_t seen = services_.requests().size(); !channelClosed() && services_.waitForRequests(seen + 1, 10s);) {
        seen = services_.requests().size();
    }
    EXPECT_TRUE(channelClosed()) << "the heartbeat of the failed push ended";

    // The next push reports with a reporter of its own.
    ASSERT_EQ(startPush(*capture), nullptr);
    pushBriefly(capture);
    capture->unInitLiveStream();
    const auto sessions = reportedSessions(services_);
    // One connection report per push, and distinct sessions show the second push did not reuse the
    // reporter of the failed one.
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_NE(sessions[0], sessions[1]);
}

TEST_F(DispatchRoad, EndingTheObjectDuringTheDispatchFailsThatStart) {
    const std::string stream = trv::test::UniqueStreamName("ended");
    // The dispatch reply is held back for 1000ms, leaving a window in which the object can be
    // ended while the start waits on it.
    services_.setReply(paths::kGSLB, trvtest::Reply::stalled(1000ms, 200, json{{"message", "slow"}}.dump()));
    auto capture = make(server_->publishUrl(stream));
    ASSERT_TRUE(capture);
    auto done = std::make_shared<Awaited<NSErrorPtr>>();
    capture->startLiveStream([done](const NSErrorPtr& error) { done->set(error); });
    // Waiting for the request makes the unInit land during the dispatch rather than before it
    // begins.
    ASSERT_TRUE(services_.waitForRequestsTo(paths::kGSLB, 1, 5s));
    capture->unInitLiveStream();
    ASSERT_TRUE(done->wait(20s));
    ASSERT_TRUE(done->value());
    // Matches the exact localized text, so changing that message breaks this test.
    EXPECT_EQ(done->value()->localizedDescription(), "直播类已释放，无法开始直播");
    EXPECT_FALSE(capture->checkIsLiving());
}

} // namespace
