/*
 * Measures upload throughput to candidate RTMP addresses and keeps the last test's result record.
 * measure() opens a publishing RTMP session, switches its socket to non-blocking and streams
 * repeated filler audio messages. It counts the bytes the peer's TCP stack acknowledged until the
 * capacity or the time limit is reached. startSpeedUpload() runs measure() for some rounds per
 * candidate on the manager's queue, keeps each candidate's fastest round and hands the sorted
 * results to the callback between the start and stop notifications. The stopped_ flag is passed to
 * every measure() call of a run, so stopSpeedUpload() ends the current round and skips the rest.
 */
#include "TRVBasicModuleFramework/TRVSpeedUploadManager.h"

#include <librtmp/rtmp.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>

#include "Platform/Dispatch/DispatchSingleton.h"
#include "Platform/Foundation/NSNotificationCenter.h"

// ------------------------------------------------------------------ result record

TRVSpeedUtil::Record TRVSpeedUtil::snapshot() const {
    // Returns a copy taken under the lock, so a reader never sees a half-done update such as a new
    // optimalUrl with the old speedCdnType.
    std::lock_guard lock(mutex_);
    return record_;
}

bool TRVSpeedUtil::claimNetNotif() {
    std::lock_guard lock(mutex_);
    // Test-and-set under one lock: of two concurrent callers only the first gets true, so only one
    // goes on to act on it.
    if (record_.isAddNetNotif) return false;
    record_.isAddNetNotif = true;
    return true;
}

void TRVSpeedUtil::beginTest(const std::string& url) {
    std::lock_guard lock(mutex_);
    // speedDate and the network-change fields keep their values; only the best address and its CDN
    // type are cleared.
    record_.speedUrl = url;
    record_.optimalUrl.clear();
    record_.speedCdnType.clear();
}

void TRVSpeedUtil::setSpeedDate(Clock::time_point date) {
    std::lock_guard lock(mutex_);
    record_.speedDate = date;
}

void TRVSpeedUtil::setOptimal(const std::string& url, const std::string& cdnType) {
    std::lock_guard lock(mutex_);
    record_.optimalUrl = url;
    record_.speedCdnType = cdnType;
}

void TRVSpeedUtil::noteNetChanged(Clock::time_point date) {
    std::lock_guard lock(mutex_);
    record_.isNetChanged = true;
    record_.netChangedDate = date;
}

// ------------------------------------------------------------------ measurement

namespace {

struct RtmpDeleter {
    void operator()(RTMP* r) const {
        // Runs on every return of measure() after a successful allocation, failed connects
        // included, because the handle is held in a unique_ptr.
        RTMP_Close(r);
        RTMP_Free(r);
    }
};

uint64_t bytesAcked(int fd) {
    tcp_info info{};
    socklen_t length = sizeof(info);
    // Answers 0 when the query fails; tcpi_bytes_acked is Linux's count of bytes the peer
    // acknowledged on this connection.
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
    return info.tcpi_bytes_acked;
}

// Audio messages of filler, each one chunk long, on the publishing stream.
std::vector<uint8_t> fillerMessages(uint32_t streamId, int chunkSize) {
    // Each message fits one chunk of the negotiated outgoing chunk size, clamped to 128..4096;
    // e.g. 4096 gives a 12-byte header plus 4096 body bytes, 4108 in all.
    const size_t payload = static_cast<size_t>(std::clamp(chunkSize, 128, 4096));
    std::vector<uint8_t> message;
    message.push_back(0x04);  // format 0, chunk stream 4
    message.insert(message.end(), {0, 0, 0});
    message.push_back(static_cast<uint8_t>(payload >> 16));
    message.push_back(static_cast<uint8_t>(payload >> 8));
    message.push_back(static_cast<uint8_t>(payload));
    message.push_back(0x08);  // audio
    // The message stream id is written least significant byte first.
    for (int i = 0; i < 4; ++i) message.push_back(static_cast<uint8_t>(streamId >> (8 * i)));
    message.push_back(0xAF);  // AAC, raw frame
    message.push_back(0x01);
    // Two tag bytes plus payload - 2 zero bytes make the body exactly payload bytes long, as the
    // length field says.
    message.resize(message.size() + payload - 2, 0);
    std::vector<uint8_t> all;
    while (all.size() < 64 * 1024) all.insert(all.end(), message.begin(), message.end());
    return all;
}

} // namespace

