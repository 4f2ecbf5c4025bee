/*
 * Streams audio over HTTP: downloaded bytes are parsed into compressed packets, the packets are
 * decoded into PCM, and a reader pulls the PCM from a ring buffer. Bytes from TRVAudioHttpStream's
 * delegate calls go to an AudioFileStream parser, whose packet callback appends each packet to a
 * queue with a running identifier and byte offset. A 20 ms timer on the decode queue feeds queued
 * packets to an AudioConverter one at a time and stores the PCM, and readDecode hands that PCM out
 * or pads with silence. Seeking, download throttling and end detection work through shared flags
 * and two state words guarded by m_streamStateMutex, with separate mutexes for the packet queue,
 * file description, input stream, parser, converter and ring. Instances come from initWith, setUrl
 * must precede start, and a seek runs later on the control queue once the decode tick is idle.
 */
#include "Audio/TRVAudioModule/TRVAudioStream.h"

#include <cinttypes>
#include <cmath>
#include <cstring>

#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"

namespace {

// These labels are compared with dispatch_current_queue_label() so that a caller already running
// on that queue skips the dispatch_sync to it, which would otherwise wait on itself.
constexpr const char* kDecodeQueueLabel = "trv.audio.decode";
constexpr const char* kControlQueueLabel = "trv.audio.stream";
constexpr uint64_t kDecodeIntervalNs = 20 * NSEC_PER_MSEC;
// The seek step retries at this period until the decode tick reports itself idle.
constexpr uint64_t kSeekIntervalNs = 50 * NSEC_PER_MSEC;
// While the download is throttled, this timer checks at this period whether the undecoded backlog
// has shrunk.
constexpr uint64_t kInputIntervalNs = 100 * NSEC_PER_MSEC;

// Set while this thread is in a call from the HTTP stream's worker.
thread_local bool tInHttpCallback = false;
// Scoped marker for the HTTP delegate entry points; stop() reads the flag and skips waiting on the
// control queue when it is called from there.
struct HttpCallback {
    HttpCallback() { tInHttpCallback = true; }
    ~HttpCallback() { tInHttpCallback = false; }
};

// Bytes of PCM per second from bits per channel, sample rate and channel count: for 16-bit stereo
// at 44100 Hz, 16 × 44100 = 705600, then × 2 / 8 = 176400. A format with zero bits per channel
// gives 0, which callers treat as unknown.
uint64_t bytesPerSecond(const AudioStreamBasicDescription& f) {
    const auto bitsTimesRate = static_cast<uint64_t>(f.mBitsPerChannel * f.mSampleRate);
    return bitsTimesRate * f.mChannelsPerFrame / 8;
}

}  // namespace

// Builds the stream under a shared_ptr, which weak_from_this in setUrl and the timers requires,
// and returns nullptr when the ring buffer could not be allocated. The decode timer captures only
// a weak pointer, so it neither keeps the stream alive nor runs on a destroyed one.
std::shared_ptr<TRVAudioStream> TRVAudioStream::initWith(const AudioStreamBasicDescription& output,
                                                         std::weak_ptr<TRVAudioStreamDelegate> delegate) {
    std::shared_ptr<TRVAudioStream> stream(new TRVAudioStream(output, std::move(delegate)));
    if (!stream->_decodeCircularBuffer.buffer) return nullptr;
    // The decode loop: a tick every 20 ms on the decode queue. It holds the decoder only while it runs.
    stream->decodeTimer_ = dispatch_source_create_timer(stream->decodeQueue_);
    dispatch_source_set_timer(stream->decodeTimer_, dispatch_time(DISPATCH_TIME_NOW, kDecodeIntervalNs), kDecodeIntervalNs, 0);
    dispatch_source_set_event_handler(stream->decodeTimer_, [weak = std::weak_ptr<TRVAudioStream>(stream)] {
        if (const auto self = weak.lock()) self->decodeSinglePacket();
    });
    dispatch_resume(stream->decodeTimer_);
    return stream;
}

// Keeps the caller's output format as dstFormat; srcFormat stays unset until the parser reports
// ReadyToProducePackets. m_outputBuffer is the scratch space for one converter fill of
// kOutputBufferSize bytes.
TRVAudioStream::TRVAudioStream(const AudioStreamBasicDescription& output, std::weak_ptr<TRVAudioStreamDelegate> delegate)
    : delegate_(std::move(delegate)),
      m_outputBuffer(kOutputBufferSize),
      decodeQueue_(dispatch_queue_create(kDecodeQueueLabel)),
      controlQueue_(dispatch_queue_create(kControlQueueLabel)) {
    audioFile_.dstFormat = output;
    TRVRingBufferInit(&_decodeCircularBuffer, kDecodeRingBytes, sizeof(TRVRingBuffer));
}

TRVAudioStream::~TRVAudioStream() {
    // No tick or timer runs once this returns; the last owner may be one of them.
    if (decodeTimer_) dispatch_source_cancel(decodeTimer_);
    {
        std::lock_guard lock(inputMutex_);
        cancelTimer(m_seekTimer);
        cancelTimer(m_inputStreamTimer);
    }
    // The empty dispatch_sync waits for a tick or seek step already running on that queue; it is
    // skipped when the destructor itself runs there, because waiting on the current queue would
    // never return.
    if (dispatch_current_queue_label() != kDecodeQueueLabel) dispatch_sync(decodeQueue_, [] {});
    if (dispatch_current_queue_label() != kControlQueueLabel) dispatch_sync(controlQueue_, [] {});
    // The HTTP stream is stopped only after the timers and queues are quiet; then the parser and
    // converter are released, and the ring is freed last because a decode tick writes into it.
    if (const auto input = inputStream()) input->stop();
    {
        std::lock_guard lock(parserMutex_);
        if (m_audioFileStream) AudioFileStreamClose(m_audioFileStream);
    }
    disposeConverter();
    TRVRingBufferCleanup(&_decodeCircularBuffer);
}

// Used for the seek and input timers under inputMutex_. It accepts an empty timer and leaves the
// timer empty, so repeated cancels do nothing further.
void TRVAudioStream::cancelTimer(dispatch_source_t& timer) {
    if (timer) dispatch_source_cancel(timer);
    timer.reset();
}

// Returns a copy of the pointer taken under inputMutex_, so callers can use the HTTP stream
// without holding the lock while setUrl swaps it.
std::shared_ptr<TRVAudioHttpStream> TRVAudioStream::inputStream() {
    std::lock_guard lock(inputMutex_);
    return m_inputStream;
}

// Replaces the HTTP stream. For a URL it cannot handle, the stream stays empty and a later start
// reports an input open error. The old stream is stopped after the lock is released.
void TRVAudioStream::setUrl(const std::string& url) {
    std::shared_ptr<TRVAudioHttpStream> old;
    {
        std::lock_guard lock(inputMutex_);
        old = std::move(m_inputStream);
        if (TRVAudioHttpStream::canHandleUrl(url)) {
            m_inputStream = std::make_shared<TRVAudioHttpStream>();
            m_inputStream->setDelegate(weak_from_this());
            m_inputStream->setUrl(url);
        }
    }
    if (old) old->stop();
}

