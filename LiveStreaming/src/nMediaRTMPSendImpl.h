#pragma once
// The push engine's RTMP sender: owns the RTMP client object of one push, publishes the stream
// and turns H.264 access units and AAC frames into RTMP messages whose bodies are FLV tag bodies.

#include "LiveStreaming/src/nMediaCommon.h"
#include "LiveStreaming/src/nMediaTypes.h"

#include <librtmp/rtmp.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct RTMPDeleter {
    void operator()(RTMP* r) const;
};
using RTMPPtr = std::unique_ptr<RTMP, RTMPDeleter>;

// What rtmp_sender_alloc hands out: the library's session object and the publish start time.
struct RTMPSenderHandle {
    RTMPPtr rtmp;
    uint32_t start_time = 0;
    std::string url;  // the library's link fields point into this text
};

class RTMPSendImpl {
public:
    static constexpr uint32_t kVideoPacketBody = 819200;
    static constexpr uint32_t kAudioPacketBody = 65536;
    static constexpr uint32_t kMaxMessageBody = 0xFFFFFF;  // 24-bit message length
    static constexpr int kMaxFailedWrites = 50;
    static constexpr uint32_t kNamedClamps = 5;  // raised stamps logged one by one
    static constexpr int kLinkTimeoutSeconds = 5;
    // The mobile platform's default TCP send space, which the send-buffer formula starts from.
    static constexpr int kDefaultSendSpace = 128 * 1024;

    // Send buffer of a push of this video bitrate (bit/s): between 64 KiB and kDefaultSendSpace.
    static int sendBufferBytes(int videoBitrate);

    explicit RTMPSendImpl(MediaLiveStreamLogBlock logBlock);
    ~RTMPSendImpl();
    RTMPSendImpl(const RTMPSendImpl&) = delete;
    RTMPSendImpl& operator=(const RTMPSendImpl&) = delete;

    // Creates the RTMP object for a plain rtmp:// address in publish mode; null when refused.
    // The handle stays owned by the sender until rtmp_sender_free.
    RTMPSenderHandle* rtmp_sender_alloc(const char* url, QZOutputFormatType format, std::mutex* senderMutex);

    // Stream connect (publish), send-buffer sizing and metadata. Negative on failure.
    int rtmp_sender_start_publish(RTMPSenderHandle* handle, uint32_t startTime, const SVideoParamContext* video,
                                  const SAudioParamContext* audio, bool hasVideo, bool hasAudio);

    // "@setDataFrame" "onMetaData" through the library's writer; its result (negative on failure).
    int rtmp_sender_metadata(RTMP* r, int timestamp, int encodeWidth, int encodeHeight);

    // 0 written, 1 refused or not written (counted as a failed write), 21 given up.
    uint32_t rtmp_sender_write_video_frame(RTMPSenderHandle* handle, const uint8_t* data, uint32_t length,
                                           uint64_t timestamp, int encodeWidth, int encodeHeight, int bitrate,
                                           int64_t cts, bool sei, const char* timestampText, const char* customText);
    // adtsFrame starts with the engine's 7-byte ADTS header; length is the payload length.
    uint32_t rtmp_sender_write_audio_frame(RTMPSenderHandle* handle, const uint8_t* adtsFrame, uint32_t length,
                                           uint64_t timestamp);

    int rtmp_sender_stop_publish(RTMPSenderHandle* handle);
    void rtmp_sender_free(RTMPSenderHandle* handle);
    // End-of-sequence message; not used on the push road.
    int rtmp_sender_write_trailer_frame(RTMPSenderHandle* handle, uint64_t timestamp);

    // After a failed connection: closes and frees the RTMP object, keeping the handle.
    void rtmp_sender_drop_session(RTMPSenderHandle* handle);

    // The connected socket of the handle, or -1. Call under the sender mutex or from the send loop.
    static int rtmp_sender_socket(const RTMPSenderHandle* handle);

    int failedWrites() const { return failedWrites_; }
    // Media stamps raised to the last one sent (a tag that came after a later one). Under the
    // sender mutex or from the send loop.
    uint32_t clampedTimestamps() const { return clampedTimestamps_; }

private:
    class Packet;
    void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    std::mutex& senderMutex() { return senderMutex_ ? *senderMutex_ : ownMutex_; }
    RTMP* sessionOf(RTMPSenderHandle* handle) const;
    uint32_t clampTimestamp(uint64_t timestamp);
    bool sendMessage(RTMP* r, Packet& packet, uint8_t type, uint32_t bodySize, uint32_t timestamp);
    uint32_t sendAvcSequenceHeader(RTMP* r, const uint8_t* sps, uint32_t spsLength, const uint8_t** cursor,
                                   const uint8_t* data, uint32_t length, uint32_t* timestamp);
    uint32_t failWrite();

    MediaLiveStreamLogBlock logBlock_;
    std::mutex* senderMutex_ = nullptr;
    std::mutex ownMutex_;
    std::unique_ptr<RTMPSenderHandle> handle_;
    bool opened_ = false;
    QZOutputFormatType format_ = QZ_OUT_FMT_RTMP;

    bool hasVideo_ = false;
    bool hasAudio_ = false;
    std::unique_ptr<Packet> videoPacket_;
    std::unique_ptr<Packet> audioPacket_;
    uint32_t videoSequenceHeaderSent_ = 0;
    uint32_t audioSequenceHeaderSent_ = 0;
    bool audioHeaderAgain_ = false;  // the next audio header is a resend: its frame goes out too
    int32_t failedWrites_ = 0;
    uint32_t lastTimestamp_ = 0;
    uint32_t clampedTimestamps_ = 0;

    int32_t encodeWidth_ = 0;
    int32_t encodeHeight_ = 0;
    int32_t videoBitrate_ = 0;
    int32_t audioBitrate_ = 0;
    int32_t sampleRate_ = 0;
    int32_t sampleFormat_ = 0;
    int32_t channels_ = 0;
    AudioSpecificConfig aacConfig_;
    std::vector<uint8_t> lastSps_;
    bool hasLastSps_ = false;
    std::vector<uint8_t> seiBuffer_;  // reused for every frame's SEI units
};
