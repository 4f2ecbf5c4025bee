// Push-address dispatch against a local server playing the GSLB and vendor services.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "QZBusiness/QZConvertCDNType.h"
#include "QZBusiness/QZDispatchManager.h"
#include "tests/QZServices/QZServicesTestSupport.h"

using namespace std::chrono_literals;
using nlohmann::json;
using trvtest::CallRecorder;
using trvtest::Reply;
namespace paths = trvtest::paths;

namespace {

const std::string kPushUrl = "rtmp://push.live.zembrix.com:1935/live/stream01?token=secret01";

std::optional<std::vector<uint8_t>> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A GSLB answer carrying the rules text the way the service does (JSON inside a text).
json withRules(json answer, const json& rules, int code = 200) {
    answer["sdkParasRet"] = {{"code", code}, {"ret", {{"rules", rules.dump()}}}};
    return answer;
}

class QZDispatchManagerTest : public trvtest::ServicesTest {
protected:
    std::shared_ptr<QZDispatchManager> manager(const std::string& url = kPushUrl) {
        auto m = QZDispatchManager::create();
        m->setPushUrl(url);
        return m;
    }
};

}  // namespace

TEST(QZConvertCDNType, NamesNumbersAndServerNames) {
    const std::vector<std::tuple<std::string, uint64_t, std::string>> table = {
        {"zembrix", 0, "zembrix"}, {"CNC", 1, "ws"},         {"CNC_resolved", 2, "ws"}, {"dnion", 3, "dnlive"},
        {"dnion_resolved", 4, "dnlive"}, {"cnc", 5, "unknown"}, {"", 5, "unknown"},
    };
    for (const auto& [name, number, server] : table) {
        EXPECT_EQ(QZConvertCDNType::GSLBToSDK(name), number) << name;
        EXPECT_EQ(QZConvertCDNType::SDKToServer(number), server) << number;
    }
    EXPECT_EQ(QZConvertCDNType::SDKToServer(99), "unknown");
}

TEST_F(QZDispatchManagerTest, GSLBRequestIsExactAndAnswerIsParsedOnTheCallbackQueue) {
    server.setReply(paths::kGSLB, Reply::with(200, json{{"pushUrl", "rtmp://origin.live.zembrix.com/live/new"}}.dump()));
    auto m = manager();
    m->setIsGoDirectCDN(true);
    CallRecorder<int32_t> done;
    m->GSLBSyncWithURL(done.callback());
    ASSERT_EQ(done.wait(), 0);
    EXPECT_EQ(done.queue(), "com.zembrix.urlsession.callback");

    auto requests = server.requestsTo(paths::kGSLB);
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("domain"), "push.live.zembrix.com:1935");
    EXPECT_EQ(r.header("GoDirect"), "true");
    EXPECT_FALSE(r.header("Content-Type"));
    EXPECT_NE(r.body.find("\"rtmp://push.live.zembrix.com:1935/live/stream01?token=secret01\""), std::string::npos)
        << "slashes stay plain: " << r.body;
    EXPECT_NE(r.body.find('\n'), std::string::npos) << "pretty-printed";
    json body = json::parse(r.body);
    EXPECT_EQ(body["pushUrl"], kPushUrl);
    EXPECT_EQ(body["version"], "V3.3.0-ios");
    const json& paras = body["sdkParas"];
    EXPECT_EQ(paras["domainUrl"], kPushUrl);
    EXPECT_TRUE(paras["network"].is_number_integer());
    EXPECT_EQ(paras["platform"], 1);
    EXPECT_TRUE(paras["platform"].is_number());
    EXPECT_EQ(paras["sdk_type"], 0);
    EXPECT_TRUE(paras["sdk_type"].is_number());
    EXPECT_EQ(paras["sdk_version"], "V3.3.0-ios");

    EXPECT_EQ(m->status(), 1u);
    EXPECT_EQ(m->pushUrl(), "rtmp://origin.live.zembrix.com/live/new");
    EXPECT_EQ(m->qosType(), 1);
    EXPECT_GT(m->gslbConnectTime(), 0.0f);
    EXPECT_EQ(done.calls(), 1u);
}