void TRVAudioStream::start() { start(TRVAudioInputStreamPosition{}); }

// Ignored while a download or parser is still running, so stop must come first. It resets the
// per-session flags and counters, marks the first bytes as a discontinuity and opens the request
// at position. Success sets running and playing; an empty or failing input ends in
// closeAndSignalError.
void TRVAudioStream::start(const TRVAudioInputStreamPosition& position) {
    if (m_inputStreamRunning.load() || m_audioStreamParserRunning.load()) return;
    m_discontinuity.store(true);
    m_seekTag.store(false);
    m_parseFailed.store(false);
    {
        std::lock_guard lock(fileMutex_);
        m_bitrateBufferIndex = 0;
        m_contentType.reset();
    }
    m_seekOffset.store(0);
    m_bytesReceived.store(0);
    m_streamStartOffset.store(position.start);
    m_contentLength.store(0);
    m_originalContentLength.store(0);
    m_seekClearBufferWait.store(0);
    {
        std::lock_guard lock(m_streamStateMutex);
        m_buffer_output = 0;
    }
    const auto input = inputStream();
    if (input) {
        // Packet identifiers count packets from the start of the file, which seekTimerCallback
        // relies on, so they restart only for a start at byte 0.
        if (position.start == 0) {
            std::lock_guard lock(m_packetQueueMutex);
            m_packetIdentifier = 0;
        }
        // Decoding stays off until determineBufferingLimits sees enough queued bytes.
        m_initialBufferingCompleted.store(false);
        if (input->start(position)) {
            m_inputStreamRunning.store(true);
            setStreamState(kStreamRunning);
            setPlayState(kPlaying);
            return;
        }
    }
    closeAndSignalError(1, "Input stream open error");
}

// Tears down one session: the timers, the request, optionally the parser, then the converter and
// the packet queue with its counters. The ring buffer is not cleared here. With closeParser false
// the parser stays open, which seekTimerCallback uses so that the bytes of a reopened request
// continue the same parse.
void TRVAudioStream::stop(bool closeParser) {
    std::shared_ptr<TRVAudioHttpStream> input;
    {
        std::lock_guard lock(inputMutex_);
        cancelTimer(m_seekTimer);
        cancelTimer(m_inputStreamTimer);
        input = m_inputStream;
    }
    // A seek step that is running finishes first, so that it cannot reopen the request afterwards
    // (the seek step and the HTTP worker stop from within and need not wait).
    if (!tInHttpCallback && dispatch_current_queue_label() != kControlQueueLabel) dispatch_sync(controlQueue_, [] {});
    // exchange lets only the first of several concurrent stops reach the HTTP stream.
    if (m_inputStreamRunning.exchange(false) && input) input->stop();
    if (closeParser && m_audioStreamParserRunning.load()) {
        std::lock_guard lock(parserMutex_);
        if (m_audioFileStream) AudioFileStreamClose(m_audioFileStream);
        m_audioFileStream = nullptr;
        m_audioStreamParserRunning.store(false);
    }
    {
        std::lock_guard lock(m_streamStateMutex);
        m_decoderShouldRun = false;
        // A stop made from inside the seek step leaves kSeeking in place, so the play state stays
        // seeking until that step sets kPlaying.
        if (playState_ != kSeeking) playState_ = kStopped;
    }
    disposeConverter();
    // The queue empties and the running total restarts at zero together, so every cacheOffset
    // stays relative to the current m_cachedDataSize.
    std::lock_guard lock(m_packetQueueMutex);
    m_playPacket.reset();
    packets_.clear();
    packets_.shrink_to_fit();
    m_cachedDataSize = 0;
    m_inputCachedDataSize = 0;
    m_outputCachedDataSize = 0;
    m_lastProcessedIdentifier.reset();
}

// Accepted only while playing or finished. It stops decoding, pauses the download, records the
// target, resets the shortfall count and sets m_seekTag so that afterSeekBuffer can hold decoding
// back until enough data follows. The work itself happens in seekTimerCallback on the control
// queue, and a second call replaces the pending timer.
void TRVAudioStream::seekToTime(float seconds) {
    {
        std::lock_guard lock(m_streamStateMutex);
        if (playState_ != kPlaying && playState_ != kFinished) return;
        playState_ = kSeeking;
        m_decoderShouldRun = false;
    }
    if (const auto input = inputStream()) input->setScheduledInRunLoop(false);
    m_seekOffset.store(seconds);
    m_seekClearBufferWait.store(0);
    m_seekTag.store(true);
    std::lock_guard lock(inputMutex_);
    cancelTimer(m_seekTimer);
    m_seekTimer = dispatch_source_create_timer(controlQueue_);
    // Fires at once, then every 50 ms while the decode tick is still active; seekTimerCallback
    // cancels it when it proceeds.
    dispatch_source_set_timer(m_seekTimer, DISPATCH_TIME_NOW, kSeekIntervalNs, 0);
    dispatch_source_set_event_handler(m_seekTimer, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->seekTimerCallback();
    });
    dispatch_resume(m_seekTimer);
}

// While this is set, readDecode returns silence; handleEncodeDataCallBack clears it as soon as a
// packet is handed to the converter.
void TRVAudioStream::waitSeekCompleted(bool wait) {
    std::lock_guard lock(m_packetQueueMutex);
    m_isWaitSeekCompleted = wait;
}

// decoderShouldRunLocked requires this switch; the ring's fill level and the post-seek buffering
// check toggle it.
void TRVAudioStream::decodeSwitch(bool allowed) {
    std::lock_guard lock(m_streamStateMutex);
    m_decoderSwitch = allowed;
}

// Pull side for the audio output: it fills the caller's buffer with PCM or zeros and returns size,
// but returns 0 for a null buffer, a zero size or the end of playback. Zeros are returned while
// not playing or while waiting for a seek.
uint32_t TRVAudioStream::readDecode(uint8_t* buffer, uint32_t size) {
    if (!buffer || size == 0) return 0;
    bool waiting = false;
    {
        std::lock_guard lock(m_packetQueueMutex);
        waiting = m_isWaitSeekCompleted;
    }
    if (getPlayState() != kPlaying || waiting) {
        std::memset(buffer, 0, size);
        return size;
    }
    {
        // try_to_lock keeps the output from blocking while the seek step clears the ring; a busy
        // lock counts as a shortfall, the same as a short ring.
        std::unique_lock ring(ringMutex_, std::try_to_lock);
        if (ring.owns_lock() && TRVRingBufferTakeExact(&_decodeCircularBuffer, buffer, size)) {
            int32_t stored = 0;
            TRVRingBufferTail(&_decodeCircularBuffer, &stored);
            std::lock_guard lock(m_streamStateMutex);
            m_buffer_output += size;
            // Decoding is turned back on once the ring falls to kDecodeAheadBytes, and
            // decodeSinglePacket turns it off above that, so the fill level swings around this
            // mark.
            if (stored <= kDecodeAheadBytes) m_decoderSwitch = true;
            return size;
        }
    }
    std::memset(buffer, 0, size);
    // A shortfall also resets the decoder's packet position if the decoder ran dry while packets
    // were waiting.
    audioQueueBuffersEmpty();
    // fetch_add returns the earlier count, so shortfalls >= 3 means this is at least the fourth
    // shortfall since the last start or seek; successful reads do not reset the count.
    const int64_t shortfalls = m_seekClearBufferWait.fetch_add(1);
    // The end: every packet of the complete download is decoded (since the last seek), the decoder
    // is idle and the ring stays short. No exact duration is needed for it.
    std::lock_guard lock(m_streamStateMutex);
    if (streamState_ == kStreamDecoded && shortfalls >= 3 && !m_decoderActive) return 0;
    return size;
}

