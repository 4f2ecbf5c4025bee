/*
 * Fetches a push address and dispatch settings for the current push URL. The GSLB call posts a
 * JSON body, retries once at a second address on timeout, and parses the answer into the manager's
 * fields. Each vendor call sends one request and then rewrites or clears pushUrl_ from the reply.
 * Every field sits behind mutex_, which each accessor and response handler takes, so
 * network-thread answers and caller reads never overlap. The GSLB path keeps the manager alive
 * with a strong self until its callback runs; the vendor paths hold it weakly and report false
 * once it is gone.
 */
#include "QZBusiness/QZDispatchManager.h"

#include <chrono>

#include "Platform/Foundation/NSURLSession.h"
#include "QZBusiness/QZConvertCDNType.h"
#include "QZBusiness/QZLogMask.h"
#include "QZBusiness/QZServiceText.h"
#include "QZCommon/BaseUtil/QZUrlMask.h"
#include "QZMacro/QZServerAddress.h"
#include "TRVBasicModuleFramework/TRVDeviceManager.h"
#include "TRVBasicModuleFramework/TRVLogger.h"

using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

// Uses float milliseconds of steady time, so wall-clock changes do not skew the GSLB timing.
float millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<float, std::milli>(Clock::now() - start).count();
}

// Present and not empty, the way the answer's keys are tested: texts, arrays and objects must
// hold something; numbers and booleans are present.
bool presentAndNotEmpty(const json& object, const char* key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return false;
    if (it->is_string()) return !it->get_ref<const std::string&>().empty();
    if (it->is_array() || it->is_object()) return !it->empty();
    // Numbers and booleans count as present even when they are 0 or false.
    return true;
}

// Turns a type name into a reporting name through its number. A name GSLBToSDK does not list, or a
// non-text type (looked up as ""), becomes 5 and so "unknown".
std::string cdnNameForServer(const json& type) {
    return QZConvertCDNType::SDKToServer(QZConvertCDNType::GSLBToSDK(type.is_string() ? type.get<std::string>() : ""));
}

std::string describeResponse(const NSHTTPURLResponsePtr& response) {
    if (!response) return "(null)";
    return "{ URL: " + response->URL + " } { Status Code: " + std::to_string(response->statusCode) + " }";
}

std::string masked(const std::string& url) { return QZMaskPushUrl(url); }

bool answeredOK(const NSHTTPURLResponsePtr& response, const NSErrorPtr& error) {
    // Any other status, a missing response or any error counts as no answer.
    return !error && response && response->statusCode == 200;
}

// First entry of an array when it is a non-empty text.
std::optional<std::string> firstText(const json& object, const char* key) {
    // Only the first element is looked at, so ["", "x"] gives nullopt rather than "x".
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_array() || it->empty()) return std::nullopt;
    const json& first = it->front();
    if (!first.is_string() || first.get_ref<const std::string&>().empty()) return std::nullopt;
    return first.get<std::string>();
}

}  // namespace

// Passkey keeps construction inside create, so shared_from_this and weak_from_this always find an
// owner.
std::shared_ptr<QZDispatchManager> QZDispatchManager::create() { return std::make_shared<QZDispatchManager>(Passkey{}); }

// ---------------------------------------------------------------- GSLB

