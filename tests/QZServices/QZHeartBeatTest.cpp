// Heartbeat, close-channel and diagnosis reports against a local statistics service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "QZUpdateStaticts/QZUpdateStatistics.h"
#include "tests/QZServices/QZServicesTestSupport.h"

using namespace std::chrono_literals;
using nlohmann::json;
using trvtest::Reply;
namespace paths = trvtest::paths;

namespace {

// Fixture whose reporters all post to the single recording server of ServicesTest, so a test that
// runs several reporters tells their requests apart by the push address in each body.
class QZHeartBeatTest : public trvtest::ServicesTest {
protected:
    // The url argument becomes push_url in the heartbeat body. The origin set here supplies the
    // host of the domain header and the pushUrl of the diagnosis upload, as the tests below check.
    std::shared_ptr<QZUpdateStatistics> reporter(const std::string& url, const std::string& cdnType = "ws") {
        auto r = QZUpdateStatistics::initWithUpdateFrequency(60, "V3.3.0-ios", url);
        r->setCdnType(cdnType);
        r->setOriginUrl("rtmp://origin.example.com:1935/live/app-stream?sign=abc");
        return r;
    }

    // Keeps the heartbeats whose JSON body names this push address, in arrival order; json::parse
    // throws, failing the test, if a heartbeat body is not JSON.
    std::vector<trvtest::RecordedRequest> heartbeatsOf(const std::string& url) {
        std::vector<trvtest::RecordedRequest> out;
        for (const auto& r : server.requestsTo(paths::kHeartBeat)) {
            if (json::parse(r.body)["push_url"] == url) out.push_back(r);
        }
        return out;
    }
};

}  // namespace

// A runs with cdn type "ws" and an address whose query holds a space; B runs with another type and
// is destroyed while its timer is armed. A is started twice and must still keep one ten-second
// rhythm.
TEST_F(QZHeartBeatTest, BeatsAtOnceThenEveryTenSecondsAndStopsWithTheCloseRequest) {
    const std::string kept = "rtmp://h.live.zembrix.com/live/kept?a=1&b=two words";
    const std::string dropped = "rtmp://h.live.zembrix.com/live/dropped";
    auto a = reporter(kept, "ws");
    auto b = reporter(dropped, "zembrix");
    auto started = std::chrono::steady_clock::now();
    a->startHeartBeat();
    a->startHeartBeat();  // a second start changes nothing
    b->startHeartBeat();
    ASSERT_TRUE(server.waitForRequestsTo(paths::kHeartBeat, 2, trvtest::kAnswerBound));
    // B goes away with its timer armed: its timer must never fire.
    b.reset();

    auto first = heartbeatsOf(kept).at(0);
    EXPECT_LT(first.receivedAt - started, 2s) << "the first heartbeat goes at once";
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.target, paths::kHeartBeat + "?version=1");
    EXPECT_EQ(first.header("Content-Type"), "application/json;charset=utf-8");
    // Only the host of the origin reaches the domain header; the port 1935 and the path are
    // dropped.
    EXPECT_EQ(first.header("domain"), "origin.example.com");
    json body = json::parse(first.body);
    // The body has exactly three keys, and isSafeSecured is "1" for type "ws", while the next
    // check shows "0" for B's other type.
    EXPECT_EQ(body, (json{{"push_url", kept}, {"isSafeSecured", "1"}, {"sdkVersion", "V3.3.0-ios"}}));
    EXPECT_EQ(json::parse(heartbeatsOf(dropped).at(0).body)["isSafeSecured"], "0");

    // The third heartbeat overall must be A's second, because B's timer died with B; the 9.5 to
    // 11.5 s window around the ten-second period absorbs scheduling delay.
    ASSERT_TRUE(server.waitForRequestsTo(paths::kHeartBeat, 3, 15s)) << "the second heartbeat of A";
    auto beats = heartbeatsOf(kept);
    ASSERT_EQ(beats.size(), 2u);
    auto interval = beats[1].receivedAt - beats[0].receivedAt;
    EXPECT_GE(interval, 9500ms);
    EXPECT_LT(interval, 11500ms);
    EXPECT_EQ(heartbeatsOf(dropped).size(), 1u);
    // Two logged start texts for three start calls, so A's repeated start logged nothing.
    EXPECT_EQ(logs.count("开始统计心跳..."), 2u) << "once per reporter";

    a->stopHeartBeat();
    std::vector<trvtest::RecordedRequest> closes;
    // Polls for about 5 s: each round waits at most 50 ms for one more request than already
    // recorded, then rescans every request for a target beginning with the close path (rfind with
    // position 0 tests the prefix).
    for (int i = 0; i < 100 && closes.empty(); ++i) {
        server.waitForRequests(server.requests().size() + 1, 50ms);
        for (const auto& q : server.requests()) {
            if (q.target.rfind(paths::kClose + "/url=", 0) == 0) closes.push_back(q);
        }
    }
    ASSERT_EQ(closes.size(), 1u);
    const auto& close = closes[0];
    EXPECT_EQ(close.method, "GET");
    // Only the space is escaped, to %20; ':', '/', '?', '&' and '=' pass through unchanged, which
    // is why the test endpoint must end in "/url=" rather than a query.
    EXPECT_EQ(close.target, paths::kClose + "/url=rtmp://h.live.zembrix.com/live/kept?a=1&b=two%20words");
    EXPECT_EQ(close.header("Content-Type"), "application/json");
    EXPECT_EQ(close.header("domain"), "origin.example.com");
    EXPECT_TRUE(close.body.empty());
    EXPECT_TRUE(logs.contains("关闭统计心跳..."));
}