// Seek target plus the PCM handed out since then: at 176400 bytes per second, a seek to 30 s
// followed by 1764000 bytes read gives 40 s.
float TRVAudioStream::currentPlayTime() {
    const auto rate = bytesPerSecond(audioFile().dstFormat);
    std::lock_guard lock(m_streamStateMutex);
    // The PCM taken since the last seek at the output's byte rate; the duration is not needed.
    if (rate == 0) return m_seekOffset.load();
    return m_seekOffset.load() + static_cast<float>(static_cast<double>(m_buffer_output) / static_cast<double>(rate));
}

// Prefers the parser's packet count: 10000 packets of 1152 frames at 44100 Hz give 10000 × 1152 /
// 44100 ≈ 261.2 s. Otherwise it divides the audio byte count, or the first response's content
// length, by the byte rate, so 4000000 bytes at 128000 bit/s give 250 s. Returns 0 when neither is
// known.
float TRVAudioStream::durationInSeconds() {
    const TRVAudioFileStream file = audioFile();
    if (file.audioDataPacketCount > 0 && file.srcFormat.mFramesPerPacket > 0 && file.srcFormat.mSampleRate > 0)
        return static_cast<float>(static_cast<double>(file.audioDataPacketCount) * file.srcFormat.mFramesPerPacket /
                                  file.srcFormat.mSampleRate);
    const uint64_t bytes = file.audioDataByteCount ? file.audioDataByteCount : m_originalContentLength.load();
    const float rate = bitrate();
    if (bytes > 0 && rate > 0) return static_cast<float>(static_cast<double>(bytes) / (rate / 8.0));
    return 0;
}

// Expected total PCM bytes: 250 s at 176400 bytes per second give 44100000. The result is 0
// whenever the duration or the output rate is unknown.
double TRVAudioStream::totalAudioFileSum() {
    return durationInSeconds() * static_cast<double>(bytesPerSecond(audioFile().dstFormat));
}

// Uses the parser's bit rate when it reported one. Otherwise it returns the mean of the per-packet
// rates sampled in handleAudioPackets, or 0 until all kBitrateSamples are collected. A 418-byte
// packet lasting 1152 / 44100 ≈ 0.026122 s samples 418 × 8 / 0.026122 ≈ 128000 bit/s.
float TRVAudioStream::bitrate() {
    std::lock_guard lock(fileMutex_);
    if (audioFile_.bitRate) return static_cast<float>(audioFile_.bitRate);
    if (m_bitrateBufferIndex < kBitrateSamples) return 0;
    double sum = 0;
    for (double sample : m_bitrateBuffer) sum += sample;
    return static_cast<float>(sum / kBitrateSamples);
}

// Maps seconds linearly onto the audio bytes after the header: with a duration of 250 s, a length
// of 4000000 and a dataOffset of 1000, 125 s gives 125 / 250 × 3999000 + 1000 = 2000500. The range
// ends at the full length, and {0, 0} means the duration is unknown. seekTimerCallback keeps only
// end and this failure test, and replaces start with the parser's byte offset.
TRVAudioInputStreamPosition TRVAudioStream::streamPositionForOffset(float seconds) {
    const float duration = durationInSeconds();
    if (duration <= 0) return {};
    const uint64_t length = m_originalContentLength.load();
    const uint64_t offset = audioFile().dataOffset;
    TRVAudioInputStreamPosition position;
    // std::min keeps the subtraction from wrapping when dataOffset exceeds the known length.
    position.start = static_cast<uint64_t>(seconds / duration * static_cast<double>(length - std::min(offset, length)) +
                                           static_cast<double>(offset));
    position.end = length;
    return position;
}

// Type hint for AudioFileStreamOpen taken from the response's MIME type; a missing or unlisted
// type falls back to MP3.
uint32_t TRVAudioStream::audioStreamTypeFromContentType(const std::optional<std::string>& type) {
    if (!type) return kAudioFileMP3Type;
    if (*type == "audio/x-wav") return kAudioFileWAVEFileType;
    if (*type == "audio/x-aifc") return kAudioFileAIFCType;
    if (*type == "audio/x-aiff") return kAudioFileAIFFType;
    if (*type == "audio/x-m4a") return kAudioFileM4AType;
    if (*type == "audio/mp4" || *type == "video/mp4") return kAudioFileMPEG4Type;
    if (*type == "audio/x-caf") return kAudioFileCAFType;
    if (*type == "audio/aac" || *type == "audio/aacp") return kAudioFileAAC_ADTSFileType;
    return kAudioFileMP3Type;
}

// Stream and play states are plain numbers guarded by m_streamStateMutex, and several methods read
// and change them together with the decoder flags under that one lock.
uint64_t TRVAudioStream::getStreamState() {
    std::lock_guard lock(m_streamStateMutex);
    return streamState_;
}

void TRVAudioStream::setStreamState(uint64_t state) {
    std::lock_guard lock(m_streamStateMutex);
    streamState_ = state;
}

uint64_t TRVAudioStream::getPlayState() {
    std::lock_guard lock(m_streamStateMutex);
    return playState_;
}

void TRVAudioStream::setPlayState(uint64_t state) {
    std::lock_guard lock(m_streamStateMutex);
    playState_ = state;
}

// Counts every queued packet, decoded or not.
size_t TRVAudioStream::cachedDataCount() {
    std::lock_guard lock(m_packetQueueMutex);
    return packets_.size();
}

// Bytes of the queue's decoded prefix, from the head's cacheOffset up to the first undecoded
// packet, or up to the running total when all packets are decoded. With offsets 1000, 1400 and
// 1800, a total of 2200 and two packets decoded, it gives 1800 − 1000 = 800.
uint64_t TRVAudioStream::decodedPacketBytes() {
    std::lock_guard lock(m_packetQueueMutex);
    const size_t decoded = decodedPacketsLocked();
    if (decoded == 0) return 0;
    const uint64_t end = decoded < packets_.size() ? packets_[decoded].cacheOffset : m_cachedDataSize;
    return end - packets_.front().cacheOffset;
}

// Packets from the next one to decode up to the tail; 0 while the decoder has nothing waiting.
size_t TRVAudioStream::playbackDataCount() {
    std::lock_guard lock(m_packetQueueMutex);
    return m_playPacket ? packets_.size() - *m_playPacket : 0;
}

// Returns a copy taken under fileMutex_, so callers read a consistent description without holding
// the lock.
TRVAudioFileStream TRVAudioStream::audioFile() {
    std::lock_guard lock(fileMutex_);
    return audioFile_;
}

