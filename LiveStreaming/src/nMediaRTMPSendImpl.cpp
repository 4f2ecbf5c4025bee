/*
 * Publishes over RTMP through librtmp. rtmp_sender_alloc parses the URL into a session owned by
 * handle_. rtmp_sender_start_publish connects the stream, sizes the socket's send buffer and sends
 * metadata. The write calls then turn access units and ADTS frames into video and audio messages,
 * built by FlvTagBuilder in two reusable Packets. Audio and video share chunk stream 4, so the
 * stamps of sequence headers and frames pass through clampTimestamp, which keeps them from
 * falling. Failed writes in a row are counted, and past kMaxFailedWrites each write answers
 * QZ_ERR_SENDER_GAVE_UP. State is guarded by senderMutex(), the mutex handed to rtmp_sender_alloc.
 */
#include "LiveStreaming/src/nMediaRTMPSendImpl.h"

#include "LiveStreaming/src/FlvTagBuilder.h"
#include "LiveStreaming/src/RTMPClientSteps.h"

#include <librtmp/log.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// A null session is ignored, so an empty unique_ptr costs nothing.
void RTMPDeleter::operator()(RTMP* r) const
{
    if (!r)
        return;
    RTMP_Close(r);  // also releases what the library allocated for the link
    RTMP_Free(r);
}

// One RTMP packet with a reusable body, allocated the library's way (header room in front).
class RTMPSendImpl::Packet {
public:
    // The packet is zeroed and then reset before allocating, so the library sees no old body. A
    // failed allocation leaves body() null, which rtmp_sender_write_trailer_frame checks.
    explicit Packet(uint32_t capacity)
    {
        std::memset(&packet_, 0, sizeof(packet_));
        RTMPPacket_Reset(&packet_);
        allocate(capacity);
        packet_.m_nChannel = 0x04;
        packet_.m_hasAbsTimestamp = 0;
        packet_.m_nInfoField2 = 0;
    }
    ~Packet() { RTMPPacket_Free(&packet_); }
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;

    // Keeps the body when it is big enough. Otherwise it frees the body and allocates max(size,
    // 1.5 × capacity), so the contents are lost and callers must fill the body after reserving.
    // Example: capacity 100000 with size 120000 gives 150000; size 200000 gives 200000.
    bool reserve(uint32_t size)
    {
        if (packet_.m_body && size <= capacity_)
            return true;
        const uint32_t grown = std::max(size, capacity_ + capacity_ / 2);
        RTMPPacket_Free(&packet_);
        capacity_ = 0;
        return allocate(grown);
    }
    uint8_t* body() { return reinterpret_cast<uint8_t*>(packet_.m_body); }
    RTMPPacket* get() { return &packet_; }

private:
    // On failure, capacity_ stays 0 with a null body, so reserve never treats a failed body as big
    // enough and the next call tries again.
    bool allocate(uint32_t capacity)
    {
        if (!RTMPPacket_Alloc(&packet_, capacity)) {
            packet_.m_body = nullptr;
            capacity_ = 0;
            return false;
        }
        capacity_ = capacity;
        return true;
    }

    RTMPPacket packet_;
    uint32_t capacity_ = 0;
};

RTMPSendImpl::RTMPSendImpl(MediaLiveStreamLogBlock logBlock) : logBlock_(std::move(logBlock)) {}

RTMPSendImpl::~RTMPSendImpl() = default;

// Messages longer than 511 characters are cut by vsnprintf; without a log block, nothing is
// formatted.
void RTMPSendImpl::log(int level, const char* format, ...)
{
    if (!logBlock_)
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    logBlock_(level, text);
}

// Null for a null handle or for any format other than RTMP; every send path treats that as not
// connected.
RTMP* RTMPSendImpl::sessionOf(RTMPSenderHandle* handle) const
{
    if (!handle || format_ != QZ_OUT_FMT_RTMP)
        return nullptr;
    return handle->rtmp.get();
}

