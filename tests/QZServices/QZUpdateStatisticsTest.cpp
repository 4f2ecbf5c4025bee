// Statistics, connection-status and speed-test reports against a local statistics service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "QZUpdateStaticts/QZUpdateStatistics.h"
#include "tests/QZServices/QZServicesTestSupport.h"

using namespace std::chrono_literals;
using nlohmann::json;
using trvtest::Reply;
namespace paths = trvtest::paths;

namespace {

// Push address for most reporters here; the private-mode test checks that its token value never
// appears in a log line.
const std::string kPushUrl = "rtmp://push.live.zembrix.com/live/stream01?token=secret01";

// A sample whose every field holds its own value: field i (in record order) holds 1000 + i.
QZStatistics distinctSample() {
    // Values run from 1000 to 1020 in assignment order, so 1006 and 1007 are the set width and
    // height, 1014 is type and 1016 is the audio queue count, the four values the first test
    // expects in no key.
    QZStatistics s;
    uint32_t v = 1000;
    s.videoSendFrameRate = v++;
    s.videoSendBitRate = v++;
    s.videoSendWidth = v++;
    s.videoSendHeight = v++;
    s.videoSetFrameRate = v++;
    s.videoSetBitRate = v++;
    s.videoSetWidth = v++;
    s.videoSetHeight = v++;
    s.audioSendBitRate = v++;
    s.videoEncodeTime = v++;
    s.videoMuxAndSendTime = v++;
    s.audioEncodeTime = v++;
    s.audioMuxAndSendTime = v++;
    s.writeFrameTime = v++;
    // type is signed, so the running counter is cast; its value 1014 is still distinct.
    s.type = static_cast<int32_t>(v++);
    s.videoSendBufferQueueCount = v++;
    s.audioSendBufferQueueCount = v++;
    s.bsContent = v++;
    s.tcpi_snd_cwnd = v++;
    s.tcpi_snd_ssthresh = v++;
    s.tcpi_txretransmitbytes = v++;
    return s;
}

// Splits a report list at each ", ". For example, "1, 2" gives {"1", "2"}, and an empty text gives
// no entries rather than one empty entry, so an empty list counts as zero samples.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    size_t from = 0;
    for (;;) {
        size_t at = text.find(", ", from);
        out.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return out;
        from = at + 2;
    }
}

// Each reporter is built with version "V3.3.0-ios", and sample reports come back gunzipped from
// the first statistics host.
class QZUpdateStatisticsTest : public trvtest::ServicesTest {
protected:
    std::shared_ptr<QZUpdateStatistics> reporter(int32_t frequency = 60, const std::string& url = kPushUrl) {
        return QZUpdateStatistics::initWithUpdateFrequency(frequency, "V3.3.0-ios", url);
    }

    // Passes the same sample count times; sixty calls complete one statistics report, as
    // OneReportPerSixtySamples shows.
    void feed(QZUpdateStatistics& r, int count, QZStatistics sample = distinctSample()) {
        for (int i = 0; i < count; ++i) r.setStatiscitsData(&sample);
    }

    // Waits until report number index has reached the first statistics host, then gunzips and
    // parses its body. Failures are recorded with EXPECT and a null JSON is returned, because
    // gtest's ASSERT macros only work in functions returning void.
    json statisticsReport(size_t index = 0) {
        EXPECT_TRUE(server.waitForRequestsTo(paths::kStatistics, index + 1, trvtest::kAnswerBound));
        auto requests = server.requestsTo(paths::kStatistics);
        if (requests.size() <= index) return json();
        auto text = trvtest::gunzip(requests[index].body);
        EXPECT_TRUE(text) << "the body is gzip";
        return text ? json::parse(*text) : json();
    }
};

}  // namespace