// Reads the fill level that TRVRingBufferTail reports, without taking ringMutex_.
int32_t TRVAudioStream::decodedBytesAvailable() {
    int32_t stored = 0;
    TRVRingBufferTail(&_decodeCircularBuffer, &stored);
    return stored;
}

// The state is set to failed before stop runs, so a concurrent decode tick that sees it does not
// raise a second error. The delegate learns of the failure only after the session is torn down.
void TRVAudioStream::closeAndSignalError(int code, const std::string& description) {
    (void)code;  // the delegate is told that it failed, not why
    setStreamState(kStreamFailed);
    stop(true);
    TRVAudioLog(0, "--- %s", description.c_str());
    if (const auto d = delegate()) d->happenError();
}

bool TRVAudioStream::decoderShouldRun() {
    std::lock_guard lock(m_streamStateMutex);
    return decoderShouldRunLocked();
}

// The caller holds m_streamStateMutex, and audioFile() also takes fileMutex_ here. Where locks
// nest in this file they go converterMutex_, then m_packetQueueMutex, then m_streamStateMutex,
// then fileMutex_, with parserMutex_ and ringMutex_ taken before the ones they enclose.
// mBytesPerPacket > 0 is required because decodeSinglePacket divides by it.
bool TRVAudioStream::decoderShouldRunLocked() {
    return m_decoderShouldRun && !m_converterRunOutOfData && !m_decoderFailed && streamState_ != kStreamFailed &&
           playState_ != kPaused && playState_ != kSeeking && playState_ != kStopped && m_decoderSwitch &&
           audioFile().dstFormat.mBytesPerPacket > 0;
}

// Opens the decode gate once per start: when more than kBufferingBytes are queued, the decoder may
// run. After that, or while paused or seeking, it does nothing.
void TRVAudioStream::determineBufferingLimits() {
    const uint64_t play = getPlayState();
    if (play == kPaused || play == kSeeking || m_initialBufferingCompleted.load()) return;
    uint64_t cached = 0;
    {
        std::lock_guard lock(m_packetQueueMutex);
        cached = m_cachedDataSize;
    }
    if (cached <= kBufferingBytes) return;
    TRVAudioLog(1, "--- 1.buffered %zu bytes, required for playback %lu\n", static_cast<size_t>(cached),
                static_cast<unsigned long>(kBufferingBytes));
    m_initialBufferingCompleted.store(true);
    std::lock_guard lock(m_streamStateMutex);
    m_decoderShouldRun = true;
}

// Runs after every parsed batch, and without a pending seek it just reopens the decode switch.
// After a seek it keeps decoding off until one of these holds: more than kBufferingBytes are
// queued, the download has completed, the request is not running, or the queued input exceeds the
// last handed packet's size by at least kBufferingBytes. Any of these clears m_seekTag.
void TRVAudioStream::afterSeekBuffer() {
    if (!m_seekTag.load()) {
        decodeSwitch(true);
        return;
    }
    uint64_t cached = 0, input = 0, output = 0;
    {
        std::lock_guard lock(m_packetQueueMutex);
        cached = m_cachedDataSize;
        input = m_inputCachedDataSize;
        output = m_outputCachedDataSize;
    }
    const uint64_t state = getStreamState();
    if (cached > kBufferingBytes) {
        m_seekTag.store(false);
        TRVAudioLog(1, "--- 2.buffered %zu bytes, required for playback %lu\n", static_cast<size_t>(cached),
                    static_cast<unsigned long>(kBufferingBytes));
        decodeSwitch(true);
    } else if (state == kStreamComplete || state == kStreamDecoded) {
        TRVAudioLog(1, "--- 1.getStreamState %lu\n", static_cast<unsigned long>(state));
        m_seekTag.store(false);
        decodeSwitch(true);
    } else if (state != kStreamRunning || input - std::min(output, input) > kBufferingBytes - 1) {
        m_seekTag.store(false);
        decodeSwitch(true);
    } else {
        TRVAudioLog(1, "--- m_inputCachedDataSize: %lu, m_outputCachedDataSize : %lu \n", static_cast<unsigned long>(input),
                    static_cast<unsigned long>(output));
        decodeSwitch(false);
    }
}

// Restarts the decoder after it ran out; it does nothing while a packet is already waiting, the
// queue is empty or the stream failed.
void TRVAudioStream::audioQueueBuffersEmpty() {
    if (getStreamState() == kStreamFailed) return;
    std::lock_guard lock(m_packetQueueMutex);
    if (m_playPacket || packets_.empty()) return;
    // Go on with the packets queued since the decoder ran dry: the one after the packet it handled
    // last (that one is decoded already), or the head when it handled none of these.
    size_t next = 0;
    if (m_lastProcessedIdentifier) {
        for (size_t i = 0; i < packets_.size(); ++i) {
            if (packets_[i].identifier == *m_lastProcessedIdentifier) {
                next = i + 1;
                break;
            }
        }
    }
    // When the last handled packet is the tail, next equals the size and the decoder keeps waiting
    // for handleAudioPackets.
    if (next < packets_.size()) m_playPacket = next;
}

// The file description is copied before the locks are taken, so fileMutex_ is not held under
// converterMutex_ here. On failure the pointer is left null, so the decode tick skips conversion,
// and the caller decides how to fail.
bool TRVAudioStream::replaceConverter() {
    const TRVAudioFileStream file = audioFile();
    std::lock_guard converter(converterMutex_);
    std::lock_guard lock(m_streamStateMutex);
    if (m_audioConverter) AudioConverterDispose(m_audioConverter);
    m_audioConverter = nullptr;
    const OSStatus status = AudioConverterNew(&file.srcFormat, &file.dstFormat, &m_audioConverter);
    if (status != noErr) {
        m_audioConverter = nullptr;
        TRVAudioLog(0, "--- Error in creating an audio converter, error %i\n", static_cast<int>(status));
        return false;
    }
    return true;
}

void TRVAudioStream::disposeConverter() {
    std::lock_guard converter(converterMutex_);
    std::lock_guard lock(m_streamStateMutex);
    if (m_audioConverter) AudioConverterDispose(m_audioConverter);
    m_audioConverter = nullptr;
}

// Bytes not yet decoded: the running total minus the next packet's cacheOffset, or 0 when nothing
// waits. The throttle compares this with kThrottleBytes.
uint64_t TRVAudioStream::pendingPacketBytesLocked() const {
    if (!m_playPacket) return 0;
    return m_cachedDataSize - packets_[*m_playPacket].cacheOffset;
}

// Number of leading queue entries already decoded. When a next packet is set, it is that packet's
// index. Otherwise it searches from the tail for the last handled identifier: ids 10 to 14 with 12
// handled give 3. It is 0 when that id is no longer queued.
size_t TRVAudioStream::decodedPacketsLocked() const {
    if (m_playPacket) return *m_playPacket;
    if (!m_lastProcessedIdentifier) return 0;
    for (size_t i = packets_.size(); i > 0; --i)
        if (packets_[i - 1].identifier == *m_lastProcessedIdentifier) return i;
    return 0;
}

