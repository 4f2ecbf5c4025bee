/*
 * Implements an asynchronous HTTP client on libcurl's multi interface. Each session owns one I/O
 * queue that runs the loop in Impl::run. Each turn, the loop takes the tasks that resume() and
 * cancel() queued under the session mutex, then adds or removes curl easy handles, drives them
 * with curl_multi_perform, and turns finished transfers into responses. Completions are handed
 * over once, through takeCompletion, to a separate callback queue, where they are dropped once the
 * session's alive flag is cleared. Tasks refer to the session weakly, and the session destructor
 * stops the loop and waits on a semaphore until the loop has ended.
 */
#include "Platform/Foundation/NSURLSession.h"

#include "Platform/CoreFoundation/Immortal.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace {

// Compares byte by byte after tolower, so "content-type" matches "Content-Type"; strings of
// different lengths never match.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Returns the value of the first matching field in list order, or none when the field is absent.
std::optional<std::string> findHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                                      const std::string& field) {
    for (const auto& [name, value] : headers) {
        if (equalsIgnoringCase(name, field)) return value;
    }
    return std::nullopt;
}

// A field name is an RFC 9110 token; a value holds no control character but the tab, so no
// outside text can end a header line early or add one.
bool isValidHeaderName(const std::string& name) {
    if (name.empty()) return false;
    // Letters, digits and these symbols make up a token, so "X-Trace_ID" passes while "Bad Name"
    // and "a:b" fail.
    static const char* kTokenSymbols = "!#$%&'*+-.^_`|~";
    return std::all_of(name.begin(), name.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return std::isalnum(u) || std::strchr(kTokenSymbols, c) != nullptr;
    });
}

bool isValidHeaderValue(const std::string& value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        // Bytes 0x80 and above pass, so UTF-8 text in a value is allowed.
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

std::string lowercaseScheme(const std::string& url) {
    auto colon = url.find("://");
    if (colon == std::string::npos) return {};
    std::string scheme = url.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme;
}

// Any curl result not listed here becomes NSURLErrorUnknown.
long errorCodeForCurl(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return NSURLErrorTimedOut;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return NSURLErrorCannotFindHost;
        case CURLE_COULDNT_CONNECT: return NSURLErrorCannotConnectToHost;
        case CURLE_UNSUPPORTED_PROTOCOL: return NSURLErrorUnsupportedURL;
        case CURLE_URL_MALFORMAT: return NSURLErrorBadURL;
        case CURLE_TOO_MANY_REDIRECTS: return NSURLErrorHTTPTooManyRedirects;
        case CURLE_PEER_FAILED_VERIFICATION: return NSURLErrorServerCertificateUntrusted;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE: return NSURLErrorSecureConnectionFailed;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE: return NSURLErrorNetworkConnectionLost;
        case CURLE_WEIRD_SERVER_REPLY: return NSURLErrorBadServerResponse;
        case CURLE_ABORTED_BY_CALLBACK: return NSURLErrorCancelled;
        default: return NSURLErrorUnknown;
    }
}

NSErrorPtr makeURLError(long code, const std::string& description, const std::string& url) {
    auto error = NSError::make(NSURLErrorDomain, code, description);
    error->userInfo[NSURLErrorFailingURLStringErrorKey] = url;
    return error;
}