// Sixty identical samples give one gzip report in which each key holds 60 entries of its own
// field, with distinct values proving that no two fields are swapped.
TEST_F(QZUpdateStatisticsTest, EveryFieldLandsInItsOwnReportKey) {
    auto r = reporter();
    r->setCdnType("ws");
    r->setSourceEndpointIP("10.1.2.3");
    r->setIsQos(true);
    r->setCustomDict(json{{"room", "r1"}, {"n", 2}});
    feed(*r, 60);
    json report = statisticsReport();

    auto request = server.requestsTo(paths::kStatistics).at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, paths::kStatistics + "?version=1");
    EXPECT_EQ(request.header("Content-Type"), "application/json;charset=utf-8");
    EXPECT_EQ(request.header("Content-Encoding"), "gzip");

    // Expected entry per key. real_v_resolution joins width 1002 and height 1003 with 'x', and
    // real_a_kbps carries audioSendBitRate, 1008, the ninth field.
    const std::map<std::string, std::string> perSample = {
        {"real_v_fps", "1000"},      {"real_v_kbps", "1001"},       {"real_v_resolution", "1002x1003"},
        {"set_v_fps", "1004"},       {"set_v_kbps", "1005"},        {"real_a_kbps", "1008"},
        {"v_enc_time", "1009"},      {"v_send_time", "1010"},       {"a_enc_time", "1011"},
        {"a_send_time", "1012"},     {"write_frame_time", "1013"},  {"videoSendBufferQueueCount", "1015"},
        {"bs_content", "1017"},      {"tcpi_snd_cwnd", "1018"},     {"tcpi_snd_ssthresh", "1019"},
        {"tcpi_txretransmitbytes", "1020"},
    };
    for (const auto& [key, value] : perSample) {
        ASSERT_TRUE(report[key].is_string()) << key;
        auto entries = split(report[key].get<std::string>());
        ASSERT_EQ(entries.size(), 60u) << key;
        for (const auto& e : entries) EXPECT_EQ(e, value) << key;
    }
    // CPU and memory entries are measured on the machine, so only their shape is checked: CPU
    // percentages with two decimals, memory in whole megabytes.
    const std::regex cpu(R"(CPU num=\d+ appUse=\d+\.\d\d% totalUse=\d+\.\d\d%)");
    const std::regex memory(R"(Memory appUse=\d+MB free=\d+MB total=\d+MB)");
    for (const auto& e : split(report["cpu"])) EXPECT_TRUE(std::regex_match(e, cpu)) << e;
    for (const auto& e : split(report["memory"])) EXPECT_TRUE(std::regex_match(e, memory)) << e;
    // Print times must not decrease from the first sample to the last.
    auto times = split(report["print_time"]);
    ASSERT_EQ(times.size(), 60u);
    EXPECT_LE(std::stoll(times.front()), std::stoll(times.back()));

    // The unused fields (set size, type) and the audio queue count reach no key: no entry of any key
    // is one of their values (the digits may still occur inside a time stamp or a memory figure).
    EXPECT_FALSE(report.contains("audioSendBufferQueueCount"));
    for (const auto& [key, value] : report.items()) {
        if (!value.is_string()) continue;
        for (const auto& e : split(value.get<std::string>())) {
            for (const char* absent : {"1006", "1007", "1014", "1016"}) EXPECT_NE(e, absent) << key;
        }
    }
    EXPECT_EQ(report["push_url"], kPushUrl);
    EXPECT_EQ(report["sdk_version"], "V3.3.0-ios");
    EXPECT_EQ(report["session_id"], r->sessionliveId());
    EXPECT_EQ(report["create_time"], r->createTime());
    EXPECT_EQ(report["connectStats"], "0");
    EXPECT_EQ(report["cdn_type"], "ws");
    EXPECT_EQ(report["source_endpoint_ip"], "10.1.2.3");
    // is_qos travels as the text "true" or "false", not as a JSON boolean.
    EXPECT_EQ(report["is_qos"], "true");
    EXPECT_EQ(report["custom"]["room"], "r1");
    EXPECT_EQ(report["platform"].get<std::string>().rfind("IOS-", 0), 0u);
    for (const char* key : {"device_id", "manufacturer", "network", "isp"}) EXPECT_TRUE(report[key].is_string()) << key;
}

