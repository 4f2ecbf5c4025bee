/*
 * Adapts a video encoder's bitrate, frame rate and size to a TCP connection, and separately thins
 * incoming frames toward a target rate. Each Mem_VideoQoSNeedChangeSample call (NeedChangeX reads
 * TCP_INFO first) adds one sample of socket figures to a list of at most 56, newest at the head.
 * decide then either lowers the bitrate on congestion signs or raises it toward startBitrate. An
 * applied change goes through the encode-parameter chooser for fps and scale and is stored in the
 * context. Every public call locks the context mutex and returns defaults once Close has set
 * closed.
 */
#include "liveQos/qos/mem_video_qos.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <mutex>

#include "liveQos/qos/cos.h"
#include "liveQos/qos/cos_list.h"
#include "liveQos/qos/mem_videoencodeparam.h"

namespace {

// Size of the sample pool; once 56 samples are held the oldest is recycled, so the windows of 15,
// 35 and 50 samples below all fit.
constexpr uint32_t kMaxSamples = 56;
// Floor applied to every bitrate decide outputs.
constexpr uint32_t kMinBitrate = 100000;
// Stored in changeFlag of the sample whose decide call applied the change; 0 means no change was
// applied on that call.
constexpr uint32_t kChangeIncrease = 1;
constexpr uint32_t kChangeDecrease = 2;

// One sample per decide call; node.data points back at the sample itself, so list payloads cast
// straight back to QosSample.
struct QosSample {
    CosListNode node;
    uint32_t rtt = 0;
    uint32_t rto = 0;
    uint64_t retransmitted = 0;
    uint32_t cwnd = 0;
    uint32_t ssthresh = 0;
    uint32_t changeFlag = 0;
    uint32_t sendTime = 0;
    uint32_t time = 0;
    uint32_t frameBytes = 0;
    uint64_t sent = 0;
};

// Saturates at 4294967295 instead of wrapping when a 64-bit figure is narrowed.
uint32_t clamp32(uint64_t value) {
    return static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
}

uint32_t absDiff(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

}  // namespace

struct MemVideoQosCtx {
    std::mutex mutex;
    bool closed = false;

    uint32_t fps = 0;
    uint32_t bitrate = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t lastChangeTime = 0;

    CosList samples;  // newest at the head
    std::array<QosSample, kMaxSamples> pool{};
    // Samples leave the list only by recycling in takeSlot or in Close, so this equals
    // samples.count until it reaches 56 and never runs past the pool.
    uint32_t poolUsed = 0;

    uint32_t recentCwnd = 0;  // mean cwnd of the newest 15 samples
    // Ceiling for increases: decide never raises the bitrate while it is at or above this; also
    // the reference for Mem_VideoQosGetLvl.
    uint32_t startBitrate = 0;
    uint32_t minBitrate = kMinBitrate;
    uint32_t initBitrate = 0;
    uint32_t initFps = 0;
    uint32_t initWidth = 0;
    uint32_t initHeight = 0;

    std::unique_ptr<VideoParam> chooser;

    // Null only before the first sample is linked.
    QosSample* newest() const { return samples.head ? static_cast<QosSample*>(samples.head->data) : nullptr; }
    QosSample* oldest() const { return samples.tail ? static_cast<QosSample*>(samples.tail->data) : nullptr; }

    // Visits the samples newest first; f returns false to stop.
    template <typename F>
    void forEach(F&& f) {
        CosListIterator it;
        for (void* p = Cos_ListLoopHead(&samples, &it); p; p = Cos_ListLoopNext(&samples, &it)) {
            if (!f(*static_cast<QosSample*>(p))) return;
        }
    }

    // At 56 samples the tail (oldest) slot is unlinked and reused, so the list acts as a ring of
    // the latest 56; the slot is zeroed and its node re-initialised before decide links it at the
    // head.
    QosSample* takeSlot() {
        QosSample* slot = nullptr;
        if (samples.count >= kMaxSamples) {
            slot = static_cast<QosSample*>(Cos_list_NodeRmvTail(&samples));
        } else {
            slot = &pool[poolUsed++];
        }
        *slot = QosSample{};
        Cos_list_NodeInit(&slot->node, slot);
        return slot;
    }

