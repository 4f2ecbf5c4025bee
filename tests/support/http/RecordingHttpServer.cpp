/*
 * Runs loopback test servers. The recorder wraps cpp-httplib: a pre-routing hook renames the two
 * body-shaping fields, and a catch-all route for six methods records each request, picks its
 * reply, optionally stalls, then answers. Its Impl is shared by the test thread, httplib's handler
 * threads and a dispatch queue that runs the blocking listen and signals a semaphore when it
 * returns. The destructor wakes stalled handlers before stopping the listen. The other classes use
 * raw sockets: a bound port that never listens, a polling accept loop that counts and closes
 * connections, a listener whose accept queue is filled, and an https server with a throwaway
 * self-signed certificate.
 */
#include "tests/support/http/RecordingHttpServer.h"
#include "tests/support/EventWait.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>

#include "Platform/Dispatch/Dispatch.h"

namespace trvtest {

namespace {

// Compares lengths first, then bytes after tolower; the unsigned char cast keeps bytes above 127
// from reaching tolower as negative values.
bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// httplib would inflate a gzip body and parse a multipart one; the recorder keeps the bytes as
// sent, so these two fields are set aside before the body is read and put back when recording.
constexpr const char* kHiddenPrefix = "X-Recorder-Hidden-";
const char* kHiddenFields[] = {"Content-Encoding", "Content-Type"};

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

int boundPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// Throws on failure, closing the socket first when bind fails.
int bindLoopback() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in addr = loopback(0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        throw std::runtime_error("bind");
    }
    return fd;
}

// One request per connection, answered with "Connection: close": no idle connection is left for
// stop() to wait on. The request itself is awaited as long as httplib's default allows: with no
// wait at all, a client that a loaded machine holds up for a few milliseconds between its connect
// and its request found the connection closed unanswered ("Empty reply from server").
void serveOneRequestPerConnection(httplib::Server& server) {
    // Allowing at most one request per kept-alive connection makes httplib close each connection
    // after its first answer.
    server.set_keep_alive_max_count(1);
    server.set_keep_alive_timeout(5);
}

// stop() acts only on a listener that is already running: one stopped before its queue got to
// listen_after_bind() would accept for ever. The stop is repeated until the listen has ended.
void stopListening(httplib::Server& server, const dispatch_semaphore_t& listenEnded) {
    // Retries every 20 ms, so a stop issued before the listen loop started is repeated once the
    // loop runs.
    server.stop();
    while (dispatch_semaphore_wait(listenEnded, dispatch_time(DISPATCH_TIME_NOW, 20 * NSEC_PER_MSEC)) != 0) server.stop();
}

}  // namespace

// With duplicate names the first recorded field wins; returns nullopt when none matches.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (sameName(key, name)) return value;
    }
    return std::nullopt;
}

// The mutex guards every field below it. changed is notified on each new record, on releaseStalls
// and on shutdown, and it serves both the stall waits and the tests' waits for requests.
struct RecordingHttpServer::Impl {
    httplib::Server server;
    dispatch_queue_t listenQueue = dispatch_queue_create("test.httpserver");
    dispatch_semaphore_t listenEnded = dispatch_semaphore_create(0);

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<RecordedRequest> recorded;
    std::map<std::string, std::vector<Reply>> replies;
    std::map<std::string, size_t> replyIndex;
    Reply defaultReply;
    // A stalled handler remembers this value on arrival and wakes when it changes, which is how
    // releaseStalls ends only the stalls already in progress.
    uint64_t stallGeneration = 0;
    bool stopping = false;

    // Called with the mutex held. The per-path index clamps to the last entry: with two replies,
    // requests one to three get entries 0, 1 and 1. A missing path or an empty list gives the
    // default reply.
    Reply nextReply(const std::string& path) {
        auto it = replies.find(path);
        if (it == replies.end() || it->second.empty()) return defaultReply;
        // operator[] starts a path's index at 0 on its first request.
        size_t& index = replyIndex[path];
        Reply reply = it->second[std::min(index, it->second.size() - 1)];
        ++index;
        return reply;
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest record;
        record.method = req.method;
        record.target = req.target;
        record.path = req.path;
        record.body = req.body;
        record.receivedAt = std::chrono::steady_clock::now();
        const std::string prefix = kHiddenPrefix;
        for (const auto& [key, value] : req.headers) {
            // A field under the prefix is recorded under its original name, so
            // X-Recorder-Hidden-Content-Type becomes Content-Type. A field still named
            // Content-Type or Content-Encoding is left out, which keeps only the value the client
            // sent.
            if (key.size() > prefix.size() && sameName(key.substr(0, prefix.size()), prefix)) {
                record.headers.emplace_back(key.substr(prefix.size()), value);
            } else if (!std::any_of(std::begin(kHiddenFields), std::end(kHiddenFields),
                                    [&name = key](const char* f) { return sameName(name, f); })) {
                record.headers.emplace_back(key, value);
            }
        }
        Reply reply;
        uint64_t generation = 0;
        {
            std::lock_guard lock(mutex);
            // Choosing the reply and recording the request in one critical section keeps the
            // recorded order equal to the order in which replies were handed out.
            reply = nextReply(record.path);
            generation = stallGeneration;
            recorded.push_back(std::move(record));
        }
        changed.notify_all();
        if (reply.stall.count() > 0) {
            std::unique_lock lock(mutex);
            // Ends when the stall elapses, when the destructor sets stopping, or when
            // releaseStalls bumps the generation; any other notification only re-checks the
            // predicate.
            changed.wait_for(lock, reply.stall, [&] { return stopping || stallGeneration != generation; });
        }
        res.status = reply.status;
        for (const auto& [key, value] : reply.headers) res.set_header(key, value);
        res.set_content(reply.body, reply.contentType.c_str());
    }
};

