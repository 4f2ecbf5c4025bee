/*
 * Pushes an encoded live stream over RTMP through RTMPSendImpl and collects send statistics and
 * QoS adjustments. InitOutMedia resets state and connects. InitVideoStream and InitAudioStream
 * store stream parameters, and whichever of them completes the set that the stream type needs
 * writes the metadata header once. The two streaming methods send frames only after that header is
 * written; they time each write, feed the QoS context and record failure causes for
 * GetLastErrorCause. GetOption drains the accumulated figures each statistics tick. UnitOutMedia
 * waits for the release flags, stops publishing and frees the sender. Separate mutexes guard the
 * sender, parameters, rates, statistics, QoS, sleep time, last send time and cause.
 */
#include "LiveStreaming/src/CMediaLiveStream.h"

#include "LiveStreaming/src/RTMPClientSteps.h"
#include "LiveStreaming/src/RTMPExchangeDeadline.h"
#include "LiveStreaming/src/nMediaCommon.h"
#include "Platform/Foundation/TRVProtocolError.h"
#include "QZCommon/BaseUtil/QZUrlMask.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Picks one error with a fixed priority: a peer code, then a protocol violation, then a POSIX
// errno. A cause with none of these gives nullptr, so the caller keeps any earlier cause.
std::shared_ptr<const NSError> causeError(const RTMPLinkCause& cause)
{
    if (!cause.peerCode.empty()) {
        auto error = NSError::make(TRVPeerErrorDomain, 0, cause.peerCode);
        // The description is attached only when it adds something beyond the code itself.
        if (!cause.peerDescription.empty() && cause.peerDescription != cause.peerCode)
            error->userInfo["NSLocalizedFailureReason"] = cause.peerDescription;
        return error;
    }
    if (!cause.violation.empty())
        return NSError::make(TRVProtocolErrorDomain, EPROTO, cause.violation);
    if (cause.posixError == 0)
        return nullptr;
    return NSError::make(NSPOSIXErrorDomain, cause.posixError,
                         cause.peerClosed ? "Connection closed by the server" : std::strerror(cause.posixError));
}

uint32_t elapsedSince(uint64_t started, uint64_t now)
{
    // Zero means no write is in flight. For example, started 1000 and now 1250 gives 250; a clock
    // at or before the start gives 0.
    return started != 0 && now > started ? static_cast<uint32_t>(now - started) : 0;
}

} // namespace

uint32_t CreateMediaLiveStream(std::unique_ptr<IMediaLiveStream>& out, MediaLiveStreamLogBlock logBlock,
                               MediaLiveStreamQosBlock qosBlock)
{
    out = std::make_unique<CMediaLiveStream>(std::move(logBlock), std::move(qosBlock));
    // Construction cannot fail here, so this always reports QZ_OK.
    return QZ_OK;
}

void DestroyMediaLiveStream(std::unique_ptr<IMediaLiveStream>& stream)
{
    stream.reset();
}

CMediaLiveStream::CMediaLiveStream(MediaLiveStreamLogBlock logBlock, MediaLiveStreamQosBlock qosBlock)
    : logBlock_(std::move(logBlock)), qosBlock_(std::move(qosBlock)), adtsBuffer_(kAdtsWorkBuffer, 0)
{
    log(QZ_MEDIA_LOG_INFO, "MediaLiveStream -> init success");
}

CMediaLiveStream::~CMediaLiveStream()
{
    // QoS handles are closed before the sender is dropped; teardown here sends no stop-publish
    // message.
    closeQos();
    {
        std::lock_guard<std::mutex> lock(outputMutex_);
        sender_.reset();
        handle_ = nullptr;
    }
    log(QZ_MEDIA_LOG_INFO, "MediaLiveStream -> unInit success");
}

void CMediaLiveStream::LogToConsole(QZMediaLog level, const char* text)
{
    if (logBlock_ && text)
        logBlock_(level, text);
}

void CMediaLiveStream::log(int level, const char* format, ...)
{
    if (!logBlock_)
        return;
    char text[1024];
    va_list args;
    va_start(args, format);
    // Messages longer than 1023 characters are truncated by vsnprintf rather than overflowing the
    // buffer.
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    logBlock_(level, text);
}