    // Closed with fewer than 30 samples; open long after the last change or when fewer than two
    // of the newest 15 samples were decreases.
    bool needDownByQueue(uint32_t now) {
        if (samples.count < 30) return false;
        if (now - lastChangeTime > 2900) return true;
        uint32_t visited = 0;
        uint32_t decreases = 0;
        // The newest sample, just added by decide, still has changeFlag 0 here, so it takes one of
        // the 15 places without counting as a decrease.
        forEach([&](const QosSample& s) {
            if (s.changeFlag == kChangeDecrease) ++decreases;
            return ++visited < 15;
        });
        return decreases < 2;
    }

    // Newest-15 cwnd average against the next 20, in percent; refreshes recentCwnd.
    int32_t qosAdjustPercent() {
        // The 85 returned below 35 samples falls in none of decide's floor bands, and recentCwnd
        // keeps its last value.
        if (samples.count < 35) return 85;
        uint64_t recent = 0;
        uint64_t older = 0;
        uint32_t index = 0;
        forEach([&](const QosSample& s) {
            if (index < 15) recent += s.cwnd;
            else older += s.cwnd;
            return ++index < 35;
        });
        // Example: newest 15 average 23,000, next 20 average 20,000 → 23,000 × 100 / 20,000 = 115.
        recentCwnd = clamp32(recent / 15);
        const uint64_t olderAverage = older / 20;
        if (olderAverage == 0) return 0;
        return static_cast<int32_t>(
            std::min<uint64_t>(uint64_t{recentCwnd} * 100 / olderAverage, std::numeric_limits<int32_t>::max()));
    }

    // Extra percent for an increase when the frames leave well and the window keeps growing.
    int32_t needUpForTimeOut(uint32_t now) {
        if (samples.count < 50) return 0;
        const QosSample* first = newest();
        const QosSample* last = oldest();
        // Unsigned tick difference, so a wrap between the oldest and newest sample still gives the
        // span.
        const uint32_t span = first->time - last->time;
        if (span == 0) return 0;
        uint32_t bytes = 0;  // 32-bit on purpose: the figure is a rough rate
        forEach([&](const QosSample& s) {
            bytes += s.frameBytes;
            return true;
        });
        // Example: 2,500,000 bytes over 2,000 ms → 1,250,000 per second × 8 = 10,000,000, then
        // compared with 70% of bitrate.
        const uint32_t rate = bytes * 1000u / span * 8u;
        if (uint64_t{rate} <= uint64_t{bitrate} * 7 / 10) return 0;
        if (now - lastChangeTime <= 4000) return 0;
        // This call refreshes recentCwnd, which the thresholds below read.
        const int32_t percent = qosAdjustPercent();
        if (percent >= 116) return recentCwnd > 4000 ? 9 : 0;
        if (percent >= 111) return recentCwnd > 5000 ? 6 : 0;
        if (percent >= 107) return recentCwnd > 5000 ? 4 : 0;
        if (percent >= 100) return recentCwnd > 5000 ? 2 : 0;
        return 0;
    }

    uint32_t rtt() {
        // Mean sendTime of the held samples, capped at 80; decide passes it to the chooser.
        if (samples.count < 10) return 40;
        uint64_t sum = 0;
        forEach([&](const QosSample& s) {
            sum += s.sendTime;
            return true;
        });
        return static_cast<uint32_t>(std::min<uint64_t>(sum / samples.count, 80));
    }

