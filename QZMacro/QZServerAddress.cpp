/*
 * Resolves the SDK version text and each service endpoint. Every accessor passes its user-defaults
 * key and built-in URL (a host constant plus a fixed path) to endpoint(). endpoint() prefers the
 * stored setting, turned into text by textForm, and falls back to the built-in URL when nothing is
 * stored or the text is empty. One shared instance is handed out through DispatchSingleton;
 * destoryInstance resets it, so the next shareInstance builds another.
 */
#include "QZMacro/QZServerAddress.h"
#include "Platform/Dispatch/DispatchSingleton.h"

#include <mutex>

#include "Platform/Dispatch/Dispatch.h"
#include "QZMacro/TRVLiveStreamingVersion.h"
#include "Platform/Foundation/NSUserDefaults.h"

namespace {

// Service hosts of this deployment; the paths and queries after them are fixed by the services.
constexpr const char* kGSLBHost = "https://gslb.zembrix.com";
constexpr const char* kGSLBBackupHost = "https://gslb-hz.zembrix.com";
constexpr const char* kStatisticsHost = "https://stats.zembrix.com";
constexpr const char* kSDKStatisticsHost = "https://sdkstats.zembrix.com";
constexpr const char* kWangSuDispatchHost = "http://sdkdispatch.wangsu.zembrix.com";
constexpr const char* kDNIONDispatchHost = "https://sdkdispatch.dnion.zembrix.com";

constexpr const char* kSDKVersionNumber = TRV_LIVESTREAMING_VERSION;


// The text form of a stored setting, as "%@" would print it.
std::string textForm(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
    // The unsigned case is checked before the signed one because is_number_integer is also true
    // for unsigned values, and a stored 18446744073709551615 does not fit int64_t.
    if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Defaults are read on every call, so a changed setting reaches the next request; a stored "" or
// null gives builtIn.
std::string endpoint(const char* key, const std::string& builtIn) {
    if (auto stored = NSUserDefaults::standardUserDefaults()->objectForKey(key)) {
        std::string text = textForm(*stored);
        if (!text.empty()) return text;
    }
    return builtIn;
}

}  // namespace

std::shared_ptr<QZServerAddress> QZServerAddress::shareInstance() {
    return DispatchSingleton<QZServerAddress>::shared([] { return std::make_shared<QZServerAddress>(); });
}

void QZServerAddress::destoryInstance() {
    DispatchSingleton<QZServerAddress>::reset();
}

std::string QZServerAddress::sdkVersion() const { return std::string("V") + kSDKVersionNumber + "-ios"; }

std::string QZServerAddress::qzGSLBStaticAddress() const {
    return endpoint("gslb_preference", std::string(kGSLBHost) + "/getpushurl");
}
std::string QZServerAddress::qzHZGSLBStaticAddress() const {
    return endpoint("gslbhz_preference", std::string(kGSLBBackupHost) + "/getpushurl");
}
std::string QZServerAddress::qzWangSuStaticAddress() const {
    return endpoint("ws_preference", kWangSuDispatchHost);
}
std::string QZServerAddress::qzDNIONStaticAddress() const {
    return endpoint("dl_preference", std::string(kDNIONDispatchHost) + "/tavrikget");
}
std::string QZServerAddress::qzTXYSDStaticAddress() const {
    return endpoint("tj_preference", std::string(kStatisticsHost) + "/sdkstats/report/type=2?version=1");
}
std::string QZServerAddress::qzSDStaticAddress() const {
    return endpoint("hztj_preference", std::string(kSDKStatisticsHost) + "/sdkstats/report/type=2?version=1");
}
std::string QZServerAddress::qzHeartBeatStaticAddress() const {
    return endpoint("send_preference", std::string(kSDKStatisticsHost) + "/sdkstats/report/type=1?version=1");
}
std::string QZServerAddress::qzHeartBeatCloseStaticAddress() const {
    // This URL ends in an empty "url=" query, so the value is appended after it.
    return endpoint("close_preference", std::string(kSDKStatisticsHost) + "/closechannel?url=");
}
std::string QZServerAddress::qzSDKLogUploadStaticAddress() const {
    return endpoint("upload_preference", std::string(kSDKStatisticsHost) + "/sdklog/uploadsdklog");
}
std::string QZServerAddress::qzSDKNetworkDiagnoserStaticAddress() const {
    return endpoint("networkDiagnoser_preference", std::string(kStatisticsHost) + "/statistic/cmds");
}
