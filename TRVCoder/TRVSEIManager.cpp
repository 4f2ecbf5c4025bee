/*
 * Keeps up to five custom-data items in a capture buffer queue and turns them, one video frame at
 * a time, into that frame's SEI text. Callers first check an item with checkParamValid, wrap it
 * with customDataConvert and queue it with enqueueBufferQueue. The send loop then calls
 * sendContent for each frame, which runs sendSEIJsonStr to advance every item's schedule, put the
 * due items into JSON and drop the finished ones. scheduleMutex_ ties the admission count to its
 * enqueue and makes each per-frame schedule step one unit. The dispatch time and the baseline flag
 * are atomics, read when the text is built.
 */
#include "TRVCoder/TRVSEIManager.h"
#include "Platform/Dispatch/DispatchSingleton.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Dispatch/Dispatch.h"
#include "SEIgenerator/base64.h"
#include "TRVBasicModuleFramework/TRVLogger.h"
#include "TRVCoder/TRVAVBaseTimer.h"

namespace {

// Limits that checkParamValid applies: content length in UTF-16 units, the gap in frames between
// sends, and the total number of sends.
constexpr size_t kMaxContentUnits = 1600;
constexpr int64_t kMaxInterval = 50;
constexpr int64_t kMaxTotalCites = 500;

// Length of a UTF-8 text in UTF-16 code units.
size_t utf16Length(const std::string& text) {
    // Counts one unit per lead byte and skips continuation bytes, so a four-byte sequence (lead
    // byte 0xF0 or above) counts 2 and any shorter one counts 1; e.g. "a" plus a three-byte
    // character plus a four-byte character gives 1 + 1 + 2 = 4.
    size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        units += c >= 0xF0 ? 2 : 1;        // outside the basic plane: a surrogate pair
    }
    return units;
}

std::string base64Text(const std::string& bytes) {
    // Empty input gives an empty string without calling the encoder.
    if (bytes.empty()) return {};
    // The buffer has one byte beyond the encoded length; only the n bytes the encoder reports are
    // copied into the result.
    std::vector<unsigned char> out(static_cast<size_t>(base64EncodedLength(static_cast<int>(bytes.size()))) + 1);
    std::vector<unsigned char> in(bytes.begin(), bytes.end());
    const int n = base64Encode(out.data(), in.data(), static_cast<int>(in.size()));
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

template <typename... Args>
std::string format(const char* fmt, Args... args) {
    // The first call, with a null buffer, only measures the formatted length; the second writes
    // into a string of that length, passing size + 1 so the terminating null lands in the string's
    // own terminator slot.
    const int n = std::snprintf(nullptr, 0, fmt, args...);
    std::string text(static_cast<size_t>(n), '\0');
    std::snprintf(text.data(), text.size() + 1, fmt, args...);
    return text;
}

}  // namespace

// Made lazily on the first call through DispatchSingleton; the lambda uses new because the
// constructor is private.
std::shared_ptr<TRVSEIManager> TRVSEIManager::shareInstance() {
    return DispatchSingleton<TRVSEIManager>::shared([] { return std::shared_ptr<TRVSEIManager>(new TRVSEIManager()); });
}

void TRVSEIManager::destoryInstance() {
    DispatchSingleton<TRVSEIManager>::reset();
}

TRVSEIManager::TRVSEIManager()
    : captureBufferQueue_(TRVBufferQueue<TRVSEICustomData>::initWithMaxCapacity(kQueueCapacity)) {
    captureBufferQueue_->setIsCaptureSEI(true);
}

// Every check runs instead of stopping at the first, so each bad field gets its own log line; an
// empty content and an over-long one are exclusive because the length test comes first.
bool TRVSEIManager::checkParamValid(const std::shared_ptr<QZCustomDataObject>& data) const {
    if (!data) return false;
    bool valid = true;
    if (utf16Length(data->sendConetnt) > kMaxContentUnits) {
        QZLogError("发送内容：长度控制在1600");
        valid = false;
    } else if (data->sendConetnt.empty()) {
        QZLogError("发送内容：不能为空");
        valid = false;
    }
    if (data->sendInterval > kMaxInterval) {
        QZLogError("发送间隔：最大50");
        valid = false;
    }
    if (data->sendInterval < 0) {
        QZLogError("发送间隔：必须大于等于0");
        valid = false;
    }
    if (data->sendTotalCites > kMaxTotalCites) {
        QZLogError("发送总次数：最大500");
        valid = false;
    }
    if (data->sendTotalCites <= 0) {
        QZLogError("发送总次数：必须大于0");
        valid = false;
    }
    return valid;
}

// The copy starts a fresh schedule with zero sends and zero distance, and isFirstSend is set so
// the next scheduling pass puts it into the frame at once.
std::shared_ptr<TRVSEICustomData> TRVSEIManager::customDataConvert(const std::shared_ptr<QZCustomDataObject>& data,
                                                                   uint64_t time,
                                                                   const std::string& sessionid) const {
    if (!data) return nullptr;
    auto item = std::make_shared<TRVSEICustomData>();
    item->uniqueidTime = time;
    item->sessionid = sessionid;
    item->sendConetnt = data->sendConetnt;
    item->sendInterval = data->sendInterval;
    item->sendTotalCites = data->sendTotalCites;
    item->sendCites = 0;
    item->sendDistance = 0;
    item->isFirstSend = true;
    return item;
}

