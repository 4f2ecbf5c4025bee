/*
 * Collects per-second push statistics, keeps them as text lists with one entry per sample, and
 * uploads them as gzip-compressed JSON once the configured number of samples has arrived. It also
 * reports the first connection outcome and runs a periodic heartbeat whose reply can start network
 * diagnosis, whose results are uploaded here. A standalone speed-test report records a session id
 * that reporters created later reuse. One mutex guards every member; most methods copy what they
 * need under it and send outside it, but the statistics report is built and started while it is
 * held.
 */
#include "QZUpdateStaticts/QZUpdateStatistics.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <random>

#include "Platform/Foundation/NSURLSession.h"
#include "Platform/UIKit/UIDevice.h"
#include "QZBusiness/QZLogMask.h"
#include "QZBusiness/QZServiceText.h"
#include "QZCommon/BaseUtil/NSData+QZGzip.h"
#include "QZCommon/BaseUtil/QZUrlMask.h"
#include "QZMacro/QZServerAddress.h"
#include "TRVBasicModuleFramework/TRVDeviceManager.h"
#include "TRVBasicModuleFramework/TRVLogger.h"
#include "TRVBasicModuleFramework/TRVNetworkDiagnoser.h"

using nlohmann::json;

namespace {

// The session id of the last speed-test report, shared by every reporter of the process.
struct StoredSessionID {
    // Held for each read and write of value.
    std::mutex mutex;
    std::string value;
};
// Function-local static, built on first use and shared by every reporter in the process.
StoredSessionID& storedSessionID() {
    static StoredSessionID stored;
    return stored;
}

// Platform field of every report: a fixed prefix followed by the device's system version.
std::string platformText() { return "IOS-" + UIDevice::currentDevice()->systemVersion(); }

// "%d" of a 32-bit field: values of 2^31 and more print negative.
std::string decimal(uint32_t value) {
    char buffer[16];
    // Cast to signed, so 4294967295 becomes -1; 16 bytes hold the widest result, "-2147483648", so
    // the conversion always fits.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), static_cast<int32_t>(value));
    return std::string(buffer, end);
}

std::string joined(const std::vector<std::string>& list) {
    std::string out;
    size_t size = 0;
    // Reserves each item's size plus two, a little more than the joined length, so the appends do
    // not reallocate; e.g. {"30","29"} gives "30, 29", and an empty list gives an empty string.
    for (const auto& item : list) size += item.size() + 2;
    out.reserve(size);
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += list[i];
    }
    return out;
}

// Used only for log lines: the push URLs are hidden in the logged text, while the uploaded bodies
// stay as they are.
std::string maskedJSON(const json& object) { return QZMaskPushUrlsInText(QZServiceText::prettyJSON(object)); }

// Prefers the error's description; with no error it reports the HTTP status, or "status 0" when
// there is no response.
std::string describeStatus(const NSHTTPURLResponsePtr& response, const NSErrorPtr& error) {
    if (error) return QZServiceText::describe(error);
    return "status " + std::to_string(response ? response->statusCode : 0);
}

