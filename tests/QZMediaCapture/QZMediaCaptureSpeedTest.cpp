// The push speed test against local dispatch services and two scripted RTMP servers, one of which
// reads slowly: ranking, the report, the notifications and the start that uses the result.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <thread>
#include <tuple>

#include "QZMediaCapture/TRVLiveStreaming.h"
#include "TRVBasicModuleFramework/TRVSpeedUploadManager.h"
#include "tests/QZServices/QZServicesTestSupport.h"
#include "tests/support/capture/CaptureTestSupport.h"
#include "tests/support/rtmp/FakeRtmpServer.h"

using namespace trv::capturetest;
using nlohmann::json;
using trv::test::FakeRtmpServer;
namespace paths = trvtest::paths;

namespace {

struct SpeedRun {
    std::shared_ptr<Awaited<json>> rows = std::make_shared<Awaited<json>>();
    std::shared_ptr<Awaited<int>> failed = std::make_shared<Awaited<int>>();
    void start(QZMediaCapture& capture, const std::string& url) {
        capture.startSpeedCalc(
            url, [rows = rows](const std::vector<QZMediaCapture::SpeedResultRow>& r) { rows->set(json(r)); }, [failed = failed] { failed->set(1); });
    }
};

double kilobits(const std::string& text) { return std::stod(text.substr(0, text.find(' '))); }

class QZMediaCaptureSpeed : public ::testing::Test {
protected:
    void SetUp() override {
        trvtest::pointServicesAt(services_);
        fast_ = FakeRtmpServer::start({});
        slow_ = FakeRtmpServer::start({FakeRtmpServer::Mode::SlowReader, 0, 32 * 1024});
        sameRegion_ = FakeRtmpServer::start({});
        ASSERT_TRUE(fast_ && slow_ && sameRegion_);
        // "type" is the dispatch service's CDN name.
        const json servers = json::array({
            {{"url", slow_->url("s")}, {"type", "zembrix"}, {"region", "r1"}},
            {{"url", sameRegion_->url("r")}, {"type", "zembrix"}, {"region", "r1"}},
            {{"url", slow_->url("s") + "?k=1"}, {"type", "zembrix"}, {"region", "r3"}},
            {{"url", fast_->url("f")}, {"type", "zembrix"}, {"region", "r2"}},
            {{"url", sameRegion_->url("u")}, {"type", "other"}, {"region", "r4"}},
        });
        services_.setReply(paths::kGSLB, trvtest::Reply::with(200, json{{"rtmpservers", servers}}.dump()));
    }
    void TearDown() override {
        if (capture_) capture_->unInitLiveStream();
        TRVSpeedUploadManager::destoryInstance();
    }

