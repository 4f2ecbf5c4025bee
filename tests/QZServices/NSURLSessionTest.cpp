// The shared HTTP session against a local recording server.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "Platform/Foundation/NSURLSession.h"
#include "tests/support/http/RecordingHttpServer.h"

using namespace std::chrono_literals;
using trvtest::RecordingHttpServer;
using trvtest::Reply;

namespace {

struct Outcome {
    std::optional<std::vector<uint8_t>> data;
    NSHTTPURLResponsePtr response;
    NSErrorPtr error;
    std::string queueLabel;
};

// Runs one task and waits for its completion (bounded).
Outcome run(NSURLSession& session, const NSMutableURLRequest& request) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    auto task = session.dataTaskWithRequest(request, [promise](auto data, auto response, auto error) {
        promise->set_value({std::move(data), std::move(response), std::move(error), dispatch_current_queue_label()});
    });
    task->resume();
    if (future.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "no completion for " << request.URL;
        return {};
    }
    return future.get();
}

std::string text(const std::optional<std::vector<uint8_t>>& data) {
    return data ? std::string(data->begin(), data->end()) : std::string("<nil>");
}

}  // namespace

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
    EXPECT_EQ(outcome.queueLabel, NSURLSession::sharedSession()->delegateQueue()->label());

    auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].method, "POST");
    EXPECT_EQ(recorded[0].target, "/echo?version=1");
    EXPECT_EQ(recorded[0].bodyBytes(), body);
    EXPECT_EQ(recorded[0].header("domain"), "example.com");
    EXPECT_EQ(recorded[0].header("Content-Encoding"), "gzip");
    EXPECT_FALSE(recorded[0].header("Content-Type")) << "no content type unless the caller sets one";
    EXPECT_FALSE(recorded[0].header("Expect"));
}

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
    server.releaseStalls();
}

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

TEST(NSURLSession, CompletionsRunOnceEachAndNeverOverlap) {
    RecordingHttpServer server;
    server.setReply("/a", Reply::stalled(50ms, 200, "a"));
    constexpr int kTasks = 12;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> completions{0};
    auto done = std::make_shared<std::promise<void>>();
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
    EXPECT_EQ(calls.load(), 1);
}