std::optional<TRVSpeedMeasurement> TRVSpeedUploadManager::measure(const TRVSpeed& speed, uint64_t capacityKiB,
                                                                  std::chrono::milliseconds limit,
                                                                  const std::atomic<bool>& stopped) {
    if (speed.url.rfind("rtmp://", 0) != 0) return std::nullopt;
    std::unique_ptr<RTMP, RtmpDeleter> rtmp(RTMP_Alloc());
    if (!rtmp) return std::nullopt;
    RTMP_Init(rtmp.get());
    // The copy lives until measure() returns, so it outlives every library call below.
    std::string url = speed.url;  // the library keeps pointers into it
    if (!RTMP_SetupURL(rtmp.get(), url.data())) return std::nullopt;
    RTMP_EnableWrite(rtmp.get());
    // The library's timeout is in whole seconds: the limit is rounded up, at least 1; e.g. 1500 ms
    // gives 2 s.
    rtmp->Link.timeout = static_cast<int>(std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(limit).count()));
    if (!RTMP_Connect(rtmp.get(), nullptr) || !RTMP_ConnectStream(rtmp.get(), 0)) return std::nullopt;
    const int fd = RTMP_Socket(rtmp.get());
    if (fd < 0) return std::nullopt;
    const int flags = fcntl(fd, F_GETFL);
    // Non-blocking so that send() never stalls past the deadline; the loop waits in poll()
    // instead.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::nullopt;

    const auto filler = fillerMessages(static_cast<uint32_t>(rtmp->m_stream_id), rtmp->m_outChunkSize);
    const uint64_t capacity = capacityKiB * 1024;
    // Bytes acknowledged during connect and stream setup are subtracted, so only filler counts.
    const uint64_t base = bytesAcked(fd);
    const auto begin = std::chrono::steady_clock::now();
    const auto deadline = begin + limit;
    uint64_t sent = 0;
    uint64_t acked = 0;
    size_t offset = 0;
    auto end = begin;
    while (!stopped.load()) {
        end = std::chrono::steady_clock::now();
        acked = bytesAcked(fd) - base;
        // Ends on enough acknowledged bytes or at the deadline; end keeps the time of this last
        // check, which the speed is divided by.
        if (acked >= capacity || end >= deadline) break;
        if (sent >= capacity) {
            ::poll(nullptr, 0, 5);  // all sent: wait for the acknowledgements
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 10) < 0 && errno != EINTR) break;
        if (!(p.revents & POLLOUT)) continue;
        // Never past the end of the filler buffer nor past the capacity, so sent never exceeds
        // capacity.
        const size_t want = std::min<uint64_t>(filler.size() - offset, capacity - sent);
        const ssize_t n = ::send(fd, filler.data() + offset, want, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            break;
        }
        sent += static_cast<uint64_t>(n);
        // A partial send resumes where it stopped; the offset wraps at the buffer's end.
        offset = (offset + static_cast<size_t>(n)) % filler.size();
    }
    const float seconds = std::chrono::duration<float>(end - begin).count();
    // A run stopped before its first check has end equal to begin and answers none.
    if (acked == 0 || seconds <= 0) return std::nullopt;
    TRVSpeedMeasurement result;
    result.speed = speed;
    result.uploadSize = acked / 1024;
    result.uploadTime = seconds;
    // E.g. 524288 bytes acknowledged in 1.5 s: uploadSize 512 and uploadSpeed about 341.3 KiB/s.
    result.uploadSpeed = static_cast<float>(acked) / 1024.0f / seconds;
    return result;
}

// ------------------------------------------------------------------ manager

std::shared_ptr<TRVSpeedUploadManager> TRVSpeedUploadManager::shareInstance() {
    return DispatchSingleton<TRVSpeedUploadManager>::shared([] { return std::make_shared<TRVSpeedUploadManager>(); });
}

void TRVSpeedUploadManager::destoryInstance() {
    // A run already queued holds its own reference and keeps going; setting its stop flag makes it
    // end after the current round.
    if (auto dropped = DispatchSingleton<TRVSpeedUploadManager>::reset()) dropped->stopSpeedUpload();
}

TRVSpeedUploadManager::TRVSpeedUploadManager() : queue_(dispatch_queue_create("com.zembrix.speedUpload")) {}

void TRVSpeedUploadManager::setSpeedCacl(int64_t count, uint64_t capacityKiB) {
    // E.g. count 0 becomes 1 and 9 becomes 5; capacity 0 becomes 1 and 20000 becomes 16384.
    count_ = std::clamp<int64_t>(count, 1, kMaximumCount);
    capacityKiB_ = std::clamp<uint64_t>(capacityKiB, 1, kMaximumCapacityKiB);
}

void TRVSpeedUploadManager::stopSpeedUpload() { stopped_ = true; }

void TRVSpeedUploadManager::startSpeedUpload(const std::vector<TRVSpeed>& candidates, Callback callback) {
    stopped_ = false;
    // Settings are read once here, so a later setSpeedCacl() applies only to the next run.
    const int64_t count = count_.load();
    const uint64_t capacity = capacityKiB_.load();
    // The block holds a shared_ptr to the manager, which stays alive until the run ends even after
    // destoryInstance().
    dispatch_async(queue_, [self = shared_from_this(), candidates, count, capacity, callback = std::move(callback)] {
        NSNotificationCenter::defaultCenter()->post(TRVSpeedStartNotification);
        std::vector<TRVSpeedMeasurement> results;
        for (const auto& candidate : candidates) {
            std::optional<TRVSpeedMeasurement> best;
            // The stop flag is checked before every round, so after a stop the remaining
            // candidates are passed over without a connect.
            for (int64_t round = 0; round < count && !self->stopped_.load(); ++round) {
                auto measured = measure(candidate, capacity, kRoundTime, self->stopped_);
                // Keeps only the fastest round; a candidate with no successful round adds nothing
                // to results.
                if (measured && (!best || measured->uploadSpeed > best->uploadSpeed)) best = std::move(measured);
            }
            if (best) results.push_back(std::move(*best));
        }
        // stable_sort keeps candidates of equal speed in the order they were handed in.
        std::stable_sort(results.begin(), results.end(),
                         [](const auto& a, const auto& b) { return a.uploadSpeed > b.uploadSpeed; });
        // The callback runs on the manager's queue, before the stop notification is posted.
        if (callback) callback(results);
        NSNotificationCenter::defaultCenter()->post(TRVSpeedStopNotification);
    });
}
