#pragma once
// The byte source of network music: one HTTP(S) GET of a remote audio file, optionally from a
// byte offset, read on a worker of its own with libcurl and handed to the delegate in pieces of
// up to 8192 bytes. A body that ends short (or a read that fails) once the length is known is
// fetched again from the first missing byte. Reading can be paused: libcurl then holds what
// arrived and the connection is throttled by TCP, so the receive side stays bounded.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Dispatch/Dispatch.h"

struct TRVAudioInputStreamPosition {
    uint64_t start = 0;
    uint64_t end = 0;  // (0, 0): the whole file
    std::string description() const;
};

// Called on the stream's worker; the bytes are valid only during the call.
class TRVAudioHttpStreamDelegate {
public:
    virtual ~TRVAudioHttpStreamDelegate() = default;
    virtual void streamIsReadyRead() {}
    virtual void streamHasBytesAvailable(const uint8_t* data, uint32_t size) {}
    virtual void streamEndEncountered() {}
    virtual void streamErrorOccurred(const std::optional<std::string>& description) {}
};

class TRVAudioHttpStream : public std::enable_shared_from_this<TRVAudioHttpStream> {
public:
    static constexpr uint32_t kReadBytes = 8192;
    static constexpr long kMaxRedirects = 5;
    // Reopens in a row that bring no byte before the stream gives up.
    static constexpr int kMaxFruitlessReopens = 3;

    TRVAudioHttpStream();
    ~TRVAudioHttpStream();
    TRVAudioHttpStream(const TRVAudioHttpStream&) = delete;
    TRVAudioHttpStream& operator=(const TRVAudioHttpStream&) = delete;

    // Only http and https URLs.
    static bool canHandleUrl(const std::string& url);
    // The Range value for a position; empty when none is sent.
    static std::string rangeHeaderValue(const TRVAudioInputStreamPosition& position);
    // A Content-Range value "bytes a-b/total": a and total (total 0 for "*"); none when malformed.
    struct ContentRange {
        uint64_t first = 0;
        uint64_t total = 0;
    };
    static std::optional<ContentRange> parseContentRange(const std::string& value);
    // One header line as the server sent it: a status line starts an answer (a redirect's too) and
    // clears `contentRange`; a Content-Range field sets it to its value.
    static void takeHeaderLine(const std::string& line, std::string& contentRange);

    void setUrl(const std::string& url);
    void setDelegate(std::weak_ptr<TRVAudioHttpStreamDelegate> delegate);
    bool start();
    // YES without change while a request is open.
    bool start(const TRVAudioInputStreamPosition& position);
    // No delegate call follows once this returns (unless called from a delegate call).
    void stop();
    // NO pauses reading, YES resumes it.
    void setScheduledInRunLoop(bool scheduled);
    bool scheduledInRunLoop() const { return scheduled_.load(); }
    void failWithErrorCode(uint64_t code);
    bool downloadComplete();
    std::optional<std::string> getContentType();
    // Bytes of the whole file (not only of the latest ranged answer); 0 while unknown.
    uint64_t getContentLength() const { return contentLength_.load(); }
    uint64_t errorCode();
    TRVAudioInputStreamPosition position();
    bool isOpen();

private:
    struct Transfer;
    void run(std::shared_ptr<Transfer> transfer);
    bool openTransfer(Transfer& transfer);
    void closeTransfer(Transfer& transfer);
    // Answers whether the transfer goes on (a reopen) or is over.
    bool finish(Transfer& transfer, int result);
    bool reopenFromMissingByte(Transfer& transfer);
    static size_t writeCallback(char* data, size_t size, size_t count, void* user);
    static size_t headerCallback(char* data, size_t size, size_t count, void* user);
    size_t onBody(Transfer& transfer, const uint8_t* data, size_t size);
    bool parseHttpHeadersIfNeeded(Transfer& transfer);
    void fail(Transfer& transfer, const std::optional<std::string>& description);
    std::shared_ptr<TRVAudioHttpStreamDelegate> delegate();

    std::mutex mutex_;  // the fields below up to the atomics
    std::string url_;
    TRVAudioInputStreamPosition position_;
    std::optional<std::string> contentType_;
    uint64_t errorCode_ = 0;
    std::shared_ptr<Transfer> transfer_;
    std::weak_ptr<TRVAudioHttpStreamDelegate> delegate_;
    std::atomic<uint64_t> contentLength_{0};
    std::atomic<uint64_t> bytesRead_{0};
    std::atomic<bool> scheduled_{false};
    dispatch_queue_t queue_;
};