    TempDocuments documents_;
    trvtest::RecordingHttpServer services_;
    trvtest::RefusingPort origin_;
    std::unique_ptr<FakeRtmpServer> fast_, slow_, sameRegion_;
    std::shared_ptr<QZMediaCapture> capture_;
};

TEST_F(QZMediaCaptureSpeed, RanksReportsAndTheNextStartUsesTheBest) {
    // The push address's host is an address already, so only the origin servers are candidates.
    const std::string pushUrl = "rtmp://127.0.0.1:" + std::to_string(origin_.port()) + "/live/speed";
    auto config = makeConfiguration(QZ_HAVE_AUDIO);
    config->privateConfig = false;
    capture_ = QZMediaCapture::initLiveStream(pushUrl, config);
    ASSERT_TRUE(capture_);
    NotificationCounter started(QZ_LiveStreaming_SpeedStart);
    NotificationCounter stopped(QZ_LiveStreaming_SpeedStop);
    capture_->setSpeedCacl(1, 2048);

    SpeedRun run;
    run.start(*capture_, pushUrl);
    ASSERT_TRUE(run.rows->wait(30s, 1));
    const json rows = run.rows->value();
    ASSERT_EQ(rows.size(), 2u) << rows.dump();
    EXPECT_EQ(rows[0]["Url"], fast_->url("f"));
    EXPECT_EQ(rows[1]["Url"], slow_->url("s"));
    const double fastKbps = kilobits(rows[0]["Speed"]);
    const double slowKbps = kilobits(rows[1]["Speed"]);
    EXPECT_GT(fastKbps, 2 * slowKbps);
    EXPECT_GT(slowKbps, 0);
    // Dropped candidates (same region, same address before "?", unknown CDN type) are never contacted.
    EXPECT_EQ(sameRegion_->connections(), 0u);

    ASSERT_TRUE(stopped.waitFor(1, 10s));
    EXPECT_EQ(started.count(), 1);

    ASSERT_TRUE(services_.waitForRequestsTo(paths::kUpload, 1, 10s));
    const json report = json::parse(services_.requestsTo(paths::kUpload).at(0).body);
    EXPECT_EQ(report["push_url"], pushUrl);
    EXPECT_EQ(report["test_type"], "upload");
    const json& list = report["real_ipurl_list"];
    ASSERT_EQ(list.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i]["url"], rows[i]["Url"]);
        EXPECT_EQ(list[i]["method"], "gslb");
        EXPECT_EQ(list[i]["cdn_type"], "zembrix");
        const auto bytes = list[i]["upload_size"].get<uint64_t>();
        const auto ms = list[i]["upload_time"].get<double>();
        EXPECT_EQ(bytes % 1024, 0u);
        ASSERT_GT(ms, 0);
        // What the application is shown is what was reported, in kilobits per second.
        EXPECT_NEAR(kilobits(rows[i]["Speed"]), bytes / 1024.0 / (ms / 1000.0) * 8.0,
                    kilobits(rows[i]["Speed"]) * 0.01 + 0.01);
        EXPECT_LE(bytes, 2048u * 1024u) << "bounded by the capacity";
    }
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(stopped.count(), 1);

    // Within the validity window the start pushes to the best address without dispatching.
    const size_t dispatches = services_.requestsTo(paths::kGSLB).size();
    const size_t fastConnections = fast_->connections();
    {
        NotificationCounter live(QZ_LiveStreaming_Started);
        ASSERT_EQ(startPush(*capture_), nullptr);
        MediaFeeder feeder(capture_, false, true);
        ASSERT_TRUE(live.waitFor(1, 15s));
        EXPECT_EQ(services_.requestsTo(paths::kGSLB).size(), dispatches);
        EXPECT_EQ(fast_->connections(), fastConnections + 1);
        EXPECT_EQ(stopPush(*capture_), nullptr);
        feeder.stop();
    }

    // A new test clears the best address at once: no start reads the last test's result meanwhile.
    SpeedRun again;
    again.start(*capture_, pushUrl);
    EXPECT_TRUE(TRVSpeedUploadManager::shareInstance()->speedUtil().snapshot().optimalUrl.empty());
    ASSERT_TRUE(stopped.waitFor(2, 30s));
    EXPECT_EQ(started.count(), 2);

    // Past the window the start dispatches again (this answer sends it to the refusing address).
    TRVSpeedUploadManager::shareInstance()->speedUtil().setOptimal(fast_->url("f"), "zembrix");
    TRVSpeedUploadManager::shareInstance()->speedUtil().setSpeedDate(std::chrono::system_clock::now() -
                                                                     std::chrono::seconds(301));
    services_.setReply(paths::kGSLB, trvtest::Reply::with(200, "{}"));
    const size_t before = services_.requestsTo(paths::kGSLB).size();
    EXPECT_NE(startPush(*capture_), nullptr);
    EXPECT_EQ(services_.requestsTo(paths::kGSLB).size(), before + 1);
}

