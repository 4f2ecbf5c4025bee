#pragma once
// Process-wide queue of the application's custom data carried in the video stream as SEI text.
// The facade validates and queues items, the dispatch road hands in the dispatch times, the
// send loop asks for the custom text of every video frame (which advances every item's
// schedule) and the release road clears the queue.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "QZCommon/QZCustomDataObject.h"
#include "TRVCoder/TRVBufferQueue.h"
#include "TRVCoder/TRVSEICustomData.h"

class TRVSEIManager {
public:
    static constexpr int64_t kQueueCapacity = 300;
    static constexpr int64_t kMaxConcurrentItems = 5;

    static std::shared_ptr<TRVSEIManager> shareInstance();
    // Drops the singleton; the next shareInstance() builds a fresh manager.
    static void destoryInstance();

    TRVSEIManager(const TRVSEIManager&) = delete;
    TRVSEIManager& operator=(const TRVSEIManager&) = delete;

    // Content 1 to 1600 UTF-16 units, interval 0 to 50, total count 1 to 500; each failed check
    // is logged. False for a null item.
    bool checkParamValid(const std::shared_ptr<QZCustomDataObject>& data) const;
    // A new schedulable item (null for a null item).
    std::shared_ptr<TRVSEICustomData> customDataConvert(const std::shared_ptr<QZCustomDataObject>& data,
                                                        uint64_t time, const std::string& sessionid) const;
    // False (logged) when five items are already queued.
    bool enqueueBufferQueue(const std::shared_ptr<TRVSEICustomData>& item);
    // The dispatch time is kept only for a connect time in (0, 200] ms.
    void changeGslbTime(float gslbConnectTime, uint64_t gslbTime);

    // The custom text of the video frame stamped timestamp (pipeline ms).
    std::string sendContent(int64_t timestamp);
    // JSON array of the items due in this frame; advances every item's schedule and removes the
    // items that have gone out their total number of times.
    std::string sendSEIJsonStr(bool* hasItems);

    std::shared_ptr<TRVSEICustomData> dequeueBufferQueue();
    void removeCustomData(const std::shared_ptr<TRVSEICustomData>& item);
    void clearQueue();
    bool isNeedSendCount() const;

    std::shared_ptr<TRVBufferQueue<TRVSEICustomData>> captureBufferQueue() const { return captureBufferQueue_; }
    uint64_t gslbTime() const { return gslbTime_.load(); }
    void setGslbTime(uint64_t value) { gslbTime_.store(value); }
    float gslbConnectTime() const { return gslbConnectTime_.load(); }
    void setGslbConnectTime(float value) { gslbConnectTime_.store(value); }
    // True: texts carry pipeline time; false: pipeline time plus the capture clock's base time.
    bool syncTimestampBaseline() const { return syncTimestampBaseline_.load(); }
    void setSyncTimestampBaseline(bool value) { syncTimestampBaseline_.store(value); }

private:
    TRVSEIManager();

    const std::shared_ptr<TRVBufferQueue<TRVSEICustomData>> captureBufferQueue_;
    // Serialises the admission test with its enqueue, and the schedule of the items.
    std::mutex scheduleMutex_;
    std::atomic<uint64_t> gslbTime_{0};
    std::atomic<float> gslbConnectTime_{0.0f};
    std::atomic<bool> syncTimestampBaseline_{false};
};