// Sends a finished body; only a time-out is retried, once, at the second statistics endpoint
// with the platform's default time-out, its outcome ignored. The completions hold nothing of the
// reporter but the body.
void postStatisticsBody(std::vector<uint8_t> body, bool compressed, double timeout, const char* timeoutLog,
                        const char* errorLog) {
    // Builds both the first request and the retry, so they differ only in URL and time-out; the
    // gzip encoding header is set only when the body was compressed.
    auto makeRequest = [compressed](const std::string& url, double seconds) {
        NSMutableURLRequest request(url, NSURLRequestUseProtocolCachePolicy, seconds);
        request.HTTPMethod = "POST";
        request.setValue("application/json;charset=utf-8", "Content-Type");
        if (compressed) request.setValue("gzip", "Content-Encoding");
        return request;
    };
    NSMutableURLRequest request = makeRequest(QZServerAddress::shareInstance()->qzTXYSDStaticAddress(), timeout);
    request.HTTPBody = body;
    // The completion takes the body with it, so a timed-out request can resend the same bytes
    // without the reporter.
    auto task = NSURLSession::sharedSession()->dataTaskWithRequest(
        request, [body = std::move(body), makeRequest, timeoutLog, errorLog](std::optional<std::vector<uint8_t>>,
                                                                            NSHTTPURLResponsePtr, NSErrorPtr error) {
            // Only a time-out leads to the retry; other errors are logged, and a successful reply
            // is not inspected.
            if (NSURLErrorIsTimedOut(error)) {
                QZLogWarn("%s", timeoutLog);
                NSMutableURLRequest retry = makeRequest(QZServerAddress::shareInstance()->qzSDStaticAddress(),
                                                        NSURLRequestDefaultTimeoutInterval);
                retry.HTTPBody = body;
                // The retry's completion does nothing, so a failed retry leaves no log line.
                NSURLSession::sharedSession()->dataTaskWithRequest(retry, [](auto, auto, auto) {})->resume();
            } else if (error) {
                QZLogError("%s%s", errorLog, QZServiceText::describe(error).c_str());
            }
        });
    task->resume();
}

}  // namespace

// ---------------------------------------------------------------- creation

std::shared_ptr<QZUpdateStatistics> QZUpdateStatistics::initWithUpdateFrequency(int32_t frequency,
                                                                                 const std::string& sdkVersion,
                                                                                 const std::string& url) {
    // The Passkey keeps construction inside this factory, and the device and session fields are
    // filled before the caller gets the pointer.
    auto reporter = std::make_shared<QZUpdateStatistics>(Passkey{}, frequency, sdkVersion, url);
    reporter->generateConstantStatics();
    return reporter;
}

QZUpdateStatistics::QZUpdateStatistics(Passkey, int32_t frequency, std::string sdkVersion, std::string url)
    : sDKVersion_(std::move(sdkVersion)), mediaFileName_(std::move(url)), frequnecy_(frequency) {
    // Room for one report period; a huge frequency only bounds how often reports go.
    const size_t capacity = static_cast<size_t>(std::clamp<int32_t>(frequency, 0, 3600));
    for (auto& list : lists_) list.reserve(capacity);
}

QZUpdateStatistics::~QZUpdateStatistics() {
    dispatch_source_t timer;
    {
        std::lock_guard lock(mutex_);
        for (auto& list : lists_) list.clear();
        timer = std::move(heartBeatTimer_);
    }
    // Cancelled after the lock is released; a tick that is already running finds the weak pointer
    // expired and sends nothing.
    if (timer) dispatch_source_cancel(timer);
}

void QZUpdateStatistics::generateConstantStatics() {
    std::string stored;
    {
        // The shared id is read under its own mutex before mutex_ is taken, so the two locks are
        // never held together here.
        std::lock_guard lock(storedSessionID().mutex);
        stored = storedSessionID().value;
    }
    json device;
    {
        std::lock_guard lock(mutex_);
        createTime_ = getPrintTime();
        isp_ = TRVDeviceManager::getOperators();
        deviceID_ = TRVDeviceManager::getDeviceID();
        phoneModel_ = TRVDeviceManager::getDeviceMode();
        // Reuses the id of the last speed test sent in this process, so that test and this push
        // report the same session; otherwise a new random id is made.
        sessionID_ = stored.empty() ? getSessionID() : stored;
        systemVersion_ = platformText();
        sessionliveId_ = sessionID_;
        device = {{"manufacturer", phoneModel_}, {"systemVersion", systemVersion_},
                  {"isp", isp_},                 {"network", TRVDeviceManager::getNetworkType()},
                  {"sessionId", sessionID_},     {"device_id", deviceID_},
                  {"MINI_SDK", "NO"}};
    }
    // The device summary is logged once per reporter, after the lock is released.
    QZLogInfo("详细设备信息:%s", QZServiceText::prettyJSON(device).c_str());
}

std::string QZUpdateStatistics::getPrintTime() { return QZServiceText::millisecondsSince1970Text(); }