// The CDN vendors' roads: a server of a resolved vendor type joins under the vendor's name, a
// WANGSU answer adds its speed addresses (one per address before "?"), a DNION answer adds its edge,
// and a vendor's own server whose host does not resolve never becomes a candidate.
TEST_F(QZMediaCaptureSpeed, VendorAnswersAndResolvedVendorTypesBecomeCandidates) {
    const std::string wangsuServer = "rtmp://push.live.zembrix.com/live/w";  // no such host here
    const json servers = json::array({
        {{"url", fast_->url("cnc")}, {"type", "CNC_resolved"}, {"region", "r1"}, {"gslb_cdn_type", "CNC_resolved"}},
        {{"url", slow_->url("dn")}, {"type", "dnion_resolved"}, {"region", "r2"}, {"gslb_cdn_type", "dnion_resolved"}},
        {{"url", wangsuServer}, {"type", "CNC"}, {"region", "r3"}, {"gslb_cdn_type", "CNC"}},
        {{"url", sameRegion_->url("edge")}, {"type", "dnion"}, {"region", "r4"}, {"gslb_cdn_type", "dnion"}},
    });
    services_.setReply(paths::kGSLB, trvtest::Reply::with(200, json{{"rtmpservers", servers}}.dump()));
    services_.setReply(paths::kWangSu, trvtest::Reply::with(200, fast_->url("ws1") + "\n" + fast_->url("ws1") + "?k=2\n" +
                                                                   slow_->url("ws2") + "\n"));
    // The edge the DNION service suggests; the server's own address follows it as the path.
    const std::string edge = "127.0.0.1:" + std::to_string(sameRegion_->port());
    services_.setReply(paths::kDNION, trvtest::Reply::with(200, json{{"sug", json::array({edge})}}.dump()));

    const std::string pushUrl = "rtmp://127.0.0.1:" + std::to_string(origin_.port()) + "/live/vendors";
    auto config = makeConfiguration(QZ_HAVE_AUDIO);
    config->privateConfig = true;  // nothing reported
    capture_ = QZMediaCapture::initLiveStream(pushUrl, config);
    ASSERT_TRUE(capture_);
    capture_->setSpeedCacl(1, 64);
    LogCapture log;
    SpeedRun run;
    run.start(*capture_, pushUrl);
    ASSERT_TRUE(run.rows->wait(60s, 1));

    // Every candidate as the measurement was asked for it: url, CDN type and how it was found.
    std::set<std::tuple<std::string, std::string, std::string>> listed;
    for (const auto& line : log.lines()) {
        const auto at = line.find("待测速：");
        if (at == std::string::npos) continue;
        for (const auto& c : json::parse(line.substr(at + std::string("待测速：").size())))
            listed.emplace(c["url"], c["type"], c["method"]);
    }
    const std::string dnionEdge = "rtmp://" + edge + "/" + sameRegion_->url("edge").substr(7);
    const std::set<std::tuple<std::string, std::string, std::string>> expected = {
        {fast_->url("cnc"), "ws", "gslb"},         {slow_->url("dn"), "dnlive", "gslb"},
        {fast_->url("ws1"), "ws", "ngb"},          {slow_->url("ws2"), "ws", "ngb"},
        {dnionEdge, "dnlive", "ngb"},              {sameRegion_->url("edge"), "dnlive", "dns"},  // the dispatch names "dnion" so
    };
    EXPECT_EQ(listed, expected);
    const json rows = run.rows->value();
    EXPECT_EQ(rows.size(), expected.size()) << rows.dump();
    EXPECT_EQ(services_.requestsTo(paths::kWangSu).size(), 1u);
    EXPECT_EQ(services_.requestsTo(paths::kDNION).size(), 1u);
}