TEST_F(QZDispatchManagerTest, WithoutGoDirectThereIsNoGoDirectHeaderAndTheDomainIsTheParsedHost) {
    server.setReply(paths::kGSLB, Reply::with(200, "{}"));
    // The domain field is the parsed host and port: a user and password never reach a header.
    auto m = manager("rtmp://user:pass@host.example/app/s");
    CallRecorder<int32_t> done;
    m->GSLBSyncWithURL(done.callback());
    ASSERT_TRUE(done.wait());
    auto r = server.requestsTo(paths::kGSLB).at(0);
    EXPECT_FALSE(r.header("GoDirect"));
    EXPECT_EQ(r.header("domain"), "host.example");
}

TEST_F(QZDispatchManagerTest, NoRequestForAnEmptyAddressPrivateModeOrControlCharacters) {
    struct Case {
        std::string url;
        bool privateConfig;
    };
    const std::vector<Case> cases = {
        {"", false},
        {kPushUrl, true},
        {"rtmp://h.live.zembrix.com/live/s\r\nX-Injected: 1", false},
        {std::string("rtmp://h/live/s\0x", 16), false},
    };
    for (const auto& c : cases) {
        auto m = manager(c.url);
        m->setPrivateConfig(c.privateConfig);
        int32_t got = -1;
        int calls = 0;
        std::string queue = "unset";
        m->GSLBSyncWithURL([&](int32_t v) {
            got = v;
            ++calls;
            queue = dispatch_current_queue_label();
        });
        EXPECT_EQ(calls, 1) << "called at once on the caller's thread";
        EXPECT_EQ(got, 0);
        EXPECT_EQ(queue, "");
        EXPECT_EQ(m->qosType(), 1);
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(logs.contains("私有化SDK不做GSLB调度"));
    EXPECT_TRUE(logs.contains("GSLB choose origin way as urlPath null"));
}

TEST_F(QZDispatchManagerTest, TimeOutIsRetriedOnceAtTheBackupWithoutHeaders) {
    server.setReply(paths::kGSLB, Reply::stalled(6000ms));
    server.setReply(paths::kGSLBBackup, Reply::with(500, json{{"pushUrl", "rtmp://backup.live.zembrix.com/live/b"}}.dump()));
    auto m = manager();
    m->setIsGoDirectCDN(true);
    CallRecorder<int32_t> done;
    auto started = std::chrono::steady_clock::now();
    m->GSLBSyncWithURL(done.callback());
    ASSERT_EQ(done.wait(15s), 0);
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, 2900ms) << "the first request has its 3 s";
    EXPECT_LT(elapsed, 5500ms);

    auto first = server.requestsTo(paths::kGSLB);
    auto retry = server.requestsTo(paths::kGSLBBackup);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(retry.size(), 1u);
    EXPECT_EQ(retry[0].method, "POST");
    EXPECT_EQ(retry[0].body, first[0].body);
    EXPECT_FALSE(retry[0].header("domain"));
    EXPECT_FALSE(retry[0].header("GoDirect"));
    // The retry's answer is used whatever its status, and its time is the one kept.
    EXPECT_EQ(m->pushUrl(), "rtmp://backup.live.zembrix.com/live/b");
    EXPECT_LT(m->gslbConnectTime(), 2000.0f);
    EXPECT_TRUE(logs.contains("GSLB请求超时，重试..."));
    EXPECT_EQ(done.calls(), 1u);
}

