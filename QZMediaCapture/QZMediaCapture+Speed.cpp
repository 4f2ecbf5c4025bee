// The push speed test: candidate upload paths from the dispatch answer, their measurement and the
// result the next start may use.
#include "QZMediaCapture/QZMediaCaptureImpl.h"

#include <chrono>
#include <cstdio>

#include "Platform/Foundation/NSNotificationCenter.h"
#include "QZBusiness/QZConvertCDNType.h"
#include "QZBusiness/QZDispatchManager.h"
#include "QZCommon/BaseUtil/QZUrlMask.h"
#include "QZLog/QZFileLog.h"
#include "QZUpdateStaticts/QZUpdateStatistics.h"
#include "TRVBasicModuleFramework/TRVDeviceManager.h"
#include "TRVBasicModuleFramework/TRVLogger.h"
#include "TRVBasicModuleFramework/TRVNetAddress.h"
#include "TRVBasicModuleFramework/TRVSpeedUploadManager.h"
#include "TRVCoder/TRVSEIManager.h"

namespace {

constexpr const char* kNetworkReachabilityChangedNotification = "kNetworkReachabilityChangedNotification";
// A speed result older than this is not used by useSpeedResult.
constexpr auto kSpeedResultValidity = std::chrono::seconds(300);

std::string base(const std::string& url) { return url.substr(0, url.find('?')); }

// Host of "scheme://host[:port]/..." as its position in the text; none for bracketed IPv6 hosts,
// which are addresses already.
std::optional<std::pair<size_t, size_t>> hostSpan(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return std::nullopt;
    const size_t begin = scheme + 3;
    if (begin >= url.size() || url[begin] == '[') return std::nullopt;
    const size_t end = std::min(url.find_first_of(":/?#", begin), url.size());
    return std::make_pair(begin, end - begin);
}

struct Resolved {
    std::string url;
    std::string address;  // empty when the host was an address already or did not resolve
    bool looked = false;  // the host was a name and was looked up
};

// Replaces a host name by its first address (the empty text when it has none).
Resolved resolve(const std::string& url) {
    Resolved out{url, {}, false};
    const auto span = hostSpan(url);
    // A URL without a host span, or with an empty host, comes back unchanged with looked false.
    if (!span || span->second == 0) return out;
    const std::string host = url.substr(span->first, span->second);
    if (TRVDeviceManager::isIPAddress(host)) return out;
    const auto found = TRVNetAddress::getDNSsWithDormain(host);
    out.address = found.empty() ? std::string() : found.front();
    // The host is replaced by the address, or removed when the lookup found none; looked is true
    // in both cases.
    out.url.replace(span->first, span->second, out.address);
    out.looked = true;
    return out;
}

// The candidate list of one test; every read and change under the lock.
struct CandidateList {
    std::mutex mutex;
    std::vector<TRVSpeed> list;