// curl_global_init runs once per process, before the first session creates its multi handle.
void ensureCurlInitialised() {
    static dispatch_once_t once;
    dispatch_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// False for a null error, and for any other domain or code.
bool NSURLErrorIsTimedOut(const NSErrorPtr& error) {
    return error && error->domain == NSURLErrorDomain && error->code == NSURLErrorTimedOut;
}

// Replaces the value of the first field that matches case-insensitively, keeping that field's
// original spelling. Otherwise the field is appended, so fields go out in the order they were
// first set.
void NSMutableURLRequest::setValue(const std::string& value, const std::string& field) {
    for (auto& header : headers_) {
        if (equalsIgnoringCase(header.first, field)) {
            header.second = value;
            return;
        }
    }
    headers_.emplace_back(field, value);
}

std::optional<std::string> NSMutableURLRequest::valueForHTTPHeaderField(const std::string& field) const {
    return findHeader(headers_, field);
}

std::optional<std::string> NSHTTPURLResponse::valueForHTTPHeaderField(const std::string& field) const {
    return findHeader(allHeaderFields, field);
}

// ---------------------------------------------------------------- task

struct NSURLSessionTask::Impl {
    // Taken from the session's counter, so identifiers start at 1 and are unique within one
    // session.
    uint64_t identifier = 0;
    NSMutableURLRequest request;
    // Weak, so a task that outlives its session does not keep the session alive; resume and cancel
    // then queue nothing.
    std::weak_ptr<NSURLSession::Impl> session;

    mutable std::mutex mutex;
    NSURLSessionTaskState state = NSURLSessionTaskState::Suspended;
    NSURLSessionCompletionHandler completion;  // emptied when it is handed to the callback queue

    // Takes the completion once; later calls get an empty one.
    NSURLSessionCompletionHandler takeCompletion() {
        std::lock_guard lock(mutex);
        // Marking the task Completed here also covers refused and cancelled tasks, so a later
        // cancel() returns at once.
        state = NSURLSessionTaskState::Completed;
        return std::move(completion);
    }
};

struct NSURLSession::Impl : std::enable_shared_from_this<NSURLSession::Impl> {
    // Per-transfer state owned by the transfers map. Its address is curl's callback user data, so
    // it must stay in place while its easy handle is in the multi handle.
    struct Transfer {
        std::shared_ptr<NSURLSessionTask::Impl> task;
        std::unique_ptr<CURL, EasyDeleter> easy;
        std::unique_ptr<curl_slist, SlistDeleter> headers;
        std::vector<uint8_t> received;
        std::vector<std::pair<std::string, std::string>> responseHeaders;
        // curl fills this with a detailed message on failure, and finishTransfer prefers it over
        // curl_easy_strerror.
        char errorBuffer[CURL_ERROR_SIZE] = {};
    };

    CURLM* multi = nullptr;
    dispatch_queue_t ioQueue;
    dispatch_queue_t callbackQueue;
    // Shared with queued completions, which may run after the session is gone; the destructor sets
    // it to false.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    // run() signals this when the loop ends, and the destructor waits on it.
    dispatch_semaphore_t loopEnded = dispatch_semaphore_create(0);

    mutable std::mutex mutex;  // guards the fields below
    NSURLSessionConfiguration configuration;
    // Handed over to the I/O loop, which swaps both lists out under the mutex each turn.
    std::deque<std::shared_ptr<NSURLSessionTask::Impl>> pendingStarts;
    std::vector<std::shared_ptr<NSURLSessionTask::Impl>> pendingCancels;
    bool stopping = false;

    // Owned by the I/O thread only.
    std::map<CURL*, std::unique_ptr<Transfer>> transfers;

    std::atomic<uint64_t> nextIdentifier{1};

    ~Impl() {
        if (multi) curl_multi_cleanup(multi);
    }

    // Whichever of finishing, cancelling or refusing reaches the task first takes its completion.
    // Every later call finds it empty and returns, so each completion runs at most once.
    void deliver(const std::shared_ptr<NSURLSessionTask::Impl>& task, std::optional<std::vector<uint8_t>> data,
                 NSHTTPURLResponsePtr response, NSErrorPtr error) {
        auto completion = task->takeCompletion();
        if (!completion) return;
        auto flag = alive;
        callbackQueue->async([flag, completion = std::move(completion), data = std::move(data),
                              response = std::move(response), error = std::move(error)]() mutable {
            // Once the session is gone nobody waits for answers any more.
            if (!flag->load()) return;
            completion(std::move(data), std::move(response), std::move(error));
        });
    }

    // Interrupts curl_multi_poll in run(), so queued starts, cancels or a stop are seen without
    // waiting out the one-second poll.
    void wake() {
        if (multi) curl_multi_wakeup(multi);
    }

    void enqueueStart(const std::shared_ptr<NSURLSessionTask::Impl>& task) {
        {
            std::lock_guard lock(mutex);
            pendingStarts.push_back(task);
        }
        wake();
    }

    void enqueueCancel(const std::shared_ptr<NSURLSessionTask::Impl>& task) {
        {
            std::lock_guard lock(mutex);
            pendingCancels.push_back(task);
        }
        wake();
    }

    // Appends each body chunk. Returning anything other than n would make curl abort the transfer.
    static size_t onBody(char* data, size_t size, size_t count, void* user) {
        auto* transfer = static_cast<Transfer*>(user);
        size_t n = size * count;
        transfer->received.insert(transfer->received.end(), data, data + n);
        return n;
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* user) {
        auto* transfer = static_cast<Transfer*>(user);
        size_t n = size * count;
        std::string line(data, n);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (line.rfind("HTTP/", 0) == 0) {
            // A new response begins (after a redirect or an interim answer).
            transfer->responseHeaders.clear();
            return n;
        }
        auto colon = line.find(':');
        // Lines without a colon, such as the empty line that ends the headers, are skipped.
        if (colon == std::string::npos) return n;
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        // Whitespace around the value is trimmed, so "Content-Type:  text/html \r\n" is stored as
        // name "Content-Type" and value "text/html"; the name is kept as sent.
        auto first = value.find_first_not_of(" \t");
        value = first == std::string::npos ? std::string() : value.substr(first);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        transfer->responseHeaders.emplace_back(std::move(name), std::move(value));
        return n;
    }

    // Checks the request before anything is sent; answers the error that refuses it, or nil.
    static NSErrorPtr validate(const NSMutableURLRequest& request) {
        std::string scheme = lowercaseScheme(request.URL);
        if (request.URL.empty() || scheme.empty()) {
            return makeURLError(NSURLErrorBadURL, "bad URL", request.URL);
        }
        if (scheme != "http" && scheme != "https") {
            return makeURLError(NSURLErrorUnsupportedURL, "unsupported URL", request.URL);
        }
        // Control characters or spaces in the URL are refused, so the URL cannot carry extra text
        // into the request line.
        if (!isValidHeaderValue(request.URL) || request.URL.find(' ') != std::string::npos) {
            return makeURLError(NSURLErrorBadURL, "bad URL", request.URL);
        }
        if (request.HTTPMethod.empty() || !isValidHeaderName(request.HTTPMethod)) {
            return makeURLError(NSURLErrorBadURL, "invalid HTTP method", request.URL);
        }
        for (const auto& [name, value] : request.allHTTPHeaderFields()) {
            if (!isValidHeaderName(name) || !isValidHeaderValue(value)) {
                return makeURLError(NSURLErrorBadURL, "invalid header field", request.URL);
            }
        }
        return nullptr;
    }

    void startTransfer(const std::shared_ptr<NSURLSessionTask::Impl>& task, double resourceTimeout) {
        const NSMutableURLRequest& request = task->request;
        // A refused request completes with its error on the callback queue without touching the
        // network.
        if (auto error = validate(request)) {
            deliver(task, std::nullopt, nullptr, std::move(error));
            return;
        }
        auto transfer = std::make_unique<Transfer>();
        transfer->task = task;
        transfer->easy.reset(curl_easy_init());
        CURL* easy = transfer->easy.get();
        if (!easy) {
            deliver(task, std::nullopt, nullptr, makeURLError(NSURLErrorUnknown, "out of resources", request.URL));
            return;
        }

        // The shorter of the request and resource timeouts, in whole milliseconds and at least 1.
        // For example, 30 s with a 10 s resource bound gives 10000 ms, and 0.0004 s rounds to 0
        // and becomes 1 ms.
        double seconds = request.timeoutInterval > 0 ? request.timeoutInterval : NSURLRequestDefaultTimeoutInterval;
        if (resourceTimeout > 0) seconds = std::min(seconds, resourceTimeout);
        long timeoutMs = std::max(1L, static_cast<long>(std::llround(seconds * 1000.0)));

        curl_easy_setopt(easy, CURLOPT_URL, request.URL.c_str());
        // Only http and https are allowed, also for redirect targets, matching the scheme check in
        // validate.
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 16L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        // NOSIGNAL keeps curl from using signals, such as an alarm for name-lookup timeouts, which
        // suits a multithreaded process.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs);
        // The same bound limits both the connection and the whole transfer.
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::onBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());

        const std::string& method = request.HTTPMethod;
        const auto& body = request.HTTPBody;
        // GET and HEAD send no body. Every other method is sent as a POST of HTTPBody, with the
        // method name replacing POST, so PUT or DELETE with an empty body sends zero bytes.
        if (method == "GET") {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            // The task keeps the request, so the body outlives the transfer.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
            if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        curl_slist* list = nullptr;
        for (const auto& [name, value] : request.allHTTPHeaderFields()) {
            // A field with an empty value is written as "Name;", which curl sends as a header with
            // no value; "Name:" would remove the header instead.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            list = curl_slist_append(list, line.c_str());
        }
        // Send only the fields the caller set: no form content type, no 100-continue round trip.
        if (!request.valueForHTTPHeaderField("Content-Type")) list = curl_slist_append(list, "Content-Type:");
        if (!request.valueForHTTPHeaderField("Expect")) list = curl_slist_append(list, "Expect:");
        // The list must outlive the handle's use of it, so the transfer owns it.
        transfer->headers.reset(list);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

        // On failure the transfer is dropped here, and its deleter cleans up the easy handle.
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
            deliver(task, std::nullopt, nullptr, makeURLError(NSURLErrorUnknown, "cannot start the request", request.URL));
            return;
        }
        // Keyed by the easy handle, so finishTransfer can find the transfer from curl's done
        // message.
        transfers.emplace(easy, std::move(transfer));
    }

    // The transfer is moved out of the map before its handle is removed, so its buffers stay valid
    // while the response is built.
    void finishTransfer(CURL* easy, CURLcode result) {
        auto it = transfers.find(easy);
        if (it == transfers.end()) return;
        std::unique_ptr<Transfer> transfer = std::move(it->second);
        transfers.erase(it);
        curl_multi_remove_handle(multi, easy);

        // Only transport failures become errors. An HTTP status such as 404 arrives as a normal
        // response, with its statusCode and body.
        if (result != CURLE_OK) {
            std::string description =
                transfer->errorBuffer[0] ? std::string(transfer->errorBuffer) : std::string(curl_easy_strerror(result));
            deliver(transfer->task, std::nullopt, nullptr,
                    makeURLError(errorCodeForCurl(result), description, transfer->task->request.URL));
            return;
        }
        auto response = std::make_shared<NSHTTPURLResponse>();
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        char* effective = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
        response->statusCode = status;
        // The URL after any redirects, when curl reports one.
        response->URL = effective ? effective : transfer->task->request.URL;
        response->allHeaderFields = std::move(transfer->responseHeaders);
        deliver(transfer->task, std::move(transfer->received), std::move(response), nullptr);
    }

    // The transfer may already be gone, for example when it has finished. The cancelled error then
    // finds an empty completion and is dropped.
    void cancelTransfer(const std::shared_ptr<NSURLSessionTask::Impl>& task) {
        for (auto it = transfers.begin(); it != transfers.end(); ++it) {
            if (it->second->task == task) {
                curl_multi_remove_handle(multi, it->first);
                transfers.erase(it);
                break;
            }
        }
        deliver(task, std::nullopt, nullptr, makeURLError(NSURLErrorCancelled, "cancelled", task->request.URL));
    }

    void run() {
        for (;;) {
            std::deque<std::shared_ptr<NSURLSessionTask::Impl>> starts;
            std::vector<std::shared_ptr<NSURLSessionTask::Impl>> cancels;
            double resourceTimeout = 0;
            {
                std::lock_guard lock(mutex);
                // Checked before any work is taken, so nothing queued is started after a stop.
                if (stopping) break;
                starts.swap(pendingStarts);
                cancels.swap(pendingCancels);
                // Read each turn, so a new configuration applies to transfers started after
                // setConfiguration.
                resourceTimeout = configuration.timeoutIntervalForResource;
            }
            // Starts come before cancels, so a task resumed and cancelled between two turns is
            // started first and then found by its cancel.
            for (const auto& task : starts) startTransfer(task, resourceTimeout);
            for (const auto& task : cancels) cancelTransfer(task);

            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg == CURLMSG_DONE) finishTransfer(message->easy_handle, message->data.result);
            }
            // Waits up to one second for socket activity or wake(); the timeout also lets curl's
            // own timers run.
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        // Transfers still running when the session stops are removed without any completion.
        for (auto& [easy, transfer] : transfers) curl_multi_remove_handle(multi, easy);
        transfers.clear();
        dispatch_semaphore_signal(loopEnded);
    }
};

