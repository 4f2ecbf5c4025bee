// The shared HTTP session against a local recording server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/NSURLSession.h"
#include "tests/support/http/RecordingHttpServer.h"

using namespace std::chrono_literals;
using trvtest::RecordingHttpServer;
using trvtest::Reply;

namespace {

// Everything the completion handler is given, plus the label of the dispatch queue it ran on, so a
// test can check where completions are delivered.
struct Outcome {
    std::optional<std::vector<uint8_t>> data;
    NSHTTPURLResponsePtr response;
    NSErrorPtr error;
    std::string queueLabel;
};

// Runs one task and waits for its completion (bounded).
Outcome run(NSURLSession& session, const NSMutableURLRequest& request) {
    // The promise is shared with the handler, so a completion that comes after the 10 s wait has
    // given up still has a live promise to set.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    auto task = session.dataTaskWithRequest(request, [promise](auto data, auto response, auto error) {
        promise->set_value({std::move(data), std::move(response), std::move(error), dispatch_current_queue_label()});
    });
    task->resume();
    // On time-out the test is failed and an empty Outcome is returned, so the caller's later
    // checks fail instead of the test hanging.
    if (future.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "no completion for " << request.URL;
        return {};
    }
    return future.get();
}

// "<nil>" keeps an absent body apart from an empty one in failure messages.
std::string text(const std::optional<std::vector<uint8_t>>& data) {
    return data ? std::string(data->begin(), data->end()) : std::string("<nil>");
}


// A server that keeps its first connection open after answering, then closes it, unanswered, once
// the next request has arrived on it: what a server whose idle time-out ends just as a client
// sends does. The request is then answered on a new connection.
class DroppingKeepAliveServer {
public:
    // Binding loopback with a zeroed port lets the kernel pick a free one, which is read back
    // through getsockname. serve then runs once on its own dispatch queue.
    DroppingKeepAliveServer() {
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listenFd_, 4) != 0)
            throw std::runtime_error("listen");
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        queue_->async([this] { serve(); });
    }
    // stopping_ ends any acceptOne poll within 20 ms. Waiting on ended_ before closing the
    // listening socket keeps serve from using a closed descriptor. A read already under way can
    // still hold the destructor for up to the 5 s receive time-out.
    ~DroppingKeepAliveServer() {
        stopping_ = true;
        ended_.get_future().wait();
        close(listenFd_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int accepted() const { return accepted_.load(); }
    // The requests answered, as received (head and body).
    std::vector<std::string> answered() const {
        std::lock_guard lock(mutex_);
        return answered_;
    }

    // The request read on the kept connection and left unanswered.
    std::string dropped() const {
        std::lock_guard lock(mutex_);
        return dropped_;
    }

private:
    // Polls in 20 ms steps so that a set stopping_ is seen, and a failed accept4 just tries again.
    // It returns -1 only once stopping.
    int acceptOne() {
        while (!stopping_) {
            pollfd p{listenFd_, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                accepted_.fetch_add(1);
                const timeval bound{5, 0};
                // The 5 s receive time-out keeps readRequest from blocking serve forever on a
                // client that sends nothing.
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
                return fd;
            }
        }
        return -1;
    }
    // One whole request (head, then a body of its Content-Length), or empty when the peer is gone.
    static std::string readRequest(int fd) {
        std::string in;
        char buffer[4096];
        size_t bodyLength = std::string::npos;
        size_t headEnd = std::string::npos;
        // Loops until the head's blank line is found and the body after its 4 bytes is complete.
        // bodyLength is only used once headEnd is set, so npos never enters the sum. For example,
        // a head ending at 100 with "Content-Length: 4" needs 108 bytes.
        while (headEnd == std::string::npos || in.size() < headEnd + 4 + bodyLength) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            // End of stream, an error or the receive time-out all give an empty result, dropping
            // any partial request.
            if (n <= 0) return {};
            in.append(buffer, static_cast<size_t>(n));
            if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
                const auto field = in.find("Content-Length: ");
                // The field is matched exactly, case and space included, and only inside the head.
                // 16 is the length of "Content-Length: ", and without the field the body is taken
                // as empty.
                bodyLength = field != std::string::npos && field < headEnd ? std::stoul(in.substr(field + 16)) : 0;
            }
        }
        return in;
    }
    // The request is recorded before the reply goes out, so answered() already lists it when the
    // client gets the reply. The write's result is ignored.
    void answer(int fd, const std::string& request, const std::string& body, bool keepAlive) {
        {
            std::lock_guard lock(mutex_);
            answered_.push_back(request);
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\nConnection: " + (keepAlive ? "keep-alive" : "close") + "\r\n\r\n" + body;
        (void)!write(fd, reply.data(), reply.size());
    }
    // The fixed script: answer the first request on the first connection and keep it open, read
    // the next request there and close without answering, then answer one request on a second
    // connection and close. ended_ is set on every path, including when stopping ends acceptOne
    // early.
    void serve() {
        if (const int first = acceptOne(); first >= 0) {
            if (const auto request = readRequest(first); !request.empty()) answer(first, request, "first", true);
            const auto dropped = readRequest(first);  // the next request on the kept connection, never answered
            {
                std::lock_guard lock(mutex_);
                dropped_ = dropped;
            }
            close(first);
            if (const int second = acceptOne(); second >= 0) {
                if (const auto request = readRequest(second); !request.empty()) answer(second, request, "second", false);
                close(second);
            }
        }
        ended_.set_value();
    }

    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> answered_;
    std::string dropped_;
    // Set once by serve as it finishes; the destructor waits on it.
    std::promise<void> ended_;
    dispatch_queue_t queue_ = dispatch_queue_create("test.droppingserver");
};
}  // namespace