    int decide(const MemVideoQosSockInfo& info, uint32_t frameBytes, uint32_t writeTime, uint32_t now,
               unsigned* outWidth, unsigned* outHeight, unsigned* outFps, unsigned* outBitrate);
};

struct MemVideoDetectCtx {
    std::mutex mutex;
    bool closed = false;
    // carry adjusts the next excess (positive after a many-drops run, zero or negative after a
    // few-drops drop); runCounter counts drops in the current many-drops run; gapCounter counts
    // kept frames since the last few-drops drop.
    int32_t carry = 0;
    int32_t runCounter = 0;
    int32_t gapCounter = 0;
    // inputFps is recomputed once per window of at least 1000 ms from windowFrames, the frames
    // counted in that window.
    float inputFps = 0.0f;
    uint32_t windowFrames = 0;
    uint32_t windowStart = 0;

    int needSkip(uint32_t targetFps, uint32_t now);
};

int MemVideoQosCtx::decide(const MemVideoQosSockInfo& info, uint32_t frameBytes, uint32_t writeTime, uint32_t now,
                           unsigned* outWidth, unsigned* outHeight, unsigned* outFps, unsigned* outBitrate) {
    // Read before the new sample is linked: it is the previous call's sample and the base for the
    // per-call differences below.
    QosSample* previous = newest();
    QosSample* s = takeSlot();
    s->rtt = info.rtt;
    s->rto = info.rto;
    s->retransmitted = info.retransmittedBytes;
    s->cwnd = info.cwnd;
    s->ssthresh = info.ssthresh;
    // sendTime is never below half the RTT plus 1, e.g. rtt 40, writeTime 10 → 21.
    s->sendTime = std::max(info.rtt / 2 + 1, writeTime);
    s->time = now;
    s->frameBytes = frameBytes;
    s->sent = info.sentBytes;
    Cos_List_NodeAddHead(&samples, &s->node);
    // The first sample only records; there is nothing to compare it with yet.
    if (!previous) return 0;
    const QosSample& p = *previous;

    const uint64_t current = bitrate;
    // Unsigned; lastChangeTime starts at 0, so before any change this is now itself.
    const uint32_t sinceChange = now - lastChangeTime;
    uint64_t wanted = 0;
    uint32_t flag = 0;

    // Decrease path: at least 1001 ms since the last change and one sign of congestion: a write
    // over 140 ms, cwnd and ssthresh both under 75% of the previous sample's, or more than 10,240
    // bytes retransmitted since it.
    if (sinceChange >= 1001) {
        const bool slowWrite = writeTime > 140;
        const bool windowShrunk =
            s->cwnd < uint64_t{p.cwnd} * 3 / 4 && s->ssthresh <= uint64_t{p.ssthresh} * 3 / 4;
        const uint64_t retransDiff = s->retransmitted > p.retransmitted ? s->retransmitted - p.retransmitted : 0;
        if (slowWrite || windowShrunk || retransDiff > 10240) {
            // A zero RTT or RTO (loopback, or figures the stack has not measured yet) counts as 1 ms.
            const uint64_t rto = std::max<uint32_t>(s->rto, 1);
            const uint64_t rtt = std::max<uint32_t>(s->rtt, 1);
            // r is the retransmitted bytes scaled by 1000/rto; delivered is the growth in sent
            // bytes minus r, read as 32-bit signed so that a negative result becomes 0.
            const uint64_t r = retransDiff * 1000 / rto;
            const int32_t delivered = static_cast<int32_t>(static_cast<uint32_t>(s->sent - r - p.sent));
            const uint64_t d = delivered > 0 ? static_cast<uint64_t>(delivered) : 0;
            // The delivered and retransmitted parts are each scaled by 2000 over their own
            // round-trip figure.
            const uint64_t estimate = d * 2000 / rtt + r * 2000 / rto;

            const uint64_t b88 = current * 88 / 100;
            const uint64_t b75 = current * 75 / 100;
            uint64_t candidate = 0;
            // Example with bitrate 1,000,000: estimate 900,000 → 880,000; 800,000 → 800,000;
            // 600,000 → 850,000 within 2999 ms of the last change, else 750,000.
            if (estimate > b88) candidate = b88;
            else if (estimate > b75) candidate = estimate;
            else candidate = sinceChange <= 2999 ? current * 85 / 100 : b75;
            // Written before the gates below, so the caller's bitrate output can hold this
            // candidate even when the call returns 0 and nothing is applied.
            if (outBitrate) *outBitrate = clamp32(candidate);

            if (!needDownByQueue(now)) return 0;
            // With 35 or more samples this refreshes recentCwnd before the cwnd test below reads
            // it.
            const int32_t percent = qosAdjustPercent();
            // Above 124 the decrease goes ahead, with no floor, only when the RTT is 700 ms or
            // more.
            if (percent > 124) {
                if (s->rtt < 700) return 0;
            } else {
                const uint32_t rttCap = std::clamp<uint32_t>(s->rtt, 1, 1000);
                // Bytes per RTT at the current bitrate, e.g. 1,000,000 with rtt 100 → 125,000 / 10
                // = 12,500; a recentCwnd above 18,750 with rtt under 700 cancels the decrease.
                const uint64_t bytesPerRtt = (current >> 3) / (1000 / rttCap);
                if (s->rtt <= 699 && recentCwnd > bytesPerRtt * 15 / 10) return 0;
                uint64_t floor = 0;
                // Floors by percent: 110–119 → 91%, 100–109 → 86%, 90–99 → 81% of the current
                // rate; 120–124 and below 90 leave the candidate unchanged.
                if (percent >= 110 && percent <= 119) floor = current * 91 / 100;
                else if (percent >= 100 && percent <= 109) floor = current * 86 / 100;
                else if (percent >= 90 && percent <= 99) floor = current * 81 / 100;
                candidate = std::max(candidate, floor);
            }
            wanted = candidate;
            flag = kChangeDecrease;
        }
    }

    // Increase path, reached only when no decrease was set up: it needs a bitrate below
    // startBitrate, at least 2501 ms since the last change and at least 51 samples.
    if (flag == 0) {
        if (current >= startBitrate || sinceChange < 2501 || samples.count < 51) return 0;
        uint64_t sendTimes = 0;
        const QosSample* newer = nullptr;
        forEach([&](const QosSample& x) {
            sendTimes += x.sendTime;
            // Adds half the rto of each sample whose retransmitted count exceeds that of the
            // sample just newer than it.
            if (newer && x.retransmitted > newer->retransmitted) sendTimes += x.rto / 2;
            newer = &x;
            return true;
        });
        if (sendTimes == 0) sendTimes = 10;
        const QosSample* o = oldest();
        const uint64_t sentSpan = s->sent > o->sent ? s->sent - o->sent : 0;
        // Growth in sent bytes from the oldest to the newest sample, × 1000, over the summed send
        // times.
        const uint64_t throughput = sentSpan * 1000 / sendTimes;
        const int32_t step = needUpForTimeOut(now);
        // No change when neither a step nor a throughput above the current bitrate is found.
        if (step <= 0 && current >= throughput) return 0;
        if (current < throughput) {
            // Example: bitrate 500,000 and throughput 700,000 → min(575,000, 700,000) = 575,000;
            // with throughput at or below bitrate, a step of 6 gives 530,000.
            wanted = std::min(current * 115 / 100, throughput);
        } else {
            wanted = current * static_cast<uint64_t>(100 + step) / 100;
        }
        flag = kChangeIncrease;
    }

    // Both paths meet here: the result is floored at 100,000 and shifted right by 10 for the
    // chooser, e.g. 575,000 → 561.
    const uint32_t out = std::max(clamp32(wanted), minBitrate);
    unsigned newFps = fps;
    float scale = 1.0f;
    Mem_VideoEncodeObjGetResAndFps(chooser.get(), out >> 10, rtt(), now, width, height, &newFps, &scale);
    // The new size is the initial size times the chooser's scale, rounded down to a multiple of 4,
    // e.g. 1280 × 0.75 = 960, 1000 × 0.75 = 750 → 748.
    const uint32_t w = static_cast<uint32_t>(static_cast<float>(initWidth) * scale) & ~3u;
    const uint32_t h = static_cast<uint32_t>(static_cast<float>(initHeight) * scale) & ~3u;
    unsigned reportWidth = 0;
    unsigned reportHeight = 0;
    // A size within 19 pixels in both dimensions is ignored: width and height stay unchanged and 0
    // is reported for both, so 0 tells the caller that the size is unchanged.
    if (absDiff(w, width) > 19 || absDiff(h, height) > 19) {
        reportWidth = w;
        reportHeight = h;
        width = w;
        height = h;
    }
    // Commits the change: rate, fps, lastChangeTime and the new sample's flag, which
    // needDownByQueue counts on later calls.
    bitrate = out;
    fps = newFps;
    lastChangeTime = now;
    s->changeFlag = flag;
    if (outWidth) *outWidth = reportWidth;
    if (outHeight) *outHeight = reportHeight;
    if (outFps) *outFps = newFps;
    if (outBitrate) *outBitrate = out;
    return 1;
}

int MemVideoDetectCtx::needSkip(uint32_t targetFps, uint32_t now) {
    // Every call counts toward the measured rate, including calls that return early.
    ++windowFrames;
    const uint32_t elapsed = now - windowStart;
    if (elapsed >= 1000) {
        inputFps = static_cast<float>(windowFrames) * 1000.0f / static_cast<float>(elapsed);
        windowFrames = 0;
        windowStart = now;
    }
    // Rounded to the nearest whole rate, e.g. 29.6 → 30.
    const int32_t n = static_cast<int32_t>(inputFps + 0.5f);
    // A target of 0 drops every frame.
    if (targetFps == 0) return 1;
    const int32_t target = static_cast<int32_t>(std::min<uint32_t>(targetFps, std::numeric_limits<int32_t>::max()));
    if (n <= target) return 0;

    // Frames per second to drop, adjusted by the previous carry; a negative sum clears the carry
    // and counts as 0.
    int32_t excess = n - target + carry;
    if (excess < 0) {
        carry = 0;
        excess = 0;
    }
    // Example n 30, target 20: excess 10, 20 < 30, interval 3; after the first cycle, 2 frames are
    // kept and 1 dropped, so 10 of 30 are dropped.
    if (excess > 0 && 2 * excess < n) {
        // Few drops: keep a run of frames, then drop one.
        if (runCounter != 0) {
            runCounter = 0;
            return 1;
        }
        const int32_t interval = n / excess;
        if (gapCounter < interval) {
            ++gapCounter;
            return 0;
        }
        gapCounter = 1;
        // Lowers the next excess by a third of the remainder, e.g. n 30, excess 8 → 30 % 8 = 6 →
        // carry −2.
        carry = -((n % excess) / 3);
        return 1;
    }
    // Many drops: drop a run of frames, then keep one.
    gapCounter = 0;
    // Example n 30, target 10: excess 20, run 2, so 2 frames are dropped and 1 kept, passing 10 of
    // 30; an excess of 0 gives run 0 and keeps the frame.
    const int32_t run = excess / target;
    if (runCounter < run) {
        ++runCounter;
        return 1;
    }
    // The remainder carries into the next excess.
    carry = excess % target;
    runCounter = 0;
    return 0;
}

MemVideoQosHandle Mem_VideoQosOpen(unsigned int width, unsigned int height, unsigned int fps, unsigned int bitrate,
                                   unsigned int encoderType, unsigned int reserved, unsigned int encodeMode) {
    // The chooser is opened and configured in this order before its table bitrate is read.
    auto ctx = std::make_shared<MemVideoQosCtx>();
    ctx->chooser = Mem_VideoEncodeParamOpen();
    VideoParam* chooser = ctx->chooser.get();
    Mem_VideoEncodeObjInitResAndFps(chooser, width, height, fps);
    Mem_VideoEncodeObjSetVideoQoSPara(chooser, static_cast<int>(reserved), static_cast<int>(encodeMode),
                                      static_cast<int>(encoderType));
    Mem_VideoEncodeObjSetMinZoomTime(chooser, 2000, 4000);
    // The chooser's bitrate for the start size and fps, × 1024; startBitrate is the lower of that
    // and 130% of the given rate, e.g. 1,000,000 → at most 1,300,000.
    const uint64_t tableBitrate = uint64_t{Mem_VideoEncodeObjGetBitrate(chooser, width, height, fps)} * 1024;
    ctx->startBitrate = clamp32(std::min(tableBitrate, uint64_t{bitrate} * 13 / 10));
    ctx->fps = ctx->initFps = fps;
    ctx->bitrate = ctx->initBitrate = bitrate;
    ctx->width = ctx->initWidth = width;
    ctx->height = ctx->initHeight = height;
    return ctx;
}

// Converts Linux TCP_INFO: times to milliseconds, cwnd and ssthresh from segments to bytes by the
// send MSS.
bool Mem_VideoQosReadSockInfo(int sock, MemVideoQosSockInfo* info) {
    if (sock < 0 || !info) return false;
    tcp_info ti{};
    socklen_t length = sizeof(ti);
    if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &ti, &length) != 0) return false;
    if (length < offsetof(tcp_info, tcpi_rcv_rtt)) return false;  // too old to carry the figures we need
    const uint64_t mss = ti.tcpi_snd_mss;
    info->rtt = ti.tcpi_rtt / 1000;  // the kernel reports microseconds
    info->rto = ti.tcpi_rto / 1000;
    info->cwnd = clamp32(ti.tcpi_snd_cwnd * mss);  // the kernel counts segments
    info->ssthresh = clamp32(ti.tcpi_snd_ssthresh * mss);
    // Without the byte counters in tcp_info, sentBytes falls back to bytes acked (or 0) and
    // retransmitted bytes to segments × MSS, e.g. 12 × 1448 = 17,376.
    if (length >= offsetof(tcp_info, tcpi_bytes_retrans) + sizeof(ti.tcpi_bytes_retrans)) {
        info->sentBytes = ti.tcpi_bytes_sent;
        info->retransmittedBytes = ti.tcpi_bytes_retrans;
    } else {
        info->sentBytes = length >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof(ti.tcpi_bytes_acked)
                              ? ti.tcpi_bytes_acked
                              : 0;
        info->retransmittedBytes = uint64_t{ti.tcpi_total_retrans} * mss;
    }
    return true;
}