uint32_t CMediaLiveStream::InitOutMedia(const char* url, QZOutputFormatType format, QZOutputStreamType streamType,
                                        QosControlMessage qos, std::string* peerAddress)
{
    if (!url)
        return QZ_ERR_FAILED;
    format_ = format;
    streamType_ = streamType;
    {
        std::lock_guard<std::mutex> lock(sleepMutex_);
        // Every piece of per-session state is cleared before connecting, so a reused object starts
        // without the old sender, socket watch or cause.
        networkSleepTime_ = 0;
    }
    {
        std::lock_guard<std::mutex> lock(outputMutex_);
        sender_.reset();
        handle_ = nullptr;
    }
    socketWatch_.release();
    {
        std::lock_guard<std::mutex> lock(causeMutex_);
        lastCause_.reset();
    }
    qos_ = qos;
    // QoS types 4 and above are treated as type 1, the type that enables the adaptive path in the
    // streaming and skip-detection code.
    if (qos_.qos_type >= 4)
        qos_.qos_type = 1;

    // Formats other than RTMP skip allocation and connection but still get their stream state
    // reset below.
    if (format == QZ_OUT_FMT_RTMP) {
        log(QZ_MEDIA_LOG_INFO, "直播推流地址为:%s,推流格式:%d,推流音视频:%d", QZMaskPushUrl(url).c_str(),
            static_cast<int>(format), static_cast<int>(streamType));
        url_ = url;
        RTMPSenderHandle* handle = nullptr;
        {
            std::lock_guard<std::mutex> lock(outputMutex_);
            sender_ = std::make_unique<RTMPSendImpl>(logBlock_);
            // The sender receives senderMutex_, while handle_ is published under outputMutex_ so
            // writeOutMediaHeader and UnitOutMedia see a matching pair.
            handle_ = sender_->rtmp_sender_alloc(url_.c_str(), format, &senderMutex_);
            handle = handle_;
        }
        if (!handle || !handle->rtmp) {
            log(QZ_MEDIA_LOG_ERROR, "MediaLiveStream -> InitOutMedia : rtmp create failed");
            return QZ_ERR_FAILED;
        }
        if (!RTMP_ConnectPeer(handle->rtmp.get(), nullptr, peerAddress)) {
            log(QZ_MEDIA_LOG_ERROR, "MediaLiveStream -> InitOutMedia : rtmp connect failed");
            // The cause is recorded before the session is dropped, since dropping it could change
            // what RTMPLastLinkCause reports.
            noteLinkCause();
            std::lock_guard<std::mutex> lock(outputMutex_);
            sender_->rtmp_sender_drop_session(handle);
            return QZ_ERR_FAILED;
        }
        // Watching the socket lets GetOption read TCP figures and InterruptOutMedia break a
        // blocked exchange without taking outputMutex_.
        socketWatch_.watch(RTMPSendImpl::rtmp_sender_socket(handle));
    }

    videoInitOk_ = false;
    audioInitOk_ = false;
    width_ = 0;
    height_ = 0;
    {
        std::lock_guard<std::mutex> lock(ratesMutex_);
        videoSetFrameRate_ = 0;
        videoSetBitrate_ = 0;
    }
    {
        std::lock_guard<std::mutex> lock(statsMutex_);
        videoEncodeTime_ = {};
        audioEncodeTime_ = {};
        videoWriteTime_ = {};
        audioWriteTime_ = {};
    }
    log(QZ_MEDIA_LOG_INFO, "MediaLiveStream -> InitOutMedia success");
    return QZ_OK;
}

uint32_t CMediaLiveStream::writeOutMediaHeader()
{
    if (headerWritten_)
        return QZ_OK;  // written once, by whichever initialisation completed the set
    bool open = false;
    // Stream types outside the three cases leave open false, so such a session keeps returning
    // QZ_ERR_HEADER_WAITING.
    switch (streamType_) {
    case QZ_HAVE_AUDIO:
        open = audioInit_;
        break;
    case QZ_HAVE_VIDEO:
        open = videoInit_;
        break;
    case QZ_HAVE_AV:
        // For audio and video together, the first initialisation gets HEADER_WAITING and the
        // second one writes the header.
        open = videoInit_ && audioInit_;
        break;
    }
    {
        std::lock_guard<std::mutex> lock(outputMutex_);
        open = open && sender_ && handle_;
    }
    if (!open) {
        log(QZ_MEDIA_LOG_INFO, "MediaLiveStream -> WriteOutMediaHeader QZ_ERR_HEADER_WAITING");
        return QZ_ERR_HEADER_WAITING;
    }
    log(QZ_MEDIA_LOG_INFO, "MediaLiveStream -> write rtmp Metadata header - start ");
    SVideoParamContext video;
    SAudioParamContext audio;
    {
        std::lock_guard<std::mutex> lock(paramsMutex_);
        // The parameters are copied under paramsMutex_ so publishing works on a stable snapshot.
        video = video_;
        audio = audio_;
    }
    int result = -1;
    {
        std::lock_guard<std::mutex> lock(outputMutex_);
        if (sender_)
            result = sender_->rtmp_sender_start_publish(handle_, 0, &video, &audio, videoInit_, audioInit_);
    }
    if (result < 0) {
        log(QZ_MEDIA_LOG_ERROR, "MediaLiveStream -> write rtmp Metadata header - error");
        noteLinkCause();
        return QZ_ERR_FAILED;
    }
    log(QZ_MEDIA_LOG_INFO, "MediaLiveStream -> write rtmp Metadata header - stop");
    // Set only after a successful publish start; a failure leaves it false, so a later
    // initialisation call tries again.
    headerWritten_ = true;
    return QZ_OK;
}