// Each pass measures the decoded span and pops the head while the span exceeds packetCacheLimit_,
// shifting m_playPacket down with it. With a limit of 1000, 400-byte packets at offsets 0, 400,
// 800 and 1200, and the next undecoded one at 1600, the span goes from 1600 to 1200 to 800, so two
// packets go. The packets kept let seekTimerCallback find a target in the cache.
void TRVAudioStream::dropOldPacketsLocked() {
    // Only decoded packets go, oldest first; the undecoded ones are bounded by the throttle.
    const uint64_t limit = packetCacheLimit_.load();
    for (size_t decoded = decodedPacketsLocked(); decoded > 0; --decoded) {
        // After each pop, the first undecoded packet moves down one index, as does decoded, so
        // packets_[decoded] keeps naming that packet.
        const uint64_t end = decoded < packets_.size() ? packets_[decoded].cacheOffset : m_cachedDataSize;
        if (end - packets_.front().cacheOffset <= limit) break;
        packets_.pop_front();
        if (m_playPacket) m_playPacket = *m_playPacket - 1;
    }
}

// One decode tick, which produces at most one output buffer of PCM. m_decoderActive stays true
// across ticks while decoding should continue and is cleared on each early exit, which tells
// seekTimerCallback when it may clear the ring.
void TRVAudioStream::decodeSinglePacket() {
    bool recreate = false;
    {
        std::lock_guard lock(m_streamStateMutex);
        m_decoderActive = true;
        recreate = m_decoderShouldRun && m_converterRunOutOfData;
    }
    // A converter that ran out of input is replaced rather than fed again, but only once a packet
    // is waiting. A failed replacement marks the decoder failed, which keeps decoderShouldRun
    // false.
    if (recreate) {
        bool waiting = false;
        {
            std::lock_guard lock(m_packetQueueMutex);
            waiting = m_playPacket.has_value();
        }
        if (waiting) {
            const bool made = replaceConverter();
            std::lock_guard lock(m_streamStateMutex);
            if (!made) m_decoderFailed = true;
            m_converterRunOutOfData = false;
        }
    }
    // Decoded PCM is never dropped: a tick without room for a whole output buffer waits.
    int32_t room = 0;
    TRVRingBufferHead(&_decodeCircularBuffer, &room);
    if (!decoderShouldRun() || room < static_cast<int32_t>(kOutputBufferSize)) {
        std::lock_guard lock(m_streamStateMutex);
        m_decoderActive = false;
        return;
    }
    const AudioStreamBasicDescription dst = audioFile().dstFormat;
    AudioBufferList list{AudioBuffer{dst.mChannelsPerFrame, kOutputBufferSize, m_outputBuffer.data()}};
    // Asks for a full buffer: 4096 bytes at 4 bytes per packet (16-bit stereo PCM) is 1024 output
    // packets.
    UInt32 packets = kOutputBufferSize / dst.mBytesPerPacket;
    OSStatus status = noErr;
    {
        std::lock_guard converter(converterMutex_);
        if (!m_audioConverter) {
            // Stopped meanwhile: the next start makes a new converter.
            std::lock_guard lock(m_streamStateMutex);
            m_decoderActive = false;
            return;
        }
        // The converter pulls compressed packets through encoderDataCallback while converterMutex_
        // is held, so disposeConverter and replaceConverter wait for this call to finish.
        status = AudioConverterFillComplexBuffer(m_audioConverter, &TRVAudioStream::encoderDataCallback, this, &packets,
                                                 &list, nullptr);
    }
    // kAudio_ParamError is treated as fatal; any other non-noErr status only skips storing output
    // for this tick.
    if (status == kAudio_ParamError) {
        TRVAudioLog(0, "--- AudioConverterFillComplexBuffer : kAudio_ParamError\n");
        std::lock_guard lock(m_streamStateMutex);
        m_decoderFailed = true;
    }
    bool failed = false;
    {
        std::lock_guard lock(m_streamStateMutex);
        // Only a tick that sees the failure while the stream is not yet failed raises it.
        failed = m_decoderFailed && streamState_ != kStreamFailed;
        if (failed) m_decoderActive = false;
    }
    if (failed) {
        // Nothing more can be decoded: the download ends and the reader is told.
        closeAndSignalError(4, "The audio decoder failed");
        return;
    }
    if (status == noErr) {
        bool run = false;
        {
            std::lock_guard lock(m_streamStateMutex);
            run = m_decoderShouldRun;
        }
        const UInt32 bytes = list.mBuffers[0].mDataByteSize;
        // m_decoderShouldRun is read again because a seek or stop may have cleared it during
        // conversion; PCM converted after that point is not stored.
        if (run && bytes > 0) {
            // The only producer; clearing happens only while no decode step runs.
            TRVRingBufferStoreAll(&_decodeCircularBuffer, m_outputBuffer.data(), bytes);
            // Above kDecodeAheadBytes decoding pauses. readDecode reopens it at or below that
            // level, and each parsed batch may reopen it through afterSeekBuffer.
            if (decodedBytesAvailable() > kDecodeAheadBytes) decodeSwitch(false);
            if (const auto d = delegate())
                d->samplesAvailable(list, bytes / dst.mBytesPerFrame, AudioStreamPacketDescription{0, 0, kOutputBufferSize});
        }
    }
    std::lock_guard lock(m_streamStateMutex);
    // m_decoderActive stays set only while a later tick will keep decoding.
    if (!decoderShouldRunLocked()) m_decoderActive = false;
}

// AudioConverter trampoline: user is the stream passed by decodeSinglePacket. It returns noErr in
// every case, so running out of input is signalled only by zero packets.
OSStatus TRVAudioStream::encoderDataCallback(AudioConverterRef, UInt32* ioPackets, AudioBufferList* ioData,
                                             AudioStreamPacketDescription** desc, void* user) {
    static_cast<TRVAudioStream*>(user)->handleEncodeDataCallBack(ioPackets, ioData, desc);
    return noErr;
}