// opened_ stays false on every failure, and the handle built so far is released with its session
// through RTMPDeleter. On success, handle_ takes ownership and replaces any earlier handle, and
// the caller gets a borrowed pointer.
RTMPSenderHandle* RTMPSendImpl::rtmp_sender_alloc(const char* url, QZOutputFormatType format, std::mutex* senderMutex)
{
    if (!url)
        return nullptr;
    format_ = format;
    senderMutex_ = senderMutex;
    opened_ = false;

    RTMP_LogSetLevel(RTMP_LOGINFO);
    auto handle = std::make_unique<RTMPSenderHandle>();
    handle->url = url;
    handle->rtmp.reset(RTMP_Alloc());
    if (!handle->rtmp) {
        log(QZ_MEDIA_LOG_ERROR, "RTMPSendImpl -> rtmp_sender_alloc init failed");
        return nullptr;
    }
    RTMP* r = handle->rtmp.get();
    RTMP_Init(r);
    r->Link.timeout = kLinkTimeoutSeconds;
    // Only plain rtmp:// without blanks: the parser would read blank-separated options from it.
    if (!RTMPIsPlainRtmpUrl(handle->url.c_str()) || !RTMP_SetupURL(r, handle->url.data()) ||
        r->Link.protocol != RTMP_PROTOCOL_RTMP) {
        log(QZ_MEDIA_LOG_ERROR, "RTMPSendImpl -> rtmp_sender_alloc init failed");
        return nullptr;
    }
    // Marks the session as a publisher, so RTMP_ConnectStream publishes rather than plays and
    // RTMP_Write may send.
    RTMP_EnableWrite(r);
    handle_ = std::move(handle);
    opened_ = true;
    return handle_.get();
}

int RTMPSendImpl::rtmp_sender_start_publish(RTMPSenderHandle* handle, uint32_t startTime,
                                            const SVideoParamContext* video, const SAudioParamContext* audio,
                                            bool hasVideo, bool hasAudio)
{
    // The stream flags and dimensions are recorded even for a null handle, before the -1 answer.
    hasVideo_ = hasVideo;
    hasAudio_ = hasAudio;
    if (video) {
        encodeWidth_ = video->encodeWidth;
        encodeHeight_ = video->encodeHeight;
    }
    if (!handle)
        return -1;
    handle->start_time = startTime;
    {
        std::lock_guard<std::mutex> lock(senderMutex());
        // Fresh packets and cleared header flags on each start, so the first SPS and the first
        // ADTS frame of each publish send sequence headers.
        if (hasVideo) {
            videoPacket_ = std::make_unique<Packet>(kVideoPacketBody);
            videoSequenceHeaderSent_ = 0;
            videoBitrate_ = video ? video->bitrate : 0;
        }
        if (hasAudio) {
            audioPacket_ = std::make_unique<Packet>(kAudioPacketBody);
            audioSequenceHeaderSent_ = 0;
            audioHeaderAgain_ = false;
            if (audio) {
                audioBitrate_ = audio->bitrate;
                sampleRate_ = audio->sample_rate;
                sampleFormat_ = audio->sample_fmt;
                channels_ = audio->channels;
            }
        }
    }

    RTMP* r = sessionOf(handle);
    // A non-RTMP format gives no session and fails here like a failed connect.
    if (!r || !RTMP_ConnectStream(r, 0)) {
        log(QZ_MEDIA_LOG_ERROR, "RTMPSendImpl -> rtmp connectStream failed");
        return -1;
    }

    const int fd = r->m_sb.sb_socket;
    if (fd >= 0) {
        // Example: with default space s, the target is s/2 for bitrate 0 and s for a bitrate of
        // 16·s or more, so the request is s/4 or s/2. The setsockopt result is not checked.
        const int target = sendBufferBytes(hasVideo ? videoBitrate_ : 0);
        // Linux doubles what is set (its bookkeeping share), so ask for half. Setting the size
        // also ends the kernel's own growing of the buffer.
        const int request = std::max(target / 2, 1);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &request, sizeof(request));
    }

    // Answers the byte count RTMP_Write reports for the metadata tag, or -1.
    const int written = rtmp_sender_metadata(r, 0, encodeWidth_, encodeHeight_);
    return written > 0 ? written : -1;
}