void CMediaLiveStream::openQos(unsigned width, unsigned height, unsigned fps, unsigned bitrate, bool hardware,
                               int encodeMode)
{
    skipDetector_ = Mem_VideoDetectOpen();
    qosContext_ = Mem_VideoQosOpen(width, height, fps, bitrate, hardware ? 2 : 1, 1, static_cast<unsigned>(encodeMode));
}

void CMediaLiveStream::noteLinkCause()
{
    auto cause = causeError(RTMPLastLinkCause());
    if (!cause)
        return;
    std::lock_guard<std::mutex> lock(causeMutex_);
    lastCause_ = std::move(cause);
}

void CMediaLiveStream::afterFailedWrite()
{
    noteLinkCause();
    if (RTMPSendImpl::rtmp_sender_socket(handle_) < 0)
        socketWatch_.release();
}

void CMediaLiveStream::closeQos()
{
    std::lock_guard<std::mutex> lock(qosMutex_);
    Mem_VideoDetectClose(skipDetector_);
    Mem_VideoQosClose(qosContext_);
    skipDetector_.reset();
    qosContext_.reset();
}

uint32_t CMediaLiveStream::InitVideoStream(const SVideoParamContext* ctx)
{
    if (!ctx)
        return QZ_ERR_FAILED;
    {
        std::lock_guard<std::mutex> lock(statsMutex_);
        // The slow and fast write buckets restart with each video initialisation, so
        // writeFrameTime reflects only the new settings.
        slowVideoWriteTime_ = {};
        fastVideoWriteTime_ = {};
    }
    {
        std::lock_guard<std::mutex> lock(paramsMutex_);
        video_ = *ctx;
    }
    log(QZ_MEDIA_LOG_INFO,
        "MediaLiveStream -> InitVideoStream,m_video_frame_count:%d, width:%d, height:%d, bitrate:%d, framerate:%d, "
        "fmt:%d, cameraid:%d.",
        ctx->m_video_frame_count, ctx->width, ctx->height, ctx->bitrate, ctx->framerate, ctx->fmt, ctx->cameraid);
    width_ = static_cast<uint32_t>(ctx->encodeWidth);
    height_ = static_cast<uint32_t>(ctx->encodeHeight);
    {
        std::lock_guard<std::mutex> lock(ratesMutex_);
        videoSetFrameRate_ = static_cast<uint32_t>(ctx->framerate);
        videoSetBitrate_ = static_cast<uint32_t>(ctx->bitrate);
    }
    videoInit_ = true;
    {
        std::lock_guard<std::mutex> lock(qosMutex_);
        // QoS opens only when an open was requested through QZ_MEDIA_OPTION_QOS_REOPEN, and it
        // uses this context's encode size, rate and encoder kind.
        if (qosOpenPending_) {
            qosOpenPending_ = false;
            openQos(static_cast<unsigned>(ctx->encodeWidth), static_cast<unsigned>(ctx->encodeHeight),
                    static_cast<unsigned>(ctx->framerate), static_cast<unsigned>(ctx->bitrate), ctx->isHwEncoder,
                    ctx->encodeMode);
        }
    }
    // headerMutex_ serialises the two initialisations, so both cannot see headerWritten_ false and
    // publish twice.
    std::lock_guard<std::mutex> lock(headerMutex_);
    const uint32_t result = writeOutMediaHeader();
    // A waiting header still counts as a successful initialisation; the waiting code is passed
    // back so the caller can tell.
    if (result != QZ_OK && result != QZ_ERR_HEADER_WAITING) {
        videoInitOk_ = false;
        return QZ_ERR_STREAM_INIT;
    }
    videoInitOk_ = true;
    log(QZ_MEDIA_LOG_INFO, "MediaLiveStream -> InitVideoStream success");
    return result;
}