// Runs inside AudioConverterFillComplexBuffer on the decode queue with converterMutex_ held, and
// hands the converter one queued packet per call.
OSStatus TRVAudioStream::handleEncodeDataCallBack(UInt32* ioPackets, AudioBufferList* ioData,
                                                  AudioStreamPacketDescription** desc) {
    std::lock_guard queue(m_packetQueueMutex);
    // With no packet waiting, a completed download becomes kStreamDecoded, which readDecode uses
    // to detect the end of playback. m_converterRunOutOfData then stops decoding until a new
    // converter is made.
    if (!m_playPacket) {
        {
            std::lock_guard lock(m_streamStateMutex);
            if (streamState_ == kStreamComplete) {
                streamState_ = kStreamDecoded;
                TRVAudioLog(1, "--- stream parse end \n");
            } else if (streamState_ != kStreamRunning) {
                TRVAudioLog(1, "--- stream parse Interrupt \n");
            } else {
                TRVAudioLog(1, "--- stream parse : network bad \n");
            }
            m_converterRunOutOfData = true;
        }
        *ioPackets = 0;
        if (ioData && !ioData->mBuffers.empty()) {
            ioData->mBuffers[0].mData = nullptr;
            ioData->mBuffers[0].mDataByteSize = 0;
        }
        return noErr;
    }
    const QueuedPacket& packet = packets_[*m_playPacket];
    // The bytes and description are copied into members because the converter reads them after
    // this returns, while dropOldPacketsLocked below may pop the queue entry they came from.
    m_inputPacket = packet.bytes;
    m_inputDescription = packet.description;
    *ioPackets = 1;
    if (ioData && !ioData->mBuffers.empty()) {
        ioData->mBuffers[0].mData = m_inputPacket.data();
        ioData->mBuffers[0].mDataByteSize = packet.description.mDataByteSize;
        ioData->mBuffers[0].mNumberChannels = audioFile().srcFormat.mChannelsPerFrame;
    }
    if (desc) *desc = &m_inputDescription;
    // Holds the size of the latest handed packet, not a sum; afterSeekBuffer compares it with the
    // queued input.
    m_outputCachedDataSize = packet.description.mDataByteSize;
    m_lastProcessedIdentifier = packet.identifier;
    // Advances to the next packet, or clears the position at the tail so that handleAudioPackets
    // or audioQueueBuffersEmpty can set it again.
    m_playPacket = *m_playPacket + 1 < packets_.size() ? std::optional<size_t>(*m_playPacket + 1) : std::nullopt;
    m_isWaitSeekCompleted = false;
    dropOldPacketsLocked();
    return noErr;
}

// The seek step, run on the control queue. While the decode tick is active it returns and retries
// on the next timer tick. Once the tick is idle, it cancels its timer, clears the ring and works
// out the target packet.
void TRVAudioStream::seekTimerCallback() {
    TRVAudioLog(1, "--- seekTimerCallback start");
    {
        std::lock_guard lock(m_streamStateMutex);
        if (playState_ != kSeeking) return;
        if (m_decoderActive) {
            TRVAudioLog(1, "--- decoder still active, postponing seeking!\n");
            return;
        }
        TRVAudioLog(1, "--- decoder free, seeking\n");
    }
    {
        std::lock_guard lock(inputMutex_);
        cancelTimer(m_seekTimer);
    }
    {
        std::lock_guard ring(ringMutex_);
        TRVRingBufferClear(&_decodeCircularBuffer);
    }
    {
        std::lock_guard lock(m_streamStateMutex);
        m_buffer_output = 0;
    }
    const float offset = m_seekOffset.load();
    TRVAudioInputStreamPosition position = streamPositionForOffset(offset);
    if (position.start == 0 && position.end == 0) {
        closeAndSignalError(3, "Failed to retrieve seeking position");
        return;
    }
    const TRVAudioFileStream file = audioFile();
    const double packetDuration =
        file.srcFormat.mSampleRate > 0 ? file.srcFormat.mFramesPerPacket / file.srcFormat.mSampleRate : 0;
    if (packetDuration <= 0) {
        closeAndSignalError(3, "Failed to calculate seeking position");
        return;
    }
    // Target packet index from the file start: 30 s at 1152 / 44100 ≈ 0.026122 s per packet gives
    // floor(1148.44) = 1148.
    const auto target = static_cast<uint64_t>(std::floor(offset / packetDuration));
    SInt64 byteOffset = 0;
    OSStatus status = kAudioFileStreamError_ValuesUnknown;
    {
        std::lock_guard lock(parserMutex_);
        UInt32 flags = 0;
        // The parser gives the byte offset of that packet within the audio data, and adding
        // dataOffset turns it into a file position. A closed parser counts as failure.
        if (m_audioFileStream) status = AudioFileStreamSeek(m_audioFileStream, static_cast<SInt64>(target), &byteOffset, &flags);
    }
    if (status != noErr) {
        closeAndSignalError(3, "Failed to calculate seeking position");
        return;
    }
    position.start = file.dataOffset + static_cast<uint64_t>(byteOffset);
    bool found = false;
    {
        std::lock_guard lock(m_packetQueueMutex);
        // Identifiers equal packet indices from the file start, so a matching identifier means the
        // target packet is still queued and decoding can resume there without a new request.
        m_playingPacketIdentifier = target;
        for (size_t i = 0; i < packets_.size(); ++i) {
            if (packets_[i].identifier == target) {
                m_playPacket = i;
                found = true;
                break;
            }
        }
    }
    if (found) {
        // The bytes still arriving follow the ones already parsed: no jump for the parser. The
        // end of the music lies ahead again.
        TRVAudioLog(1, "--- Seeked packet found from cache!\n");
        std::lock_guard lock(m_streamStateMutex);
        if (streamState_ == kStreamDecoded) streamState_ = kStreamComplete;
    } else {
        TRVAudioLog(1, "--- Seeked packet not found from cache, reopening the input stream\n");
        // Reopens the request. stop(false) keeps the parser, so the new bytes, flagged as a
        // discontinuity, continue the same parse, and numbering restarts at the target so
        // identifiers keep matching packet indices.
        stop(false);
        {
            std::lock_guard lock(m_packetQueueMutex);
            m_packetIdentifier = target;
        }
        m_bytesReceived.store(0);
        m_streamStartOffset.store(position.start);
        {
            std::lock_guard lock(fileMutex_);
            m_bitrateBufferIndex = 0;
        }
        {
            std::lock_guard lock(m_streamStateMutex);
            m_converterRunOutOfData = false;
        }
        m_discontinuity.store(true);
        if (position.end > 0 && position.start >= position.end) {
            // Nothing left to fetch: the music ends here.
            setStreamState(kStreamComplete);
        } else {
            const auto input = inputStream();
            if (!input || !input->start(position)) {
                closeAndSignalError(1, "Input stream open error");
                return;
            }
            m_inputStreamRunning.store(true);
            setStreamState(kStreamRunning);
        }
        // stop disposed the converter, so a new one is needed before decoding resumes.
        if (!replaceConverter()) {
            closeAndSignalError(1, "Error in creating an audio converter");
            return;
        }
    }
    // Decoding and the download resume at once; afterSeekBuffer may close the switch again on the
    // next batch while m_seekTag is still set.
    decodeSwitch(true);
    if (const auto input = inputStream()) input->setScheduledInRunLoop(true);
    {
        std::lock_guard lock(m_streamStateMutex);
        m_decoderShouldRun = true;
        playState_ = kPlaying;
    }
    TRVAudioLog(1, "--- seekTimerCallback end\n");
}

// Throttle poll, run every 100 ms: it resumes the download once the undecoded backlog drops below
// kThrottleBytes, and ends polling then or when the request has stopped.
void TRVAudioStream::inputStreamTimerCallback(uint64_t generation) {
    uint64_t pending = 0;
    {
        std::lock_guard lock(m_packetQueueMutex);
        pending = pendingPacketBytesLocked();
    }
    const auto input = inputStream();
    const bool resume = pending < kThrottleBytes;
    if (resume && input) input->setScheduledInRunLoop(true);
    if (resume || !m_inputStreamRunning.load()) {
        // Bytes read since the resume may have set up a new timer: that one stays.
        std::lock_guard lock(inputMutex_);
        if (generation == m_inputTimerGeneration) cancelTimer(m_inputStreamTimer);
    }
}