void QZDispatchManager::GSLBSyncWithURL(GSLBCallback block) {
    std::string url;
    bool goDirect = false;
    bool isPrivate = false;
    {
        std::lock_guard lock(mutex_);
        // qosType_ is reset to 1 on every sync, before any early exit; afterwards only rules that
        // carry qos_type change it.
        qosType_ = 1;
        url = pushUrl_;
        goDirect = isGoDirectCDN_;
        isPrivate = privateConfig_;
    }
    // Each early exit calls back synchronously with 0, on the caller's thread.
    if (url.empty()) {
        QZLogError("GSLB choose origin way as urlPath null");
        if (block) block(0);
        return;
    }
    if (isPrivate) {
        QZLogInfo("私有化SDK不做GSLB调度");
        if (block) block(0);
        return;
    }
    if (QZServiceText::hasControlCharacters(url)) {
        // Such an address would end the request's header line early.
        QZLogError("GSLB推流地址含有控制字符,不做调度: %s", masked(url).c_str());
        if (block) block(0);
        return;
    }

    QZLogInfo("开始请求GSLB ----->");
    auto book = QZServerAddress::shareInstance();
    const std::string version = book->sdkVersion();
    json body = {
        {"pushUrl", url},
        {"sdkParas",
         {{"domainUrl", url},
          {"network", TRVDeviceManager::getNetworkIntType()},
          {"platform", 1},
          {"sdk_type", 0},
          {"sdk_version", version}}},
        {"version", version},
    };
    // Serialized once and captured, so a retry sends the same bytes.
    std::vector<uint8_t> bodyData = QZServiceText::prettyJSONData(body);

    QZLogInfo("GSLB设置请求超时时间为:%d秒", static_cast<int>(kGSLBTimeoutSeconds));
    auto start = Clock::now();
    NSMutableURLRequest request(book->qzGSLBStaticAddress(), NSURLRequestReloadIgnoringLocalCacheData,
                                kGSLBTimeoutSeconds);
    request.HTTPMethod = "POST";
    request.HTTPBody = bodyData;
    // The GoDirect and domain headers go only on this first request; the retry carries just the
    // body.
    if (goDirect) request.setValue("true", "GoDirect");
    // No domain header is set when no authority can be taken from the address.
    if (auto domain = QZServiceText::authority(url)) request.setValue(*domain, "domain");

    // Strong self: the manager lives until this handler has parsed the answer and called back.
    auto self = shared_from_this();
    auto task = NSURLSession::sharedSession()->dataTaskWithRequest(
        request, [self, start, bodyData, block = std::move(block)](std::optional<std::vector<uint8_t>> data,
                                                                  NSHTTPURLResponsePtr response, NSErrorPtr error) {
            float elapsed = millisecondsSince(start);
            QZLogInfo("GSLB请求用时时间:%.2f毫秒", elapsed);
            {
                std::lock_guard lock(self->mutex_);
                // Time of the first attempt; a retry overwrites it with its own time, not the
                // total.
                self->gslbConnectTime_ = elapsed;
            }
            QZLogInfo("GSLB请求返回,response:%s,error:%s", describeResponse(response).c_str(),
                      QZServiceText::describe(error).c_str());
            // A 200 reply is parsed and a timeout goes to the retry. Any other failure is still
            // parsed, so a null body ends in uploadLog 0 and an error body may still update
            // fields.
            if (response && !error && response->statusCode == 200) {
                self->ngbResult(data, block);
            } else if (NSURLErrorIsTimedOut(error)) {
                QZLogWarn("GSLB请求超时，重试...");
                self->sendGSLBRetry(bodyData, block);
            } else {
                self->ngbResult(data, block);
            }
        });
    task->resume();
}

// One retry only: its handler ignores the response status and error and parses whatever data came,
// so this path never retries again.
void QZDispatchManager::sendGSLBRetry(std::vector<uint8_t> body, GSLBCallback block) {
    auto start = Clock::now();
    NSMutableURLRequest request(QZServerAddress::shareInstance()->qzHZGSLBStaticAddress(),
                                NSURLRequestReloadIgnoringLocalCacheData, kGSLBTimeoutSeconds);
    request.HTTPMethod = "POST";
    request.HTTPBody = std::move(body);
    auto self = shared_from_this();
    auto task = NSURLSession::sharedSession()->dataTaskWithRequest(
        request, [self, start, block = std::move(block)](std::optional<std::vector<uint8_t>> data,
                                                        NSHTTPURLResponsePtr, NSErrorPtr) {
            float elapsed = millisecondsSince(start);
            {
                std::lock_guard lock(self->mutex_);
                self->gslbConnectTime_ = elapsed;
            }
            QZLogInfo("GSLB请求重试用时时间:%.2f毫秒", elapsed);
            self->ngbResult(data, block);
        });
    task->resume();
}

// The callback gets the rules' uploadLog, or 0 on any failure.
void QZDispatchManager::ngbResult(const std::optional<std::vector<uint8_t>>& data, const GSLBCallback& block) {
    int32_t uploadLog = parseAnswer(data);
    if (block) block(uploadLog);
}

