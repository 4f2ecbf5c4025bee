// Statistics once a second, the statistics reporter, custom data, logging controls, timestamps
// and the user's location.

#include "QZMediaCapture/QZMediaCaptureImpl.h"

#include <cstdio>
#include <variant>

#include "QZCommon/QZMediaCaptureUtils.h"
#include "QZCommon/QZSwitchClassify.h"
#include "QZLog/QZFileLog.h"
#include "QZMacro/QZServerAddress.h"
#include "QZUpdateStaticts/QZUpdateStatistics.h"
#include "QZUpdateStaticts/QZUserLocation.h"
#include "TRVBasicModuleFramework/TRVLocationManager.h"
#include "TRVBasicModuleFramework/TRVLogger.h"
#include "TRVBasicModuleFramework/TRVNetAddress.h"
#include "TRVBasicModuleFramework/TRVSocketConnect.h"
#include "TRVCoder/TRVAVBaseTimer.h"
#include "TRVCoder/TRVAVSendManager.h"
#include "TRVCoder/TRVSEIManager.h"
#include "TRVCoder/TRVVideoCESManager.h"

namespace {

// Collects and reports push statistics. initStatistics builds the reporter from snapshots of the
// chosen address, CDN type, link address, timing, servers, location and custom data, and
// closeStatistics cancels the timer and clears that per-push state. Each setStatistics tick merges
// the engine's counters with the send-queue sizes into a shared object, posts a copy to the main
// queue, and feeds the reporter. Custom data, trace levels, timestamps and location updates write
// into the same state under statisticsMutex_ or m_mutex_updateStatistics.
std::string formatDouble(double value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%f", value);
    return text;
}

// Errors from sendCustomData use the capture error domain with the code given, for example 2 for
// the concurrency limit.
NSErrorPtr customDataError(long code, const char* description) {
    return NSError::make(QZMediaCaptureErrorDomain, code, description);
}

} // namespace

// ------------------------------------------------------------------ reporter

void QZMediaCaptureImpl::initStatistics() {
    // Caller holds m_mutex_updateStatistics.
    if (updateStatistics_) return;
    // State is snapshotted under stateMutex_ and then under statisticsMutex_, so neither lock is
    // held while the reporter is built or DNS is resolved.
    std::string url;
    std::string originUrl;
    std::string cdnType;
    std::string linkAddress;
    float gslbConnectTime = 0;
    std::optional<nlohmann::json> servers;
    uint32_t qosType = 0;
    {
        std::lock_guard lock(stateMutex_);
        url = livestreamUrl_;
        originUrl = pushUrl_.value_or(std::string());
        cdnType = cdnType_;
        linkAddress = linkAddress_;
        gslbConnectTime = gslbConnectTime_;
        servers = availableServers_;
        qosType = qosControlMessage_.qos_type;
    }
    std::shared_ptr<const QZUserLocation> location;
    std::optional<nlohmann::json> custom;
    {
        std::lock_guard lock(statisticsMutex_);
        // The reporter gets its own copy: later notifications change only ours.
        if (userLocation_) location = std::make_shared<const QZUserLocation>(*userLocation_);
        custom = CutomStatisticsDict_;
    }
    auto reporter = QZUpdateStatistics::initWithUpdateFrequency(kStatisticsFrequency,
                                                                QZServerAddress::shareInstance()->sdkVersion(), url);
    reporter->setOriginUrl(originUrl);
    reporter->setCdnType(cdnType);
    reporter->setSourceEndpointIP(linkAddress);
    reporter->setUserLocation(location);
    reporter->setCustomDict(custom);
    reporter->setGslbConnectTime(gslbConnectTime);
    reporter->setAvailableServers(servers);
    reporter->setPrivateConfig(sQZParaCtx_->privateConfig);
    // With no link address from the engine, the first DNS address for the push URL's host is used.
    // If the URL does not parse or DNS finds nothing, it stays empty.
    if (reporter->sourceEndpointIP().value_or(std::string()).empty()) {
        std::string address;
        if (const auto endpoint = TRVSocketConnect::parseServerAddress(url)) {
            const auto addresses = TRVNetAddress::getDNSsWithDormain(endpoint->host);
            if (!addresses.empty()) address = addresses.front();
        }
        reporter->setSourceEndpointIP(address);
    }
    // QoS reporting is on only for QoS type 1.
    reporter->setIsQos(qosType == 1);
    updateStatistics_ = std::move(reporter);
    std::lock_guard lock(statisticsMutex_);
    // Each reporter gets a fresh statistics object, which setStatistics fills on each tick.
    statisticsObject_ = std::make_shared<QZStatisticsObject>();
}