bool TRVSEIManager::enqueueBufferQueue(const std::shared_ptr<TRVSEICustomData>& item) {
    // Holding the lock across the count and the enqueue stops two callers from both seeing four
    // items and both queuing.
    std::lock_guard lock(scheduleMutex_);
    if (captureBufferQueue_->queueCount() >= kMaxConcurrentItems) {
        QZLogError("最大并发数只支持5个");
        return false;
    }
    captureBufferQueue_->enqueue(item);
    return true;
}

// The connect time is always recorded; the dispatch time is replaced only for a connect time in
// (0, 200], so 350 ms, for example, keeps the previous gslbTime_.
void TRVSEIManager::changeGslbTime(float gslbConnectTime, uint64_t gslbTime) {
    gslbConnectTime_.store(gslbConnectTime);
    if (gslbConnectTime > 0 && gslbConnectTime <= 200) gslbTime_.store(gslbTime);
}

std::string TRVSEIManager::sendSEIJsonStr(bool* hasItems) {
    std::lock_guard lock(scheduleMutex_);
    std::vector<std::shared_ptr<TRVSEICustomData>> items;
    // Snapshot of the queue, read by index until peekAtIndex yields null, so the removals below do
    // not disturb the walk.
    for (int64_t i = 0;; ++i) {
        auto item = captureBufferQueue_->peekAtIndex(i);
        if (!item) break;
        items.push_back(std::move(item));
    }

    // One schedule step per frame. With sendInterval 2: frame 1 sends (first send, cites 1);
    // frames 2 and 3 only raise the distance to 1 and 2; frame 4 finds distance == interval, sends
    // (cites 2) and resets the distance to 0. An item therefore goes out every interval + 1
    // frames, or every frame for interval 0.
    for (const auto& item : items) {
        if (item->isFirstSend) {
            item->isFirstSend = false;
            item->isNeedSend = true;
            ++item->sendCites;
        } else if (item->sendDistance != item->sendInterval) {
            item->isNeedSend = false;
            ++item->sendDistance;
        } else {
            item->isNeedSend = true;
            ++item->sendCites;
            // After the last send the distance is left as it is; the item is removed below in this
            // same call.
            if (item->sendCites != item->sendTotalCites) item->sendDistance = 0;
        }
    }

    // Each due item becomes an object with its session id, its identity time as a decimal string
    // and its content in base64.
    nlohmann::json due = nlohmann::json::array();
    for (const auto& item : items) {
        if (!item->isNeedSend) continue;
        due.push_back({{"s", item->sessionid},
                       {"u", std::to_string(item->uniqueidTime)},
                       {"c", base64Text(item->sendConetnt)}});
    }
    // Removal follows the JSON build, so an item's final send still appears; with sendTotalCites 1
    // an item is sent and dropped in one call.
    for (const auto& item : items) {
        if (item->sendCites >= item->sendTotalCites) captureBufferQueue_->remove(item);
    }
    if (hasItems) *hasItems = !due.empty();
    // Pretty-printed with a two-space indent and no ASCII escaping; invalid UTF-8 is replaced
    // instead of throwing.
    return due.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string TRVSEIManager::sendContent(int64_t timestamp) {
    // The dispatch time is read before scheduling; zero means none is known and leaves out the g
    // and dt fields.
    const auto g = static_cast<long long>(gslbTime_.load());
    bool hasItems = false;
    const std::string json = sendSEIJsonStr(&hasItems);
    long long t = timestamp;
    // Unless texts carry pipeline time, the capture clock's base time is added: timestamp 1000
    // with base 5000 gives timestamp=6000, while dt stays 1000.
    if (!syncTimestampBaseline_.load()) t += static_cast<long long>(TRVAVBaseTimer::shareInstance()->queryBaseTime());
    const auto dt = static_cast<long long>(timestamp);
    // Four shapes, chosen by whether any item is due and whether a dispatch time is known; the
    // timestamp field is always present.
    if (hasItems && g != 0) return format("timestamp=%lld&e=%s&g=%lld&dt=%lld", t, json.c_str(), g, dt);
    if (hasItems) return format("timestamp=%lld&e=%s", t, json.c_str());
    if (g != 0) return format("timestamp=%lld&g=%lld&dt=%lld", t, g, dt);
    return format("timestamp=%lld", t);
}

std::shared_ptr<TRVSEICustomData> TRVSEIManager::dequeueBufferQueue() { return captureBufferQueue_->dequeue(); }

void TRVSEIManager::removeCustomData(const std::shared_ptr<TRVSEICustomData>& item) {
    captureBufferQueue_->remove(item);
}

void TRVSEIManager::clearQueue() { captureBufferQueue_->clearQueue(); }

// True while any item is queued, whether or not it is due in this frame.
bool TRVSEIManager::isNeedSendCount() const { return captureBufferQueue_->queueCount() > 0; }