TEST_F(QZDispatchManagerTest, OtherFailuresAreNotRetriedAndA500BodyIsStillParsed) {
    trvtest::RefusingPort refusing;
    struct Case {
        std::function<void()> arrange;
        int32_t expected;
        uint64_t status;
    };
    auto rules = json{{"uploadLog", 1}};
    const std::vector<Case> cases = {
        {[&] { server.setReply(paths::kGSLB, Reply::with(500, withRules(json{{"pushUrl", "rtmp://x/live/y"}}, rules).dump())); }, 1, 1},
        {[&] { server.setReply(paths::kGSLB, Reply::with(200, "")); }, 0, 0},
        {[&] { NSUserDefaults::standardUserDefaults()->setString(refusing.url("/getpushurl"), "gslb_preference"); }, 0, 0},
    };
    for (const auto& c : cases) {
        c.arrange();
        auto m = manager();
        CallRecorder<int32_t> done;
        m->GSLBSyncWithURL(done.callback());
        EXPECT_EQ(done.wait(), c.expected);
        EXPECT_EQ(m->status(), c.status);
    }
    EXPECT_TRUE(server.requestsTo(paths::kGSLBBackup).empty());
}

TEST_F(QZDispatchManagerTest, CallbackComesOnceEvenWhenTheOwnerLetsGo) {
    server.setReply(paths::kGSLB, Reply::stalled(200ms, 200, withRules(json::object(), json{{"uploadLog", 1}}).dump()));
    CallRecorder<int32_t> done;
    manager()->GSLBSyncWithURL(done.callback());  // the only owner is gone at once
    EXPECT_EQ(done.wait(), 1);
    EXPECT_TRUE(server.waitForRequests(1, 1s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(done.calls(), 1u);
}

TEST(QZDispatchManagerAnswer, EveryAnswerFormIsParsed) {
    trvtest::TempDocuments documents;
    const json servers = json::array({{{"url", "rtmp://o1/live/s"}, {"type", "CNC"}, {"priority", 20}},
                                      {{"url", "rtmp://o2/live/s"}, {"type", "zembrix"}}});
    struct Case {
        std::string name;
        std::optional<std::string> answer;
        int32_t callback;
        uint64_t status;
        std::string pushUrl;
        uint64_t cdntype;
        size_t servers;
    };
    const std::string original = "rtmp://orig/live/s";
    // Nesting this deep overflowed the stack when the answer was logged or copied.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::vector<Case> cases = {
        {"no data", std::nullopt, 0, 0, original, 0, 0},
        {"empty body", "", 0, 0, original, 0, 0},
        {"not JSON", "<html>", 0, 0, original, 0, 0},
        {"top-level array", "[1,2]", 0, 0, original, 0, 0},
        {"servers and push address", json{{"rtmpservers", servers}, {"pushUrl", "rtmp://new/live/s"}}.dump(), 0, 1, "rtmp://new/live/s", 0, 2},
        {"room servers win", json{{"roomservers", {"r"}}, {"rtmpservers", servers}, {"pushUrl", "rtmp://new/live/s"}}.dump(), 0, 0, original, 0, 0},
        {"push address only", json{{"pushUrl", "rtmp://new/live/s"}}.dump(), 0, 1, "rtmp://new/live/s", 0, 0},
        {"vendor type", json{{"cdnType", "dnion_resolved"}}.dump(), 0, 2, original, 4, 0},
        {"unknown vendor type", json{{"cdnType", "akamai"}}.dump(), 0, 2, original, 5, 0},
        {"message only", json{{"message", "no"}}.dump(), 0, 0, original, 0, 0},
        {"servers of the wrong kind", json{{"rtmpservers", "abc"}, {"pushUrl", "rtmp://new/live/s"}}.dump(), 0, 1, "rtmp://new/live/s", 0, 0},
        {"push address of the wrong kind", json{{"pushUrl", 5}, {"cdnType", "CNC"}}.dump(), 0, 2, original, 1, 0},
        {"upload rule", withRules(json::object(), json{{"uploadLog", 1}}).dump(), 1, 0, original, 0, 0},
        {"upload rule as text, code as text", json{{"sdkParasRet", {{"code", "200"}, {"ret", {{"rules", "{\"uploadLog\":\"1\"}"}}}}}}.dump(), 1, 0, original, 0, 0},
        {"code 201", withRules(json::object(), json{{"uploadLog", 1}}, 201).dump(), 0, 0, original, 0, 0},
        {"rules not text", json{{"sdkParasRet", {{"code", 200}, {"ret", {{"rules", {{"uploadLog", 1}}}}}}}}.dump(), 0, 0, original, 0, 0},
        {"rules not JSON", json{{"sdkParasRet", {{"code", 200}, {"ret", {{"rules", "{oops"}}}}}}.dump(), 0, 0, original, 0, 0},
        {"ret not an object", json{{"sdkParasRet", {{"code", 200}, {"ret", "x"}}}}.dump(), 0, 0, original, 0, 0},
        {"nested too deep", "{\"pushUrl\":\"rtmp://new/live/s\",\"x\":" + deep + "}", 0, 0, original, 0, 0},
        {"rules nested too deep", json{{"sdkParasRet", {{"code", 200}, {"ret", {{"rules", "{\"uploadLog\":1,\"x\":" + deep + "}"}}}}}}.dump(), 0, 0, original, 0, 0},
        {"brackets inside texts do not nest", json{{"pushUrl", deep}}.dump(), 0, 1, deep, 0, 0},
    };
    for (const auto& c : cases) {
        auto m = QZDispatchManager::create();
        m->setPushUrl(original);
        int calls = 0;
        int32_t got = -1;
        m->ngbResult(c.answer ? bytes(*c.answer) : std::nullopt, [&](int32_t v) {
            ++calls;
            got = v;
        });
        EXPECT_EQ(calls, 1) << c.name;
        EXPECT_EQ(got, c.callback) << c.name;
        EXPECT_EQ(m->status(), c.status) << c.name;
        EXPECT_EQ(m->pushUrl(), c.pushUrl) << c.name;
        EXPECT_EQ(m->cdntype(), c.cdntype) << c.name;
        EXPECT_EQ(m->rtmpServers().is_array() ? m->rtmpServers().size() : 0u, c.servers) << c.name;
    }
}

TEST(QZDispatchManagerAnswer, ServersCarryTheirReceivedTypeAndRulesAreKept) {
    trvtest::TempDocuments documents;
    json answer = {
        {"rtmpservers", json::array({{{"url", "rtmp://o1/live/s"}, {"type", "CNC"}, {"priority", 20}},
                                     {{"url", "rtmp://o2/live/s"}, {"type", "zembrix"}},
                                     {{"url", "rtmp://o3/live/s"}, {"type", 7}}})},
        {"cdnserver", {{"url", "rtmp://cdn/live/s"}, {"type", "dnion"}}},
        {"time", "1700000000"},
    };
    answer = withRules(answer, json{{"qos_type", 3}, {"speedTest", 1}, {"cmds", json::array({"ping"})}});
    auto m = QZDispatchManager::create();
    int32_t got = -1;
    m->ngbResult(bytes(answer.dump()), [&](int32_t v) { got = v; });
    EXPECT_EQ(got, 0) << "rules without uploadLog";
    json servers = m->rtmpServers();
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_EQ(servers[0]["gslb_cdn_type"], "CNC");
    EXPECT_EQ(servers[0]["type"], "ws");
    EXPECT_EQ(servers[0]["priority"], 20);
    EXPECT_EQ(servers[1]["type"], "zembrix");
    EXPECT_EQ(servers[2]["gslb_cdn_type"], 7);
    EXPECT_EQ(servers[2]["type"], "unknown");
    EXPECT_EQ(m->cdnServers()["type"], "dnlive");
    EXPECT_EQ(m->cdnServers()["url"], "rtmp://cdn/live/s");
    EXPECT_EQ(m->gslbTime(), 1700000000u);
    EXPECT_EQ(m->qosType(), 3);
    EXPECT_EQ(m->responseDic()["speedTest"], 1);
    EXPECT_EQ(m->responseDic()["cmds"][0], "ping");
}

TEST_F(QZDispatchManagerTest, PushAddressesAreMaskedInLogLines) {
    json answer = {{"pushUrl", "rtmp://new.live.zembrix.com/live/answerstream?token=answertoken"}};
    server.setReply(paths::kGSLB, Reply::with(200, answer.dump()));
    auto m = manager();
    CallRecorder<int32_t> done;
    m->GSLBSyncWithURL(done.callback());
    ASSERT_TRUE(done.wait());
    ASSERT_TRUE(logs.contains("GSLB请求数据--->"));
    for (const auto& line : logs.lines()) {
        for (const char* secret : {"stream01", "secret01", "answerstream", "answertoken"}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
}

// ---------------------------------------------------------------- vendors

TEST_F(QZDispatchManagerTest, WangSuSendsItsHeadersAndTakesATrimmedAddress) {
    struct Case {
        Reply reply;
        bool ok;
        std::string pushUrl;
    };
    const std::vector<Case> cases = {
        {Reply::with(200, "  rtmp://edge.live.zembrix.com/live/s?k=1 \n"), true, "rtmp://edge.live.zembrix.com/live/s?k=1"},
        {Reply::with(200, "rtmp://edge.live.zembrix\n.com/live/s\n"), true, "rtmp://edge.live.zembrix.com/live/s"},
        {Reply::with(200, "rtmp://edge.other.com/live/s"), false, ""},
        {Reply::with(200, "\xff\xfe zembrix live"), false, ""},
        {Reply::with(500, "rtmp://edge.live.zembrix.com/live/s"), false, ""},
    };
    for (const auto& c : cases) {
        server.setReply(paths::kWangSu, c.reply);
        auto m = manager();
        CallRecorder<bool> done;
        m->getBestUrlWANGSUPath(done.callback());
        EXPECT_EQ(done.wait(), c.ok);
        EXPECT_EQ(m->pushUrl(), c.pushUrl);
    }
    auto requests = server.requestsTo(paths::kWangSu);
    ASSERT_EQ(requests.size(), cases.size());
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("Content-Type"), "application/json,charset=utf-8");
    EXPECT_EQ(r.header("WS_URL"), kPushUrl);
    EXPECT_EQ(r.header("WS_RETIP_NUM"), "1");
    EXPECT_EQ(r.header("WS_URL_TYPE"), "3");
}

TEST_F(QZDispatchManagerTest, WangSuRefusesAddressesWithoutTheMarkersOrWithControlCharacters) {
    for (const std::string url : {"rtmp://a.other.com/app/s", "rtmp", "rtmp://h.live.zembrix.com/live/s\r\nX: 1"}) {
        auto m = manager(url);
        CallRecorder<bool> done;
        m->getBestUrlWANGSUPath(done.callback());
        EXPECT_EQ(done.wait(), false);
        EXPECT_EQ(m->pushUrl(), url) << "unchanged";
        CallRecorder<bool> speed;
        m->getBestUrlWANGSUPathSpeedTest(speed.callback());
        EXPECT_EQ(speed.wait(), false);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(QZDispatchManagerTest, WangSuSpeedTestListsEveryAnsweredAddress) {
    struct Case {
        Reply reply;
        bool ok;
        std::vector<std::string> urls;
    };
    const std::vector<Case> cases = {
        {Reply::with(200, "rtmp://a/live/s\nrtmp://b/live/s\nrtmp://c/live/s\n"), true, {"rtmp://a/live/s", "rtmp://b/live/s", "rtmp://c/live/s"}},
        {Reply::with(200, ""), true, {""}},
        {Reply::with(200, "\xc3\x28"), false, {}},
        {Reply::with(404, "rtmp://a/live/s"), false, {}},
    };
    for (const auto& c : cases) {
        server.setReply(paths::kWangSu, c.reply);
        auto m = manager();
        CallRecorder<bool> done;
        m->getBestUrlWANGSUPathSpeedTest(done.callback());
        EXPECT_EQ(done.wait(), c.ok);
        EXPECT_EQ(m->speedUrls(), c.urls);
    }
    EXPECT_EQ(server.requestsTo(paths::kWangSu).at(0).header("WS_RETIP_NUM"), "3");
}

TEST_F(QZDispatchManagerTest, DnionTakesSugThenBakAndKeepsTheRestOfTheAddress) {
    struct Case {
        Reply reply;
        bool ok;
        std::string pushUrl;
    };
    const std::vector<Case> cases = {
        {Reply::with(200, R"({"sug":["1.1.1.1"],"bak":["2.2.2.2"]})"), true, "rtmp://1.1.1.1/push.live.zembrix.com:1935/live/stream01?token=secret01"},
        {Reply::with(200, R"({"sug":[],"bak":["2.2.2.2"]})"), true, "rtmp://2.2.2.2/push.live.zembrix.com:1935/live/stream01?token=secret01"},
        {Reply::with(200, R"({"sug":[],"bak":[]})"), false, ""},
        {Reply::with(200, R"({"sug":"1.1.1.1"})"), false, ""},
        {Reply::with(200, "not json"), false, ""},
        {Reply::with(502, R"({"sug":["1.1.1.1"]})"), false, ""},
    };
    for (const auto& c : cases) {
        server.setReply(paths::kDNION, c.reply);
        auto m = manager();
        CallRecorder<bool> done;
        m->getBestUrlDNIONPath(done.callback());
        EXPECT_EQ(done.wait(), c.ok);
        EXPECT_EQ(m->pushUrl(), c.pushUrl);
    }
    auto r = server.requestsTo(paths::kDNION).at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_TRUE(r.body.empty());

    auto notRtmp = manager("http://push.live.zembrix.com/live/s");
    int calls = 0;
    notRtmp->getBestUrlDNIONPath([&](bool ok) {
        ++calls;
        EXPECT_FALSE(ok);
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(server.requestsTo(paths::kDNION).size(), cases.size());
}

TEST_F(QZDispatchManagerTest, VendorCallbacksComeOnceWhenTheManagerIsGone) {
    server.setReply(paths::kWangSu, Reply::stalled(200ms, 200, "rtmp://edge.live.zembrix.com/live/s"));
    server.setReply(paths::kDNION, Reply::stalled(200ms, 200, R"({"sug":["1.1.1.1"]})"));
    CallRecorder<bool> wangsu;
    CallRecorder<bool> speed;
    CallRecorder<bool> dnion;
    manager()->getBestUrlWANGSUPath(wangsu.callback());
    manager()->getBestUrlWANGSUPathSpeedTest(speed.callback());
    manager()->getBestUrlDNIONPath(dnion.callback());
    EXPECT_EQ(wangsu.wait(), false);
    EXPECT_EQ(speed.wait(), false);
    EXPECT_EQ(dnion.wait(), false);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(wangsu.calls() + speed.calls() + dnion.calls(), 3u);
}

TEST_F(QZDispatchManagerTest, OlderWangSuFormRewritesTheHostLabel) {
    // The older form asks "http://pn1.<rest of the host>"; curl answers "*.localhost" with the
    // loopback address itself, so "pn1.localhost" reaches the local server.
    const std::string port = std::to_string(server.port());
    server.setReplies("/live/zembrix", {Reply::with(200, "rtmp://wsHost=pn1/live/zembrix"),
                                        Reply::with(200, "rtmp://edge.other/app/s")});
    auto m = manager("rtmp://myhost.localhost:" + port + "/live/zembrix");
    CallRecorder<bool> done;
    m->getBestUrlWANGSUPath1_2(done.callback());
    EXPECT_EQ(done.wait(), true);
    EXPECT_EQ(m->pushUrl(), "rtmp://wsHost=myhost/live/zembrix");
    auto r = server.requestsTo("/live/zembrix").at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/live/zembrix?get_url=2");
    EXPECT_EQ(r.header("Host"), "pn1.localhost:" + port);
    EXPECT_EQ(r.header("Content-Type"), "application/json,charset=utf-8");

    auto second = manager("rtmp://myhost.localhost:" + port + "/live/zembrix");
    CallRecorder<bool> refused;
    second->getBestUrlWANGSUPath1_2(refused.callback());
    EXPECT_EQ(refused.wait(), false) << "an answer without the markers";
    EXPECT_EQ(second->pushUrl(), "");
}