// The body holds a NUL, CR LF and high bytes, so it must go out byte for byte and not as text. The
// caller's own fields must arrive unchanged.
TEST(NSURLSession, PostSendsExactlyTheBodyAndFieldsSetAndAnswersOnTheCallbackQueue) {
    RecordingHttpServer server;
    server.setReply("/echo", Reply::with(201, "{\"ok\":1}"));
    std::vector<uint8_t> body = {0x1f, 0x8b, 0x08, 0x00, 0xff, 0x00, '\r', '\n', 0x00, 0x7f};
    NSMutableURLRequest request(server.url("/echo?version=1"), NSURLRequestReloadIgnoringLocalCacheData, 5);
    request.HTTPMethod = "POST";
    request.HTTPBody = body;
    request.setValue("gzip", "Content-Encoding");
    request.setValue("example.com", "domain");

    Outcome outcome = run(*NSURLSession::sharedSession(), request);
    ASSERT_FALSE(outcome.error) << outcome.error->localizedDescription() << "; the server recorded "
                                << server.requests().size() << " request(s)";
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->statusCode, 201);
    EXPECT_EQ(text(outcome.data), "{\"ok\":1}");
    // Completions run on the shared session's delegate queue, not on the caller's thread.
    EXPECT_EQ(outcome.queueLabel, NSURLSession::sharedSession()->delegateQueue()->label());

    auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].method, "POST");
    EXPECT_EQ(recorded[0].target, "/echo?version=1");
    EXPECT_EQ(recorded[0].bodyBytes(), body);
    EXPECT_EQ(recorded[0].header("domain"), "example.com");
    EXPECT_EQ(recorded[0].header("Content-Encoding"), "gzip");
    // The session adds neither a content type nor an Expect field to a POST.
    EXPECT_FALSE(recorded[0].header("Content-Type")) << "no content type unless the caller sets one";
    EXPECT_FALSE(recorded[0].header("Expect"));
}

// A 500 still gives a response and its body with no error. A redirect is followed, and the
// response URL is the final one.
TEST(NSURLSession, AnyStatusIsAnAnswerAndRedirectsAreFollowed) {
    RecordingHttpServer server;
    server.setReply("/fail", Reply::with(500, "{\"message\":\"x\"}"));
    server.setReply("/moved", Reply::redirect("/target"));
    server.setReply("/target", Reply::with(200, "here"));

    Outcome failed = run(*NSURLSession::sharedSession(), NSMutableURLRequest(server.url("/fail")));
    EXPECT_FALSE(failed.error) << failed.error->localizedDescription();
    ASSERT_TRUE(failed.response);
    EXPECT_EQ(failed.response->statusCode, 500);
    EXPECT_EQ(text(failed.data), "{\"message\":\"x\"}");

    Outcome moved = run(*NSURLSession::sharedSession(), NSMutableURLRequest(server.url("/moved")));
    ASSERT_FALSE(moved.error) << moved.error->localizedDescription();
    EXPECT_EQ(moved.response->statusCode, 200);
    EXPECT_EQ(text(moved.data), "here");
    EXPECT_EQ(moved.response->URL, server.url("/target"));
}

