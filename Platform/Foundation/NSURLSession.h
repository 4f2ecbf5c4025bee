#pragma once
// The shared HTTP session, backed by libcurl's multi interface on one I/O thread.
// Each task carries its own time-out; completions run one at a time on the session's serial
// callback queue, never on the I/O thread. An answer with any status code is an answer, not
// an error; errors are transport failures in NSURLErrorDomain, a time-out being
// NSURLErrorTimedOut. Only http and https are spoken (redirects included), with certificate
// and host-name checks on.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/NSError.h"

inline constexpr const char* NSURLErrorDomain = "NSURLErrorDomain";
inline constexpr const char* NSURLErrorFailingURLStringErrorKey = "NSErrorFailingURLStringKey";

enum NSURLErrorCode : long {
    NSURLErrorUnknown = -1,
    NSURLErrorCancelled = -999,
    NSURLErrorBadURL = -1000,
    NSURLErrorTimedOut = -1001,
    NSURLErrorUnsupportedURL = -1002,
    NSURLErrorCannotFindHost = -1003,
    NSURLErrorCannotConnectToHost = -1004,
    NSURLErrorNetworkConnectionLost = -1005,
    NSURLErrorHTTPTooManyRedirects = -1007,
    NSURLErrorBadServerResponse = -1011,
    NSURLErrorSecureConnectionFailed = -1200,
    NSURLErrorServerCertificateUntrusted = -1202,
};

enum NSURLRequestCachePolicy : unsigned long {
    NSURLRequestUseProtocolCachePolicy = 0,
    NSURLRequestReloadIgnoringLocalCacheData = 1,
    NSURLRequestReturnCacheDataElseLoad = 2,
    NSURLRequestReturnCacheDataDontLoad = 3,
    NSURLRequestReloadIgnoringLocalAndRemoteCacheData = 4,
    NSURLRequestReloadRevalidatingCacheData = 5,
};

// The platform's default request time-out, in seconds.
inline constexpr double NSURLRequestDefaultTimeoutInterval = 60.0;

// True when the error is a request that ran out of time.
bool NSURLErrorIsTimedOut(const NSErrorPtr& error);

// A request: address, method, header fields, body, time-out in seconds and cache policy.
// There is no local cache, so every policy loads from the network.
class NSMutableURLRequest {
public:
    NSMutableURLRequest() = default;
    explicit NSMutableURLRequest(std::string url,
                                 NSURLRequestCachePolicy cachePolicy = NSURLRequestUseProtocolCachePolicy,
                                 double timeoutInterval = NSURLRequestDefaultTimeoutInterval)
        : URL(std::move(url)), cachePolicy(cachePolicy), timeoutInterval(timeoutInterval) {}

    std::string URL;
    std::string HTTPMethod = "GET";
    std::vector<uint8_t> HTTPBody;
    NSURLRequestCachePolicy cachePolicy = NSURLRequestUseProtocolCachePolicy;
    double timeoutInterval = NSURLRequestDefaultTimeoutInterval;

    // Sets a header field, replacing one of the same name (names compare case-insensitively).
    void setValue(const std::string& value, const std::string& field);
    std::optional<std::string> valueForHTTPHeaderField(const std::string& field) const;
    const std::vector<std::pair<std::string, std::string>>& allHTTPHeaderFields() const { return headers_; }

private:
    std::vector<std::pair<std::string, std::string>> headers_;
};
using NSURLRequest = NSMutableURLRequest;

class NSHTTPURLResponse {
public:
    std::string URL;  // the final address, after redirects
    long statusCode = 0;
    std::vector<std::pair<std::string, std::string>> allHeaderFields;

    std::optional<std::string> valueForHTTPHeaderField(const std::string& field) const;
};
using NSHTTPURLResponsePtr = std::shared_ptr<const NSHTTPURLResponse>;

// data: the body received (nullopt on error); response: nil on error; error: nil on an answer.
using NSURLSessionCompletionHandler =
    std::function<void(std::optional<std::vector<uint8_t>> data, NSHTTPURLResponsePtr response, NSErrorPtr error)>;

enum class NSURLSessionTaskState { Suspended, Running, Canceling, Completed };

class NSURLSession;

// A task is created suspended; resume() starts it. Its completion runs exactly once.
class NSURLSessionTask {
public:
    ~NSURLSessionTask();
    NSURLSessionTask(const NSURLSessionTask&) = delete;
    NSURLSessionTask& operator=(const NSURLSessionTask&) = delete;

    uint64_t taskIdentifier() const;
    NSURLSessionTaskState state() const;
    const NSMutableURLRequest& originalRequest() const;
    void resume();
    // Ends the task with NSURLErrorCancelled unless it has already completed.
    void cancel();

    struct Impl;
    explicit NSURLSessionTask(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};
using NSURLSessionDataTask = NSURLSessionTask;
using NSURLSessionUploadTask = NSURLSessionTask;

struct NSURLSessionConfiguration {
    // Upper bound in seconds on the whole life of any one task (the platform's resource
    // time-out); a task's own timeoutInterval applies when it is shorter.
    double timeoutIntervalForResource = 7 * 24 * 3600.0;
};

class NSURLSession {
public:
    // The process-wide session.
    static std::shared_ptr<NSURLSession> sharedSession();

    explicit NSURLSession(NSURLSessionConfiguration configuration = {});
    ~NSURLSession();
    NSURLSession(const NSURLSession&) = delete;
    NSURLSession& operator=(const NSURLSession&) = delete;

    std::shared_ptr<NSURLSessionDataTask> dataTaskWithRequest(const NSMutableURLRequest& request,
                                                              NSURLSessionCompletionHandler completion);
    // Sends bodyData as the request body (any HTTPBody of the request is replaced).
    std::shared_ptr<NSURLSessionUploadTask> uploadTaskWithRequest(const NSMutableURLRequest& request,
                                                                  std::vector<uint8_t> bodyData,
                                                                  NSURLSessionCompletionHandler completion);

    NSURLSessionConfiguration configuration() const;
    // Replaces the configuration for tasks resumed from now on.
    void setConfiguration(const NSURLSessionConfiguration& configuration);
    // The serial queue every completion runs on.
    dispatch_queue_t delegateQueue() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};
