/*
 * Streams an HTTP or HTTPS resource to a delegate with libcurl, running one transfer at a time on
 * the serial queue "trv.audio.http.stream". start builds a Transfer, opens it and queues run,
 * which drives the multi handle. libcurl calls headerCallback and writeCallback; onBody checks the
 * response once, then hands the body to the delegate in pieces of at most kReadBytes. When a
 * transfer ends short of the known length, finish reopens it with a Range request from the first
 * missing byte. position().start plus bytesRead_ always gives the absolute offset reached, and
 * mutex_ guards the URL, delegate, position, content type, error code and current transfer.
 */
#include "Audio/TRVAudioModule/TRVAudioHttpStream.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstring>

#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"

namespace {

constexpr const char* kQueueLabel = "trv.audio.http.stream";

std::string lower(std::string s) {
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

std::optional<TRVAudioHttpStream::ContentRange> TRVAudioHttpStream::parseContentRange(const std::string& value) {
    unsigned long long first = 0, last = 0;
    char rest[32] = {};
    // Parses a value such as " bytes 100-199/1000" into first 100 and total 1000. The leading
    // space in the pattern matches the space kept after the header's colon. All three fields must
    // convert, and last must not precede first.
    if (std::sscanf(value.c_str(), " bytes %llu-%llu/%31s", &first, &last, rest) != 3 || last < first) return std::nullopt;
    ContentRange range{first, 0};
    if (rest[0] != '*') {
        char* end = nullptr;
        range.total = std::strtoull(rest, &end, 10);
        // A total of "*" leaves total 0. A numeric total must lie beyond the last byte: "0-99/100"
        // passes, "0-99/99" is refused.
        if (end == rest || range.total <= last) return std::nullopt;
    }
    return range;
}

void TRVAudioHttpStream::takeHeaderLine(const std::string& line, std::string& contentRange) {
    // A status line starts a new response, as after a redirect, so a range header from an earlier
    // response is forgotten and only the final answer's header counts.
    if (line.rfind("HTTP/", 0) == 0) contentRange.clear();
    const auto colon = line.find(':');
    if (colon != std::string::npos && lower(line.substr(0, colon)) == "content-range") {
        contentRange = line.substr(colon + 1);
        // Trailing CR and LF are trimmed so the value parses.
        while (!contentRange.empty() && std::isspace(static_cast<unsigned char>(contentRange.back())))
            contentRange.pop_back();
    }
}

std::string TRVAudioInputStreamPosition::description() const {
    return TRVAudioFormat("start:%" PRIu64 ",end:%" PRIu64, start, end);
}

struct TRVAudioHttpStream::Transfer {
    Transfer() : multi(curl_multi_init()) {}
    ~Transfer() {
        // The easy handle is detached from the multi handle before its cleanup.
        if (easy) {
            curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
        }
        curl_slist_free_all(headers);
        if (multi) curl_multi_cleanup(multi);
    }
    TRVAudioHttpStream* owner = nullptr;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> resumeRequested{false};
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    uint64_t requestStart = 0;
    bool headersParsed = false;
    bool refused = false;  // the answer was refused and reported
    bool paused = false;
    // Counts reopens in a row that brought no bytes; any body data resets it to 0.
    int fruitlessReopens = 0;
    std::string contentRange;  // of the final answer
};

TRVAudioHttpStream::TRVAudioHttpStream() : queue_(dispatch_queue_create(kQueueLabel)) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

TRVAudioHttpStream::~TRVAudioHttpStream() { stop(); }

bool TRVAudioHttpStream::canHandleUrl(const std::string& url) {
    const auto colon = url.find("://");
    if (colon == std::string::npos) return false;
    const std::string scheme = lower(url.substr(0, colon));
    return scheme == "http" || scheme == "https";
}

std::string TRVAudioHttpStream::rangeHeaderValue(const TRVAudioInputStreamPosition& position) {
    // Always to the end of the file: an inclusive end taken from a length would ask one byte
    // too many, and a second reopen must not cut the file at the first one's end.
    if (position.start == 0 || position.start == position.end) return {};
    // A start of 5000 gives "bytes=5000-"; start 0 sends no Range header, so the whole resource is
    // requested.
    return TRVAudioFormat("bytes=%" PRIu64 "-", position.start);
}

void TRVAudioHttpStream::setUrl(const std::string& url) {
    std::lock_guard lock(mutex_);
    url_ = url;
}

void TRVAudioHttpStream::setDelegate(std::weak_ptr<TRVAudioHttpStreamDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<TRVAudioHttpStreamDelegate> TRVAudioHttpStream::delegate() {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

bool TRVAudioHttpStream::start() {
    // Only this start clears the known length; start with a position keeps it.
    contentLength_.store(0);
    return start(TRVAudioInputStreamPosition{});
}

bool TRVAudioHttpStream::start(const TRVAudioInputStreamPosition& position) {
    auto transfer = std::make_shared<Transfer>();
    {
        std::lock_guard lock(mutex_);
        // A stream that already has a transfer makes start succeed without touching it.
        if (transfer_) return true;
        position_ = position;
        contentType_.reset();
        if (url_.empty()) return false;
    }
    bytesRead_.store(0);
    transfer->owner = this;
    if (!openTransfer(*transfer)) return false;
    // A new transfer begins scheduled, so body data flows until setScheduledInRunLoop(false).
    scheduled_.store(true);
    {
        std::lock_guard lock(mutex_);
        transfer_ = transfer;
    }
    // The worker holds the stream only weakly, so a queued block does not keep a destroyed stream
    // alive; weak_from_this needs the stream to be owned by a shared_ptr.
    dispatch_async(queue_, [weak = weak_from_this(), transfer] {
        if (const auto self = weak.lock()) self->run(transfer);
    });
    return true;
}

bool TRVAudioHttpStream::openTransfer(Transfer& t) {
    std::string url;
    TRVAudioInputStreamPosition position;
    {
        std::lock_guard lock(mutex_);
        url = url_;
        position = position_;
    }
    // Error codes are 1 for a URL that is not http or https or a missing handle, 2 for a rejected
    // option, 3 for the callbacks, and 4 for joining the multi handle; failWithErrorCode keeps
    // only the first.
    if (!canHandleUrl(url) || !t.multi) {
        failWithErrorCode(1);
        return false;
    }
    t.easy = curl_easy_init();
    if (!t.easy) {
        failWithErrorCode(1);
        return false;
    }
    // These per-attempt fields are reset here because reopenFromMissingByte reuses the same
    // Transfer.
    t.requestStart = position.start;
    t.headersParsed = false;
    t.refused = false;
    t.contentRange.clear();
    curl_slist_free_all(t.headers);
    t.headers = nullptr;
    const std::string range = rangeHeaderValue(position);
    if (!range.empty()) t.headers = curl_slist_append(t.headers, ("Range: " + range).c_str());
    bool ok = curl_easy_setopt(t.easy, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(t.easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
              curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.headers) == CURLE_OK &&
              // Redirects are followed, a bounded number of times and only to http or https.
              curl_easy_setopt(t.easy, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
              curl_easy_setopt(t.easy, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
              curl_easy_setopt(t.easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(t.easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              // Certificates and host names are checked.
              curl_easy_setopt(t.easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(t.easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(t.easy, CURLOPT_BUFFERSIZE, static_cast<long>(kReadBytes)) == CURLE_OK &&
              curl_easy_setopt(t.easy, CURLOPT_CONNECTTIMEOUT, 15L) == CURLE_OK &&
              curl_easy_setopt(t.easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    if (!ok) {
        failWithErrorCode(2);
        return false;
    }
    // The callbacks get the Transfer, not the stream, so they reach its per-attempt state; owner
    // leads back to the stream.
    ok = curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, &TRVAudioHttpStream::writeCallback) == CURLE_OK &&
         curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
         curl_easy_setopt(t.easy, CURLOPT_HEADERFUNCTION, &TRVAudioHttpStream::headerCallback) == CURLE_OK &&
         curl_easy_setopt(t.easy, CURLOPT_HEADERDATA, &t) == CURLE_OK;
    if (!ok) {
        failWithErrorCode(3);
        return false;
    }
    if (curl_multi_add_handle(t.multi, t.easy) != CURLM_OK) {
        failWithErrorCode(4);
        return false;
    }
    return true;
}

void TRVAudioHttpStream::closeTransfer(Transfer& t) {
    if (!t.easy) return;
    curl_multi_remove_handle(t.multi, t.easy);
    curl_easy_cleanup(t.easy);
    t.easy = nullptr;
}

void TRVAudioHttpStream::stop() {
    std::shared_ptr<Transfer> transfer;
    {
        std::lock_guard lock(mutex_);
        transfer = std::move(transfer_);
    }
    if (!transfer) return;
    transfer->cancelled.store(true);
    // The wakeup cuts short the worker's poll so it sees the flag without waiting out the 100 ms
    // timeout.
    if (transfer->multi) curl_multi_wakeup(transfer->multi);
    scheduled_.store(false);
    // The worker finishes what it is doing; a stop from a delegate call cannot wait for itself.
    if (dispatch_current_queue_label() != kQueueLabel) dispatch_sync(queue_, [] {});
}

bool TRVAudioHttpStream::isOpen() {
    std::lock_guard lock(mutex_);
    return transfer_ != nullptr;
}

void TRVAudioHttpStream::setScheduledInRunLoop(bool scheduled) {
    std::shared_ptr<Transfer> transfer;
    {
        std::lock_guard lock(mutex_);
        transfer = transfer_;
    }
    // Without a transfer the flag is left as it is. Otherwise it is set, and only an actual change
    // goes on.
    if (!transfer || scheduled_.exchange(scheduled) == scheduled) return;
    if (scheduled) {
        // What arrived meanwhile is still held by libcurl and is read now.
        transfer->resumeRequested.store(true);
        curl_multi_wakeup(transfer->multi);
    }
}

void TRVAudioHttpStream::run(std::shared_ptr<Transfer> t) {
    while (!t->cancelled.load()) {
        // Resuming happens on the worker, the same thread on which onBody sets paused.
        if (t->resumeRequested.exchange(false) && t->paused && t->easy) {
            t->paused = false;
            curl_easy_pause(t->easy, CURLPAUSE_CONT);
        }
        int running = 0;
        curl_multi_perform(t->multi, &running);
        std::optional<CURLcode> done;
        int queued = 0;
        // All queued messages are drained; only a DONE message records the result.
        while (CURLMsg* msg = curl_multi_info_read(t->multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) done = msg->data.result;
        }
        if (done) {
            // finish returns true only after a successful reopen, and the loop then continues with
            // the new attempt; any other outcome ends the loop.
            if (t->cancelled.load() || !finish(*t, *done)) break;
            continue;
        }
        // Waits up to 100 ms for activity or for a wakeup from stop or setScheduledInRunLoop.
        curl_multi_poll(t->multi, nullptr, 0, 100, nullptr);
    }
    closeTransfer(*t);
    std::lock_guard lock(mutex_);
    // A newer transfer started after stop is left in place; only this transfer's slot is cleared.
    if (transfer_ == t) transfer_.reset();
}

size_t TRVAudioHttpStream::headerCallback(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    takeHeaderLine(std::string(data, size * count), t.contentRange);
    // Returning the full length tells libcurl every header byte was accepted.
    return size * count;
}

size_t TRVAudioHttpStream::writeCallback(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    return t.owner->onBody(t, reinterpret_cast<const uint8_t*>(data), size * count);
}

size_t TRVAudioHttpStream::onBody(Transfer& t, const uint8_t* data, size_t size) {
    // Returning fewer bytes than given, here 0, makes libcurl abort the transfer with a write
    // error.
    if (t.cancelled.load()) return 0;
    // While unscheduled, libcurl keeps the data and pauses the transfer; run resumes it once
    // scheduling returns.
    if (!scheduled_.load()) {
        t.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (!parseHttpHeadersIfNeeded(t)) return 0;
    if (size == 0) return 0;
    bytesRead_.fetch_add(size);
    t.fruitlessReopens = 0;
    if (const auto d = delegate()) {
        // A chunk larger than kReadBytes is split: the delegate gets full kReadBytes pieces first
        // and the remainder last.
        for (size_t at = 0; at < size; at += kReadBytes)
            d->streamHasBytesAvailable(data + at, static_cast<uint32_t>(std::min<size_t>(kReadBytes, size - at)));
    }
    return size;
}

bool TRVAudioHttpStream::parseHttpHeadersIfNeeded(Transfer& t) {
    // Runs once per attempt, on the first body bytes or at completion; later calls repeat its
    // verdict.
    if (t.headersParsed) return !t.refused;
    t.headersParsed = true;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    TRVAudioLog(1, "--- HTTP response code %ld", status);
    char* type = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_TYPE, &type);
    {
        std::lock_guard lock(mutex_);
        if (type) contentType_ = type;
        else contentType_.reset();
    }
    if (type) TRVAudioLog(1, "--- Content-type: %s", type);
    curl_off_t length = -1;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) TRVAudioLog(1, "--- Content-Length: %" PRId64, static_cast<int64_t>(length));
    // Any status other than 200 or 206 is reported to the delegate as an error and ends the
    // transfer.
    if (status != 200 && status != 206) {
        const std::string text = TRVAudioFormat("HTTP response code %ld", status);
        TRVAudioLog(0, "--- %s", text.c_str());
        fail(t, text);
        return false;
    }
    const auto range = parseContentRange(t.contentRange);
    if (t.requestStart > 0) {
        // A continuation must start exactly at the first missing byte.
        if (status != 206 || !range || range->first != t.requestStart) {
            // A full 200 answer would resend the file from byte 0, so it fails here too, as does a
            // missing or unparsable Content-Range.
            fail(t, TRVAudioFormat("HTTP range from %" PRIu64 " not served", t.requestStart));
            return false;
        }
    }
    // The length comes from the Content-Range total first, otherwise from the start plus
    // Content-Length: a reopen at 5000 with Content-Length 3000 gives 8000. When neither is known
    // on a continuation, the earlier length is kept.
    if (range && range->total > 0) {
        contentLength_.store(range->total);
    } else if (length >= 0) {
        contentLength_.store(t.requestStart + static_cast<uint64_t>(length));
    } else if (t.requestStart == 0) {
        contentLength_.store(0);
    }
    if (const auto d = delegate()) d->streamIsReadyRead();
    return true;
}

void TRVAudioHttpStream::fail(Transfer& t, const std::optional<std::string>& description) {
    t.refused = true;
    if (const auto d = delegate()) d->streamErrorOccurred(description);
}

bool TRVAudioHttpStream::finish(Transfer& t, int result) {
    // A refused response was already reported to the delegate, so nothing more is said.
    if (t.refused) return false;
    // A success with no body still has its headers checked here.
    if (result == CURLE_OK && !parseHttpHeadersIfNeeded(t)) return false;
    const uint64_t length = contentLength_.load();
    // position().start is where this attempt began, so the sum is the absolute offset reached.
    const uint64_t reached = position().start + bytesRead_.load();
    if (result == CURLE_OK) TRVAudioLog(1, "--- kCFStreamEventEndEncountered");
    // A short transfer is reopened whether it ended cleanly or with an error: with length 8000,
    // start 0 and 5000 bytes read, it reopens at 5000. With length 0 the result is taken as it is.
    if (length > 0 && reached < length) {
        if (result == CURLE_OK) {
            TRVAudioLog(1, "--- End of stream, but we have read only %" PRIu64 " bytes on a total of %" PRIu64
                           ". Missing: %" PRIu64 "\n",
                        bytesRead_.load(), length, length - reached);
        }
        return reopenFromMissingByte(t);
    }
    if (result != CURLE_OK) {
        const std::string text = curl_easy_strerror(static_cast<CURLcode>(result));
        TRVAudioLog(0, "--- handle error: %s", text.c_str());
        fail(t, text);
        return false;
    }
    // A complete transfer tells the delegate the end was reached; false ends the worker loop.
    if (const auto d = delegate()) d->streamEndEncountered();
    return false;
}

bool TRVAudioHttpStream::reopenFromMissingByte(Transfer& t) {
    // Only reopens after an attempt that read no bytes are counted; once the count passes
    // kMaxFruitlessReopens, the stream fails.
    if (bytesRead_.load() == 0 && ++t.fruitlessReopens > kMaxFruitlessReopens) {
        fail(t, std::string("HTTP stream cannot be recovered"));
        return false;
    }
    TRVAudioInputStreamPosition next;
    {
        std::lock_guard lock(mutex_);
        // position_ moves to the absolute missing byte before bytesRead_ is zeroed, so
        // position().start plus bytesRead_ is unchanged across the reopen.
        next.start = position_.start + bytesRead_.load();
        next.end = contentLength_.load();
        position_ = next;
    }
    TRVAudioLog(1, "--- Recovering HTTP stream, start %" PRIu64 "\n", next.start);
    // The same Transfer is reused, so the callbacks keep their user-data pointer and the worker
    // loop carries on with it.
    closeTransfer(t);
    bytesRead_.store(0);
    if (!openTransfer(t)) {
        fail(t, std::string("HTTP stream could not be reopened"));
        return false;
    }
    return true;
}

void TRVAudioHttpStream::failWithErrorCode(uint64_t code) {
    std::lock_guard lock(mutex_);
    // Only the first code is kept and logged; later ones are ignored.
    if (errorCode_ != 0) return;
    errorCode_ = code;
    TRVAudioLog(0, "--- error:%" PRIu64, code);
}

uint64_t TRVAudioHttpStream::errorCode() {
    std::lock_guard lock(mutex_);
    return errorCode_;
}

bool TRVAudioHttpStream::downloadComplete() {
    const uint64_t length = contentLength_.load();
    // The download counts as complete only when the length is known and the absolute offset equals
    // it.
    return length > 0 && position().start + bytesRead_.load() == length;
}

std::optional<std::string> TRVAudioHttpStream::getContentType() {
    std::lock_guard lock(mutex_);
    return contentType_;
}

TRVAudioInputStreamPosition TRVAudioHttpStream::position() {
    std::lock_guard lock(mutex_);
    return position_;
}