// Builds a whole FLV script tag (header, body and previous-tag size) on the stack and hands it to
// RTMP_Write, which unpacks FLV tags into messages. The stored bitrates and audio settings are
// combined with the given size, so callers pass new dimensions before storing them. Answers -1
// when the fields do not fit or the session is absent or disconnected.
int RTMPSendImpl::rtmp_sender_metadata(RTMP* r, int timestamp, int encodeWidth, int encodeHeight)
{
    log(QZ_MEDIA_LOG_INFO, "RTMPSendImpl -> rtmp_sender_metadata : encodeWidth is %d, encodeHeight is %d, ts_us is %d",
        encodeWidth, encodeHeight, timestamp);
    FlvMetadataFields fields;
    fields.hasVideo = hasVideo_;
    fields.hasAudio = hasAudio_;
    fields.width = encodeWidth;
    fields.height = encodeHeight;
    fields.videoBitrate = videoBitrate_;
    fields.audioBitrate = audioBitrate_;
    fields.sampleRate = sampleRate_;
    fields.sampleFormat = sampleFormat_;
    fields.channels = channels_;
    uint8_t tag[FlvTagBuilder::kTagHeaderSize + FlvTagBuilder::kMetadataBodyCapacity + 4];
    const size_t body =
        FlvTagBuilder::metadataBody(tag + FlvTagBuilder::kTagHeaderSize, FlvTagBuilder::kMetadataBodyCapacity, fields);
    if (body == 0)
        return -1;
    FlvTagBuilder::tagHeader(tag, RTMP_PACKET_TYPE_INFO, static_cast<uint32_t>(body), static_cast<uint32_t>(timestamp));
    const size_t tagSize = FlvTagBuilder::kTagHeaderSize + body;
    FlvTagBuilder::writeBE32(tag + tagSize, static_cast<uint32_t>(tagSize));
    if (!r || !RTMP_IsConnected(r))
        return -1;
    return RTMP_Write(r, reinterpret_cast<const char*>(tag), static_cast<int>(tagSize + 4));
}

// A negative bitrate counts as 0 and gives s/2. A bitrate of 8·s also gives s/2, and 12·s gives
// 3s/4.
int RTMPSendImpl::sendBufferBytes(int videoBitrate)
{
    // max(s / 2, min(s, bitrate / 16)) from the default send space s the formula was made for:
    // the socket's current size on Linux has already been grown by the kernel to megabytes.
    const int s = kDefaultSendSpace;
    return std::max(s / 2, std::min(s, std::max(videoBitrate, 0) / 16));
}

// Example: with lastTimestamp_ at 1000, a stamp of 980 is sent as 1000 and counted, while 1040
// passes and becomes the new floor. Stamps are cut to 32 bits first, so a value that wraps past
// 2^32 ms is then raised.
uint32_t RTMPSendImpl::clampTimestamp(uint64_t timestamp)
{
    auto ts = static_cast<uint32_t>(timestamp);
    if (ts < lastTimestamp_) {
        // Audio and video share one chunk stream, whose timestamps must never go back. The send
        // loop hands tags over in stamp order, so each raise points at a fault upstream: the first
        // few are named, and the total is logged when publishing stops.
        if (++clampedTimestamps_ <= kNamedClamps)
            log(QZ_MEDIA_LOG_INFO, "RTMPSendImpl -> timestamp %u raised to %u (sent after a later tag)", ts,
                lastTimestamp_);
        ts = lastTimestamp_;
    }
    lastTimestamp_ = ts;
    return ts;
}

// Every failed send returns through here, and only the success paths clear the count. After
// kMaxFailedWrites + 1 failures in a row, each later write answers QZ_ERR_SENDER_GAVE_UP.
uint32_t RTMPSendImpl::failWrite()
{
    ++failedWrites_;
    return QZ_ERR_FAILED;
}

// The header fields are set again on every send because RTMP_SendPacket may lower the header type
// in the packet it was given. With a non-large header, the library sends the stamp as the
// difference from the channel's previous packet, which is why stamps here must not fall. FALSE
// keeps the packet off the list awaiting replies.
bool RTMPSendImpl::sendMessage(RTMP* r, Packet& packet, uint8_t type, uint32_t bodySize, uint32_t timestamp)
{
    RTMPPacket* p = packet.get();
    p->m_headerType = RTMP_PACKET_SIZE_MEDIUM;
    p->m_packetType = type;
    p->m_nChannel = 0x04;
    p->m_hasAbsTimestamp = 0;
    p->m_nInfoField2 = 0;
    p->m_nTimeStamp = timestamp;
    p->m_nBodySize = bodySize;
    return RTMP_SendPacket(r, p, FALSE) != 0;
}

