#pragma once
// The network music decoder: downloads a remote compressed audio file through TRVAudioHttpStream,
// parses it into packets that are kept in memory up to a bound (loops and seeks inside the kept
// part need no new request; a longer stream drops its oldest decoded packets, and a loop or seek
// to them asks the server again), decodes them on a decode queue of its own into the reader's PCM format and
// keeps the PCM in a large ring from which the playback I/O thread takes exact amounts.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Audio/TRVAudioModule/TRVAudioHttpStream.h"
#include "Audio/TRVAudioModule/TRVRingBuffer.h"
#include "Platform/AudioToolbox/AudioConverter.h"
#include "Platform/AudioToolbox/AudioFileStream.h"
#include "Platform/Dispatch/Dispatch.h"

// Properties of the parsed stream.
struct TRVAudioFileStream {
    uint32_t bitRate = 0;  // bits per second, 0 when the file does not say
    uint32_t cookieSize = 0;
    uint64_t dataOffset = 0;
    uint64_t audioDataByteCount = 0;
    uint64_t audioDataPacketCount = 0;
    double packetDuration = 0;  // seconds
    AudioStreamBasicDescription srcFormat{};
    AudioStreamBasicDescription dstFormat{};
};

class TRVAudioStreamDelegate {
public:
    virtual ~TRVAudioStreamDelegate() = default;
    virtual void samplesAvailable(const AudioBufferList& list, uint32_t frames, AudioStreamPacketDescription desc) {}
    virtual void readyToParse() {}
    virtual void happenError() {}
};

class TRVAudioStream : public TRVAudioHttpStreamDelegate, public std::enable_shared_from_this<TRVAudioStream> {
public:
    enum StreamState : uint64_t { kStreamRunning = 0, kStreamEndedEarly = 1, kStreamComplete = 2, kStreamDecoded = 3,
                                  kStreamFailed = 4 };
    enum PlayState : uint64_t { kPlaying = 0, kPaused = 1, kSeeking = 2, kStopped = 3, kFinished = 4 };

    static constexpr uint32_t kOutputBufferSize = 8192;
    static constexpr int32_t kDecodeRingBytes = 5000000;
    static constexpr int32_t kDecodeAheadBytes = 4000000;
    static constexpr uint64_t kThrottleBytes = 10000000;
    // Decoded packets kept for loops and seeks (beside the undecoded ones the throttle bounds).
    static constexpr uint64_t kPacketCacheBytes = 16000000;
    static constexpr uint64_t kBufferingBytes = 20000;
    static constexpr int kBitrateSamples = 50;

    static std::shared_ptr<TRVAudioStream> initWith(const AudioStreamBasicDescription& output,
                                                    std::weak_ptr<TRVAudioStreamDelegate> delegate);
    ~TRVAudioStream() override;
    TRVAudioStream(const TRVAudioStream&) = delete;
    TRVAudioStream& operator=(const TRVAudioStream&) = delete;

    void setUrl(const std::string& url);
    void start();
    void start(const TRVAudioInputStreamPosition& position);
    void stop(bool closeParser);
    void seekToTime(float seconds);
    // Exactly `size` bytes of PCM, or zeros; answers 0 only at the end of the music.
    uint32_t readDecode(uint8_t* buffer, uint32_t size);
    void waitSeekCompleted(bool wait);
    void decodeSwitch(bool allowed);

    float currentPlayTime();
    float durationInSeconds();
    double totalAudioFileSum();
    float bitrate();
    TRVAudioInputStreamPosition streamPositionForOffset(float seconds);
    static uint32_t audioStreamTypeFromContentType(const std::optional<std::string>& contentType);

    uint64_t getStreamState();
    void setStreamState(uint64_t state);
    uint64_t getPlayState();
    void setPlayState(uint64_t state);
    size_t cachedDataCount();
    // Bytes of the decoded packets kept for loops and seeks.
    uint64_t decodedPacketBytes();
    void setPacketCacheLimit(uint64_t bytes) { packetCacheLimit_.store(bytes); }
    size_t playbackDataCount();
    TRVAudioFileStream audioFile();
    // Bytes of PCM decoded and not yet taken.
    int32_t decodedBytesAvailable();

    // TRVAudioHttpStreamDelegate, on the HTTP stream's worker.
    void streamIsReadyRead() override;
    void streamHasBytesAvailable(const uint8_t* data, uint32_t size) override;
    void streamEndEncountered() override;
    void streamErrorOccurred(const std::optional<std::string>& description) override;

private:
    struct QueuedPacket {
        uint64_t identifier = 0;
        uint64_t cacheOffset = 0;  // packet bytes queued before this one
        AudioStreamPacketDescription description{};
        std::vector<uint8_t> bytes;
    };