// The hanging reply never answers, so only the 0.3 s request time-out ends the task, and the 3 s
// bound shows that time-out was applied. A refused port must give a connect error instead.
TEST(NSURLSession, OnlyATimeOutIsReportedAsTimedOut) {
    RecordingHttpServer server;
    server.setReply("/slow", Reply::hanging(200, "late"));
    trvtest::RefusingPort refusing;

    auto started = std::chrono::steady_clock::now();
    Outcome slow = run(*NSURLSession::sharedSession(), NSMutableURLRequest(server.url("/slow"),
                                                                           NSURLRequestUseProtocolCachePolicy, 0.3));
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(NSURLErrorIsTimedOut(slow.error));
    EXPECT_FALSE(slow.response);
    EXPECT_FALSE(slow.data);
    EXPECT_LT(elapsed, 3s);

    Outcome refused = run(*NSURLSession::sharedSession(), NSMutableURLRequest(refusing.url("/x")));
    ASSERT_TRUE(refused.error);
    EXPECT_FALSE(NSURLErrorIsTimedOut(refused.error));
    EXPECT_EQ(refused.error->code, NSURLErrorCannotConnectToHost);
    // Lets the server's hanging handlers end before the server is destroyed.
    server.releaseStalls();
}

// The configuration's 0.3 s resource time-out ends the task even though the request allows 60 s.
TEST(NSURLSession, ResourceTimeOutOfTheConfigurationBoundsEveryTask) {
    RecordingHttpServer server;
    server.setReply("/slow", Reply::hanging(200, "late"));
    NSURLSession session(NSURLSessionConfiguration{0.3});
    Outcome slow = run(session, NSMutableURLRequest(server.url("/slow"), NSURLRequestUseProtocolCachePolicy, 60));
    EXPECT_TRUE(NSURLErrorIsTimedOut(slow.error));
    server.releaseStalls();
}

TEST(NSURLSession, RefusesOtherSchemesAndUnsafeHeaderFieldsBeforeSending) {
    RecordingHttpServer server;
    struct Case {
        std::string url;
        std::string field;
        std::string value;
        long code;
    };
    // The cases are unsupported schemes, a missing scheme, field values with CR LF or NUL, a field
    // name with a space and a raw space in the path. The empty server record after the loop shows
    // that each was refused before any byte was sent.
    const std::vector<Case> cases = {
        {"ftp://127.0.0.1/x", "", "", NSURLErrorUnsupportedURL},
        {"file:///etc/passwd", "", "", NSURLErrorUnsupportedURL},
        {"127.0.0.1/no-scheme", "", "", NSURLErrorBadURL},
        {server.url("/h"), "domain", "a\r\nX-Injected: 1", NSURLErrorBadURL},
        {server.url("/h"), "domain", std::string("a\0b", 3), NSURLErrorBadURL},
        {server.url("/h"), "bad name", "v", NSURLErrorBadURL},
        {server.url("/a b"), "", "", NSURLErrorBadURL},
    };
    for (const auto& c : cases) {
        NSMutableURLRequest request(c.url);
        if (!c.field.empty()) request.setValue(c.value, c.field);
        Outcome outcome = run(*NSURLSession::sharedSession(), request);
        ASSERT_TRUE(outcome.error) << c.url;
        EXPECT_EQ(outcome.error->code, c.code) << c.url;
    }
    EXPECT_TRUE(server.requests().empty());
}

// An untrusted certificate may fail with either code, but never as a time-out, and no request
// reaches the server. Redirects to file or ftp end as unsupported instead of being followed.
TEST(NSURLSession, CertificatesAreCheckedAndRedirectsStayOnHttp) {
    trvtest::UntrustedHttpsServer untrusted;
    Outcome tls = run(*NSURLSession::sharedSession(), NSMutableURLRequest(untrusted.url("/")));
    ASSERT_TRUE(tls.error);
    EXPECT_TRUE(tls.error->code == NSURLErrorServerCertificateUntrusted || tls.error->code == NSURLErrorSecureConnectionFailed)
        << tls.error->code;
    EXPECT_FALSE(NSURLErrorIsTimedOut(tls.error));
    EXPECT_EQ(untrusted.requestCount(), 0);

    RecordingHttpServer server;
    server.setReply("/to-file", Reply::redirect("file:///etc/hostname"));
    server.setReply("/to-ftp", Reply::redirect("ftp://127.0.0.1/x"));
    for (const char* path : {"/to-file", "/to-ftp"}) {
        Outcome moved = run(*NSURLSession::sharedSession(), NSMutableURLRequest(server.url(path)));
        ASSERT_TRUE(moved.error) << path;
        EXPECT_EQ(moved.error->code, NSURLErrorUnsupportedURL) << path;
    }
}