// 59 samples stay in the lists unsent. The sixtieth sends them and empties every list, and
// counting restarts from there.
TEST_F(QZUpdateStatisticsTest, OneReportPerSixtySamples) {
    auto r = reporter();
    feed(*r, 59);
    EXPECT_EQ(r->haveStatisticNum(), 59);
    EXPECT_EQ(r->sampleList(QZUpdateStatistics::bsContentArray).size(), 59u) << "nothing was sent yet";
    feed(*r, 1);
    EXPECT_EQ(r->haveStatisticNum(), 0);
    EXPECT_TRUE(r->sampleList(QZUpdateStatistics::cpuArray).empty());
    QZStatistics big = distinctSample();
    // 3000000000 exceeds the int32 range, so the list text holds it as a signed 32-bit value,
    // 3000000000 − 4294967296 = −1294967296, while statistics() keeps the unsigned field.
    big.videoSendBitRate = 3000000000u;
    feed(*r, 1, big);
    EXPECT_EQ(r->haveStatisticNum(), 1);
    EXPECT_EQ(r->sampleList(QZUpdateStatistics::videoSendBitRateArray), std::vector<std::string>{"-1294967296"});
    EXPECT_EQ(r->statistics().videoSendBitRate, 3000000000u);
    // With these 59 the big sample completes 60 since the last report, so the second report begins
    // with its wrapped value.
    feed(*r, 59);
    json second = statisticsReport(1);
    EXPECT_EQ(split(second["real_v_kbps"]).front(), "-1294967296");
    EXPECT_EQ(server.requestsTo(paths::kStatistics).size(), 2u);
    // Although two reports were sent, the send text is expected exactly once in the log.
    EXPECT_EQ(logs.count("开始发送统计数据..."), 1u);
}

// With no samples every list is sent as an empty text; cdn_type and custom are left out when never
// set, and is_qos defaults to "false".
TEST_F(QZUpdateStatisticsTest, AnEmptyListSendsAnEmptyText) {
    auto r = reporter();
    r->sendStaticsLog();
    json report = statisticsReport();
    EXPECT_EQ(report["real_v_fps"], "");
    EXPECT_EQ(report["cpu"], "");
    EXPECT_FALSE(report.contains("cdn_type"));
    EXPECT_FALSE(report.contains("custom"));
    EXPECT_EQ(report["is_qos"], "false");
}

// A true status is sent as connectStats "1" and a false one as "2", both uncompressed. Because
// arrival order is not fixed, the bodies are keyed by connectStats.
TEST_F(QZUpdateStatisticsTest, ConnectionStatusReport) {
    auto r = reporter();
    r->setGslbConnectTime(12.5f);
    r->setAvailableServers(json{{"rtmp://o1/live/s", "ws-35.20"}});
    r->setCdnType("zembrix");
    r->sendConnectStatus(true);
    // The location is set between the two sends, and the first body's empty address shows that
    // each status body takes the values present at its call.
    auto location = std::make_shared<QZUserLocation>();
    location->userAddress = "Street 1";
    r->setUserLocation(location);
    r->sendConnectStatus(false);
    ASSERT_TRUE(server.waitForRequestsTo(paths::kStatistics, 2, trvtest::kAnswerBound));
    auto requests = server.requestsTo(paths::kStatistics);
    std::map<std::string, json> byStats;
    for (const auto& q : requests) {
        EXPECT_FALSE(q.header("Content-Encoding"));
        EXPECT_EQ(q.header("Content-Type"), "application/json;charset=utf-8");
        json body = json::parse(q.body);
        byStats[body["connectStats"]] = body;
    }
    ASSERT_EQ(byStats.size(), 2u);
    const json& ok = byStats["1"];
    EXPECT_EQ(ok["userAddress"], "");
    EXPECT_EQ(ok["userLongitude"], "");
    // A connect time of 12.5 is written with two decimals.
    EXPECT_EQ(ok["gslbConnectTime"], "12.50");
    EXPECT_EQ(ok["availableServers"]["rtmp://o1/live/s"], "ws-35.20");
    EXPECT_EQ(ok["cdn_type"], "zembrix");
    EXPECT_FALSE(ok.contains("source_endpoint_ip"));
    EXPECT_EQ(ok["push_url"], kPushUrl);
    EXPECT_TRUE(ok["print_time"].is_string());
    const json& failed = byStats["2"];
    EXPECT_EQ(failed["userAddress"], "Street 1");
    // A latitude never set on the location is sent as the text "(null)".
    EXPECT_EQ(failed["userLatitude"], "(null)");

    // A reporter with an empty push address sends no status at all.
    auto noUrl = reporter(60, "");
    noUrl->sendConnectStatus(true);
    r->sendConnectStatus(true);  // a sentinel behind the one that must not be sent
    ASSERT_TRUE(server.waitForRequestsTo(paths::kStatistics, 3, trvtest::kAnswerBound));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.requestsTo(paths::kStatistics).size(), 3u);
}