// The SPS is stored before the PPS is looked for, so a repeat of it with no header sent yet is
// tried again rather than skipped. The next unit, whatever its type, is taken as the PPS. Without
// one, the call logs, clears the failure count and answers QZ_OK with no header sent.
uint32_t RTMPSendImpl::sendAvcSequenceHeader(RTMP* r, const uint8_t* sps, uint32_t spsLength, const uint8_t** cursor,
                                             const uint8_t* data, uint32_t length, uint32_t* timestamp)
{
    lastSps_.assign(sps, sps + spsLength);
    hasLastSps_ = true;
    uint32_t ppsLength = 0;
    const uint8_t* pps = get_nal(&ppsLength, cursor, data, length);
    if (!pps) {
        log(QZ_MEDIA_LOG_ERROR, "RTMPSendImpl -> No Nal after SPS");
        failedWrites_ = 0;
        return QZ_OK;
    }
    *timestamp = clampTimestamp(*timestamp);
    if (!r || !RTMP_IsConnected(r))
        return failWrite();
    const auto bodySize = static_cast<uint32_t>(FlvTagBuilder::avcSequenceHeaderSize(spsLength, ppsLength));
    if (!videoPacket_->reserve(bodySize))
        return failWrite();
    FlvTagBuilder::avcSequenceHeader(videoPacket_->body(), sps, spsLength, pps, ppsLength);
    if (!sendMessage(r, *videoPacket_, RTMP_PACKET_TYPE_VIDEO, bodySize, *timestamp))
        return failWrite();
    videoSequenceHeaderSent_ = 1;
    return QZ_OK;
}

// An SPS sends an AVC sequence header when it differs from the stored one or none is sent yet. The
// first slice (type 1 or 5) sends one video message holding everything from its start code to the
// end of data. Example: [SPS][PPS][IDR] sends the header with that PPS, then a keyframe body from
// the IDR's start code.
uint32_t RTMPSendImpl::rtmp_sender_write_video_frame(RTMPSenderHandle* handle, const uint8_t* data, uint32_t length,
                                                     uint64_t timestamp, int encodeWidth, int encodeHeight, int bitrate,
                                                     int64_t cts, bool sei, const char* timestampText,
                                                     const char* customText)
{
    RTMP* r = sessionOf(handle);
    if (!videoPacket_)
        return QZ_ERR_FAILED;
    std::lock_guard<std::mutex> lock(senderMutex());

    // The resolution check runs before the failure gate, so the metadata and the header resets
    // still happen after the sender has given up.
    if (encodeWidth != encodeWidth_ || encodeHeight != encodeHeight_) {
        // The bitrate is taken only for a push with video. The metadata stamp is max(frame stamp,
        // last sent) and does not move lastTimestamp_.
        if (hasVideo_)
            videoBitrate_ = bitrate;
        // On chunk stream 4 like the media, so its timestamp must not go back either.
        rtmp_sender_metadata(r, static_cast<int>(std::max(static_cast<uint32_t>(timestamp), lastTimestamp_)),
                             encodeWidth, encodeHeight);
        encodeWidth_ = encodeWidth;
        encodeHeight_ = encodeHeight;
        videoSequenceHeaderSent_ = 0;
        // A header sent again mid-push must not cost a frame of audio (a hole in the sound and in its stamps).
        audioHeaderAgain_ = audioHeaderAgain_ || audioSequenceHeaderSent_ != 0;
        audioSequenceHeaderSent_ = 0;
    }
    if (failedWrites_ > kMaxFailedWrites) {
        log(QZ_MEDIA_LOG_ERROR, "RTMPSendImpl -> rtmp_sender_write_video_frame iErrTimes");
        return QZ_ERR_SENDER_GAVE_UP;
    }
    if (!data)
        return QZ_ERR_FAILED;

    auto ts = static_cast<uint32_t>(timestamp);
    const uint8_t* cursor = data;
    uint32_t nalLength = 0;
    while (const uint8_t* nal = get_nal(&nalLength, &cursor, data, length)) {
        if (nalLength == 0)
            continue;
        const int type = nal[0] & 0x1F;
        // An equal SPS is skipped only while videoSequenceHeaderSent_ is set. Any other SPS is
        // logged with its lengths, plus the memcmp result when the lengths match, and is sent.
        if (type == 7) {
            const bool sameLength = hasLastSps_ && lastSps_.size() == nalLength;
            const int cmp = sameLength ? std::memcmp(lastSps_.data(), nal, nalLength) : 1;
            if (sameLength && cmp == 0 && videoSequenceHeaderSent_)
                continue;
            if (!sameLength) {
                log(QZ_MEDIA_LOG_INFO, "RTMPSendImpl -> currentSPS <> lastSPS: lastLen = %d, currentLen = %d",
                    hasLastSps_ ? static_cast<int>(lastSps_.size()) : 0, static_cast<int>(nalLength));
            } else if (cmp != 0) {
                log(QZ_MEDIA_LOG_INFO, "RTMPSendImpl -> currentSPS <> lastSPS: lastLen = %d, currentLen = %d,cmp = %d",
                    static_cast<int>(lastSps_.size()), static_cast<int>(nalLength), cmp);
            }
            // Whether bytes remain after this SPS is checked before the PPS is consumed. An SPS
            // that ends the data ends the call with the header's result.
            const bool hadPps = cursor < data + length;
            const uint32_t result = sendAvcSequenceHeader(r, nal, nalLength, &cursor, data, length, &ts);
            if (result != QZ_OK || !hadPps)
                return result;
            continue;
        }
        if (type == 1 || type == 5) {
            const size_t seiBytes = sei ? FlvTagBuilder::seiUnits(seiBuffer_, timestampText, customText) : 0;
            const uint8_t* region = nal - 4;
            const auto regionBytes = static_cast<size_t>(data + length - region);
            const size_t bodySize = FlvTagBuilder::videoBodySize(regionBytes, seiBytes);
            // An oversized frame is refused without counting as a failed write, so failedWrites_
            // stays as it was.
            if (bodySize > kMaxMessageBody) {
                log(QZ_MEDIA_LOG_ERROR, "RTMPSendImpl -> video frame of %zu bytes is too large", bodySize);
                return QZ_ERR_FAILED;
            }
            ts = clampTimestamp(ts);
            if (!r || !RTMP_IsConnected(r))
                return failWrite();
            if (!videoPacket_->reserve(static_cast<uint32_t>(bodySize)))
                return failWrite();
            FlvTagBuilder::videoBody(videoPacket_->body(), type == 5, cts, region, regionBytes, seiBuffer_.data(),
                                     seiBytes);
            if (!sendMessage(r, *videoPacket_, RTMP_PACKET_TYPE_VIDEO, static_cast<uint32_t>(bodySize), ts))
                return failWrite();
            failedWrites_ = 0;
            return QZ_OK;
        }
        // PPS, SEI, delimiters and the like before the first slice are not sent
    }
    // Data with no slice, such as only an SPS and a PPS, also ends in success and clears the
    // count.
    failedWrites_ = 0;
    return QZ_OK;
}