// Returns 1 when a change was applied and the outputs were filled; 0 for a null or closed context,
// the first sample, or no change.
int Mem_VideoQoSNeedChangeSample(const MemVideoQosHandle& ctx, const MemVideoQosSockInfo& info,
                                 unsigned int frameBytes, unsigned int writeTimeMs, uint32_t nowTick,
                                 unsigned int* outWidth, unsigned int* outHeight, unsigned int* outFps,
                                 unsigned int* outBitrate) {
    if (!ctx) return 0;
    std::lock_guard lock(ctx->mutex);
    if (ctx->closed) return 0;
    return ctx->decide(info, frameBytes, writeTimeMs, nowTick, outWidth, outHeight, outFps, outBitrate);
}

// No sample is taken when the socket figures cannot be read.
int Mem_VideoQoSNeedChangeX(const MemVideoQosHandle& ctx, int sock, unsigned int frameBytes, unsigned int writeTimeMs,
                            unsigned int* outWidth, unsigned int* outHeight, unsigned int* outFps,
                            unsigned int* outBitrate) {
    if (!ctx) return 0;
    MemVideoQosSockInfo info;
    if (!Mem_VideoQosReadSockInfo(sock, &info)) return 0;
    return Mem_VideoQoSNeedChangeSample(ctx, info, frameBytes, writeTimeMs, Cos_GetTickCount(), outWidth,
                                        outHeight, outFps, outBitrate);
}