std::string QZUpdateStatistics::getSessionID() {
    // The generator is per thread, so concurrent calls share no generator state.
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> digits(0, 9999);
    std::string id;
    // Eight numbers in 0..9999 are concatenated without padding, so the id is 8 to 32 digits long;
    // e.g. 7 followed by 1234 starts the id with "71234".
    for (int i = 0; i < 8; ++i) id += std::to_string(digits(generator));
    return id;
}

// ---------------------------------------------------------------- sampling and the statistics report

void QZUpdateStatistics::setStatiscitsData(const QZStatistics* sample) {
    // A null sample is ignored and does not count toward the report.
    if (!sample) return;
    const QZStatistics s = *sample;
    // Device figures are read before the lock: they come from the system, not from this object.
    char cpu[96];
    std::snprintf(cpu, sizeof(cpu), "CPU num=%ld appUse=%.2f%% totalUse=%.2f%%",
                  static_cast<long>(TRVDeviceManager::getCpuNumber()), TRVDeviceManager::getAppCpuUsage(),
                  TRVDeviceManager::getDeviceCpuUsage());
    char memory[96];
    std::snprintf(memory, sizeof(memory), "Memory appUse=%ldMB free=%lluMB total=%ldMB",
                  static_cast<long>(TRVDeviceManager::getAppResidentMemory()),
                  static_cast<unsigned long long>(TRVDeviceManager::getDeviceAvailableMemory()),
                  static_cast<long>(TRVDeviceManager::getDevicePhysicalMemory()));
    // Taken before locking, like the device figures, so the system calls do not run while other
    // threads wait on mutex_.
    std::string printTime = getPrintTime();

    std::lock_guard lock(mutex_);
    // The latest sample is kept whole for statistics(); the lists keep only text.
    statistics_ = s;
    // Every list gets exactly one entry per sample, so entry i of each list describes the same
    // second.
    lists_[staticsPrintTimeArray].push_back(std::move(printTime));
    // Width and height joined by "x", e.g. 1280 and 720 give "1280x720".
    lists_[videoSendResolutionArray].push_back(decimal(s.videoSendWidth) + "x" + decimal(s.videoSendHeight));
    lists_[videoSendFrameRateArray].push_back(decimal(s.videoSendFrameRate));
    lists_[videoSendBitRateArray].push_back(decimal(s.videoSendBitRate));
    lists_[audioSendBitRateArray].push_back(decimal(s.audioSendBitRate));
    lists_[videoSetFrameRateArray].push_back(decimal(s.videoSetFrameRate));
    lists_[videoSetBitRateArray].push_back(decimal(s.videoSetBitRate));
    lists_[videoEncodeTimeArray].push_back(decimal(s.videoEncodeTime));
    lists_[videoMuxAndSendTimeArray].push_back(decimal(s.videoMuxAndSendTime));
    lists_[audioEncodeTimeArray].push_back(decimal(s.audioEncodeTime));
    lists_[audioMuxAndSendTimeArray].push_back(decimal(s.audioMuxAndSendTime));
    lists_[writeFrameTimeArray].push_back(decimal(s.writeFrameTime));
    lists_[cpuArray].emplace_back(cpu);
    lists_[memoryArray].emplace_back(memory);
    lists_[videoSendBufferQueueCountArray].push_back(decimal(s.videoSendBufferQueueCount));
    lists_[bsContentArray].push_back(decimal(s.bsContent));
    lists_[audioSendBufferQueueCountArray].push_back(decimal(s.audioSendBufferQueueCount));
    lists_[tcpi_snd_cwndArray].push_back(decimal(s.tcpi_snd_cwnd));
    lists_[tcpi_snd_ssthreshArray].push_back(decimal(s.tcpi_snd_ssthresh));
    lists_[tcpi_txretransmitbytesArray].push_back(decimal(s.tcpi_txretransmitbytes));
    ++haveStatisticNum_;
    // A frequency below 1 reports every sample rather than letting the lists grow without end.
    if (haveStatisticNum_ >= frequnecy_) {
        // Sent while the lock is still held, so no sample can land between building the body and
        // clearing the lists.
        sendStaticsLogLocked();
        for (auto& list : lists_) list.clear();
        haveStatisticNum_ = 0;
    }
}