uint32_t CMediaLiveStream::InitAudioStream(const SAudioParamContext* ctx)
{
    if (!ctx)
        return QZ_ERR_FAILED;
    // A new audio initialisation cancels a release request still pending from the previous stream.
    audioReleaseRequested_ = false;
    {
        std::lock_guard<std::mutex> lock(paramsMutex_);
        audio_ = *ctx;
    }
    log(QZ_MEDIA_LOG_INFO,
        "MediaLiveStream -> InitAudioStream: m_frame_count:%d, bitrate:%d, sample_rate:%d, nb_samples:%d, "
        "channel_layout:%llu, fmt:%d",
        ctx->m_frame_count, ctx->bitrate, ctx->sample_rate, ctx->nb_samples,
        static_cast<unsigned long long>(ctx->channel_layout), ctx->sample_fmt);
    audioInit_ = true;
    std::lock_guard<std::mutex> lock(headerMutex_);
    const uint32_t result = writeOutMediaHeader();
    if (result != QZ_OK && result != QZ_ERR_HEADER_WAITING) {
        audioInitOk_ = false;
        return QZ_ERR_STREAM_INIT;
    }
    audioInitOk_ = true;
    log(QZ_MEDIA_LOG_INFO, "MediaLiveStream -> InitAudioStream success");
    return result;
}

void CMediaLiveStream::GetDefaultVideoParamCtx(SVideoParamContext* ctx)
{
    if (!ctx)
        return;
    // The defaults are 640x480 capture and encode size at 20 fps and 500000 bps; the second line
    // size is half the first.
    ctx->width = 640;
    ctx->height = 480;
    ctx->linesize0 = 640;
    ctx->linesize1 = 320;
    ctx->fmt = 0;
    ctx->bitrate = 500000;
    ctx->framerate = 20;
    ctx->cameraid = 0;
    ctx->m_video_frame_count = 0;
    ctx->encodeWidth = 640;
    ctx->encodeHeight = 480;
    ctx->spare0 = 0;
    ctx->spare1 = 0;
    ctx->isHwEncoder = true;
    ctx->encodeMode = 1;
}

void CMediaLiveStream::GetDefaultAudioParamCtx(SAudioParamContext* ctx)
{
    if (!ctx)
        return;
    ctx->codec = 0;
    // The audio defaults are 1024 samples per frame, 44100 Hz, one channel and 64000 bps.
    ctx->nb_samples = 1024;
    ctx->sample_rate = 44100;
    ctx->channels = 1;
    ctx->sample_fmt = 1;
    ctx->bitrate = 64000;
    ctx->spare0 = 0;
    ctx->spare1 = 0;
}

void CMediaLiveStream::SetVideoParamCtx(const SVideoParamContext* ctx)
{
    if (!ctx)
        return;
    {
        std::lock_guard<std::mutex> lock(paramsMutex_);
        video_ = *ctx;
    }
    log(QZ_MEDIA_LOG_INFO, "MediaLiveStream -> SetVideoParamCtx");
    // Unlike InitVideoStream, this leaves videoInit_ and QoS alone and writes no header; it only
    // updates parameters and the reported rates.
    width_ = static_cast<uint32_t>(ctx->encodeWidth);
    height_ = static_cast<uint32_t>(ctx->encodeHeight);
    std::lock_guard<std::mutex> lock(ratesMutex_);
    videoSetBitrate_ = static_cast<uint32_t>(ctx->bitrate);
    videoSetFrameRate_ = static_cast<uint32_t>(ctx->framerate);
}

