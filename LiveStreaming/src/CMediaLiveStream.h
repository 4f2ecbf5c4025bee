#pragma once
// The push engine: the header gate, the per-second statistics, the QoS controller after every video
// write and the pacing answer for the send loop, over the RTMP sender.

#include "LiveStreaming/src/RTMPSocketWatch.h"
#include "LiveStreaming/src/nMediaLiveStreaming.h"
#include "LiveStreaming/src/nMediaRTMPSendImpl.h"
#include "liveQos/qos/mem_video_qos.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CMediaLiveStream final : public IMediaLiveStream {
public:
    static constexpr uint32_t kAdtsWorkBuffer = 20480;
    static constexpr uint32_t kSlowWriteMs = 20;
    static constexpr int kReleaseChecks = 11;
    static constexpr int kReleaseCheckPauseMs = 100;
    // Longest the closing messages of a stop may wait for room in the send buffer.
    static constexpr int kStopPublishBudgetMs = 500;

    CMediaLiveStream(MediaLiveStreamLogBlock logBlock, MediaLiveStreamQosBlock qosBlock);
    ~CMediaLiveStream() override;

    uint32_t InitOutMedia(const char* url, QZOutputFormatType format, QZOutputStreamType streamType,
                          QosControlMessage qos, std::string* peerAddress) override;
    uint32_t InitVideoStream(const SVideoParamContext* ctx) override;
    uint32_t InitAudioStream(const SAudioParamContext* ctx) override;
    void GetDefaultVideoParamCtx(SVideoParamContext* ctx) override;
    void GetDefaultAudioParamCtx(SAudioParamContext* ctx) override;
    void SetVideoParamCtx(const SVideoParamContext* ctx) override;
    uint32_t VideoAvcStreaming(const uint8_t* data, int length, int64_t timestamp, int64_t cts, bool sei,
                               const char* timestampText, const char* customText) override;
    uint32_t AudioAvcStreaming(const uint8_t* data, int length, int64_t timestamp) override;
    uint32_t ReleaseVideoStream() override;
    uint32_t ReleaseAudioStream() override;
    uint32_t UnitOutMedia() override;
    void SetAudioRelease() override;
    void SetVideoRelease() override;
    bool GetOutMediaHeaderWritten() override;
    void GetVideoRate(unsigned int& bitrate, unsigned int& frameRate) override;
    bool VideoDetectNeedSkip() override;
    void VideoEncodeTime(unsigned long long milliseconds) override;
    void AudioEncodeTime(unsigned long long milliseconds) override;
    unsigned int GetNetworkSleepTime() override;
    unsigned int GetLastSendTime() override;
    uint32_t SetOption(QZMediaOption key, void* value, bool flag) override;
    uint32_t GetOption(QZMediaOption key, void* out) override;
    void InterruptOutMedia() override;
    std::shared_ptr<const NSError> GetLastErrorCause() override;

    // Not called on the push road: the statistics interval in seconds (0 is refused).
    bool SetStatisticsInterval(uint32_t seconds);
    void LogToConsole(QZMediaLog level, const char* text);

private:
    struct TimePair {
        uint64_t sum = 0;
        uint32_t count = 0;
        void add(uint64_t value)
        {
            sum += value;
            ++count;
        }
        // Average and reset; 0 (and untouched) when empty.
        uint32_t take()
        {
            if (count == 0)
                return 0;
            const auto average = static_cast<uint32_t>(sum / count);
            sum = 0;
            count = 0;
            return average;
        }
    };

    void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    uint32_t writeOutMediaHeader();  // the header gate; caller holds headerMutex_
    bool releaseCheck();
    void openQos(unsigned width, unsigned height, unsigned fps, unsigned bitrate, bool hardware, int encodeMode);
    void closeQos();
    // Keeps the cause the client steps left on this thread, when they left one.
    void noteLinkCause();
    // After a failed write: a session the sender closed ends its connection now.
    void afterFailedWrite();

    MediaLiveStreamLogBlock logBlock_;
    MediaLiveStreamQosBlock qosBlock_;

    std::unique_ptr<RTMPSendImpl> sender_;
    RTMPSenderHandle* handle_ = nullptr;  // owned by sender_
    std::string url_;

    QZOutputFormatType format_ = QZ_OUT_FMT_FLV;
    QZOutputStreamType streamType_ = QZ_HAVE_AV;
    QosControlMessage qos_;

    SVideoParamContext video_;  // guarded by paramsMutex_
    SAudioParamContext audio_;  // guarded by paramsMutex_

    std::atomic<bool> videoInit_{false};
    std::atomic<bool> audioInit_{false};
    std::atomic<bool> videoReleased_{false};
    std::atomic<bool> audioReleased_{false};
    std::atomic<bool> headerWritten_{false};
    std::atomic<bool> videoReleaseRequested_{false};
    std::atomic<bool> audioReleaseRequested_{false};
    std::atomic<bool> videoInitOk_{false};
    std::atomic<bool> audioInitOk_{false};
    bool qosOpenPending_ = true;  // guarded by qosMutex_
    bool releaseCheckResult_ = false;

    MemVideoQosHandle qosContext_;        // guarded by qosMutex_
    MemVideoDetectHandle skipDetector_;  // guarded by qosMutex_

    std::atomic<uint32_t> width_{0};
    std::atomic<uint32_t> height_{0};
    uint32_t videoSetFrameRate_ = 0;  // guarded by ratesMutex_
    uint32_t videoSetBitrate_ = 0;    // guarded by ratesMutex_
    uint32_t networkSleepTime_ = 0;   // guarded by sleepMutex_
    uint64_t lastSendTime_ = 0;       // guarded by lastSendMutex_

    // guarded by statsMutex_
    TimePair videoEncodeTime_;
    TimePair audioEncodeTime_;
    TimePair videoWriteTime_;
    TimePair audioWriteTime_;
    TimePair slowVideoWriteTime_;
    TimePair fastVideoWriteTime_;
    uint64_t videoFramesWritten_ = 0;
    uint64_t videoBitsWritten_ = 0;
    uint64_t audioBitsWritten_ = 0;
    uint32_t statisticsInterval_ = 1;

    std::vector<uint8_t> adtsBuffer_;  // send loop only

    RTMPSocketWatch socketWatch_;
    // Start (GetCurrentTime) of the write in flight, 0 when none: a write that blocks shows in the
    // statistics before it returns.
    std::atomic<uint64_t> videoWriteStarted_{0};
    std::atomic<uint64_t> audioWriteStarted_{0};
    std::shared_ptr<const NSError> lastCause_;  // guarded by causeMutex_
    std::mutex causeMutex_;

    std::mutex senderMutex_;    // the RTMP sender holds it around every packet build and write; never
                                // taken by the statistics or a stop (a write may block in it)
    std::mutex headerMutex_;    // stream initialisations and the header gate
    std::mutex statsMutex_;
    std::mutex ratesMutex_;
    std::mutex sleepMutex_;
    std::mutex outputMutex_;    // sender creation, publish and teardown
    std::mutex lastSendMutex_;
    std::mutex qosMutex_;       // QoS context and skip detector: every use and their rebuild
    std::mutex paramsMutex_;    // the copies of the stream parameter contexts
};