// The speed record belongs to one capture object: the next object neither pushes to the last
// object's best address without dispatching nor misses a network change during its own test.
TEST_F(QZMediaCaptureSpeed, TheNextCaptureObjectStartsWithAFreshSpeedRecord) {
    const std::string pushUrl = "rtmp://127.0.0.1:" + std::to_string(origin_.port()) + "/live/fresh";
    auto config = makeConfiguration(QZ_HAVE_AUDIO);
    config->privateConfig = false;  // the start dispatches
    capture_ = QZMediaCapture::initLiveStream(pushUrl, config);
    ASSERT_TRUE(capture_);
    capture_->setSpeedCacl(1, 64);
    {
        SpeedRun run;
        run.start(*capture_, pushUrl);
        ASSERT_TRUE(run.rows->wait(30s, 1));
    }
    ASSERT_FALSE(TRVSpeedUploadManager::shareInstance()->speedUtil().snapshot().optimalUrl.empty());
    std::weak_ptr<QZMediaCapture> first = capture_;
    capture_->unInitLiveStream();
    capture_.reset();
    // The blocks of the finished test let go of the object right after delivering.
    for (int i = 0; i < 500 && !first.expired(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(first.expired());
    const auto fresh = TRVSpeedUploadManager::shareInstance()->speedUtil().snapshot();
    EXPECT_TRUE(fresh.optimalUrl.empty());
    EXPECT_FALSE(fresh.speedDate);
    EXPECT_FALSE(fresh.isAddNetNotif);

    // The second object dispatches (this answer sends it to the refusing address).
    capture_ = QZMediaCapture::initLiveStream(pushUrl, config);
    ASSERT_TRUE(capture_);
    services_.setReply(paths::kGSLB, trvtest::Reply::with(200, "{}"));
    const size_t dispatches = services_.requestsTo(paths::kGSLB).size();
    const size_t measured = fast_->connections() + slow_->connections();
    EXPECT_NE(startPush(*capture_), nullptr);
    EXPECT_EQ(services_.requestsTo(paths::kGSLB).size(), dispatches + 1);
    EXPECT_EQ(fast_->connections() + slow_->connections(), measured);

    // Its own test watches the network again: a change during it is noted.
    services_.setReply(paths::kGSLB, trvtest::Reply::with(
                                         200, json{{"rtmpservers", json::array({{{"url", fast_->url("f")},
                                                                                 {"type", "zembrix"}}})}}
                                                  .dump()));
    SpeedRun run;
    run.start(*capture_, pushUrl);
    EXPECT_TRUE(TRVSpeedUploadManager::shareInstance()->speedUtil().snapshot().isAddNetNotif);
    NSNotificationCenter::defaultCenter()->post("kNetworkReachabilityChangedNotification");
    EXPECT_TRUE(TRVSpeedUploadManager::shareInstance()->speedUtil().snapshot().isNetChanged);
    ASSERT_TRUE(run.rows->wait(30s, 1));
}

// stopSpeedCalc ends the measurement under way: the candidates after it are never contacted.
TEST_F(QZMediaCaptureSpeed, StopEndsTheMeasurementUnderWay) {
    auto second = FakeRtmpServer::start({FakeRtmpServer::Mode::SlowReader, 0, 32 * 1024});
    ASSERT_TRUE(second);
    const json servers = json::array({
        {{"url", slow_->url("a")}, {"type", "zembrix"}, {"region", "r1"}},
        {{"url", second->url("b")}, {"type", "zembrix"}, {"region", "r2"}},
    });
    services_.setReply(paths::kGSLB, trvtest::Reply::with(200, json{{"rtmpservers", servers}}.dump()));
    const std::string pushUrl = "rtmp://127.0.0.1:" + std::to_string(origin_.port()) + "/live/stop";
    capture_ = QZMediaCapture::initLiveStream(pushUrl, makeConfiguration(QZ_HAVE_AUDIO));
    ASSERT_TRUE(capture_);
    // Five full rounds per candidate unless stopped.
    capture_->setSpeedCacl(5, 16 * 1024);
    NotificationCounter stopped(QZ_LiveStreaming_SpeedStop);
    SpeedRun run;
    run.start(*capture_, pushUrl);
    ASSERT_TRUE(slow_->waitForMediaMessages(1, 20s));
    capture_->stopSpeedCalc();
    ASSERT_TRUE(stopped.waitFor(1, 10s));
    EXPECT_EQ(second->connections(), 0u);
    EXPECT_EQ(slow_->connections(), 1u) << "no further round after the stop";
    // What was measured before the stop is delivered, or the failure when nothing was.
    EXPECT_TRUE(run.rows->wait(5s, 1) || run.failed->wait(5s, 1));
}

} // namespace