// Discards the buffered samples without sending them.
void QZUpdateStatistics::removeAll() {
    std::lock_guard lock(mutex_);
    for (auto& list : lists_) list.clear();
}

// Sends the buffered samples on demand; unlike the periodic path, it leaves the lists and the
// count as they are.
void QZUpdateStatistics::sendStaticsLog() {
    std::lock_guard lock(mutex_);
    sendStaticsLogLocked();
}

// Fields shared by the statistics and connection reports; the caller must hold mutex_. The network
// type is read fresh on each call rather than stored.
json QZUpdateStatistics::commonBodyLocked() const {
    return {
        {"device_id", deviceID_},     {"session_id", sessionID_},
        {"platform", systemVersion_}, {"manufacturer", phoneModel_},
        {"network", TRVDeviceManager::getNetworkType()},
        {"isp", isp_},                {"sdk_version", sDKVersion_},
        {"push_url", mediaFileName_}, {"create_time", createTime_},
    };
}

void QZUpdateStatistics::sendStaticsLogLocked() {
    // The start message is logged only before the first report of this reporter.
    if (isFristStatistics_) {
        isFristStatistics_ = false;
        QZLogInfo("开始发送统计数据...");
    }
    json body = commonBodyLocked();
    // "0" marks a statistics report; sendConnectStatus uses "1" for a successful connection and
    // "2" for a failed one.
    body["connectStats"] = "0";
    // The audio send-queue list is buffered but has no entry in this table, so it appears in the
    // log copy and never in the uploaded body.
    static constexpr std::pair<SampleList, const char*> kReportKeys[] = {
        {videoSendResolutionArray, "real_v_resolution"},
        {staticsPrintTimeArray, "print_time"},
        {videoSendBitRateArray, "real_v_kbps"},
        {videoSendFrameRateArray, "real_v_fps"},
        {videoSetFrameRateArray, "set_v_fps"},
        {videoSetBitRateArray, "set_v_kbps"},
        {audioSendBitRateArray, "real_a_kbps"},
        {videoEncodeTimeArray, "v_enc_time"},
        {videoMuxAndSendTimeArray, "v_send_time"},
        {audioEncodeTimeArray, "a_enc_time"},
        {audioMuxAndSendTimeArray, "a_send_time"},
        {writeFrameTimeArray, "write_frame_time"},
        {cpuArray, "cpu"},
        {memoryArray, "memory"},
        {videoSendBufferQueueCountArray, "videoSendBufferQueueCount"},
        {bsContentArray, "bs_content"},
        {tcpi_snd_cwndArray, "tcpi_snd_cwnd"},
        {tcpi_snd_ssthreshArray, "tcpi_snd_ssthresh"},
        {tcpi_txretransmitbytesArray, "tcpi_txretransmitbytes"},
    };
    for (const auto& [list, key] : kReportKeys) body[key] = joined(lists_[list]);
    // Optional fields appear only once their setters have run.
    if (cdnType_) body["cdn_type"] = *cdnType_;
    if (sourceEndpointIP_) body["source_endpoint_ip"] = *sourceEndpointIP_;
    body["is_qos"] = isQos_ ? "true" : "false";
    if (customDict_) body["custom"] = *customDict_;

    // The log copy leaves out print times, CPU and memory, and adds the audio queue count.
    json logged = {{"push_url", mediaFileName_}};
    for (const auto& [list, key] : kReportKeys) {
        if (list == staticsPrintTimeArray || list == cpuArray || list == memoryArray) continue;
        logged[key] = body[key];
    }
    logged["audioSendBufferQueueCount"] = joined(lists_[audioSendBufferQueueCountArray]);
    QZLogInfo("发送统计:%s", maskedJSON(logged).c_str());
    // A private configuration stops here, after the log line, so nothing is uploaded.
    if (privateConfig_) return;

    std::string text = QZServiceText::prettyJSON(body);
    // The pretty-printed text is gzip-compressed and sent with the gzip header; the connection
    // report sends its JSON uncompressed.
    postStatisticsBody(QZGzipCompress(std::string_view(text)), true, kStatisticsTimeoutSeconds,
                       "开始发送统计数据超时，重试...", "统计数据发送错误:");
}

