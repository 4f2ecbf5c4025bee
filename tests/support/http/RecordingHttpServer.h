#pragma once
// A local HTTP server (cpp-httplib on 127.0.0.1, ephemeral port) that records every request
// (method, target, headers, raw body as sent) and answers each path as the test tells it:
// any status and body, after an optional stall. Stalls end early when the server stops.
// httplib itself answers 400, unrecorded, to a request target holding two "?".

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trvtest {

struct RecordedRequest {
    std::string method;
    std::string target;  // raw request target: path and query as sent
    std::string path;    // decoded path without the query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // raw bytes as sent (never inflated or parsed)
    std::chrono::steady_clock::time_point receivedAt;

    std::optional<std::string> header(const std::string& name) const;  // case-insensitive
    std::vector<uint8_t> bodyBytes() const { return {body.begin(), body.end()}; }
};

struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;  // extra answer fields (e.g. Location)
    std::chrono::milliseconds stall{0};                          // wait this long before answering

    static Reply with(int status, std::string body = {}) {
        Reply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }
    static Reply stalled(std::chrono::milliseconds stall, int status = 200, std::string body = {}) {
        Reply r = with(status, std::move(body));
        r.stall = stall;
        return r;
    }
    // Answers only once the test releases the stalls (or the server stops): a client's time-out
    // then never races the answer, however slowly a loaded machine runs the client.
    static Reply hanging(int status = 200, std::string body = {}) {
        return stalled(std::chrono::minutes(10), status, std::move(body));
    }
    static Reply redirect(std::string location, int status = 302) {
        Reply r = with(status);
        r.headers.emplace_back("Location", std::move(location));
        return r;
    }
};

class RecordingHttpServer {
public:
    RecordingHttpServer();
    ~RecordingHttpServer();
    RecordingHttpServer(const RecordingHttpServer&) = delete;
    RecordingHttpServer& operator=(const RecordingHttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by the path (and query).
    std::string url(const std::string& pathAndQuery) const;

    // Replies for one path (the decoded path, without the query). A list is used in turn,
    // its last entry repeating. Paths without a reply answer the default (200, empty body).
    void setReply(const std::string& path, Reply reply);
    void setReplies(const std::string& path, std::vector<Reply> replies);
    void setDefaultReply(Reply reply);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requestsTo(const std::string& path) const;
    // Waits until at least `count` requests (to `path`, when given) were recorded.
    bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;
    bool waitForRequestsTo(const std::string& path, size_t count, std::chrono::milliseconds timeout) const;

    // Ends every stall now; stalls that start later still wait.
    void releaseStalls();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
    int port_ = 0;
};

// A loopback port that refuses every connection for as long as the object lives: the socket is
// bound (so no one else gets the port) but never listens.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return port_; }
    std::string url(const std::string& pathAndQuery) const;

private:
    int fd_ = -1;
    int port_ = 0;
};

// A loopback TCP listener that accepts connections (and closes them) on a worker, counting them.
class TcpListener {
public:
    TcpListener();
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    int port() const { return port_; }
    int acceptedCount() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
    int port_ = 0;
};

// A loopback port on which connection attempts hang: the listener's accept queue is kept full,
// so the kernel drops new connection requests until the object goes away.
class StallingPort {
public:
    StallingPort();
    ~StallingPort();
    StallingPort(const StallingPort&) = delete;
    StallingPort& operator=(const StallingPort&) = delete;
    int port() const { return port_; }
    bool ready() const { return ready_; }

private:
    int listenFd_ = -1;
    std::vector<int> fillers_;
    int port_ = 0;
    bool ready_ = false;
};

// An https server on 127.0.0.1 with a fresh self-signed certificate (trusted by nobody): a client
// that checks certificates must refuse it. Counts the requests that got through.
class UntrustedHttpsServer {
public:
    UntrustedHttpsServer();
    ~UntrustedHttpsServer();
    UntrustedHttpsServer(const UntrustedHttpsServer&) = delete;
    UntrustedHttpsServer& operator=(const UntrustedHttpsServer&) = delete;
    int port() const { return port_; }
    std::string url(const std::string& pathAndQuery) const;
    int requestCount() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace trvtest
