#pragma once
// Location of the user. This platform has no positioning service: a location exists only when
// the application (or a test) sets one. Once location use was asked for, each known location is
// posted on the main queue as "trvNotifyLocatationManager" with the result under
// "trvNotifyLocatationManagerResult" (a TRVLocationResult value).

#include <memory>
#include <mutex>
#include <optional>
#include <string>

inline constexpr const char* TRVNotifyLocatationManager = "trvNotifyLocatationManager";
inline constexpr const char* TRVNotifyLocatationManagerResult = "trvNotifyLocatationManagerResult";

enum TRVLocationStatus : int {
    TRVLocationStatusUnknown = 0,
    TRVLocationStatusFailed = 1,
    TRVLocationStatusLocated = 2,
};

struct TRVLocationResult {
    int status = TRVLocationStatusUnknown;
    std::string province;
    std::string city;
    std::string district;
    double latitude = 0;
    double longitude = 0;
};

class TRVLocationManager {
public:
    static std::shared_ptr<TRVLocationManager> shareInstance();
    static void destoryInstance();

    // Asks for the location; a location already known is posted.
    void needUseLocation();
    bool isLocationWanted() const;

    // Sets the current location; posted when location use was asked for.
    void setLocation(const TRVLocationResult& location);
    std::optional<TRVLocationResult> location() const;

private:
    void post(const TRVLocationResult& location);

    mutable std::mutex mutex_;
    bool wanted_ = false;
    std::optional<TRVLocationResult> location_;
};