    TRVAudioStream(const AudioStreamBasicDescription& output, std::weak_ptr<TRVAudioStreamDelegate> delegate);
    void closeAndSignalError(int code, const std::string& description);
    bool decoderShouldRun();
    bool decoderShouldRunLocked();
    void determineBufferingLimits();
    void afterSeekBuffer();
    void audioQueueBuffersEmpty();
    void decodeSinglePacket();
    void seekTimerCallback();
    void inputStreamTimerCallback(uint64_t generation);
    bool replaceConverter();
    void disposeConverter();
    uint64_t pendingPacketBytesLocked() const;
    size_t decodedPacketsLocked() const;
    void dropOldPacketsLocked();
    void handlePropertyChange(AudioFileStreamID stream, AudioFileStreamPropertyID property);
    void handleAudioPackets(const void* data, uint32_t bytes, uint32_t packets, AudioStreamPacketDescription* descriptions);
    OSStatus handleEncodeDataCallBack(UInt32* ioPackets, AudioBufferList* ioData, AudioStreamPacketDescription** desc);
    static void propertyListenerProc(void* client, AudioFileStreamID stream, AudioFileStreamPropertyID property, UInt32* flags);
    static void packetsProc(void* client, UInt32 bytes, UInt32 packets, const void* data,
                            AudioStreamPacketDescription* descriptions);
    static OSStatus encoderDataCallback(AudioConverterRef converter, UInt32* ioPackets, AudioBufferList* ioData,
                                        AudioStreamPacketDescription** desc, void* user);
    std::shared_ptr<TRVAudioStreamDelegate> delegate() const { return delegate_.lock(); }
    std::shared_ptr<TRVAudioHttpStream> inputStream();
    void cancelTimer(dispatch_source_t& timer);

    const std::weak_ptr<TRVAudioStreamDelegate> delegate_;

    // The HTTP stream and the control timers.
    std::mutex inputMutex_;
    std::shared_ptr<TRVAudioHttpStream> m_inputStream;
    dispatch_source_t m_seekTimer;
    dispatch_source_t m_inputStreamTimer;
    uint64_t m_inputTimerGeneration = 0;  // of m_inputStreamTimer
    std::atomic<bool> m_inputStreamRunning{false};
    std::atomic<bool> m_discontinuity{false};
    std::atomic<bool> m_seekTag{false};
    std::atomic<uint64_t> m_bytesReceived{0};
    std::atomic<uint64_t> m_streamStartOffset{0};  // file offset of the first byte of the current request
    std::atomic<uint64_t> m_contentLength{0};
    std::atomic<uint64_t> m_originalContentLength{0};
    std::atomic<float> m_seekOffset{0};
    std::atomic<int64_t> m_seekClearBufferWait{0};

    // The parser; used by the HTTP worker and the seek step.
    std::recursive_mutex parserMutex_;
    AudioFileStreamID m_audioFileStream = nullptr;
    std::atomic<bool> m_audioStreamParserRunning{false};
    // Set from the parser's callbacks, which must not close it: the stream cannot be decoded.
    std::atomic<bool> m_parseFailed{false};

    // The converter; its fill and its replacement never overlap.
    std::mutex converterMutex_;
    AudioConverterRef m_audioConverter = nullptr;
    std::vector<uint8_t> m_inputPacket;  // the packet handed to the converter, owned for the fill
    AudioStreamPacketDescription m_inputDescription{};
    std::vector<uint8_t> m_outputBuffer;

    // Guards the states, the decoder flags and the play-time arithmetic.
    std::mutex m_streamStateMutex;
    uint64_t streamState_ = kStreamRunning;
    uint64_t playState_ = kStopped;
    bool m_converterRunOutOfData = false;
    bool m_decoderShouldRun = false;
    bool m_decoderFailed = false;
    bool m_decoderActive = false;
    bool m_decoderSwitch = true;
    uint64_t m_buffer_output = 0;

    // Guards the packet queue and its sizes.
    std::mutex m_packetQueueMutex;
    std::deque<QueuedPacket> packets_;
    std::optional<size_t> m_playPacket;                    // index into packets_
    std::optional<uint64_t> m_lastProcessedIdentifier;     // the newest packet handed to the converter
    uint64_t m_packetIdentifier = 0;
    uint64_t m_playingPacketIdentifier = 0;
    uint64_t m_cachedDataSize = 0;
    uint64_t m_inputCachedDataSize = 0;
    uint64_t m_outputCachedDataSize = 0;
    bool m_isWaitSeekCompleted = false;
    std::atomic<uint64_t> packetCacheLimit_{kPacketCacheBytes};
    std::atomic<bool> m_initialBufferingCompleted{false};

    // Guards the parsed properties and the bit-rate samples.
    mutable std::mutex fileMutex_;
    TRVAudioFileStream audioFile_;
    std::optional<std::string> m_contentType;
    double m_bitrateBuffer[kBitrateSamples] = {};
    int m_bitrateBufferIndex = 0;

    // The decoded PCM: one producer (the decode queue), one consumer (the playback I/O thread).
    std::mutex ringMutex_;  // clearing against taking; the I/O thread only ever tries it
    TRVRingBuffer _decodeCircularBuffer;

    dispatch_queue_t decodeQueue_;
    dispatch_queue_t controlQueue_;
    dispatch_source_t decodeTimer_;
};