void QZUpdateStatistics::sendConnectStatus(bool success) {
    json body;
    {
        std::lock_guard lock(mutex_);
        // No report is sent until every identifying field is filled: the device and session fields
        // come from generateConstantStatics, the version and push URL from creation.
        if (deviceID_.empty() || sessionID_.empty() || systemVersion_.empty() || sDKVersion_.empty() ||
            mediaFileName_.empty()) {
            return;
        }
        body = commonBodyLocked();
        body["connectStats"] = success ? "1" : "2";
        body["print_time"] = getPrintTime();
        // Reads one optional string of the user location through a member pointer: empty text when
        // no location is set, "(null)" when the location lacks that field.
        auto locationText = [&](const std::optional<std::string> QZUserLocation::*field) -> std::string {
            if (!userLocation_) return "";
            const auto& value = (*userLocation_).*field;
            return value ? *value : "(null)";
        };
        body["userAddress"] = locationText(&QZUserLocation::userAddress);
        body["userLongitude"] = locationText(&QZUserLocation::userLongitude);
        body["userLatitude"] = locationText(&QZUserLocation::userLatitude);
        char connectTime[32];
        // Two decimals, e.g. 153.456 ms is sent as "153.46".
        std::snprintf(connectTime, sizeof(connectTime), "%.2f", static_cast<double>(gslbConnectTime_));
        body["gslbConnectTime"] = connectTime;
        if (cdnType_) body["cdn_type"] = *cdnType_;
        if (sourceEndpointIP_) body["source_endpoint_ip"] = *sourceEndpointIP_;
        if (availableServers_) body["availableServers"] = *availableServers_;
        body["is_qos"] = isQos_ ? "true" : "false";
    }
    QZLogInfo("发送统计rtmp第一次连接率:%s", maskedJSON(body).c_str());
    bool isPrivate = false;
    {
        // The lock is taken again only for the private flag; the body was already built under the
        // first lock and logged in between.
        std::lock_guard lock(mutex_);
        isPrivate = privateConfig_;
    }
    if (isPrivate) {
        QZLogInfo("私有化SDK不做第一次连接率上报");
        return;
    }
    postStatisticsBody(QZServiceText::prettyJSONData(body), false, kConnectStatusTimeoutSeconds,
                       "发送统计rtmp第一次连接率超时，重试...", "统计rtmp第一次连接率发送错误:");
}

// ---------------------------------------------------------------- heartbeat

void QZUpdateStatistics::startHeartBeat() {
    {
        std::lock_guard lock(mutex_);
        if (privateConfig_) {
            QZLogInfo("私有化SDK不做心跳上报");
            return;
        }
        // A non-null timer means a heartbeat is running; stopHeartBeat and the destructor clear
        // it, so a later start creates a new one.
        if (heartBeatTimer_) return;  // once per reporter
    }
    // The first heartbeat goes out at once; the timer's first tick comes one interval later.
    sendHeartBeat();
    auto queue = dispatch_queue_create("com.zembrix.livestreamheartbeat");
    auto timer = dispatch_source_create_timer(queue);
    dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(kHeartBeatIntervalNs)),
                              kHeartBeatIntervalNs, kHeartBeatLeewayNs);
    // The handler holds only a weak pointer, so the timer does not keep the reporter alive, and
    // once the reporter is gone its ticks send nothing.
    std::weak_ptr<QZUpdateStatistics> weak = weak_from_this();
    dispatch_source_set_event_handler(timer, [weak] {
        if (auto self = weak.lock()) self->sendHeartBeat();
    });
    {
        std::lock_guard lock(mutex_);
        heartBeatQueue_ = queue;
        heartBeatTimer_ = timer;
    }
    // Dispatch sources start suspended; this one is resumed only after it is stored, so
    // stopHeartBeat and the destructor can find it.
    dispatch_resume(timer);
}