// The timer is cancelled first. The reporter is then moved out under its lock and released outside
// it, and the per-push fields are cleared last.
void QZMediaCaptureImpl::closeStatistics() {
    dispatch_source_t timer;
    {
        std::lock_guard lock(statisticsMutex_);
        timer = std::move(statisticTimer_);
    }
    if (timer) dispatch_source_cancel(timer);
    std::shared_ptr<QZUpdateStatistics> reporter;
    {
        std::lock_guard lock(m_mutex_updateStatistics);
        reporter = std::move(updateStatistics_);
    }
    reporter.reset();
    {
        std::lock_guard lock(statisticsMutex_);
        statisticsObject_.reset();
        userLocation_.reset();
    }
    {
        std::lock_guard lock(stateMutex_);
        // Reset so the next push starts with an unknown CDN type and no dispatched or link
        // address.
        cdnType_ = "unknown";
        linkAddress_.clear();
        ngbPushUrl_.clear();
    }
    QZLogInfo("关闭统计数据发送...");
}

// ------------------------------------------------------------------ one tick

bool QZMediaCaptureImpl::getStatisticInfo(QZStatistics* record) {
    // Works only while live and with an engine; the engine fills statistics_ and the caller
    // receives a copy.
    if (!isLiving_.load()) return false;
    std::lock_guard lock(m_mutex_livestream);
    if (!mediaLiveStream_) return false;
    mediaLiveStream_->GetOption(QZ_MEDIA_OPTION_STATISTICS, &statistics_);
    *record = statistics_;
    return true;
}

void QZMediaCaptureImpl::setStatistics() {
    QZStatistics record{};
    if (!getStatisticInfo(&record)) return;
    const auto sender = TRVAVSendManager::shareInstance();
    record.videoSendBufferQueueCount = static_cast<uint32_t>(sender->getVideoBufferQueueCount());
    record.bsContent = static_cast<uint32_t>(bs_content_.load());
    record.audioSendBufferQueueCount = static_cast<uint32_t>(sender->getAudioBufferQueueCount());

    std::shared_ptr<const QZStatisticsObject> copy;
    {
        std::lock_guard lock(statisticsMutex_);
        if (statisticsObject_) {
            statisticsObject_->assign(record);
            // The application gets a copy of its own: the object is refilled every second.
            copy = std::make_shared<const QZStatisticsObject>(*statisticsObject_);
        }
    }
    if (copy) {
        std::weak_ptr<QZMediaCaptureImpl> weakSelf = weak_from_this();
        // Delivered on the main queue. The object is held weakly, so a delivery after teardown is
        // dropped.
        dispatch_async(dispatch_get_main_queue(), [weakSelf, copy] {
            const auto self = weakSelf.lock();
            if (!self) return;
            if (const auto block = self->onStatisticInfoGot()) block(copy);
        });
    }
    std::lock_guard lock(m_mutex_updateStatistics);
    if (updateStatistics_) updateStatistics_->setStatiscitsData(&record);
}

// ------------------------------------------------------------------ custom statistics and data

void QZMediaCaptureImpl::updateCutomStatistics(const std::optional<NSDictionary>& fields) {
    // A missing dictionary clears the custom data. Otherwise each variant field is stored under
    // its key as the type it holds.
    std::optional<nlohmann::json> dictionary;
    if (fields) {
        dictionary = nlohmann::json::object();
        for (const auto& field : *fields) {
            std::visit([&dictionary, &field](const auto& v) { (*dictionary)[field.first] = v; }, field.second);
        }
    }
    {
        std::lock_guard lock(statisticsMutex_);
        CutomStatisticsDict_ = dictionary;
    }
    {
        std::lock_guard lock(m_mutex_updateStatistics);
        // Also handed to a running reporter; a reporter created later picks it up in
        // initStatistics.
        if (updateStatistics_) updateStatistics_->setCustomDict(dictionary);
    }
    const std::string text = dictionary ? dictionary->dump() : std::string();
    QZLogInfo("---设置自定义统计数据：%s---", text.c_str());
}