// Returns uploadLog from the rules, or 0 on any failure; fields are written only once the answer
// parses.
int32_t QZDispatchManager::parseAnswer(const std::optional<std::vector<uint8_t>>& data) {
    if (!data) {
        QZLogError("GSLB choose origin by server null response");
        QZLogInfo("结束请求GSLB <-----");
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
    // Deep nesting is refused from the raw text before json::parse is tried.
    if (QZServiceText::jsonNestsDeeperThan(text, QZServiceText::kMaxAnswerNesting)) {
        QZLogError("GSLB请求数据转换Json失败: %s", "nested too deep");
        return 0;
    }
    json answer;
    try {
        answer = json::parse(data->begin(), data->end());
    } catch (const json::exception& e) {
        QZLogError("GSLB请求数据转换Json失败: %s", e.what());
        return 0;
    }
    QZLogInfo("GSLB请求数据---> %s", QZMaskPushUrlsInText(QZServiceText::prettyJSON(answer)).c_str());
    // A non-object answer goes on with no keys: every field below keeps its value except
    // gslbTime_, which becomes 0, and the result is 0.
    if (!answer.is_object()) answer = json::object();  // other kinds carry none of the keys

    // The lock is held for the rest, including parsing the rules, so readers see the fields of one
    // answer together.
    std::lock_guard lock(mutex_);
    // gslbTime_ resets to 0 for each answer, and a negative time also becomes 0 through the max.
    gslbTime_ = 0;
    if (auto it = answer.find("time"); it != answer.end()) {
        gslbTime_ = static_cast<uint64_t>(std::max<int64_t>(0, QZServiceText::integerValue(*it)));
    }
    // cdnServers_ changes only when the answer holds a non-empty object; otherwise the previous
    // value stays.
    if (auto it = answer.find("cdnserver"); it != answer.end() && it->is_object() && !it->empty()) {
        cdnServers_ = *it;
        // Its type becomes the reporting name, and the received name is not kept here, unlike for
        // rtmp servers.
        cdnServers_["type"] = cdnNameForServer(it->value("type", json()));
    }

    auto answerPushUrl = QZServiceText::nonEmptyString(answer, "pushUrl");
    auto rtmpservers = answer.find("rtmpservers");
    // The branches are exclusive and tried in this order. A non-empty roomservers changes nothing,
    // even when rtmpservers or pushUrl is also present. When no branch matches, status_, pushUrl_,
    // cdntype_ and message_ keep their previous values.
    if (presentAndNotEmpty(answer, "roomservers")) {
        // A room-server answer carries nothing this dispatch uses.
    } else if (rtmpservers != answer.end() && rtmpservers->is_array() && !rtmpservers->empty()) {
        status_ = 1;
        json servers = json::array();
        for (const auto& entry : *rtmpservers) {
            // Non-object entries are dropped, so rtmpServers_ may hold fewer entries than the
            // answer; all non-objects leave an empty array.
            if (!entry.is_object()) continue;
            json server = entry;
            json received = entry.value("type", json());
            // The received type is kept as is, even when null or a number, while type gets the
            // reporting name.
            server["gslb_cdn_type"] = received;
            server["type"] = cdnNameForServer(received);
            servers.push_back(std::move(server));
        }
        rtmpServers_ = std::move(servers);
        // pushUrl_ is kept when the answer lists servers without a pushUrl of its own.
        if (answerPushUrl) pushUrl_ = *answerPushUrl;
    } else if (answerPushUrl) {
        status_ = 1;
        pushUrl_ = *answerPushUrl;
    } else if (auto type = QZServiceText::nonEmptyString(answer, "cdnType")) {
        status_ = 2;
        // cdntype_ holds the number, not the name, so an unlisted name gives 5.
        cdntype_ = QZConvertCDNType::GSLBToSDK(*type);
    } else if (auto text = QZServiceText::nonEmptyString(answer, "message")) {
        status_ = 0;
        message_ = *text;
    }

    auto sdkParasRet = answer.find("sdkParasRet");
    // From here each missing or mistyped step returns 0 and leaves qosType_ and responseDic_ as
    // they were, while the fields above are already written.
    if (sdkParasRet == answer.end() || !sdkParasRet->is_object()) return 0;
    auto code = sdkParasRet->find("code");
    // code is compared as an integer after integerValue converts it.
    if (code == sdkParasRet->end() || QZServiceText::integerValue(*code) != 200) return 0;
    auto ret = sdkParasRet->find("ret");
    if (ret == sdkParasRet->end() || !ret->is_object()) return 0;
    auto rulesText = ret->find("rules");
    // rules is JSON text inside the answer and is parsed a second time, under the same depth
    // limit.
    if (rulesText == ret->end() || rulesText->is_null()) return 0;
    if (!rulesText->is_string()) {
        QZLogError("JSONObjectWithData error: %s", "rules is not a text");
        return 0;
    }
    const auto& rulesJSON = rulesText->get_ref<const std::string&>();
    if (QZServiceText::jsonNestsDeeperThan(rulesJSON, QZServiceText::kMaxAnswerNesting)) {
        QZLogError("JSONObjectWithData error: %s", "rules nested too deep");
        return 0;
    }
    json rules;
    try {
        rules = json::parse(rulesJSON);
    } catch (const json::exception& e) {
        QZLogError("JSONObjectWithData error: %s", e.what());
        return 0;
    }
    if (!rules.is_object()) {
        QZLogError("JSONObjectWithData error: %s", "rules is not an object");
        return 0;
    }
    // qos_type is read only when present; otherwise the 1 set at the start of the sync stays.
    if (auto it = rules.find("qos_type"); it != rules.end()) qosType_ = QZServiceText::integerValue(*it);
    // The whole rules object replaces the previous responseDic_.
    responseDic_ = rules;
    int32_t uploadLog = 0;
    if (auto it = rules.find("uploadLog"); it != rules.end()) {
        // static_cast keeps only 32 bits of the integer.
        uploadLog = static_cast<int32_t>(QZServiceText::integerValue(*it));
    }
    QZLogInfo("结束请求GSLB <-----");
    return uploadLog;
}

// ---------------------------------------------------------------- vendors

bool QZDispatchManager::holdsLiveDomainMarkers(const std::string& text) {
    // Every marker must appear somewhere in the text, in any order; a single missing marker fails.
    for (const char* marker : kLiveDomainMarkers) {
        if (text.find(marker) == std::string::npos) return false;
    }
    return true;
}

void QZDispatchManager::requestWANGSU(
    const char* retipNum,
    std::function<bool(QZDispatchManager& self, const std::optional<std::vector<uint8_t>>& data, bool answered)> handle,
    ResultCallback block) {
    // pushUrl_ is read once, so a concurrent setPushUrl cannot change this request.
    std::string url = pushUrl();
    // Six characters or fewer, or any missing marker, ends at once with false on the caller's
    // thread.
    if (url.size() <= 6 || !holdsLiveDomainMarkers(url)) {
        QZLogWarn("推流地址无法做中心调度,推流地址的长度过小，或者是非法");
        if (block) block(false);
        return;
    }
    // The address goes out as a header value, so it gets the same control-character check as GSLB.
    if (QZServiceText::hasControlCharacters(url)) {
        QZLogError("推流地址含有控制字符,不做中心调度: %s", masked(url).c_str());
        if (block) block(false);
        return;
    }
    QZLogInfo("NTS1调度开始...");
    NSMutableURLRequest request(QZServerAddress::shareInstance()->qzWangSuStaticAddress(),
                                NSURLRequestUseProtocolCachePolicy, kVendorTimeoutSeconds);
    request.HTTPMethod = "GET";
    request.setValue("application/json,charset=utf-8", "Content-Type");
    request.setValue(url, "WS_URL");
    // retipNum is passed through as the header text; the two callers differ only in it and in
    // their handle.
    request.setValue(retipNum, "WS_RETIP_NUM");
    request.setValue("3", "WS_URL_TYPE");
    // Weak self: if the manager is released before the reply, handle is skipped and false is
    // reported.
    std::weak_ptr<QZDispatchManager> weak = weak_from_this();
    auto task = NSURLSession::sharedSession()->dataTaskWithRequest(
        request, [weak, handle = std::move(handle), block = std::move(block)](
                     std::optional<std::vector<uint8_t>> data, NSHTTPURLResponsePtr response, NSErrorPtr error) {
            auto self = weak.lock();
            // handle decides the result and makes its own field writes; answered folds an error, a
            // missing response and a non-200 status into one flag.
            bool result = self ? handle(*self, data, answeredOK(response, error)) : false;
            if (block) block(result);
        });
    task->resume();
}

void QZDispatchManager::getBestUrlWANGSUPath(ResultCallback block) {
    requestWANGSU(
        "1",
        [](QZDispatchManager& self, const std::optional<std::vector<uint8_t>>& data, bool answered) {
            // The bytes must be valid UTF-8 to become text. Every '\n' is removed, not just
            // trailing ones, so a two-line reply is joined into one line before the marker check.
            if (answered && data && QZServiceText::isValidUTF8(*data)) {
                std::string text;
                for (uint8_t c : *data) {
                    if (c != '\n') text.push_back(static_cast<char>(c));
                }
                text = QZServiceText::trimWhitespaceAndNewlines(text);
                if (holdsLiveDomainMarkers(text)) {
                    self.setPushUrl(text);
                    QZLogInfo("NTS1调度成功:%s", masked(text).c_str());
                    return true;
                }
                QZLogError("中心调度获取的推流地址非法");
            } else if (answered) {
                QZLogError("中心调度获取的推流地址非法");
            }
            // Any failure, no answer included, clears pushUrl_, so a later vendor call sees an
            // empty address and stops at its length or prefix check.
            self.setPushUrl("");
            return false;
        },
        std::move(block));
}

void QZDispatchManager::getBestUrlWANGSUPathSpeedTest(ResultCallback block) {
    requestWANGSU(
        "3",
        [](QZDispatchManager& self, const std::optional<std::vector<uint8_t>>& data, bool answered) {
            std::vector<std::string> urls;
            bool ok = false;
            if (answered && data) {
                // A reply that is not valid UTF-8 leaves urls empty and returns false.
                if (!QZServiceText::isValidUTF8(*data)) {
                    QZLogError("中心调度获取的推流地址为空");
                } else {
                    // The text is split on each '\n': "a\nb" gives "a" and "b", and an empty text
                    // gives one empty entry.
                    std::string text = QZServiceText::trimWhitespaceAndNewlines(std::string(data->begin(), data->end()));
                    size_t from = 0;
                    for (;;) {
                        size_t newline = text.find('\n', from);
                        urls.push_back(text.substr(from, newline == std::string::npos ? std::string::npos : newline - from));
                        if (newline == std::string::npos) break;
                        from = newline + 1;
                    }
                    std::string joined;
                    for (const auto& u : urls) joined += (joined.empty() ? "" : ", ") + masked(u);
                    QZLogInfo("NTS1调度成功:%s", joined.c_str());
                    // Success needs no marker check: any readable reply counts.
                    ok = true;
                }
            }
            std::lock_guard lock(self.mutex_);
            // speedUrls_ is replaced on every reply and cleared when there was no answer; pushUrl_
            // is left alone.
            self.speedUrls_ = std::move(urls);
            return ok;
        },
        std::move(block));
}

void QZDispatchManager::getBestUrlDNIONPath(ResultCallback block) {
    std::string url = pushUrl();
    if (url.rfind("rtmp://", 0) != 0) {
        if (block) block(false);
        return;
    }
    QZLogInfo("NTS2调度开始...");
    // Everything after the scheme: the host, then the path.
    std::string rest = url.substr(7);
    NSMutableURLRequest request(QZServerAddress::shareInstance()->qzDNIONStaticAddress(),
                                NSURLRequestUseProtocolCachePolicy, kVendorTimeoutSeconds);
    request.HTTPMethod = "POST";
    request.setValue("application/json", "Content-Type");
    std::weak_ptr<QZDispatchManager> weak = weak_from_this();
    auto task = NSURLSession::sharedSession()->dataTaskWithRequest(
        request, [weak, rest, block = std::move(block)](std::optional<std::vector<uint8_t>> data,
                                                        NSHTTPURLResponsePtr response, NSErrorPtr error) {
            auto self = weak.lock();
            bool ok = false;
            if (self) {
                std::string newUrl;
                if (answeredOK(response, error) && data) {
                    try {
                        json answer = json::parse(data->begin(), data->end());
                        auto edge = firstText(answer, "sug");
                        if (!edge) edge = firstText(answer, "bak");
                        if (edge) {
                            newUrl = "rtmp://" + *edge + "/" + rest;
                            QZLogInfo("NTS2调度成功:%s", masked(newUrl).c_str());
                            ok = true;
                        }
                    } catch (const json::exception& e) {
                        QZLogError("JSONObjectWithData error: %s", e.what());
                    }
                }
                // A failed request, a non-JSON body or no usable edge clears pushUrl_.
                self->setPushUrl(ok ? newUrl : std::string());
            }
            // Reports false without touching any field when the manager is gone.
            if (block) block(ok);
        });
    task->resume();
}

void QZDispatchManager::getBestUrlWANGSUPath1_2(ResultCallback block) {
    std::string url = pushUrl();
    if (url.size() <= 6 || !holdsLiveDomainMarkers(url)) {
        QZLogWarn("推流地址无法做中心调度,推流地址的长度过小，或者是非法");
        if (block) block(false);
        return;
    }
    QZLogInfo("NTS1调度开始...");
    // Without "://" the whole address is treated as host and path.
    auto schemeEnd = url.find("://");
    std::string rest = schemeEnd == std::string::npos ? url : url.substr(schemeEnd + 3);
    auto dot = rest.find('.');
    std::string firstLabel = rest.substr(0, dot);
    std::string requestUrl = "http://pn1" + (dot == std::string::npos ? std::string() : rest.substr(dot)) + "?get_url=2";
    NSMutableURLRequest request(requestUrl, NSURLRequestUseProtocolCachePolicy, kVendorTimeoutSeconds);
    request.HTTPMethod = "POST";
    request.setValue("application/json,charset=utf-8", "Content-Type");
    std::weak_ptr<QZDispatchManager> weak = weak_from_this();
    auto task = NSURLSession::sharedSession()->dataTaskWithRequest(
        request, [weak, firstLabel, block = std::move(block)](std::optional<std::vector<uint8_t>> data,
                                                              NSHTTPURLResponsePtr response, NSErrorPtr error) {
            auto self = weak.lock();
            bool ok = false;
            if (self) {
                std::string newUrl;
                if (answeredOK(response, error) && data && QZServiceText::isValidUTF8(*data)) {
                    std::string text(data->begin(), data->end());
                    const std::string from = "wsHost=pn1";
                    const std::string to = "wsHost=" + firstLabel;
                    // Every wsHost=pn1 becomes wsHost= plus the first label. The search resumes
                    // after the inserted text, so a replacement is never matched again.
                    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
                        text.replace(at, from.size(), to);
                    }
                    // The reply is used as is, without trimming, once every marker is present.
                    if (holdsLiveDomainMarkers(text)) {
                        newUrl = text;
                        QZLogInfo("NTS1调度成功:%s", masked(text).c_str());
                        ok = true;
                    } else {
                        QZLogError("中心调度获取的推流地址非法");
                    }
                }
                // Any failure clears pushUrl_, as on the other vendor paths.
                self->setPushUrl(ok ? newUrl : std::string());
            }
            if (block) block(ok);
        });
    task->resume();
}