// Walks the ADTS frames in adtsFrame. The first frame after a start or a resolution change sends
// the AAC sequence header from its configuration. At the start of a push, that frame's payload is
// not sent; after a resolution change (audioHeaderAgain_), the payload follows the header. Each
// payload goes out as [tag-header byte][0x01][raw AAC], 2 bytes longer than the payload.
uint32_t RTMPSendImpl::rtmp_sender_write_audio_frame(RTMPSenderHandle* handle, const uint8_t* adtsFrame,
                                                     uint32_t length, uint64_t timestamp)
{
    RTMP* r = sessionOf(handle);
    if (!audioPacket_)
        return QZ_ERR_FAILED;
    std::lock_guard<std::mutex> lock(senderMutex());
    if (failedWrites_ > kMaxFailedWrites) {
        log(QZ_MEDIA_LOG_ERROR, "RTMPSendImpl -> rtmp_sender_write_audio_frame iErrTimes");
        return QZ_ERR_SENDER_GAVE_UP;
    }
    if (!adtsFrame)
        return QZ_ERR_FAILED;

    auto ts = static_cast<uint32_t>(timestamp);
    const uint8_t* cursor = adtsFrame;
    uint32_t payloadLength = 0;
    while (const uint8_t* frame = get_adts(&payloadLength, &cursor, adtsFrame, static_cast<int>(length))) {
        if (!audioSequenceHeaderSent_) {
            aacConfig_ = gen_config(frame);
            ts = clampTimestamp(ts);
            if (!r || !RTMP_IsConnected(r))
                return failWrite();
            const size_t bodySize =
                FlvTagBuilder::aacSequenceHeader(audioPacket_->body(), gen_audio_tag_header(aacConfig_),
                                                 aacConfig_.profile, aacConfig_.sampling_index, aacConfig_.channel);
            if (!sendMessage(r, *audioPacket_, RTMP_PACKET_TYPE_AUDIO, static_cast<uint32_t>(bodySize), ts))
                return failWrite();
            audioSequenceHeaderSent_ = 1;
            if (!audioHeaderAgain_)
                continue;  // the push's first frame: its payload went into the header's place
            audioHeaderAgain_ = false;
        }
        // Clamped again, so a raised header stamp also raises the payload sent after it.
        ts = clampTimestamp(ts);
        if (!r || !RTMP_IsConnected(r))
            return failWrite();
        const uint32_t bodySize = payloadLength + 2;
        // Grows the body for a payload larger than the packet holds; a failed allocation counts as
        // a failed write.
        if (!audioPacket_->reserve(bodySize))
            return failWrite();
        uint8_t* body = audioPacket_->body();
        body[0] = gen_audio_tag_header(aacConfig_);
        body[1] = 0x01;
        std::memcpy(body + 2, frame + 7, payloadLength);
        if (!sendMessage(r, *audioPacket_, RTMP_PACKET_TYPE_AUDIO, bodySize, ts))
            return failWrite();
    }
    failedWrites_ = 0;
    return QZ_OK;
}