// ---------------------------------------------------------------- task methods

NSURLSessionTask::NSURLSessionTask(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
NSURLSessionTask::~NSURLSessionTask() = default;

uint64_t NSURLSessionTask::taskIdentifier() const { return impl_->identifier; }

// Read under the task mutex, because the I/O loop changes the state from another thread.
NSURLSessionTaskState NSURLSessionTask::state() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state;
}

const NSMutableURLRequest& NSURLSessionTask::originalRequest() const { return impl_->request; }

void NSURLSessionTask::resume() {
    {
        std::lock_guard lock(impl_->mutex);
        // Only a suspended task starts, so a second resume, or one after cancel, does nothing.
        if (impl_->state != NSURLSessionTaskState::Suspended) return;
        impl_->state = NSURLSessionTaskState::Running;
    }
    if (auto session = impl_->session.lock()) {
        session->enqueueStart(impl_);
    }
}

void NSURLSessionTask::cancel() {
    bool wasSuspended = false;
    {
        std::lock_guard lock(impl_->mutex);
        // Canceling is set before the session is contacted, so a repeated cancel returns here.
        if (impl_->state == NSURLSessionTaskState::Completed || impl_->state == NSURLSessionTaskState::Canceling) return;
        wasSuspended = impl_->state == NSURLSessionTaskState::Suspended;
        impl_->state = NSURLSessionTaskState::Canceling;
    }
    auto session = impl_->session.lock();
    if (!session) return;
    // A suspended task never reached the I/O loop, so its cancellation is delivered directly. A
    // running task is handed to the loop, which owns the transfers map.
    if (wasSuspended) {
        session->deliver(impl_, std::nullopt, nullptr,
                         makeURLError(NSURLErrorCancelled, "cancelled", impl_->request.URL));
    } else {
        session->enqueueCancel(impl_);
    }
}