// The first reporter never gets a cdn type and the second has an empty address, for the close
// request too. The third reporter sends last as a sentinel, and after it arrives a 100 ms grace
// with no other request shows the earlier calls sent nothing.
TEST_F(QZHeartBeatTest, NoHeartbeatWithoutCdnTypeOrAddress) {
    auto noType = QZUpdateStatistics::initWithUpdateFrequency(60, "V3.3.0-ios", "rtmp://h/live/s");
    noType->sendHeartBeat();
    auto noUrl = reporter("");
    noUrl->sendHeartBeat();
    noUrl->sendHeartBeatClose();
    auto sentinel = reporter("rtmp://h/live/sentinel");
    sentinel->sendHeartBeat();
    ASSERT_TRUE(server.waitForRequests(1, trvtest::kAnswerBound));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.requests().size(), 1u);
}

// The heartbeat answer lists one tcp probe against a local listener, plus a key the reporter
// ignores. The upload then names the origin, not the push address, and holds one result object per
// probe.
TEST_F(QZHeartBeatTest, AnAnswerWithCmdsRunsTheDiagnoserAndUploadsItsResults) {
    trvtest::TcpListener origin;
    json answer = {{"cmds", json::array({{{"type", "tcp"}, {"host", "127.0.0.1"}, {"port", origin.port()}}})}, {"extra", 1}};
    server.setReply(paths::kHeartBeat, Reply::with(200, answer.dump()));
    auto r = reporter("rtmp://h.live.zembrix.com/live/s");
    r->sendHeartBeat();
    ASSERT_TRUE(server.waitForRequestsTo(paths::kDiagnoser, 1, 15s));
    auto upload = server.requestsTo(paths::kDiagnoser).at(0);
    EXPECT_EQ(upload.method, "POST");
    EXPECT_EQ(upload.header("Content-Type"), "application/json;charset=utf-8");
    json body = json::parse(upload.body);
    EXPECT_EQ(body["pushUrl"], "rtmp://origin.example.com:1935/live/app-stream?sign=abc");
    EXPECT_EQ(body["sessionId"], r->sessionliveId());
    EXPECT_EQ(body["sdkVersion"], "V3.3.0-ios");
    EXPECT_EQ(body["platform"], r->systemVersion());
    EXPECT_TRUE(body["deviceId"].is_string());
    ASSERT_TRUE(body["cmds"].is_array());
    ASSERT_EQ(body["cmds"].size(), 1u);
    EXPECT_TRUE(body["cmds"][0].is_object());
    EXPECT_TRUE(logs.waitFor("网络探测上传成功", trvtest::kAnswerBound));
}

// Answers are played in order: a 200 without cmds, a 500 that does carry cmds, and a 200 whose
// body is not JSON; none of the three may lead to a diagnosis upload within the 300 ms grace.
TEST_F(QZHeartBeatTest, OtherAnswersStartNoDiagnosis) {
    server.setReplies(paths::kHeartBeat, {Reply::with(200, R"({"nocmds":1})"), Reply::with(500, R"({"cmds":["tcp 127.0.0.1 1"]})"),
                                          Reply::with(200, "not json")});
    auto r = reporter("rtmp://h/live/s");
    for (int i = 0; i < 3; ++i) r->sendHeartBeat();
    ASSERT_TRUE(server.waitForRequestsTo(paths::kHeartBeat, 3, trvtest::kAnswerBound));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(server.requestsTo(paths::kDiagnoser).empty());
}

// An empty array and a null JSON value each produce an upload whose cmds is an array holding one
// empty string.
TEST_F(QZHeartBeatTest, ADiagnosisUploadWithoutResultsSendsOneEmptyText) {
    auto r = reporter("rtmp://h/live/s");
    r->requestNetworkDiagnoserUpload(json::array());
    r->requestNetworkDiagnoserUpload(json());
    ASSERT_TRUE(server.waitForRequestsTo(paths::kDiagnoser, 2, trvtest::kAnswerBound));
    for (const auto& upload : server.requestsTo(paths::kDiagnoser)) {
        EXPECT_EQ(json::parse(upload.body)["cmds"], json::array({""}));
    }
}

TEST_F(QZHeartBeatTest, AControlCharacterInTheOriginLeavesTheDomainFieldOut) {
    auto r = reporter("rtmp://h/live/s");
    // A CR LF inside the origin host: the domain header is left out entirely, and the text after
    // the line break must not arrive as a header of its own.
    r->setOriginUrl("rtmp://evil.example\r\nX-Injected: 1/live/s");
    r->sendHeartBeat();
    ASSERT_TRUE(server.waitForRequestsTo(paths::kHeartBeat, 1, trvtest::kAnswerBound));
    auto beat = server.requestsTo(paths::kHeartBeat).at(0);
    EXPECT_FALSE(beat.header("domain"));
    EXPECT_FALSE(beat.header("X-Injected"));
}