uint32_t CMediaLiveStream::VideoAvcStreaming(const uint8_t* data, int length, int64_t timestamp, int64_t cts, bool sei,
                                             const char* timestampText, const char* customText)
{
    // Frames sent before the header is written are dropped and still reported as QZ_OK.
    if (!headerWritten_)
        return QZ_OK;
    if (!data || length <= 0)
        return QZ_OK;  // an empty access unit carries nothing
    const uint64_t t0 = GetCurrentTime();
    uint32_t result = QZ_OK;
    if (sender_) {
        // Clearing the thread's link cause means noteLinkCause after a failure sees only what this
        // write left.
        RTMPLastLinkCause() = {};
        // Clamped to at least 1, because 0 marks an idle writer for GetOption.
        videoWriteStarted_ = std::max<uint64_t>(t0, 1);
        int encodeWidth = 0;
        int encodeHeight = 0;
        int bitrate = 0;
        {
            std::lock_guard<std::mutex> lock(paramsMutex_);
            encodeWidth = video_.encodeWidth;
            encodeHeight = video_.encodeHeight;
            bitrate = video_.bitrate;
        }
        result = sender_->rtmp_sender_write_video_frame(handle_, data, static_cast<uint32_t>(length),
                                                        static_cast<uint64_t>(timestamp), encodeWidth, encodeHeight,
                                                        bitrate, cts, sei, timestampText, customText);
        videoWriteStarted_ = 0;
        if (result != QZ_OK)
            afterFailedWrite();
    }
    const uint64_t now = GetCurrentTime();
    // A clock that moves backwards counts as a 0 ms write, not a huge unsigned value.
    const auto writeTime = static_cast<uint32_t>(now >= t0 ? now - t0 : 0);
    {
        std::lock_guard<std::mutex> lock(statsMutex_);
        videoWriteTime_.add(writeTime);
    }
    {
        std::lock_guard<std::mutex> lock(lastSendMutex_);
        // The last send time is updated even for failed writes.
        lastSendTime_ = static_cast<uint64_t>(timestamp);
    }
    // When the sender gave up, the method returns before the release request is handled, so the
    // request stays pending.
    if (result == QZ_ERR_SENDER_GAVE_UP)
        return result;

    if (result == QZ_OK) {
        {
            std::lock_guard<std::mutex> lock(statsMutex_);
            // For example, a 1000-byte unit adds 8000 bits; GetOption turns this into kbit/s.
            videoBitsWritten_ += static_cast<uint64_t>(length) * 8u;
            ++videoFramesWritten_;
            (writeTime >= kSlowWriteMs ? slowVideoWriteTime_ : fastVideoWriteTime_).add(writeTime);
        }
        bool changed = false;
        unsigned int w = 0, h = 0, f = 0, b = 0;
        bool haveQos = false;
        unsigned int delay = 0;
        {
            std::lock_guard<std::mutex> lock(qosMutex_);
            haveQos = static_cast<bool>(qosContext_);
            // The socket is -1 once a failed send closed the session: no sample from a closed socket.
            const int fd = RTMPSendImpl::rtmp_sender_socket(handle_);
            // Only QoS type 1 adjusts rates, and a sample is taken only from an open socket. A
            // return of 1 means new width, height, fps and bitrate were written to w, h, f and b.
            if (qos_.qos_type == 1 && haveQos && fd >= 0)
                changed = Mem_VideoQoSNeedChangeX(qosContext_, fd, static_cast<unsigned>(length), writeTime, &w, &h,
                                                  &f, &b) == 1;
            if (haveQos)
                delay = Mem_VideoQosGetDelayTime(qosContext_, static_cast<unsigned>(length));
        }
        if (changed) {
            log(QZ_MEDIA_LOG_INFO,
                "uiQosWidth = %u, uiQosHeight = %u, m_videoSetBitrate = %u ,m_videoSetFrameRate = %u , sendTime = %u \n",
                w, h, b, f, writeTime);
            {
                std::lock_guard<std::mutex> lock(ratesMutex_);
                videoSetBitrate_ = b;
                videoSetFrameRate_ = f;
            }
            // The rates are always stored, but the callback runs only when the QoS result gives a
            // non-zero size.
            if (w != 0 && h != 0 && qosBlock_)
                qosBlock_(w, h, f, b);
        }
        if (haveQos) {
            std::lock_guard<std::mutex> lock(sleepMutex_);
            // The pacing delay follows every successful write while QoS is open, whatever the QoS
            // type.
            networkSleepTime_ = delay;
        }
    }
    // The release request is acted on after a frame finishes, which marks the stream released for
    // UnitOutMedia's wait.
    if (videoReleaseRequested_.exchange(false))
        videoReleased_ = true;
    return result;
}