unsigned int Mem_VideoQosGetDelayTime(const MemVideoQosHandle& ctx, unsigned int frameBytes) {
    if (!ctx) return 0;
    std::lock_guard lock(ctx->mutex);
    if (ctx->closed || ctx->fps == 0) return 0;
    // Example: 1,000,000 at 25 fps → 5,000 bytes per frame; a frame over 6,750 bytes gets 20.
    const uint64_t bytesPerFrame = ctx->bitrate / (uint64_t{ctx->fps} * 8);
    return frameBytes > bytesPerFrame * 135 / 100 ? 20 : 0;
}

// 4 for a null or closed context.
unsigned int Mem_VideoQosGetLvl(const MemVideoQosHandle& ctx) {
    if (!ctx) return 4;
    std::lock_guard lock(ctx->mutex);
    if (ctx->closed) return 4;
    const uint32_t b = ctx->bitrate;
    const uint32_t s0 = ctx->startBitrate;
    const uint32_t w = ctx->width, h = ctx->height;
    const uint32_t w0 = ctx->initWidth, h0 = ctx->initHeight;
    // Example with startBitrate 1,300,000: at the initial size, above 650,000 gives 1, otherwise
    // 2.
    if (w == w0 && h == h0) return b > s0 / 2 ? 1 : 2;
    const uint64_t w60 = uint64_t{w0} * 3 / 5;
    const uint64_t h60 = uint64_t{h0} * 3 / 5;
    // Both dimensions must fall in the same band; a mixed or larger size, a bitrate exactly half
    // the start rate, or one at or below a third gives 3.
    const bool slightlySmaller = w60 <= w && w < w0 && h60 <= h && h < h0;
    const bool muchSmaller = w < w60 && h < h60;
    if (slightlySmaller || muchSmaller) {
        if (b > s0 / 2) return 1;
        if (s0 / 3 < b && b < s0 / 2) return 2;
        return 3;
    }
    return 3;
}