void QZUpdateStatistics::stopHeartBeat() {
    dispatch_source_t timer;
    {
        std::lock_guard lock(mutex_);
        // A private reporter sends no close notice and cancels nothing.
        if (privateConfig_) return;
    }
    // The close notice goes out before the timer is cancelled.
    sendHeartBeatClose();
    {
        std::lock_guard lock(mutex_);
        timer = std::move(heartBeatTimer_);
    }
    if (timer) dispatch_source_cancel(timer);
}

void QZUpdateStatistics::sendHeartBeat() {
    json body;
    std::optional<std::string> domain;
    {
        std::lock_guard lock(mutex_);
        // Skipped while private, and until the push URL, CDN type and SDK version are known.
        if (privateConfig_ || mediaFileName_.empty() || !cdnType_ || sDKVersion_.empty()) return;
        if (isFristHeartBeat_) {
            isFristHeartBeat_ = false;
            QZLogInfo("开始统计心跳...");
        }
        // isSafeSecured is "0" for one particular CDN type string and "1" for any other.
        body = {{"push_url", mediaFileName_}, {"isSafeSecured", *cdnType_ == "zembrix" ? "0" : "1"}, {"sdkVersion", sDKVersion_}};
        // The domain header carries only the host part of the origin URL.
        if (originUrl_) domain = QZServiceText::host(*originUrl_);
    }
    NSMutableURLRequest request(QZServerAddress::shareInstance()->qzHeartBeatStaticAddress(),
                                NSURLRequestUseProtocolCachePolicy, kHeartBeatTimeoutSeconds);
    request.HTTPMethod = "POST";
    request.setValue("application/json;charset=utf-8", "Content-Type");
    // A host holding control characters would end the header line early: leave the field out.
    if (domain && !QZServiceText::hasControlCharacters(*domain)) request.setValue(*domain, "domain");
    request.HTTPBody = QZServiceText::prettyJSONData(body);
    // The completion keeps the reporter alive until the reply is handled, because the diagnosis it
    // may start uploads through this object.
    auto self = shared_from_this();
    auto task = NSURLSession::sharedSession()->dataTaskWithRequest(
        request, [self](std::optional<std::vector<uint8_t>> data, NSHTTPURLResponsePtr response, NSErrorPtr error) {
            if (error) {
                QZLogError("心跳发送错误:%s", QZServiceText::describe(error).c_str());
                return;
            }
            // Only a 200 reply with a body is read.
            if (!response || response->statusCode != 200 || !data) return;
            // Parsing with exceptions off turns bad JSON into a discarded value, which then fails
            // the object check below.
            json answer = json::parse(data->begin(), data->end(), nullptr, false);
            if (!answer.is_object() || !answer.contains("cmds")) return;
            auto diagnoser = TRVNetworkDiagnoser::shareInstance();
            // The reply's commands drive the diagnoser: each continuous-ping result is uploaded on
            // its own as a one-element array, while the finished diagnosis results are uploaded
            // together.
            diagnoser->startNetworkDiagnoser(
                answer,
                [self, diagnoser](const json& pingRequest) {
                    diagnoser->startContinuousPingDiagnoser(pingRequest, [self](const json& result) {
                        self->requestNetworkDiagnoserUpload(json::array({result}));
                    });
                },
                [self](const json& results) { self->requestNetworkDiagnoserUpload(results); });
        });
    task->resume();
}

void QZUpdateStatistics::sendHeartBeatClose() {
    std::string url;
    std::optional<std::string> domain;
    {
        std::lock_guard lock(mutex_);
        // Needs only the push URL and the private flag, unlike the heartbeat, which also waits for
        // the CDN type.
        if (privateConfig_ || mediaFileName_.empty()) return;
        url = mediaFileName_;
        if (originUrl_) domain = QZServiceText::host(*originUrl_);
    }
    QZLogInfo("关闭统计心跳...");
    NSMutableURLRequest request(
        QZServerAddress::shareInstance()->qzHeartBeatCloseStaticAddress() + QZServiceText::addingPercentEscapes(url),
        NSURLRequestUseProtocolCachePolicy, kRequestTimeoutSeconds);
    request.HTTPMethod = "GET";
    request.setValue("application/json", "Content-Type");
    if (domain && !QZServiceText::hasControlCharacters(*domain)) request.setValue(*domain, "domain");
    auto task = NSURLSession::sharedSession()->dataTaskWithRequest(
        request, [](std::optional<std::vector<uint8_t>>, NSHTTPURLResponsePtr, NSErrorPtr error) {
            if (error) QZLogError("关闭心跳发送错误:%s", QZServiceText::describe(error).c_str());
        });
    task->resume();
}