uint32_t CMediaLiveStream::AudioAvcStreaming(const uint8_t* data, int length, int64_t timestamp)
{
    if (!headerWritten_)
        return QZ_OK;
    if (!data || length <= 0)
        return QZ_OK;  // an empty frame carries nothing
    // kMaxAdtsPayload bounds the payload that the 13-bit ADTS frame-length field can describe.
    if (static_cast<uint32_t>(length) > kMaxAdtsPayload) {
        // The 13-bit ADTS length cannot carry it; framing it would corrupt the header.
        log(QZ_MEDIA_LOG_ERROR, "MediaLiveStream -> AudioAvcStreaming : AAC frame of %d bytes refused", length);
        return QZ_ERR_FAILED;
    }
    const uint64_t t0 = GetCurrentTime();
    uint8_t* work = adtsBuffer_.data();
    // The 7-byte ADTS header goes at the start of the work buffer and the payload follows at
    // offset 7, so the buffer must hold at least 7 + kMaxAdtsPayload bytes.
    addADTStoPacket(work, static_cast<uint32_t>(length));
    std::memcpy(work + 7, data, static_cast<size_t>(length));
    uint32_t result = QZ_OK;
    if (sender_) {
        uint32_t field = 0;
        const uint8_t* cursor = work;
        // get_adts parses the framed buffer back into a frame pointer and field; if parsing fails,
        // the write counts as failed and goes through the failure path.
        const uint8_t* frame = get_adts(&field, &cursor, work, length);
        RTMPLastLinkCause() = {};
        audioWriteStarted_ = std::max<uint64_t>(t0, 1);
        result = frame ? sender_->rtmp_sender_write_audio_frame(handle_, frame, field, static_cast<uint64_t>(timestamp))
                       : QZ_ERR_FAILED;
        audioWriteStarted_ = 0;
        if (result != QZ_OK)
            afterFailedWrite();
    }
    const uint64_t now = GetCurrentTime();
    {
        std::lock_guard<std::mutex> lock(statsMutex_);
        audioWriteTime_.add(now >= t0 ? now - t0 : 0);
        // Audio bits are counted only for writes that the sender actually accepted.
        if (result == QZ_OK && sender_)
            audioBitsWritten_ += static_cast<uint64_t>(length) * 8u;
    }
    {
        std::lock_guard<std::mutex> lock(lastSendMutex_);
        lastSendTime_ = static_cast<uint64_t>(timestamp);
    }
    if (audioReleaseRequested_.exchange(false))
        audioReleased_ = true;
    return result;
}

uint32_t CMediaLiveStream::ReleaseVideoStream()
{
    // QoS handles exist only after video initialisation, so they are closed only then.
    if (videoInit_)
        closeQos();
    videoReleased_ = true;
    log(QZ_MEDIA_LOG_INFO, "MediaLiveStream -> ReleaseVideoStream");
    return QZ_OK;
}

uint32_t CMediaLiveStream::ReleaseAudioStream()
{
    audioReleased_ = true;
    log(QZ_MEDIA_LOG_INFO, "MediaLiveStream -> ReleaseAudioStream");
    return QZ_OK;
}

bool CMediaLiveStream::releaseCheck()
{
    // An unknown stream type never counts as released, so UnitOutMedia waits its full polling
    // budget.
    switch (streamType_) {
    case QZ_HAVE_AUDIO:
        releaseCheckResult_ = audioReleased_;
        break;
    case QZ_HAVE_VIDEO:
        releaseCheckResult_ = videoReleased_;
        break;
    case QZ_HAVE_AV:
        releaseCheckResult_ = audioReleased_ && videoReleased_;
        break;
    default:
        releaseCheckResult_ = false;
        break;
    }
    return releaseCheckResult_;
}

uint32_t CMediaLiveStream::UnitOutMedia()
{
    // The wait is bounded at kReleaseChecks times kReleaseCheckPauseMs; teardown then goes ahead
    // whether or not the streams reported release.
    for (int i = 0; i < kReleaseChecks; ++i) {
        if (releaseCheck())
            break;
        SleepMs(kReleaseCheckPauseMs);
    }
    {
        std::lock_guard<std::mutex> lock(outputMutex_);
        // Audio and video together release both streams; a single-stream type releases only its
        // own.
        if (streamType_ != QZ_HAVE_VIDEO)
            ReleaseAudioStream();
        if (streamType_ != QZ_HAVE_AUDIO)
            ReleaseVideoStream();
        if (sender_) {
            const bool anyInit = videoInit_ || audioInit_;
            const bool allOk = (!videoInit_ || videoInitOk_) && (!audioInit_ || audioInitOk_);
            // Stop-publish is sent only when at least one stream was initialised and every
            // initialised stream succeeded, since otherwise publishing may never have started.
            if (anyInit && allOk) {
                // On a dead link the closing messages would wait for the send time-out.
                RTMPExchangeDeadline deadline(RTMPSendImpl::rtmp_sender_socket(handle_),
                                              std::chrono::milliseconds(kStopPublishBudgetMs));
                sender_->rtmp_sender_stop_publish(handle_);
            }
            // The handle is freed and cleared under outputMutex_, so the header path never sees a
            // freed handle.
            sender_->rtmp_sender_free(handle_);
            handle_ = nullptr;
            sender_.reset();
        }
    }
    socketWatch_.release();
    {
        std::lock_guard<std::mutex> lock(lastSendMutex_);
        lastSendTime_ = 0;
    }
    url_.clear();
    log(QZ_MEDIA_LOG_INFO, "MediaLiveStream -> UnitOutMedia");
    return QZ_OK;
}