// Marks the context closed under its lock, closes the chooser, unlinks every sample, then drops
// the caller's handle; other copies of the handle keep the object alive but get defaults.
void Mem_VideoQosClose(MemVideoQosHandle& ctx) {
    if (!ctx) return;
    {
        std::lock_guard lock(ctx->mutex);
        ctx->closed = true;
        Mem_VideoEncodeObjClose(ctx->chooser);
        // Each payload is a non-null slot, so the loop stops only when the list is empty.
        while (Cos_list_NodeRmvTail(&ctx->samples)) {
        }
        ctx->poolUsed = 0;
    }
    ctx.reset();
}

void Mem_VideoGetQosChangeParam(const MemVideoQosHandle& ctx, unsigned int* width, unsigned int* height,
                                unsigned int* fps, unsigned int* bitrate) {
    // All outputs are 0 for a null or closed context.
    unsigned w = 0, h = 0, f = 0, b = 0;
    if (ctx) {
        std::lock_guard lock(ctx->mutex);
        if (!ctx->closed) {
            w = ctx->width;
            h = ctx->height;
            f = ctx->fps;
            b = ctx->bitrate;
        }
    }
    if (width) *width = w;
    if (height) *height = h;
    if (fps) *fps = f;
    if (bitrate) *bitrate = b;
}

MemVideoDetectHandle Mem_VideoDetectOpen() { return std::make_shared<MemVideoDetectCtx>(); }

// 0, meaning keep the frame, for a null or closed detector.
int Mem_VideoDetectNeedSkipAt(const MemVideoDetectHandle& det, unsigned int targetFps, uint32_t nowTick) {
    if (!det) return 0;
    std::lock_guard lock(det->mutex);
    if (det->closed) return 0;
    return det->needSkip(targetFps, nowTick);
}

int Mem_VideoDetectNeedSkip(const MemVideoDetectHandle& det, unsigned int targetFps) {
    return Mem_VideoDetectNeedSkipAt(det, targetFps, Cos_GetTickCount());
}

// Later calls through other copies of the handle return 0.
void Mem_VideoDetectClose(MemVideoDetectHandle& det) {
    if (!det) return;
    {
        std::lock_guard lock(det->mutex);
        det->closed = true;
    }
    det.reset();
}