// Response headers are ready: it stores the type and lengths and opens the parser with a type
// hint. A request reopened by a seek finds the parser still open and returns early, so
// m_originalContentLength keeps the first response's full length for the duration and seek math.
void TRVAudioStream::streamIsReadyRead() {
    const HttpCallback inCallback;
    if (m_audioStreamParserRunning.load()) {
        TRVAudioLog(1, "--- %s: parser already running!\n", "-[TRVAudioStream streamIsReadyRead]");
        return;
    }
    const auto input = inputStream();
    if (!input) return;
    const auto type = input->getContentType();
    {
        std::lock_guard lock(fileMutex_);
        m_contentType = type;
    }
    m_contentLength.store(input->getContentLength());
    m_originalContentLength.store(input->getContentLength());
    TRVAudioLog(1, "--- stream parse start \n");
    std::lock_guard lock(parserMutex_);
    // The stream is the parser's client, so the parser's callbacks reach handlePropertyChange and
    // handleAudioPackets while the caller of AudioFileStreamParseBytes holds parserMutex_.
    if (AudioFileStreamOpen(this, &TRVAudioStream::propertyListenerProc, &TRVAudioStream::packetsProc,
                            audioStreamTypeFromContentType(type), &m_audioFileStream) == noErr) {
        m_audioStreamParserRunning.store(true);
    } else {
        m_audioFileStream = nullptr;
        closeAndSignalError(1, "Audio file stream parser open error");
    }
}

// Handles each batch of downloaded bytes: it applies the throttle, tracks the received count for
// completion, then feeds the parser.
void TRVAudioStream::streamHasBytesAvailable(const uint8_t* data, uint32_t size) {
    const HttpCallback inCallback;
    if (!m_inputStreamRunning.load()) return;
    const auto input = inputStream();
    if (!input) return;
    uint64_t pending = 0;
    {
        std::lock_guard lock(m_packetQueueMutex);
        pending = pendingPacketBytesLocked();
    }
    // The download waits while the packets not yet decoded reach the limit, and goes on below it.
    if (pending >= kThrottleBytes) {
        // The current batch is still parsed below; only further reads pause until the poll timer
        // resumes them.
        input->setScheduledInRunLoop(false);
        std::lock_guard lock(inputMutex_);
        cancelTimer(m_inputStreamTimer);
        m_inputStreamTimer = dispatch_source_create_timer(controlQueue_);
        dispatch_source_set_timer(m_inputStreamTimer, DISPATCH_TIME_NOW, kInputIntervalNs, 0);
        // The generation lets inputStreamTimerCallback tell whether the timer it would cancel is
        // still its own.
        const uint64_t generation = ++m_inputTimerGeneration;
        dispatch_source_set_event_handler(m_inputStreamTimer, [weak = weak_from_this(), generation] {
            if (const auto self = weak.lock()) self->inputStreamTimerCallback(generation);
        });
        dispatch_resume(m_inputStreamTimer);
    }
    const uint64_t received = m_bytesReceived.fetch_add(size) + size;
    {
        std::lock_guard lock(fileMutex_);
        m_contentType = input->getContentType();
    }
    const uint64_t length = input->getContentLength();
    m_contentLength.store(length);
    // The download is complete when the request's start offset plus the received bytes reaches the
    // reported length: 2000000 + 2000000 = 4000000 of 4000000.
    if (length > 0 && m_streamStartOffset.load() + received == length) {
        setStreamState(kStreamComplete);
        TRVAudioLog(1, "--- DownLoadComplted : %llu", static_cast<unsigned long long>(received));
    }
    if (!m_audioStreamParserRunning.load()) return;
    OSStatus status = noErr;
    {
        std::lock_guard lock(parserMutex_);
        if (!m_audioFileStream) return;
        // The first batch after a start or reopen carries the discontinuity flag so the parser
        // resynchronises, and a successful parse clears the flag.
        status = AudioFileStreamParseBytes(m_audioFileStream, size, data,
                                           m_discontinuity.load() ? kAudioFileStreamParseFlag_Discontinuity : 0);
    }
    // handlePropertyChange sets m_parseFailed during the parse, and the stream is closed only
    // after parserMutex_ is released, because closeAndSignalError closes the parser under that
    // mutex.
    if (status == noErr && m_parseFailed.exchange(false)) {
        closeAndSignalError(2, "No decoder for the audio format of the stream");
    } else if (status == noErr) {
        m_discontinuity.store(false);
    } else if (status == kAudioFileStreamError_NotOptimized) {
        closeAndSignalError(2, "Non-optimized formats not supported for streaming");
    } else {
        closeAndSignalError(2, TRVAudioFormat("%s: error code %s", "Audio file stream parse bytes error",
                                              TRVAudioFormat("%d", static_cast<int>(status)).c_str()));
    }
}

// End of the response: a missing length is filled from the request, or from the bytes reached when
// the response gave none. The method then records complete or ended early and stops the request.
// With a start of 2000000 and 2000000 bytes received against a length of 4000000, the state is
// kStreamComplete.
void TRVAudioStream::streamEndEncountered() {
    const HttpCallback inCallback;
    if (!m_inputStreamRunning.load()) return;
    const auto input = inputStream();
    const uint64_t reached = m_streamStartOffset.load() + m_bytesReceived.load();
    {
        std::lock_guard lock(m_streamStateMutex);
        if (m_contentLength.load() == 0 && input) m_contentLength.store(input->getContentLength());
    }
    if (m_contentLength.load() == 0) {
        // An answer without a length (chunked) ends cleanly at the end of the file.
        m_contentLength.store(reached);
        if (m_originalContentLength.load() == 0) m_originalContentLength.store(reached);
    }
    setStreamState(m_contentLength.load() == reached ? kStreamComplete : kStreamEndedEarly);
    TRVAudioLog(1, "--- stream download complete \n");
    if (input) input->stop();
    m_inputStreamRunning.store(false);
}

// Errors arriving after the request stopped are ignored; otherwise the description, or a default
// text, is logged and the delegate is told.
void TRVAudioStream::streamErrorOccurred(const std::optional<std::string>& description) {
    const HttpCallback inCallback;
    if (!m_inputStreamRunning.load()) return;
    closeAndSignalError(3, description.value_or("HTTP stream error"));
}

// Parser trampoline: client is the stream given to AudioFileStreamOpen.
void TRVAudioStream::propertyListenerProc(void* client, AudioFileStreamID stream, AudioFileStreamPropertyID property,
                                          UInt32*) {
    static_cast<TRVAudioStream*>(client)->handlePropertyChange(stream, property);
}

// Passes the arguments on in the order handleAudioPackets takes them.
void TRVAudioStream::packetsProc(void* client, UInt32 bytes, UInt32 packets, const void* data,
                                 AudioStreamPacketDescription* descriptions) {
    static_cast<TRVAudioStream*>(client)->handleAudioPackets(data, bytes, packets, descriptions);
}