// ---------------------------------------------------------------- diagnosis and speed test

void QZUpdateStatistics::requestNetworkDiagnoserUpload(const json& results) {
    json body;
    {
        std::lock_guard lock(mutex_);
        if (privateConfig_) {
            QZLogInfo("私有化SDK不做网络探测上报");
            return;
        }
        // pushUrl comes from the origin URL rather than the push URL of the other reports, and the
        // device id is read fresh.
        body = {
            {"pushUrl", originUrl_.value_or("")},
            {"sessionId", sessionID_},
            {"deviceId", TRVDeviceManager::getDeviceID()},
            {"platform", systemVersion_},
            {"sdkVersion", QZServerAddress::shareInstance()->sdkVersion()},
            {"cmds", results.is_array() && !results.empty() ? results : json::array({""})},
        };
    }
    QZLogInfo("网络探测开始上传...");
    // This upload asks for no cached data, unlike the other requests, which use the protocol's
    // cache policy.
    NSMutableURLRequest request(QZServerAddress::shareInstance()->qzSDKNetworkDiagnoserStaticAddress(),
                                NSURLRequestReloadIgnoringLocalAndRemoteCacheData, kRequestTimeoutSeconds);
    request.HTTPMethod = "POST";
    request.setValue("application/json;charset=utf-8", "Content-Type");
    request.HTTPBody = QZServiceText::prettyJSONData(body);
    auto task = NSURLSession::sharedSession()->dataTaskWithRequest(
        request, [](std::optional<std::vector<uint8_t>>, NSHTTPURLResponsePtr response, NSErrorPtr error) {
            // Success needs both no error and status 200; anything else logs the error or the
            // status.
            if (!error && response && response->statusCode == 200) {
                QZLogInfo("网络探测上传成功");
            } else {
                QZLogError("网络探测发送错误:%s", describeStatus(response, error).c_str());
            }
        });
    task->resume();
}

void QZUpdateStatistics::sendSDKSpeedTest(const std::string& pushUrl, const std::string& qos,
                                          const std::string& createTime, const std::string& testType,
                                          const json& realList) {
    QZLogInfo("发送测速统计...");
    // A fresh id is stored for reporters created later; reporters that already exist keep the
    // session they have.
    std::string sessionID = getSessionID();
    {
        std::lock_guard lock(storedSessionID().mutex);
        storedSessionID().value = sessionID;
    }
    // Every field is gathered at call time; none comes from this reporter's members.
    json body = {
        {"create_time", createTime},
        {"device_id", TRVDeviceManager::getDeviceID()},
        {"isp", TRVDeviceManager::getOperators()},
        {"manufacturer", TRVDeviceManager::getDeviceMode()},
        {"network", TRVDeviceManager::getNetworkType()},
        {"platform", platformText()},
        {"push_url", pushUrl},
        {"sdk_version", QZServerAddress::shareInstance()->sdkVersion()},
        {"session_id", sessionID},
        {"is_qos", qos},
        {"test_type", testType},
        {"real_ipurl_list", realList},
    };
    QZLogInfo("发送测速统计:%s", maskedJSON(body).c_str());
    NSMutableURLRequest request(QZServerAddress::shareInstance()->qzSDKLogUploadStaticAddress(),
                                NSURLRequestUseProtocolCachePolicy, kRequestTimeoutSeconds);
    request.HTTPMethod = "POST";
    request.setValue("application/json;charset=utf-8", "Content-Type");
    request.HTTPBody = QZServiceText::prettyJSONData(body);
    auto task = NSURLSession::sharedSession()->dataTaskWithRequest(
        request, [](std::optional<std::vector<uint8_t>>, NSHTTPURLResponsePtr, NSErrorPtr error) {
            if (error) QZLogError("测速统计发送错误:%s", QZServiceText::describe(error).c_str());
        });
    task->resume();
}

