#pragma once
// One push-address dispatch: the GSLB request (one retry at the backup endpoint after a time-out)
// and its answer, and the WANGSU and DNION vendor dispatches. Every call ends in exactly one call
// of its callback, on the HTTP session's callback queue (or at once on the caller's thread when no
// request is sent). Make it with create(); it must be owned by a shared_ptr.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class QZDispatchManager : public std::enable_shared_from_this<QZDispatchManager> {
    struct Passkey {};

public:
    using GSLBCallback = std::function<void(int32_t uploadLog)>;
    using ResultCallback = std::function<void(bool success)>;

    // The two markers of the maker's live domains that a push address must hold for WANGSU dispatch.
    static constexpr const char* kLiveDomainMarkers[2] = {"zembrix", "live"};
    static constexpr double kGSLBTimeoutSeconds = 3;
    static constexpr double kVendorTimeoutSeconds = 10;

    static std::shared_ptr<QZDispatchManager> create();
    explicit QZDispatchManager(Passkey) {}

    // Sends the GSLB request for pushUrl; the callback gets the rules' uploadLog value or 0.
    void GSLBSyncWithURL(GSLBCallback block);
    // Parses a GSLB answer (nullopt: none) into the properties and calls the callback once.
    void ngbResult(const std::optional<std::vector<uint8_t>>& data, const GSLBCallback& block);

    void getBestUrlWANGSUPath(ResultCallback block);
    void getBestUrlWANGSUPathSpeedTest(ResultCallback block);
    void getBestUrlDNIONPath(ResultCallback block);
    // Older WANGSU form; nothing calls it.
    void getBestUrlWANGSUPath1_2(ResultCallback block);

    // ---- properties ----
    std::string pushUrl() const;
    void setPushUrl(const std::string& url);
    bool isGoDirectCDN() const;
    void setIsGoDirectCDN(bool value);
    bool privateConfig() const;
    void setPrivateConfig(bool value);
    uint64_t status() const;
    uint64_t cdntype() const;
    std::string message() const;
    nlohmann::json rtmpServers() const;  // array of {url, type, priority, gslb_cdn_type}; null when unset
    nlohmann::json cdnServers() const;   // {url, type}; null when unset
    int64_t qosType() const;
    nlohmann::json responseDic() const;  // the rules object; null when unset
    std::vector<std::string> speedUrls() const;
    float gslbConnectTime() const;
    uint64_t gslbTime() const;

private:
    int32_t parseAnswer(const std::optional<std::vector<uint8_t>>& data);
    void sendGSLBRetry(std::vector<uint8_t> body, GSLBCallback block);
    static bool holdsLiveDomainMarkers(const std::string& text);
    // The WANGSU request; `handle` reads the answer (answered: status 200 without error) on the
    // callback queue while the manager lives and gives the callback's value.
    void requestWANGSU(const char* retipNum,
                       std::function<bool(QZDispatchManager& self, const std::optional<std::vector<uint8_t>>& data,
                                          bool answered)> handle,
                       ResultCallback block);

    mutable std::mutex mutex_;
    std::string pushUrl_;
    bool isGoDirectCDN_ = false;
    bool privateConfig_ = false;
    uint64_t status_ = 0;
    uint64_t cdntype_ = 0;
    std::string message_;
    nlohmann::json rtmpServers_;
    nlohmann::json cdnServers_;
    int64_t qosType_ = 0;
    nlohmann::json responseDic_;
    std::vector<std::string> speedUrls_;
    float gslbConnectTime_ = 0;
    uint64_t gslbTime_ = 0;
};