// Records parser properties in audioFile_ under fileMutex_ and ignores them once the parser has
// been closed. It runs inside the parse under parserMutex_, so failures only set m_parseFailed for
// streamHasBytesAvailable to act on.
void TRVAudioStream::handlePropertyChange(AudioFileStreamID stream, AudioFileStreamPropertyID property) {
    if (!m_audioStreamParserRunning.load()) return;
    // Reads a property into a value of the value's own size; a failed read leaves the value zero.
    auto read = [&](auto& value) {
        UInt32 size = sizeof value;
        if (AudioFileStreamGetProperty(stream, property, &size, &value) != noErr) value = {};
    };
    switch (property) {
        case kAudioFileStreamProperty_AudioDataByteCount: {
            UInt64 value = 0;
            read(value);
            std::lock_guard lock(fileMutex_);
            audioFile_.audioDataByteCount = value;
            TRVAudioLog(1, "--- audioDataByteCount : %llu", static_cast<unsigned long long>(value));
            return;
        }
        case kAudioFileStreamProperty_BitRate: {
            UInt32 value = 0;
            read(value);
            std::lock_guard lock(fileMutex_);
            audioFile_.bitRate = value;
            TRVAudioLog(1, "--- bitRate : %u", value);
            return;
        }
        case kAudioFileStreamProperty_DataOffset: {
            SInt64 value = 0;
            read(value);
            std::lock_guard lock(fileMutex_);
            // A negative offset is stored as 0.
            audioFile_.dataOffset = static_cast<uint64_t>(std::max<SInt64>(value, 0));
            TRVAudioLog(1, "--- dataOffset : %llu", static_cast<unsigned long long>(value));
            return;
        }
        case kAudioFileStreamProperty_AudioDataPacketCount: {
            UInt64 value = 0;
            read(value);
            std::lock_guard lock(fileMutex_);
            audioFile_.audioDataPacketCount = value;
            TRVAudioLog(1, "--- audioDataPacketCount : %llu", static_cast<unsigned long long>(value));
            return;
        }
        case kAudioFileStreamProperty_MagicCookieData: {
            UInt32 size = 0;
            UInt32 writable = 0;
            // Only the cookie's size is kept; its bytes are not read here.
            if (AudioFileStreamGetPropertyInfo(stream, property, &size, &writable) != noErr) size = 0;
            std::lock_guard lock(fileMutex_);
            audioFile_.cookieSize = size;
            return;
        }
        case kAudioFileStreamProperty_ReadyToProducePackets: {
            AudioStreamBasicDescription format{};
            UInt32 size = sizeof format;
            if (AudioFileStreamGetProperty(stream, kAudioFileStreamProperty_DataFormat, &size, &format) != noErr) {
                TRVAudioLog(0, "--- Unable to set the src format\n");
                m_parseFailed.store(true);
                return;
            }
            AudioFormatListItem item{};
            size = sizeof item;
            // Reads one format list entry and uses its format instead when its ID is aacp or aach.
            if (AudioFileStreamGetProperty(stream, kAudioFileStreamProperty_FormatList, &size, &item) == noErr &&
                (item.mASBD.mFormatID == FourCC("aacp") || item.mASBD.mFormatID == FourCC("aach")))
                format = item.mASBD;
            {
                std::lock_guard lock(fileMutex_);
                audioFile_.srcFormat = format;
                // Seconds per packet, such as 1152 / 44100 ≈ 0.026122; the value is 0 when the
                // sample rate is unknown, which stops bitrate sampling.
                audioFile_.packetDuration = format.mSampleRate > 0 ? format.mFramesPerPacket / format.mSampleRate : 0;
            }
            TRVAudioLog(1, "--- srcFormat, bytes per packet %i\n", static_cast<int>(format.mBytesPerPacket));
            // The converter is made as soon as the source format is known; if that fails, the
            // stream is closed once the parse returns.
            if (!replaceConverter()) {
                m_parseFailed.store(true);
                return;
            }
            if (const auto d = delegate()) d->readyToParse();
            return;
        }
        default:
            return;
    }
}

// Copies each parsed packet into the queue with the next identifier and its offset in the running
// byte total, then reruns the buffering gates. An empty batch, or one arriving after the parser
// was closed, is ignored.
void TRVAudioStream::handleAudioPackets(const void* data, uint32_t bytes, uint32_t packets,
                                        AudioStreamPacketDescription* descriptions) {
    if (!m_audioStreamParserRunning.load() || bytes == 0 || packets == 0 || !data) return;
    std::vector<AudioStreamPacketDescription> made;
    // For example, 1000 bytes in 3 packets split into 333 bytes at offset 0, 333 bytes at 333 and
    // 334 bytes at 666.
    if (!descriptions) {
        // Constant-size packets: an even split, the last one taking the remainder.
        const uint32_t each = bytes / packets;
        made.resize(packets);
        for (uint32_t i = 0; i < packets; ++i)
            made[i] = {static_cast<SInt64>(i) * each, 0, i + 1 == packets ? bytes - each * (packets - 1) : each};
        descriptions = made.data();
    }
    const auto* base = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < packets; ++i) {
        const AudioStreamPacketDescription& d = descriptions[i];
        // A description that reaches outside the batch is skipped without taking an identifier.
        if (d.mStartOffset < 0 || static_cast<uint64_t>(d.mStartOffset) + d.mDataByteSize > bytes) continue;
        {
            std::lock_guard lock(fileMutex_);
            // Samples a rate from each packet until kBitrateSamples are held, and only while the
            // parser has given no bit rate.
            if (audioFile_.bitRate == 0 && m_bitrateBufferIndex < kBitrateSamples && audioFile_.packetDuration > 0)
                m_bitrateBuffer[m_bitrateBufferIndex++] = d.mDataByteSize * 8.0 / audioFile_.packetDuration;
        }
        std::lock_guard lock(m_packetQueueMutex);
        QueuedPacket packet;
        packet.identifier = m_packetIdentifier;
        packet.cacheOffset = m_cachedDataSize;
        // The start offset is 0 because the packet's bytes are stored on their own.
        packet.description = {0, d.mVariableFramesInPacket, d.mDataByteSize};
        packet.bytes.assign(base + d.mStartOffset, base + d.mStartOffset + d.mDataByteSize);
        packets_.push_back(std::move(packet));
        // The first packet, or one that follows the packet the decoder handled last, is the next to decode.
        const size_t index = packets_.size() - 1;
        // When nothing is waiting, this packet becomes the next to decode if it is the first
        // queued or directly follows the last handled one, so a decoder that ran dry picks up
        // again.
        if (!m_playPacket && (index == 0 || (m_lastProcessedIdentifier &&
                                             packets_[index - 1].identifier == *m_lastProcessedIdentifier)))
            m_playPacket = index;
        m_cachedDataSize += d.mDataByteSize;
        // m_inputCachedDataSize grows with every queued byte and is reset only in stop;
        // afterSeekBuffer compares it with the last handed packet's size.
        m_inputCachedDataSize += d.mDataByteSize;
        m_packetIdentifier += 1;
    }
    determineBufferingLimits();
    afterSeekBuffer();
}