// ---------------------------------------------------------------- properties

void QZUpdateStatistics::setIsQos(bool value) {
    // Each setter takes the lock, so the next report or heartbeat reads either the old value or
    // the new one, never a mix.
    std::lock_guard lock(mutex_);
    isQos_ = value;
}
void QZUpdateStatistics::setPrivateConfig(bool value) {
    std::lock_guard lock(mutex_);
    privateConfig_ = value;
}
void QZUpdateStatistics::setGslbConnectTime(float milliseconds) {
    std::lock_guard lock(mutex_);
    gslbConnectTime_ = milliseconds;
}
void QZUpdateStatistics::setCdnType(const std::string& cdnType) {
    std::lock_guard lock(mutex_);
    // Once set, the CDN type lets the heartbeat run and adds cdn_type to later reports.
    cdnType_ = cdnType;
}
void QZUpdateStatistics::setSourceEndpointIP(const std::string& address) {
    std::lock_guard lock(mutex_);
    sourceEndpointIP_ = address;
}
void QZUpdateStatistics::setUserLocation(std::shared_ptr<const QZUserLocation> location) {
    std::lock_guard lock(mutex_);
    userLocation_ = std::move(location);
}
void QZUpdateStatistics::setOriginUrl(const std::string& url) {
    std::lock_guard lock(mutex_);
    originUrl_ = url;
}
void QZUpdateStatistics::setCustomDict(const std::optional<json>& custom) {
    std::lock_guard lock(mutex_);
    // Passing nullopt removes the field from later reports; the same holds for the available
    // servers.
    customDict_ = custom;
}
void QZUpdateStatistics::setAvailableServers(const std::optional<json>& servers) {
    std::lock_guard lock(mutex_);
    availableServers_ = servers;
}
std::optional<std::string> QZUpdateStatistics::sourceEndpointIP() const {
    // Getters return copies made under the lock, so later setters do not change a value a caller
    // already holds.
    std::lock_guard lock(mutex_);
    return sourceEndpointIP_;
}
std::string QZUpdateStatistics::sessionliveId() const {
    std::lock_guard lock(mutex_);
    return sessionliveId_;
}
std::string QZUpdateStatistics::createTime() const {
    std::lock_guard lock(mutex_);
    return createTime_;
}
std::string QZUpdateStatistics::sDKVersion() const {
    std::lock_guard lock(mutex_);
    return sDKVersion_;
}
std::string QZUpdateStatistics::mediaFileName() const {
    std::lock_guard lock(mutex_);
    return mediaFileName_;
}
std::string QZUpdateStatistics::systemVersion() const {
    std::lock_guard lock(mutex_);
    return systemVersion_;
}
int32_t QZUpdateStatistics::frequnecy() const {
    std::lock_guard lock(mutex_);
    return frequnecy_;
}
int32_t QZUpdateStatistics::haveStatisticNum() const {
    std::lock_guard lock(mutex_);
    return haveStatisticNum_;
}
QZStatistics QZUpdateStatistics::statistics() const {
    std::lock_guard lock(mutex_);
    return statistics_;
}
bool QZUpdateStatistics::isFristHeartBeat() const {
    std::lock_guard lock(mutex_);
    return isFristHeartBeat_;
}
bool QZUpdateStatistics::isFristStatistics() const {
    std::lock_guard lock(mutex_);
    return isFristStatistics_;
}
std::vector<std::string> QZUpdateStatistics::sampleList(SampleList list) const {
    std::lock_guard lock(mutex_);
    // An index outside the list range returns an empty vector instead of reading past the array.
    return list < kSampleListCount ? lists_[list] : std::vector<std::string>();
}