NSErrorPtr QZMediaCaptureImpl::sendCustomData(const std::shared_ptr<QZCustomDataObject>& data) {
    const auto sei = TRVSEIManager::shareInstance();
    // The checks run in order, so invalid data reports code 1 even when not live. Not live gives
    // code 0, and audio-only gives code 3.
    if (!sei->checkParamValid(data)) return customDataError(1, "参数长度和值域校验失败");
    if (!isLiving_.load()) return customDataError(0, "直播未开始，无法获取sessionid");
    if (streamType() == QZ_HAVE_AUDIO) return customDataError(3, "单独音频模式推流，无法发送自定义数据");
    std::string sessionId;
    {
        std::lock_guard lock(m_mutex_updateStatistics);
        if (updateStatistics_) sessionId = updateStatistics_->sessionliveId();
    }
    // Without a session ID nothing is sent, and no error is returned.
    if (sessionId.empty()) return nullptr;
    const auto item = sei->customDataConvert(data, currentSyncTimestamp(), sessionId);
    // A full queue reports code 2.
    if (!sei->enqueueBufferQueue(item)) return customDataError(2, "超过并发数限制");
    return nullptr;
}

// ------------------------------------------------------------------ logging controls

void QZMediaCaptureImpl::setTraceLevel(int32_t level) {
    // The application's choice: the console keeps it against the library's own level changes.
    QZFileLog::setConsoleTraceLevel(level < 0 ? 2 : level);
    // For a negative level, the console gets 2 while the file log receives the level as given.
    applyTraceLevel(level);
}

void QZMediaCapture::setConsoleTraceLevel(int32_t level) { QZFileLog::setConsoleTraceLevel(level); }

void QZMediaCaptureImpl::applyTraceLevel(int32_t level) {
    // The file log may be absent, but the level is still logged.
    if (const auto log = fileLog()) log->setTraceLevel(level);
    QZLogInfo("---设置日志级别:%s---", QZSwitchClassify::shareInstance()->fileLogLevel(level).c_str());
}

void QZMediaCaptureImpl::isLogToFile(bool flag) {
    QZLogInfo("---日志是否写入文件:%s---", flag ? "是" : "否");
    if (const auto log = fileLog()) log->isLogToFile(flag);
}

std::string QZMediaCapture::getSDKVersionID() {
    const std::string version = QZServerAddress::shareInstance()->sdkVersion();
    QZLogInfo("---SDK版本为:%s---", version.c_str());
    return version;
}

// ------------------------------------------------------------------ timestamps

uint64_t QZMediaCaptureImpl::currentStreamTimestamp() const {
    return static_cast<uint64_t>(TRVAVBaseTimer::shareInstance()->queryLastCaptureTime());
}

// Without a video manager this is 0. With syncTimestampBaseline set, the last capture time is
// returned as is; otherwise the timer's base time is added, so 500 with a base of 1000 gives 1500.
uint64_t QZMediaCaptureImpl::currentSyncTimestamp() const {
    const auto video = videoEncodeManager();
    if (!video) return 0;
    const uint64_t last = video->getLastVideoCaptureTime();
    if (sQZParaCtx_->syncTimestampBaseline) return last;
    return last + static_cast<uint64_t>(TRVAVBaseTimer::shareInstance()->queryBaseTime());
}

// ------------------------------------------------------------------ location

void QZMediaCaptureImpl::locationNotification(const NSNotification& notification) {
    const auto* result = notification.userInfoValue<TRVLocationResult>(TRVNotifyLocatationManagerResult);
    // Only results with the located status are used.
    if (!result || result->status != TRVLocationStatusLocated) return;
    std::string address = result->province + result->city + result->district;
    // An address ending in the text null becomes empty. An address shorter than four characters is
    // kept.
    if (address.size() >= 4 && address.compare(address.size() - 4, 4, "null") == 0) address.clear();
    std::lock_guard lock(statisticsMutex_);
    // Created only on the first located result; later results update its fields. initStatistics
    // copies it, so a running reporter keeps the values it started with.
    if (!userLocation_) {
        userLocation_ = std::make_shared<QZUserLocation>();
        QZLogInfo("当前用户定位:%s，经度:%f，纬度:%f", address.c_str(), result->longitude, result->latitude);
    }
    userLocation_->userAddress = address;
    // Coordinates are kept as strings with six decimals, the default for %f.
    userLocation_->userLatitude = formatDouble(result->latitude);
    userLocation_->userLongitude = formatDouble(result->longitude);
}