// Statistics and status requests that time out at the first host are sent once more, with the same
// body, to the second host; a 500 answer or a refused connection gets no second attempt.
TEST_F(QZUpdateStatisticsTest, OnlyATimeOutIsSentAgainAtTheSecondHost) {
    // The first host never answers in time; the time-out leaves a healthy request (the retry at
    // the second host) ample time even on a loaded machine.
    trvtest::ShortRequestTimeOut shortTimeOut(2);
    server.setReply(paths::kStatistics, Reply::hanging());
    auto r = reporter();
    feed(*r, 60);
    // One gzip sample report and one plain status report, both hanging at the first host until the
    // 2 s time-out.
    r->sendConnectStatus(true);
    ASSERT_TRUE(server.waitForRequestsTo(paths::kStatisticsSecond, 2, trvtest::kAnswerBound));
    auto first = server.requestsTo(paths::kStatistics);
    auto second = server.requestsTo(paths::kStatisticsSecond);
    ASSERT_EQ(first.size(), 2u);
    // Each retry must repeat the exact body of a first attempt; a compressed retry must still
    // gunzip, and a plain one must parse as JSON.
    for (const auto& retry : second) {
        EXPECT_EQ(retry.method, "POST");
        EXPECT_EQ(retry.target, paths::kStatisticsSecond + "?version=1");
        EXPECT_EQ(retry.header("Content-Type"), "application/json;charset=utf-8");
        bool compressed = retry.header("Content-Encoding") == std::optional<std::string>("gzip");
        // Each retry carries the very body of its first attempt.
        bool matched = false;
        for (const auto& attempt : first) matched |= attempt.body == retry.body;
        EXPECT_TRUE(matched);
        if (compressed) {
            EXPECT_TRUE(trvtest::gunzip(retry.body));
        } else {
            // gcc keeps warning on a discarded parse even through a cast to void; clang did without one.
            EXPECT_NO_THROW({ const json parsed = json::parse(retry.body); static_cast<void>(parsed); });
        }
    }
    EXPECT_TRUE(logs.contains("开始发送统计数据超时，重试..."));
    EXPECT_TRUE(logs.contains("发送统计rtmp第一次连接率超时，重试..."));
    // Lets the hanging first attempts end before the first host is given a status answer.
    server.releaseStalls();

    // A status answer or a refused connection is not retried.
    server.setReply(paths::kStatistics, Reply::with(500));
    trvtest::RefusingPort refusing;
    // The 500 answer makes a third request at the first host and no retry.
    r->sendStaticsLog();
    ASSERT_TRUE(server.waitForRequestsTo(paths::kStatistics, 3, trvtest::kAnswerBound));
    // The first host is pointed at a refused port only after the third request has arrived, so the
    // report above still reached the server, and the status report after it meets a refused
    // connection.
    NSUserDefaults::standardUserDefaults()->setString(refusing.url("/x"), "tj_preference");
    r->sendConnectStatus(true);
    std::this_thread::sleep_for(300ms);
    // The second host still holds only the two time-out retries.
    EXPECT_EQ(server.requestsTo(paths::kStatisticsSecond).size(), 2u);
}