void CMediaLiveStream::SetAudioRelease()
{
    audioReleaseRequested_ = true;
}

void CMediaLiveStream::SetVideoRelease()
{
    videoReleaseRequested_ = true;
}

bool CMediaLiveStream::GetOutMediaHeaderWritten()
{
    return headerWritten_;
}

void CMediaLiveStream::GetVideoRate(unsigned int& bitrate, unsigned int& frameRate)
{
    std::lock_guard<std::mutex> lock(ratesMutex_);
    bitrate = videoSetBitrate_;
    frameRate = videoSetFrameRate_;
}

bool CMediaLiveStream::VideoDetectNeedSkip()
{
    if (qos_.qos_type != 1)
        return false;
    unsigned int fps = 0;
    {
        std::lock_guard<std::mutex> lock(ratesMutex_);
        fps = videoSetFrameRate_;
    }
    std::lock_guard<std::mutex> lock(qosMutex_);
    return Mem_VideoDetectNeedSkip(skipDetector_, fps) == 1;
}

void CMediaLiveStream::VideoEncodeTime(unsigned long long milliseconds)
{
    std::lock_guard<std::mutex> lock(statsMutex_);
    videoEncodeTime_.add(static_cast<uint32_t>(milliseconds));
}

void CMediaLiveStream::AudioEncodeTime(unsigned long long milliseconds)
{
    std::lock_guard<std::mutex> lock(statsMutex_);
    audioEncodeTime_.add(static_cast<uint32_t>(milliseconds));
}

unsigned int CMediaLiveStream::GetNetworkSleepTime()
{
    std::lock_guard<std::mutex> lock(sleepMutex_);
    return networkSleepTime_;
}

unsigned int CMediaLiveStream::GetLastSendTime()
{
    std::lock_guard<std::mutex> lock(lastSendMutex_);
    return static_cast<unsigned int>(lastSendTime_);
}

bool CMediaLiveStream::SetStatisticsInterval(uint32_t seconds)
{
    // Zero is refused because GetOption divides the counters by this interval.
    if (seconds == 0)
        return false;  // the interval divides the statistics
    std::lock_guard<std::mutex> lock(statsMutex_);
    statisticsInterval_ = seconds;
    return true;
}

uint32_t CMediaLiveStream::SetOption(QZMediaOption key, void* value, bool flag)
{
    switch (key) {
    case QZ_MEDIA_OPTION_RESERVED_2:
    case QZ_MEDIA_OPTION_RESERVED_3:
    case QZ_MEDIA_OPTION_RESERVED_8:
        // Reserved options are accepted and ignored.
        return QZ_OK;
    case QZ_MEDIA_OPTION_STATISTICS:
        // Statistics can only be read through GetOption, never set.
        return QZ_ERR_FAILED;
    case QZ_MEDIA_OPTION_STATISTICS_INTERVAL:
        if (!value)
            return QZ_ERR_FAILED;
        return SetStatisticsInterval(*static_cast<const uint32_t*>(value)) ? QZ_OK : QZ_ERR_FAILED;
    case QZ_MEDIA_OPTION_QOS_REOPEN: {
        std::lock_guard<std::mutex> lock(qosMutex_);
        // This only marks an open as pending; the next InitVideoStream or
        // QZ_MEDIA_OPTION_QOS_REBUILD performs it.
        qosOpenPending_ = true;
        return QZ_OK;
    }
    case QZ_MEDIA_OPTION_QOS_REBUILD: {
        unsigned int fps = 0;
        unsigned int bitrate = 0;
        {
            std::lock_guard<std::mutex> lock(ratesMutex_);
            fps = videoSetFrameRate_;
            bitrate = videoSetBitrate_;
        }
        int encodeMode = 1;
        {
            std::lock_guard<std::mutex> lock(paramsMutex_);
            encodeMode = video_.encodeMode;
        }
        std::lock_guard<std::mutex> lock(qosMutex_);
        // A rebuild happens only after video initialisation and with a pending request; the old
        // handles are closed, then reopened at the current rates with flag choosing the hardware
        // mode.
        if (videoInit_ && qosOpenPending_) {
            Mem_VideoDetectClose(skipDetector_);
            Mem_VideoQosClose(qosContext_);
            qosOpenPending_ = false;
            openQos(width_, height_, fps, bitrate, flag, encodeMode);
        }
        return QZ_OK;
    }
    }
    return QZ_ERR_FAILED;
}