// ---------------------------------------------------------------- properties

std::string QZDispatchManager::pushUrl() const {
    // Each accessor copies under mutex_, so JSON and vector values come back as copies and callers
    // never hold references into the manager.
    std::lock_guard lock(mutex_);
    return pushUrl_;
}
void QZDispatchManager::setPushUrl(const std::string& url) {
    std::lock_guard lock(mutex_);
    pushUrl_ = url;
}
bool QZDispatchManager::isGoDirectCDN() const {
    std::lock_guard lock(mutex_);
    return isGoDirectCDN_;
}
void QZDispatchManager::setIsGoDirectCDN(bool value) {
    std::lock_guard lock(mutex_);
    isGoDirectCDN_ = value;
}
bool QZDispatchManager::privateConfig() const {
    std::lock_guard lock(mutex_);
    return privateConfig_;
}
void QZDispatchManager::setPrivateConfig(bool value) {
    std::lock_guard lock(mutex_);
    privateConfig_ = value;
}
uint64_t QZDispatchManager::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}
uint64_t QZDispatchManager::cdntype() const {
    std::lock_guard lock(mutex_);
    return cdntype_;
}
std::string QZDispatchManager::message() const {
    std::lock_guard lock(mutex_);
    return message_;
}
json QZDispatchManager::rtmpServers() const {
    std::lock_guard lock(mutex_);
    return rtmpServers_;
}
json QZDispatchManager::cdnServers() const {
    std::lock_guard lock(mutex_);
    return cdnServers_;
}
int64_t QZDispatchManager::qosType() const {
    std::lock_guard lock(mutex_);
    return qosType_;
}
json QZDispatchManager::responseDic() const {
    std::lock_guard lock(mutex_);
    return responseDic_;
}
std::vector<std::string> QZDispatchManager::speedUrls() const {
    std::lock_guard lock(mutex_);
    return speedUrls_;
}
// Milliseconds of the latest completed GSLB attempt, whether the first request or the retry.
float QZDispatchManager::gslbConnectTime() const {
    std::lock_guard lock(mutex_);
    return gslbConnectTime_;
}
uint64_t QZDispatchManager::gslbTime() const {
    std::lock_guard lock(mutex_);
    return gslbTime_;
}