// With the private flag set, samples are still counted, logged and cleared, and the status,
// heartbeat and diagnosis calls only log their refusal. Only the static speed-test report reaches
// the server.
TEST_F(QZUpdateStatisticsTest, PrivateModeBuildsAndLogsButSendsNothingButTheSpeedTest) {
    auto r = reporter();
    r->setPrivateConfig(true);
    r->setOriginUrl(kPushUrl);
    r->setCdnType("ws");
    feed(*r, 60);
    EXPECT_EQ(r->haveStatisticNum(), 0) << "samples are still counted and the lists emptied";
    r->sendConnectStatus(true);
    r->startHeartBeat();
    r->sendHeartBeat();
    r->requestNetworkDiagnoserUpload(json::array({json{{"x", 1}}}));
    r->stopHeartBeat();
    // sendSDKSpeedTest is static and ignores the private flag of any reporter.
    QZUpdateStatistics::sendSDKSpeedTest(kPushUrl, "true", "1700000000000", "upload", json::array());
    ASSERT_TRUE(server.waitForRequestsTo(paths::kUpload, 1, trvtest::kAnswerBound));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.requests().size(), 1u) << "only the speed-test report";
    EXPECT_TRUE(logs.contains("发送统计:"));
    EXPECT_TRUE(logs.contains("私有化SDK不做第一次连接率上报"));
    // The heartbeat refusal text appears once for the start, send and stop calls together.
    EXPECT_EQ(logs.count("私有化SDK不做心跳上报"), 1u);
    EXPECT_TRUE(logs.contains("私有化SDK不做网络探测上报"));
    // No log line, including the logged statistics, may contain the token value of the push
    // address.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("secret01"), std::string::npos) << line;
}

// The speed-test upload carries a session id of 8 to 32 digits, and the next reporter created
// reuses that same id.
TEST_F(QZUpdateStatisticsTest, SpeedTestReportAndItsSessionIdForTheNextReporter) {
    const std::regex sessionId(R"(\d{8,32})");
    EXPECT_TRUE(std::regex_match(QZUpdateStatistics::getSessionID(), sessionId));
    json rows = json::array({{{"url", "rtmp://a/live/s"}, {"method", "ws"}, {"cdn_type", "ws"}, {"upload_size", 100}, {"upload_time", 20}}});
    QZUpdateStatistics::sendSDKSpeedTest(kPushUrl, "true", "1700000000123", "upload", rows);
    ASSERT_TRUE(server.waitForRequestsTo(paths::kUpload, 1, trvtest::kAnswerBound));
    auto request = server.requestsTo(paths::kUpload).at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Content-Type"), "application/json;charset=utf-8");
    json body = json::parse(request.body);
    // Exactly 12 keys: the seven checked by value here and the five device keys checked for
    // presence.
    EXPECT_EQ(body.size(), 12u);
    EXPECT_EQ(body["create_time"], "1700000000123");
    EXPECT_EQ(body["push_url"], kPushUrl);
    EXPECT_EQ(body["is_qos"], "true");
    EXPECT_EQ(body["test_type"], "upload");
    EXPECT_EQ(body["real_ipurl_list"], rows);
    EXPECT_EQ(body["sdk_version"], "V3.3.0-ios");
    EXPECT_TRUE(std::regex_match(body["session_id"].get<std::string>(), sessionId));
    for (const char* key : {"device_id", "isp", "manufacturer", "network", "platform"}) EXPECT_TRUE(body.contains(key)) << key;

    // A reporter built after the speed test takes the session id that upload carried.
    auto next = reporter();
    EXPECT_EQ(next->sessionliveId(), body["session_id"]);
}