// Configures the routes before bind_to_any_port, then hands the blocking listen to the dispatch
// queue; port_ is set once the constructor returns.
RecordingHttpServer::RecordingHttpServer() : impl_(std::make_shared<Impl>()) {
    auto* impl = impl_.get();
    serveOneRequestPerConnection(impl->server);
    impl->server.set_pre_routing_handler([](const httplib::Request& creq, httplib::Response&) {
        // The request object is the server's own, non-const local; only its view is const here.
        auto& req = const_cast<httplib::Request&>(creq);
        for (const char* field : kHiddenFields) {
            if (!req.has_header(field)) continue;
            std::string value = req.get_header_value(field);
            req.headers.erase(field);
            req.headers.emplace(std::string(kHiddenPrefix) + field, value);
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // The handler holds a raw pointer. The listen task's shared copy of impl_ keeps Impl alive
    // while that task runs.
    auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
    impl->server.Get(".*", handler);
    impl->server.Post(".*", handler);
    impl->server.Put(".*", handler);
    impl->server.Delete(".*", handler);
    impl->server.Patch(".*", handler);
    impl->server.Options(".*", handler);
    port_ = impl->server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("RecordingHttpServer: cannot bind");
    auto keep = impl_;
    impl->listenQueue->async([keep] {
        keep->server.listen_after_bind();
        dispatch_semaphore_signal(keep->listenEnded);
    });
}

// Sets stopping and notifies before stopping the listen, so a stalled handler answers at once
// instead of holding its connection for the rest of its stall.
RecordingHttpServer::~RecordingHttpServer() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    stopListening(impl_->server, impl_->listenEnded);
}

std::string RecordingHttpServer::url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
}

void RecordingHttpServer::setReply(const std::string& path, Reply reply) { setReplies(path, {std::move(reply)}); }

void RecordingHttpServer::setReplies(const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lock(impl_->mutex);
    impl_->replies[path] = std::move(replies);
    // Resetting the index makes the new list start again from its first entry.
    impl_->replyIndex[path] = 0;
}

void RecordingHttpServer::setDefaultReply(Reply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->defaultReply = std::move(reply);
}

std::vector<RecordedRequest> RecordingHttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

std::vector<RecordedRequest> RecordingHttpServer::requestsTo(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->recorded) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}

bool RecordingHttpServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Returns false if fewer than count requests have been recorded when the wait that eventWait
    // derives from timeout ends.
    return impl_->changed.wait_for(lock, trv::test::eventWait(timeout), [&] { return impl_->recorded.size() >= count; });
}

bool RecordingHttpServer::waitForRequestsTo(const std::string& path, size_t count,
                                            std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, trv::test::eventWait(timeout), [&] {
        return static_cast<size_t>(std::count_if(impl_->recorded.begin(), impl_->recorded.end(),
                                                 [&](const RecordedRequest& r) { return r.path == path; })) >= count;
    });
}

void RecordingHttpServer::releaseStalls() {
    {
        std::lock_guard lock(impl_->mutex);
        // Only stalls that captured the old generation see the change; stalls that start later
        // capture the new value and still wait.
        ++impl_->stallGeneration;
    }
    impl_->changed.notify_all();
}

// ---------------------------------------------------------------- RefusingPort

RefusingPort::RefusingPort() {
    fd_ = bindLoopback();
    port_ = boundPort(fd_);
}

RefusingPort::~RefusingPort() {
    if (fd_ >= 0) close(fd_);
}

std::string RefusingPort::url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
}

// ---------------------------------------------------------------- TcpListener

struct TcpListener::Impl {
    int fd = -1;
    std::atomic<bool> stopping{false};
    std::atomic<int> accepted{0};
    dispatch_queue_t queue = dispatch_queue_create("test.tcplistener");
    dispatch_semaphore_t ended = dispatch_semaphore_create(0);

    // Polls with a 20 ms timeout, so the stopping flag is rechecked at least that often. Each
    // accepted connection is counted and closed at once.
    void run() {
        while (!stopping.load()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    accepted.fetch_add(1);
                    close(client);
                }
            }
        }
        dispatch_semaphore_signal(ended);
    }
};