// Twelve tasks get 50 ms delayed replies, so their completions arrive close together. Each handler
// holds inside above 0 for 2 ms, so a second handler entering meanwhile sets overlapped. The
// handler that brings the count to 12 fulfils done.
TEST(NSURLSession, CompletionsRunOnceEachAndNeverOverlap) {
    RecordingHttpServer server;
    server.setReply("/a", Reply::stalled(50ms, 200, "a"));
    constexpr int kTasks = 12;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> completions{0};
    auto done = std::make_shared<std::promise<void>>();
    // The test holds every task in this vector until it ends.
    std::vector<std::shared_ptr<NSURLSessionTask>> tasks;
    for (int i = 0; i < kTasks; ++i) {
        auto task = NSURLSession::sharedSession()->dataTaskWithRequest(
            NSMutableURLRequest(server.url("/a")), [&, done](auto, auto, auto) {
                if (inside.fetch_add(1) != 0) overlapped = true;
                std::this_thread::sleep_for(2ms);
                inside.fetch_sub(1);
                if (completions.fetch_add(1) + 1 == kTasks) done->set_value();
            });
        tasks.push_back(task);
        task->resume();
    }
    ASSERT_EQ(done->get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(completions.load(), kTasks);
}

// cancel is called twice while the request hangs on the server. Only the first call to the handler
// sets the promise, and calls counts all of them.
TEST(NSURLSession, CancelEndsARunningTaskOnceWithCancelled) {
    RecordingHttpServer server;
    server.setReply("/slow", Reply::hanging(200, "late"));
    std::atomic<int> calls{0};
    auto promise = std::make_shared<std::promise<NSErrorPtr>>();
    auto task = NSURLSession::sharedSession()->dataTaskWithRequest(
        NSMutableURLRequest(server.url("/slow")), [&calls, promise](auto, auto, NSErrorPtr error) {
            if (calls.fetch_add(1) == 0) promise->set_value(error);
        });
    task->resume();
    ASSERT_TRUE(server.waitForRequests(1, 5s));
    task->cancel();
    task->cancel();
    auto future = promise->get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    NSErrorPtr error = future.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, NSURLErrorCancelled);
    server.releaseStalls();
    // Nothing more arrives for this task.
    auto probe = run(*NSURLSession::sharedSession(), NSMutableURLRequest(server.url("/other")));
    // The probe's full round trip on the same session comes before the count is read, leaving room
    // for any late second completion.
    EXPECT_EQ(calls.load(), 1);
}

// The first request leaves a kept connection, and the POST sent on it is closed unanswered, so the
// session must send it again on a new connection. That shows as two accepts, the dropped request
// being the POST, and the second answered request ending with the resent body.
TEST(NSURLSession, ARequestOnAKeptConnectionTheServerClosesIsSentAgainOnANewOne) {
    DroppingKeepAliveServer server;
    Outcome first = run(*NSURLSession::sharedSession(), NSMutableURLRequest(server.url("/first")));
    ASSERT_FALSE(first.error) << first.error->localizedDescription();
    EXPECT_EQ(text(first.data), "first");

    NSMutableURLRequest post(server.url("/second"));
    post.HTTPMethod = "POST";
    post.HTTPBody = {'b', 'o', 'd', 'y'};
    Outcome second = run(*NSURLSession::sharedSession(), post);
    ASSERT_FALSE(second.error) << second.error->localizedDescription();
    EXPECT_EQ(text(second.data), "second");
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_EQ(server.dropped().rfind("POST /second ", 0), 0u) << "the kept connection was not reused";
    const auto answered = server.answered();
    ASSERT_EQ(answered.size(), 2u);
    EXPECT_EQ(answered[1].rfind("POST /second ", 0), 0u) << answered[1];
    EXPECT_EQ(answered[1].substr(answered[1].size() - 4), "body");
}