// ---------------------------------------------------------------- session

std::shared_ptr<NSURLSession> NSURLSession::sharedSession() {
    // Never destroyed: completions may still run while the process exits.
    static Immortal<std::shared_ptr<NSURLSession>> shared(std::make_shared<NSURLSession>());
    return *shared;
}

// The I/O loop starts at once on its own queue and holds a reference to the Impl, so the Impl
// lives until the loop has ended.
NSURLSession::NSURLSession(NSURLSessionConfiguration configuration) : impl_(std::make_shared<Impl>()) {
    ensureCurlInitialised();
    impl_->configuration = configuration;
    impl_->multi = curl_multi_init();
    impl_->ioQueue = dispatch_queue_create("com.zembrix.urlsession.io");
    impl_->callbackQueue = dispatch_queue_create("com.zembrix.urlsession.callback");
    auto impl = impl_;
    impl_->ioQueue->async([impl] { impl->run(); });
}

// Clears alive first so queued completions are dropped, then asks the loop to stop and blocks
// until run() has signalled.
NSURLSession::~NSURLSession() {
    impl_->alive->store(false);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake();
    dispatch_semaphore_wait(impl_->loopEnded, DISPATCH_TIME_FOREVER);
}

// The task is created suspended; nothing is sent until resume().
std::shared_ptr<NSURLSessionDataTask> NSURLSession::dataTaskWithRequest(const NSMutableURLRequest& request,
                                                                        NSURLSessionCompletionHandler completion) {
    auto impl = std::make_shared<NSURLSessionTask::Impl>();
    impl->identifier = impl_->nextIdentifier.fetch_add(1);
    impl->request = request;
    impl->session = impl_;
    impl->completion = std::move(completion);
    return std::make_shared<NSURLSessionTask>(std::move(impl));
}

// Copies the request and puts bodyData in as its HTTPBody; from then on it is an ordinary data
// task.
std::shared_ptr<NSURLSessionUploadTask> NSURLSession::uploadTaskWithRequest(const NSMutableURLRequest& request,
                                                                            std::vector<uint8_t> bodyData,
                                                                            NSURLSessionCompletionHandler completion) {
    NSMutableURLRequest withBody = request;
    withBody.HTTPBody = std::move(bodyData);
    return dataTaskWithRequest(withBody, std::move(completion));
}

NSURLSessionConfiguration NSURLSession::configuration() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->configuration;
}

// Takes effect for the transfers the loop starts after this call.
void NSURLSession::setConfiguration(const NSURLSessionConfiguration& configuration) {
    std::lock_guard lock(impl_->mutex);
    impl_->configuration = configuration;
}

dispatch_queue_t NSURLSession::delegateQueue() const { return impl_->callbackQueue; }