TcpListener::TcpListener() : impl_(std::make_shared<Impl>()) {
    impl_->fd = bindLoopback();
    // A backlog of 16 queues connections while run() is between polls.
    if (listen(impl_->fd, 16) != 0) throw std::runtime_error("listen");
    port_ = boundPort(impl_->fd);
    auto keep = impl_;
    impl_->queue->async([keep] { keep->run(); });
}

// Waits for run() to signal its end before closing fd, so the loop never polls or accepts on a
// closed descriptor.
TcpListener::~TcpListener() {
    impl_->stopping.store(true);
    dispatch_semaphore_wait(impl_->ended, DISPATCH_TIME_FOREVER);
    close(impl_->fd);
}

int TcpListener::acceptedCount() const { return impl_->accepted.load(); }

// ---------------------------------------------------------------- StallingPort

StallingPort::StallingPort() {
    listenFd_ = bindLoopback();
    // A backlog of 0 keeps the accept queue as short as the kernel allows, so few fillers are
    // needed; nothing ever accepts on this socket.
    if (listen(listenFd_, 0) != 0) throw std::runtime_error("listen");
    port_ = boundPort(listenFd_);
    sockaddr_in addr = loopback(port_);
    // Fill the accept queue: once a connection no longer completes, the queue is full.
    for (int i = 0; i < 16 && !ready_; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        bool connected = rc == 0;
        // A non-blocking connect reports EINPROGRESS. A connection that completes within 200 ms
        // with SO_ERROR 0 counts as queued, and one that does not marks the queue as full.
        if (!connected && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 200) > 0) {
                int err = 0;
                socklen_t len = sizeof(err);
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                connected = err == 0;
            }
        }
        if (connected) {
            fillers_.push_back(fd);
        } else {
            close(fd);
            // ready_ becomes true only once an attempt fails. If all 16 attempts connect, or
            // socket() fails, it stays false.
            ready_ = true;
        }
    }
}

StallingPort::~StallingPort() {
    for (int fd : fillers_) close(fd);
    if (listenFd_ >= 0) close(listenFd_);
}

// ---------------------------------------------------------------- UntrustedHttpsServer

namespace {

// Writes a self-signed certificate for 127.0.0.1 and its key into `folder`.
void writeSelfSignedCertificate(const std::filesystem::path& folder) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert) throw std::runtime_error("openssl");
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    FILE* certFile = std::fopen((folder / "cert.pem").c_str(), "w");
    FILE* keyFile = std::fopen((folder / "key.pem").c_str(), "w");
    if (certFile) PEM_write_X509(certFile, cert);
    if (keyFile) PEM_write_PrivateKey(keyFile, key, nullptr, nullptr, 0, nullptr, nullptr);
    if (certFile) std::fclose(certFile);
    if (keyFile) std::fclose(keyFile);
    X509_free(cert);
    EVP_PKEY_free(key);
}

std::filesystem::path makeTempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trv-https-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    return pattern;
}

}  // namespace

// Owns the temporary folder: the SSL server loads cert.pem and key.pem from it when constructed,
// and the destructor removes the folder with both files.
struct UntrustedHttpsServer::Impl {
    explicit Impl(const std::filesystem::path& folder)
        : folder(folder), server((folder / "cert.pem").c_str(), (folder / "key.pem").c_str()) {}
    ~Impl() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::filesystem::path folder;
    httplib::SSLServer server;
    std::atomic<int> requests{0};
    dispatch_queue_t listenQueue = dispatch_queue_create("test.httpsserver");
    dispatch_semaphore_t listenEnded = dispatch_semaphore_create(0);
};

UntrustedHttpsServer::UntrustedHttpsServer() {
    // The certificate must be written before Impl exists, since the server reads the files in
    // Impl's constructor.
    auto folder = makeTempFolder();
    writeSelfSignedCertificate(folder);
    impl_ = std::make_shared<Impl>(folder);
    auto* impl = impl_.get();
    serveOneRequestPerConnection(impl->server);
    // Only GET is routed, and each request that reaches this handler is counted.
    impl->server.Get(".*", [impl](const httplib::Request&, httplib::Response& res) {
        impl->requests.fetch_add(1);
        res.set_content("secret", "text/plain");
    });
    port_ = impl->server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("UntrustedHttpsServer: cannot bind");
    auto keep = impl_;
    impl->listenQueue->async([keep] {
        keep->server.listen_after_bind();
        dispatch_semaphore_signal(keep->listenEnded);
    });
}

UntrustedHttpsServer::~UntrustedHttpsServer() {
    stopListening(impl_->server, impl_->listenEnded);
}

std::string UntrustedHttpsServer::url(const std::string& pathAndQuery) const {
    return "https://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
}

int UntrustedHttpsServer::requestCount() const { return impl_->requests.load(); }

}  // namespace trvtest
