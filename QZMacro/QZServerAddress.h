#pragma once
// The endpoint book: the SDK version text and the HTTP endpoints of the dispatch and
// reporting services. Each endpoint can be replaced through a user-defaults key ending in
// "_preference", read again on every call so that a change applies to the next request.

#include <memory>
#include <string>

class QZServerAddress {
public:
    static std::shared_ptr<QZServerAddress> shareInstance();
    // Drops the book; the next shareInstance() builds a fresh one.
    static void destoryInstance();

    QZServerAddress() = default;
    QZServerAddress(const QZServerAddress&) = delete;
    QZServerAddress& operator=(const QZServerAddress&) = delete;

    // "V3.3.0-ios".
    std::string sdkVersion() const;

    std::string qzGSLBStaticAddress() const;                  // gslb_preference
    std::string qzHZGSLBStaticAddress() const;                // gslbhz_preference
    std::string qzWangSuStaticAddress() const;                // ws_preference
    std::string qzDNIONStaticAddress() const;                 // dl_preference
    std::string qzTXYSDStaticAddress() const;                 // tj_preference
    std::string qzSDStaticAddress() const;                    // hztj_preference
    std::string qzHeartBeatStaticAddress() const;             // send_preference
    std::string qzHeartBeatCloseStaticAddress() const;        // close_preference
    std::string qzSDKLogUploadStaticAddress() const;          // upload_preference
    std::string qzSDKNetworkDiagnoserStaticAddress() const;   // networkDiagnoser_preference
};
