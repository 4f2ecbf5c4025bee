#pragma once
// Measures upload paths and keeps the last result for the next push start.
//
// A candidate is measured by a short RTMP publish of filler audio to it: the bytes the peer's TCP
// stack acknowledged per second, bounded in bytes (the capacity) and in time. Only the candidates
// handed in are ever contacted.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "TRVBasicModuleFramework/TRVSpeed.h"

inline constexpr const char* TRVSpeedStartNotification = "TRVSpeedStartNotification";
inline constexpr const char* TRVSpeedStopNotification = "TRVSpeedStopNotification";

// The result record. Readers take one consistent copy; writers change related fields together.
class TRVSpeedUtil {
public:
    using Clock = std::chrono::system_clock;
    struct Record {
        bool isAddNetNotif = false;
        std::string speedUrl;
        std::optional<Clock::time_point> speedDate;
        std::string optimalUrl;
        std::string speedCdnType;
        bool isNetChanged = false;
        std::optional<Clock::time_point> netChangedDate;
    };
    Record snapshot() const;
    // Sets isAddNetNotif; true only for the caller that set it.
    bool claimNetNotif();
    // A new test for `url`: the best address of the last test no longer holds.
    void beginTest(const std::string& url);
    void setSpeedDate(Clock::time_point date);
    void setOptimal(const std::string& url, const std::string& cdnType);
    void noteNetChanged(Clock::time_point date);

private:
    mutable std::mutex mutex_;
    Record record_;
};

class TRVSpeedUploadManager : public std::enable_shared_from_this<TRVSpeedUploadManager> {
public:
    using Callback = std::function<void(const std::vector<TRVSpeedMeasurement>&)>;
    static constexpr int64_t kDefaultCount = 1;
    static constexpr uint64_t kDefaultCapacityKiB = 1024;
    static constexpr uint64_t kMaximumCapacityKiB = 16 * 1024;
    static constexpr int64_t kMaximumCount = 5;
    static constexpr std::chrono::milliseconds kRoundTime{1500};

    static std::shared_ptr<TRVSpeedUploadManager> shareInstance();
    static void destoryInstance();
    TRVSpeedUploadManager();

    // Measures every candidate on the manager's queue and calls back with the measurements, fastest
    // first (empty when none could be measured). Posts the start and stop notifications once each.
    void startSpeedUpload(const std::vector<TRVSpeed>& candidates, Callback callback);
    // Ends the running measurement early; what was measured so far is delivered.
    void stopSpeedUpload();
    // Rounds per candidate (the fastest counts) and the KiB each round may send; out-of-range
    // values are clamped.
    void setSpeedCacl(int64_t count, uint64_t capacityKiB);

    TRVSpeedUtil& speedUtil() { return speedUtil_; }

    // One bounded publish to `url`; none when the peer could not be reached or refused it.
    static std::optional<TRVSpeedMeasurement> measure(const TRVSpeed& speed, uint64_t capacityKiB,
                                                      std::chrono::milliseconds limit,
                                                      const std::atomic<bool>& stopped);

private:
    dispatch_queue_t queue_;
    std::atomic<bool> stopped_{false};
    std::atomic<int64_t> count_{kDefaultCount};
    std::atomic<uint64_t> capacityKiB_{kDefaultCapacityKiB};
    TRVSpeedUtil speedUtil_;
};
