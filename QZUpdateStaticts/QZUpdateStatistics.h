#pragma once
// The per-push statistics reporter: the connection-status report, one gzip statistics report per
// `frequency` samples, the heartbeat every 10 s with the close-channel request at its end, the
// upload of network-diagnosis results, and (class-wide) the speed-test report. In private-
// deployment mode every report but the speed-test report is built and logged but never sent.
// Make it with initWithUpdateFrequency(); it must be owned by a shared_ptr.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "LiveStreaming/src/nMediaTypes.h"
#include "Platform/Dispatch/Dispatch.h"
#include "QZUpdateStaticts/QZUserLocation.h"

class QZUpdateStatistics : public std::enable_shared_from_this<QZUpdateStatistics> {
    struct Passkey {};

public:
    static constexpr double kStatisticsTimeoutSeconds = 20;
    static constexpr double kConnectStatusTimeoutSeconds = 10;
    static constexpr double kHeartBeatTimeoutSeconds = 20;
    static constexpr double kRequestTimeoutSeconds = 10;
    static constexpr uint64_t kHeartBeatIntervalNs = 10 * NSEC_PER_SEC;
    static constexpr uint64_t kHeartBeatLeewayNs = 100 * NSEC_PER_MSEC;

    static std::shared_ptr<QZUpdateStatistics> initWithUpdateFrequency(int32_t frequency, const std::string& sdkVersion,
                                                                       const std::string& url);
    QZUpdateStatistics(Passkey, int32_t frequency, std::string sdkVersion, std::string url);
    ~QZUpdateStatistics();
    QZUpdateStatistics(const QZUpdateStatistics&) = delete;
    QZUpdateStatistics& operator=(const QZUpdateStatistics&) = delete;

    // ---- statistics ----
    void sendConnectStatus(bool success);
    // Copies the record at once; every `frequency` samples one report goes out. Null does nothing.
    void setStatiscitsData(const QZStatistics* statistics);
    void sendStaticsLog();
    void removeAll();
    void generateConstantStatics();
    static std::string getPrintTime();
    static std::string getSessionID();

    // ---- heartbeat and other reports ----
    void startHeartBeat();
    void stopHeartBeat();
    void sendHeartBeat();
    void sendHeartBeatClose();
    void requestNetworkDiagnoserUpload(const nlohmann::json& results);
    static void sendSDKSpeedTest(const std::string& pushUrl, const std::string& qos, const std::string& createTime,
                                 const std::string& testType, const nlohmann::json& realList);

    // ---- properties set by the facade ----
    void setIsQos(bool value);
    void setPrivateConfig(bool value);
    void setGslbConnectTime(float milliseconds);
    void setCdnType(const std::string& cdnType);
    void setSourceEndpointIP(const std::string& address);
    void setUserLocation(std::shared_ptr<const QZUserLocation> location);
    void setOriginUrl(const std::string& url);
    void setCustomDict(const std::optional<nlohmann::json>& custom);
    void setAvailableServers(const std::optional<nlohmann::json>& servers);

    std::optional<std::string> sourceEndpointIP() const;
    std::string sessionliveId() const;
    std::string createTime() const;
    std::string sDKVersion() const;
    std::string mediaFileName() const;
    std::string systemVersion() const;
    int32_t frequnecy() const;
    int32_t haveStatisticNum() const;
    QZStatistics statistics() const;
    bool isFristHeartBeat() const;
    bool isFristStatistics() const;

    // The sample lists, in declaration order.
    enum SampleList : size_t {
        staticsPrintTimeArray,
        videoSendResolutionArray,
        videoSendFrameRateArray,
        videoSendBitRateArray,
        audioSendBitRateArray,
        videoSetFrameRateArray,
        videoSetBitRateArray,
        videoEncodeTimeArray,
        videoMuxAndSendTimeArray,
        audioEncodeTimeArray,
        audioMuxAndSendTimeArray,
        writeFrameTimeArray,
        cpuArray,
        memoryArray,
        videoSendBufferQueueCountArray,
        bsContentArray,
        audioSendBufferQueueCountArray,
        tcpi_snd_cwndArray,
        tcpi_snd_ssthreshArray,
        tcpi_txretransmitbytesArray,
        kSampleListCount,
    };
    std::vector<std::string> sampleList(SampleList list) const;

private:
    // The fields both reports start with; caller holds the mutex.
    nlohmann::json commonBodyLocked() const;
    void sendStaticsLogLocked();

    mutable std::mutex mutex_;
    std::string createTime_;
    std::string sDKVersion_;
    std::string mediaFileName_;
    std::string isp_;
    std::string deviceID_;
    std::string sessionID_;
    std::string systemVersion_;
    std::string phoneModel_;
    int32_t frequnecy_ = 0;
    int32_t haveStatisticNum_ = 0;
    QZStatistics statistics_{};
    std::vector<std::string> lists_[kSampleListCount];
    dispatch_queue_t heartBeatQueue_;
    dispatch_source_t heartBeatTimer_;
    bool isFristHeartBeat_ = true;
    bool isFristStatistics_ = true;
    bool isQos_ = false;
    bool privateConfig_ = false;
    float gslbConnectTime_ = 0;
    std::optional<std::string> cdnType_;
    std::optional<std::string> sourceEndpointIP_;
    std::shared_ptr<const QZUserLocation> userLocation_;
    std::optional<std::string> originUrl_;
    std::optional<nlohmann::json> customDict_;
    std::optional<nlohmann::json> availableServers_;
    std::string sessionliveId_;
};