// Answers 1 when rtmp_sender_alloc has not succeeded since the last free, or when the handle has
// no session. Otherwise it closes the connection but keeps the session object for
// rtmp_sender_free. Dropping the packets makes later writes answer QZ_ERR_FAILED.
int RTMPSendImpl::rtmp_sender_stop_publish(RTMPSenderHandle* handle)
{
    if (!opened_)
        return 1;
    std::lock_guard<std::mutex> lock(senderMutex());
    log(QZ_MEDIA_LOG_INFO, "RTMPSendImpl -> timestamps raised to the last sent one: %u", clampedTimestamps_);
    videoPacket_.reset();
    audioPacket_.reset();
    if (handle && handle->rtmp) {
        RTMP_Close(handle->rtmp.get());
        log(QZ_MEDIA_LOG_INFO, "RTMPSendImpl -> rtmp_sender_stop_publish success");
        return 0;
    }
    return 1;
}

// Releases the session only when handle is the one handle_ owns for an RTMP push and other handles
// are left alone. The cached SPS, the SEI buffer and the packets are always dropped.
void RTMPSendImpl::rtmp_sender_free(RTMPSenderHandle* handle)
{
    std::lock_guard<std::mutex> lock(senderMutex());
    lastSps_.clear();
    lastSps_.shrink_to_fit();
    hasLastSps_ = false;
    seiBuffer_.clear();
    seiBuffer_.shrink_to_fit();
    videoPacket_.reset();
    audioPacket_.reset();
    if (handle && handle == handle_.get() && opened_ && format_ == QZ_OUT_FMT_RTMP) {
        handle_.reset();
        opened_ = false;
    }
    log(QZ_MEDIA_LOG_INFO, "RTMPSendImpl -> rtmp_sender_free success");
}

// Destroys the session through RTMPDeleter (close, then free) without taking the sender mutex.
// Afterwards sessionOf gives null and writes count as failed.
void RTMPSendImpl::rtmp_sender_drop_session(RTMPSenderHandle* handle)
{
    if (handle)
        handle->rtmp.reset();
}

// Answers -1 for no handle, no session or a closed connection; otherwise the session's socket
// descriptor.
int RTMPSendImpl::rtmp_sender_socket(const RTMPSenderHandle* handle)
{
    if (!handle || !handle->rtmp || !RTMP_IsConnected(handle->rtmp.get()))
        return -1;
    return handle->rtmp->m_sb.sb_socket;
}

// Sends an AVC end-of-sequence message in its own 64 KiB packet, built before the lock is taken.
// Answers 1 when sent and 0 otherwise, including for a non-RTMP format or a failed allocation. The
// stamp is not clamped and the failure count is untouched.
int RTMPSendImpl::rtmp_sender_write_trailer_frame(RTMPSenderHandle* handle, uint64_t timestamp)
{
    if (format_ != QZ_OUT_FMT_RTMP)
        return 0;
    RTMP* r = sessionOf(handle);
    Packet packet(65536);
    uint8_t* body = packet.body();
    if (!body)
        return 0;
    // 0x17 is frame type 1 (keyframe) with codec 7 (AVC), 0x02 is the end-of-sequence packet type,
    // and a zero 24-bit composition time follows.
    const uint8_t endOfSequence[] = {0x17, 0x02, 0x00, 0x00, 0x00};
    std::memcpy(body, endOfSequence, sizeof(endOfSequence));
    std::lock_guard<std::mutex> lock(senderMutex());
    const bool sent = r && RTMP_IsConnected(r) &&
                      sendMessage(r, packet, RTMP_PACKET_TYPE_VIDEO, sizeof(endOfSequence),
                                  static_cast<uint32_t>(timestamp));
    if (!sent)
        log(QZ_MEDIA_LOG_ERROR, "RTMPSendImpl -> rtmp_sender_write_trailer_frame sendPacket error");
    return sent ? 1 : 0;
}