    // Two entries match when both have the same region, or when their URLs share a base.
    bool duplicate(const TRVSpeed& s) const {
        for (const auto& c : list) {
            if (c.region && s.region && *c.region == *s.region) return true;
        }
        for (const auto& c : list) {
            if (!c.url.empty() && base(c.url) == base(s.url)) return true;
        }
        return false;
    }
    // Origin server of CDN type number k: kept with its type name, or dropped.
    static bool applyType(uint64_t k, TRVSpeed& s) {
        // Type 0 is kept with its own type name, types 2 and 4 get fixed names, and every other
        // type is dropped.
        switch (k) {
        case 0: return true;
        case 2: s.type = "ws"; return true;
        case 4: s.type = "dnlive"; return true;
        default: return false;
        }
    }
    void addServer(uint64_t k, TRVSpeed s) {
        std::lock_guard lock(mutex);
        if (!list.empty() && duplicate(s)) return;
        if (applyType(k, s)) list.push_back(std::move(s));
    }
    // A vendor's server after its answer: region and base rules only.
    void addResolved(const TRVSpeed& s) {
        if (s.url.empty()) return;
        std::lock_guard lock(mutex);
        // Resolved vendor servers pass the same region and base checks as plain servers, but skip
        // the type filter.
        if (list.empty() || !duplicate(s)) list.push_back(s);
    }
    // Vendor addresses skip the region check. With checkBase false, the address is always added.
    void addVendorAddress(const TRVSpeed& s, bool checkBase) {
        std::lock_guard lock(mutex);
        if (checkBase) {
            for (const auto& c : list) {
                if (!c.url.empty() && base(c.url) == base(s.url)) return;
            }
        }
        list.push_back(s);
    }
    std::vector<TRVSpeed> copy() {
        std::lock_guard lock(mutex);
        return list;
    }
};

std::string jsonText(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    // A key that is missing or not a string gives the empty text.
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

void QZMediaCaptureImpl::startSpeedCalc(const std::string& url, SpeedSuccessBlock success, std::function<void()> fail) {
    if (url.empty()) return;
    QZFileLog::create()->presetTraceLog();
    QZLogInfo("---开始测速---");
    auto manager = TRVSpeedUploadManager::shareInstance();
    // The reachability observer is registered only when claimNetNotif returns true. Its token is
    // kept in observers_ under its own lock.
    if (manager->speedUtil().claimNetNotif()) {
        std::weak_ptr<QZMediaCaptureImpl> weakSelf = weak_from_this();
        const auto token = NSNotificationCenter::defaultCenter()->addObserver(
            kNetworkReachabilityChangedNotification, [weakSelf](const NSNotification&) {
                if (const auto self = weakSelf.lock()) self->didNetworkConnectChanged();
            });
        std::lock_guard lock(observersMutex_);
        observers_.push_back(token);
    }
    // A start road reading the record from here on sees no best address until this test has one.
    manager->speedUtil().beginTest(url);
    auto dispatch = QZDispatchManager::create();
    dispatch->setPushUrl(url);
    // The dispatch answer holds a strong reference to this object until it arrives.
    auto self = shared_from_this();
    dispatch->GSLBSyncWithURL([self, dispatch, success = std::move(success), fail = std::move(fail)](int32_t) {
        // The GSLB timings are stored under stateMutex_ and passed to the SEI manager before the
        // candidate list is built.
        const float connectTime = dispatch->gslbConnectTime();
        const uint64_t serverTime = dispatch->gslbTime();
        {
            std::lock_guard lock(self->stateMutex_);
            self->gslbConnectTime_ = connectTime;
            self->gslbTime_ = serverTime;
        }
        TRVSEIManager::shareInstance()->changeGslbTime(connectTime, serverTime);
        self->internalSpeed(dispatch, success, fail);
    });
}

void QZMediaCaptureImpl::didNetworkConnectChanged() {
    QZLogInfo("网络发生切换...");
    TRVSpeedUploadManager::shareInstance()->speedUtil().noteNetChanged(std::chrono::system_clock::now());
}

void QZMediaCaptureImpl::stopSpeedCalc() {
    QZLogInfo("---结束测速---");
    TRVSpeedUploadManager::shareInstance()->stopSpeedUpload();
}

void QZMediaCaptureImpl::setSpeedCacl(int64_t count, uint64_t capacity) {
    QZLogInfo("---测速之前设置测速次数:%ld,上传数据大小:%llu---", static_cast<long>(count),
              static_cast<unsigned long long>(capacity));
    TRVSpeedUploadManager::shareInstance()->setSpeedCacl(count, capacity);
}

void QZMediaCaptureImpl::internalSpeed(const std::shared_ptr<QZDispatchManager>& dispatch, SpeedSuccessBlock success,
                                   std::function<void()> fail, bool failWhenEmpty) {
    auto candidates = std::make_shared<CandidateList>();
    const nlohmann::json servers = dispatch->rtmpServers();

    // The first candidate is the push URL itself. Its type comes from the first server entry with
    // the same URL, or stays "unknown".
    TRVSpeed first{dispatch->pushUrl(), "unknown", "gslb", std::nullopt};
    if (servers.is_array()) {
        for (const auto& server : servers) {
            if (server.is_object() && jsonText(server, "url") == first.url) {
                first.type = jsonText(server, "type");
                break;
            }
        }
    }
    // The push URL is a candidate only when its host was a name that resolved to an IP address. A
    // URL whose host is already an address is not added.
    if (const auto resolved = resolve(first.url); resolved.looked) {
        first.url = resolved.url;
        first.method = "dns";
        if (!first.url.empty() && TRVDeviceManager::isIPAddress(resolved.address)) candidates->list.push_back(first);
    }

    auto self = shared_from_this();
    // SpeedGroup_ is entered once. It is left either at once when there are no servers, or when
    // every vendor answer has left SpeedNGBGroup_. Measurement starts only then, with the list as
    // it is at that time.
    dispatch_group_enter(SpeedGroup_);
    dispatch_group_notify(SpeedGroup_, SpeedQueue_, [self, candidates, dispatch, success, fail, failWhenEmpty] {
        self->internalSpeedArray(candidates->copy(), dispatch->pushUrl(), success, fail, failWhenEmpty);
    });
    if (!servers.is_array() || servers.empty()) {
        dispatch_group_leave(SpeedGroup_);
        return;
    }
    for (const auto& entry : servers) {
        if (!entry.is_object()) continue;
        TRVSpeed server{jsonText(entry, "url"), jsonText(entry, "type"), "gslb", std::nullopt};
        if (const auto it = entry.find("region"); it != entry.end() && it->is_string()) server.region = it->get<std::string>();
        const uint64_t k = QZConvertCDNType::GSLBToSDK(jsonText(entry, "gslb_cdn_type"));
        // CDN types 1 and 3 are sent to their vendor for a path; all other types go straight
        // through the type filter.
        if (k != 1 && k != 3) {
            candidates->addServer(k, std::move(server));
            continue;
        }
        // The vendor is asked for this server; its answer is handled with this server's address.
        dispatch->setPushUrl(server.url);
        dispatch_group_enter(SpeedNGBGroup_);
        const auto answered = [self, candidates, dispatch, server, k](bool ok) mutable {
            std::string working = server.url;
            if (k == 1 && ok) {
                const auto urls = dispatch->speedUrls();
                // With type 1 and a successful answer, each vendor address becomes a candidate
                // unless its base is already listed.
                for (const auto& u : urls) candidates->addVendorAddress(TRVSpeed{u, "ws", "ngb", std::nullopt}, true);
                if (urls.empty()) {
                    if (!dispatch->pushUrl().empty()) working = dispatch->pushUrl();
                    // If the vendor gave no addresses, the dispatch's push URL replaces this
                    // server's URL only when it is an rtmp URL.
                    if (working.rfind("rtmp://", 0) != 0) working = server.url;
                }
            } else if (k == 3 && ok && !dispatch->pushUrl().empty() && !server.url.empty()) {
                candidates->addVendorAddress(TRVSpeed{dispatch->pushUrl(), "dnlive", "ngb", std::nullopt}, false);
            }
            const auto resolved = resolve(working);
            server.url = resolved.url;
            server.method = "dns";
            // A host that did not resolve leaves an address without a host: no path to measure.
            if (!resolved.looked || !resolved.address.empty()) candidates->addResolved(server);
            dispatch_group_leave(self->SpeedNGBGroup_);
        };
        if (k == 1) {
            dispatch->getBestUrlWANGSUPathSpeedTest(answered);
        } else {
            dispatch->getBestUrlDNIONPath(answered);
        }
    }
    // This notify is installed after all enters. When no vendor server was found, it fires at once
    // and releases SpeedGroup_.
    dispatch_group_notify(SpeedNGBGroup_, SpeedQueue_, [self] { dispatch_group_leave(self->SpeedGroup_); });
}

void QZMediaCaptureImpl::internalSpeedArray(const std::vector<TRVSpeed>& candidates, const std::string& ngb,
                                        SpeedSuccessBlock success, std::function<void()> fail, bool failWhenEmpty) {
    nlohmann::json listed = nlohmann::json::array();
    for (const auto& c : candidates) listed.push_back({{"url", c.url}, {"type", c.type}, {"method", c.method}});
    QZLogInfo("待测速：%s", listed.dump().c_str());
    // An empty list calls fail only when failWhenEmpty is set; otherwise it ends silently.
    if (candidates.empty()) {
        if (failWhenEmpty && fail) fail();
        return;
    }
    auto manager = TRVSpeedUploadManager::shareInstance();
    const auto speedDate = std::chrono::system_clock::now();
    // The test time is recorded before the upload starts. The same time later stamps the report.
    manager->speedUtil().setSpeedDate(speedDate);
    const bool privateConfig = sQZParaCtx_->privateConfig;
    manager->startSpeedUpload(candidates, [manager, ngb, speedDate, privateConfig, success, fail](
                                              const std::vector<TRVSpeedMeasurement>& results) {
        if (results.empty()) {
            QZLogError("测速失败");
            if (fail) dispatch_async(dispatch_get_main_queue(), fail);
            return;
        }
        // The first result is stored as the optimal address, with its type, for useSpeedResult.
        manager->speedUtil().setOptimal(results.front().speed.url, results.front().speed.type);
        nlohmann::json report = nlohmann::json::array();
        nlohmann::json logged = nlohmann::json::array();
        std::vector<SpeedResultRow> rows;
        for (const auto& r : results) {
            report.push_back({{"url", r.speed.url},
                              {"method", r.speed.method},
                              {"cdn_type", r.speed.type},
                              {"upload_size", static_cast<uint64_t>(r.uploadSize * 1024)},
                              {"upload_time", r.uploadTime * 1000.0}});
            char speed[64];
            // The logged speed is uploadSpeed times 8 with the "Kb/s" label. Example: 125 is
            // logged as "1000.00 Kb/s".
            std::snprintf(speed, sizeof(speed), "%.2f Kb/s", static_cast<double>(r.uploadSpeed) * 8.0);
            rows.push_back({{"Url", r.speed.url}, {"Speed", speed}});
            logged.push_back(rows.back());
        }
        // Private configurations log the result but send no statistics.
        if (!privateConfig) {
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(speedDate.time_since_epoch()).count();
            // The timestamp is whole seconds times 1000, so it has second precision.
            QZUpdateStatistics::sendSDKSpeedTest(ngb, "true", std::to_string(static_cast<long>(seconds) * 1000L),
                                                 "upload", report);
        } else {
            QZLogInfo("私有化SDK不做测速统计上报");
        }
        QZLogInfo("测速结果：%s\n", logged.dump().c_str());
        // The success block runs on the main queue with its own copy of the rows.
        if (success) dispatch_async(dispatch_get_main_queue(), [success, rows] { success(rows); });
    });
}

bool QZMediaCaptureImpl::useSpeedResult(const std::string& url) {
    const auto record = TRVSpeedUploadManager::shareInstance()->speedUtil().snapshot();
    const auto now = std::chrono::system_clock::now();
    // A result counts only when a test time exists and lies less than 300 seconds in the past.
    const bool recent = record.speedDate && now - *record.speedDate < kSpeedResultValidity;
    if (!recent) return false;
    // A network change voids the result only when its date lies between the test and now. Example:
    // test at t, change at t+10, start at t+20 is refused; a change dated before t is ignored.
    const bool netKept = !record.isNetChanged || !record.netChangedDate || *record.netChangedDate < *record.speedDate ||
                         *record.netChangedDate > now;
    // The start URL must equal the URL that was tested, and an optimal address must exist.
    if ( url != record.speedUrl || !netKept || record.optimalUrl.empty()) return false;
    QZLogInfo("使用测速推流地址:%s，进行推流", QZMaskPushUrl(record.optimalUrl).c_str());
    std::lock_guard lock(stateMutex_);
    livestreamUrl_ = record.optimalUrl;
    cdnType_ = record.speedCdnType;
    // The QoS message is reset to defaults, keeping only the QoS on/off type from the video
    // parameters.
    qosControlMessage_ = QosControlMessage{};
    qosControlMessage_.qos_type = sQZParaCtx_->sQZVideoParaCtx->isQosOn ? 1 : 0;
    return true;
}