uint32_t CMediaLiveStream::GetOption(QZMediaOption key, void* out)
{
    // Other keys, or a null output, return QZ_OK without writing anything.
    if (key != QZ_MEDIA_OPTION_STATISTICS || !out)
        return QZ_OK;
    auto* record = static_cast<QZStatistics*>(out);

    // Connection figures through the watch: a write blocked in the sender must not hold the tick.
    uint32_t cwnd = 0, ssthresh = 0, retransmitted = 0;
    MemVideoQosSockInfo info;
    // The shift by 10 divides by 1024, so 65536 in cwnd reports as 64.
    if (headerWritten_ && socketWatch_.readSockInfo(&info)) {
        cwnd = info.cwnd >> 10;
        ssthresh = info.ssthresh >> 10;
        retransmitted = static_cast<uint32_t>(info.retransmittedBytes) >> 10;
    }
    // A write still in flight counts with the time it has taken so far.
    const uint64_t now = GetCurrentTime();
    const uint32_t videoBlocked = elapsedSince(videoWriteStarted_, now);
    const uint32_t audioBlocked = elapsedSince(audioWriteStarted_, now);
    int32_t level = 0;
    {
        std::lock_guard<std::mutex> lock(qosMutex_);
        if (videoInit_ && qosContext_)
            level = static_cast<int32_t>(Mem_VideoQosGetLvl(qosContext_));
    }
    uint32_t setFps = 0, setBitrate = 0;
    {
        std::lock_guard<std::mutex> lock(ratesMutex_);
        setFps = videoSetFrameRate_;
        setBitrate = videoSetBitrate_;
    }

    QZStatistics s;
    {
        std::lock_guard<std::mutex> lock(statsMutex_);
        const uint64_t interval = statisticsInterval_ ? statisticsInterval_ : 1;
        s.videoSendFrameRate = static_cast<uint32_t>(videoFramesWritten_ / interval);
        // For example, an interval of 2 and 2,048,000 video bits gives 1000, in units of 1024 bits
        // per second.
        s.videoSendBitRate = static_cast<uint32_t>(videoBitsWritten_ / (interval * 1024));
        s.audioSendBitRate = static_cast<uint32_t>(audioBitsWritten_ / (interval * 1024));
        s.videoEncodeTime = videoEncodeTime_.take();
        s.videoMuxAndSendTime = std::max(videoWriteTime_.take(), videoBlocked);
        s.audioEncodeTime = audioEncodeTime_.take();
        s.audioMuxAndSendTime = std::max(audioWriteTime_.take(), audioBlocked);
        // When any slow write happened, its bucket is reported instead of the fast one, so one
        // slow write in a tick is not hidden.
        s.writeFrameTime = std::max(slowVideoWriteTime_.count ? slowVideoWriteTime_.take() : fastVideoWriteTime_.take(),
                                    videoBlocked);
        // The counters restart each tick, so each call reports only the time since the previous
        // call.
        videoFramesWritten_ = 0;
        videoBitsWritten_ = 0;
        audioBitsWritten_ = 0;
    }
    s.videoSendWidth = width_;
    s.videoSendHeight = height_;
    s.videoSetWidth = width_;
    s.videoSetHeight = height_;
    s.videoSetFrameRate = setFps;
    // The bitrate is reported in thousands, so 500000 reads as 500.
    s.videoSetBitRate = setBitrate / 1000;
    s.type = level;
    s.tcpi_snd_cwnd = cwnd;
    s.tcpi_snd_ssthresh = ssthresh;
    s.tcpi_txretransmitbytes = retransmitted;
    *record = s;
    return QZ_OK;
}

void CMediaLiveStream::InterruptOutMedia()
{
    log(QZ_MEDIA_LOG_INFO, "MediaLiveStream -> InterruptOutMedia");
    // The interrupt goes through the socket watch, not the sender, so it does not wait on
    // outputMutex_ held by a blocked write.
    socketWatch_.interrupt();
}

std::shared_ptr<const NSError> CMediaLiveStream::GetLastErrorCause()
{
    std::lock_guard<std::mutex> lock(causeMutex_);
    // The shared pointer is copied under the lock, so the caller keeps a valid error even if a
    // later failure replaces it.
    return lastCause_;
}
