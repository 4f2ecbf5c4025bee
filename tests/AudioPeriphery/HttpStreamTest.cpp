// The HTTP byte source of network music against a local cpp-httplib server: whole files with
// and without a length, cut connections fetched again from the first missing byte, refused
// answers, redirects, ranged starts and paused reading.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <thread>

#include "Audio/TRVAudioModule/TRVAudioHttpStream.h"
#include "tests/AudioModule/AudioTestSupport.h"

using namespace trv::audiotest;

namespace {

constexpr size_t kFileBytes = 1000000;

std::string FileBytes() {
    std::string s(kFileBytes, '\0');
    // Each byte mixes i * 7 with i / 251, so the pattern does not simply repeat every 256 bytes:
    // byte 0 is 0 but byte 256 is (1792 + 1) & 0xff = 1. Bytes delivered at a wrong offset or
    // delivered twice therefore fail the whole-file comparisons.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

// Serves the file at several paths that misbehave in known ways, recording every Range asked.
class MusicServer {
public:
    // Handlers run on server threads and share the request counters and the Range log, hence the
    // atomics and the mutex. Each test builds its own server, so the counters start at zero per
    // test.
    MusicServer() : file_(FileBytes()) {
        server_.Get("/music.bin", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res, 0); });
        // The first answer stops after `cutAt` bytes, later ones serve what is asked.
        server_.Get("/cut", [this](const httplib::Request& req, httplib::Response& res) {
            // The counter is shared with /cut-twice, so only the very first request to either path
            // of this server is cut at byte 600000.
            serve(req, res, cuts_.fetch_add(1) == 0 ? 600000 : 0);
        });
        server_.Get("/cut-twice", [this](const httplib::Request& req, httplib::Response& res) {
            const int n = cuts_.fetch_add(1);
            // Cut points are file offsets. The first request stops at 600000. The second, asked
            // from 600000, stops at 800000 after 200000 bytes. The third serves the rest.
            serve(req, res, n == 0 ? 600000 : n == 1 ? 800000 : 0);
        });
        server_.Get("/chunked", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            serveChunked(res);
        });
        // Answers a Range with the whole file from its start (chunked, so httplib leaves it as it
        // is): appended to what was read, it would repeat the file's start.
        server_.Get("/norange", [this](const httplib::Request& req, httplib::Response& res) {
            // A request without Range is the first one and gets a file cut at 600000, which forces
            // the stream to reopen with a Range. serve records the request itself.
            if (!req.has_header("Range")) return serve(req, res, 600000);
            record(req);
            serveChunked(res);
        });
        // No record here: this path, the redirects and unknown paths never enter ranges(), so only
        // the /music.bin hop of a redirect is logged.
        server_.Get("/forbidden", [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
        server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/music.bin"); });
        server_.Get("/redirect-ftp", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("ftp://127.0.0.1/music.bin");
        });
        // It redirects to itself forever, so only a limit on hops in the stream can end it, with
        // an error.
        server_.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
        // Binding to any free loopback port avoids clashes. The constructor then waits until the
        // server runs, so the first request cannot be refused.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~MusicServer() {
        // stop must come first: listen_after_bind returns only once the server stops, so joining
        // first would hang.
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    const std::string& file() const { return file_; }
    // Returns a copy under the lock, since handlers append from server threads while a test reads.
    std::vector<std::string> ranges() {
        std::lock_guard lock(mutex_);
        return ranges_;
    }

private:
    void record(const httplib::Request& req) {
        std::lock_guard lock(mutex_);
        // A request without Range logs an empty string, so tests compare the whole log, e.g. {"",
        // "bytes=600000-"}.
        ranges_.push_back(req.has_header("Range") ? req.get_header_value("Range") : "");
    }
    // The whole file without a length; httplib applies no Range to it.
    void serveChunked(httplib::Response& res) {
        res.set_chunked_content_provider("audio/mpeg", [this](size_t offset, httplib::DataSink& sink) {
            // offset counts the bytes already written. Pieces of 30000 bytes give 33 full ones and
            // a last one of 10000 before done() ends the chunked body.
            if (offset >= file_.size()) {
                sink.done();
                return true;
            }
            sink.write(file_.data() + offset, std::min<size_t>(30000, file_.size() - offset));
            return true;
        });
    }
    // httplib answers a Range itself (206 with Content-Range); offsets here are into the file.
    void serve(const httplib::Request& req, httplib::Response& res, size_t cutAt) {
        record(req);
        res.set_content_provider(file_.size(), "audio/mpeg",
                                 [this, cutAt](size_t offset, size_t length, httplib::DataSink& sink) {
                                     // cutAt 0 means no cut. Trace for cutAt 800000 and a request
                                     // from 600000: six pieces of 30000 reach 780000, the next is
                                     // trimmed to 20000, and at offset 800000 the provider
                                     // refuses.
                                     if (cutAt && offset >= cutAt) return false;  // drops the connection
                                     size_t n = std::min<size_t>(length, 30000);
                                     if (cutAt) n = std::min(n, cutAt - offset);
                                     sink.write(file_.data() + offset, n);
                                     return true;
                                 });
    }

    const std::string file_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<int> cuts_{0};
    std::mutex mutex_;
    std::vector<std::string> ranges_;
};

class Received : public TRVAudioHttpStreamDelegate {
public:
    void streamIsReadyRead() override { ready.fetch_add(1); }
    void streamHasBytesAvailable(const uint8_t* data, uint32_t size) override {
        EXPECT_LE(size, TRVAudioHttpStream::kReadBytes);
        std::lock_guard lock(mutex_);
        bytes.append(reinterpret_cast<const char*>(data), size);
        // bytes.size() equals size only on the first delivery, so reading is paused from inside
        // that callback. If stream was not set, nothing pauses.
        if (pauseAfterFirst && bytes.size() == size && stream) stream->setScheduledInRunLoop(false);
    }
    void streamEndEncountered() override { ends.fetch_add(1); }
    void streamErrorOccurred(const std::optional<std::string>& description) override {
        std::lock_guard lock(mutex_);
        // An error without a description is kept as "(none)", so it still counts.
        errors.push_back(description.value_or("(none)"));
    }
    std::string received() {
        std::lock_guard lock(mutex_);
        return bytes;
    }
    std::vector<std::string> errorTexts() {
        std::lock_guard lock(mutex_);
        return errors;
    }
    bool over() {
        std::lock_guard lock(mutex_);
        return ends.load() > 0 || !errors.empty();
    }
    std::atomic<int> ready{0};
    std::atomic<int> ends{0};
    bool pauseAfterFirst = false;
    // Not owned. The fixture sets it before start so the delegate can pause its own stream.
    TRVAudioHttpStream* stream = nullptr;

private:
    std::mutex mutex_;
    std::string bytes;
    std::vector<std::string> errors;
};

class HttpStream : public ::testing::Test {
protected:
    // Runs the stream on the path to its end or error.
    void fetch(const std::string& path, TRVAudioInputStreamPosition position = {}) {
        stream_->setUrl(server_.url(path));
        stream_->setDelegate(received_);
        // A zero start takes the plain start(), so a default position sends no Range.
        ASSERT_TRUE(position.start ? stream_->start(position) : stream_->start());
        ASSERT_TRUE(WaitUntil([&] { return received_->over(); }, 20s));
        std::this_thread::sleep_for(50ms);  // anything that would wrongly follow the end
    }
    // The delegate pauses reading in its first piece.
    void startPausedAfterFirstPiece() {
        received_->pauseAfterFirst = true;
        received_->stream = stream_.get();
        stream_->setUrl(server_.url("/music.bin"));
        stream_->setDelegate(received_);
        ASSERT_TRUE(stream_->start());
        ASSERT_TRUE(WaitUntil([&] { return !received_->received().empty(); }, 10s));
    }
    // Declared first so it is destroyed last: the stream is torn down while its server still runs.
    MusicServer server_;
    std::shared_ptr<TRVAudioHttpStream> stream_ = std::make_shared<TRVAudioHttpStream>();
    std::shared_ptr<Received> received_ = std::make_shared<Received>();
};

TEST(HttpStreamRequest, RangeValuesAndUrls) {
    const std::vector<std::pair<TRVAudioInputStreamPosition, std::string>> ranges{
        {{0, 0}, ""}, {{1000, 5000}, "bytes=1000-"}, {{1000, 0}, "bytes=1000-"}, {{1000, 1000}, ""}};
    for (const auto& [position, value] : ranges) EXPECT_EQ(TRVAudioHttpStream::rangeHeaderValue(position), value) << position.description();
    EXPECT_EQ((TRVAudioInputStreamPosition{3, 9}).description(), "start:3,end:9");
    for (const std::string url : {"http://host/a.mp3", "https://host/a.mp3", "HTTPS://host/a.mp3"})
        EXPECT_TRUE(TRVAudioHttpStream::canHandleUrl(url)) << url;
    for (const std::string url : {"", "file:///etc/passwd", "FILE:///etc/passwd", "ftp://host/a.mp3", "host/a.mp3"})
        EXPECT_FALSE(TRVAudioHttpStream::canHandleUrl(url)) << url;
    TRVAudioHttpStream stream;
    // start refuses a URL the stream cannot handle and records error code 1.
    stream.setUrl("file:///etc/passwd");
    EXPECT_FALSE(stream.start());
    EXPECT_EQ(stream.errorCode(), 1u);
}

TEST_F(HttpStream, WholeFileWithAndWithoutALength) {
    for (const std::string path : {"/music.bin", "/chunked", "/redirect"}) {
        // A fresh delegate and a stop() before each fetch keep one path's events out of the next,
        // while the stream object is reused.
        received_ = std::make_shared<Received>();
        stream_->stop();
        fetch(path);
        EXPECT_EQ(received_->received() == server_.file(), true) << path;
        EXPECT_EQ(received_->ends.load(), 1) << path;
        EXPECT_EQ(received_->ready.load(), 1) << path;
        EXPECT_TRUE(received_->errorTexts().empty()) << path;
        // The chunked answer states no length, so it stays 0. The other two report the full
        // 1000000 bytes, the redirect through its /music.bin hop.
        EXPECT_EQ(stream_->getContentLength(), path == "/chunked" ? 0u : kFileBytes) << path;
        EXPECT_EQ(stream_->getContentType().value_or(""), "audio/mpeg");
    }
    // Three requests are logged (music.bin, chunked and the redirect's target), none with a Range.
    for (const auto& range : server_.ranges()) EXPECT_EQ(range, "");
}

// Each reopen asks from the first missing byte to the end of the file, so a second one does not
// cut the file at the first one's end; the end is told once, after the whole file.
TEST_F(HttpStream, CutConnectionsAreFetchedAgainFromTheMissingByte) {
    fetch("/cut-twice");
    EXPECT_EQ(received_->received().size(), kFileBytes);
    EXPECT_TRUE(received_->received() == server_.file());
    EXPECT_EQ(received_->ends.load(), 1);
    EXPECT_TRUE(received_->errorTexts().empty());
    EXPECT_EQ(server_.ranges(), (std::vector<std::string>{"", "bytes=600000-", "bytes=800000-"}));
    EXPECT_EQ(stream_->getContentLength(), kFileBytes);
    EXPECT_TRUE(stream_->downloadComplete());
}

TEST_F(HttpStream, ARangedStartGetsTheRestOfTheFile) {
    fetch("/music.bin", {1000, 0});
    // The 206 answer starts at byte 1000, so 999000 bytes arrive.
    EXPECT_TRUE(received_->received() == server_.file().substr(1000));
    EXPECT_EQ(server_.ranges(), std::vector<std::string>{"bytes=1000-"});
    // The length reported is that of the whole file, not of the 999000-byte answer.
    EXPECT_EQ(stream_->getContentLength(), kFileBytes);
}

TEST_F(HttpStream, RefusedAnswersAreErrors) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/forbidden", "HTTP response code 403"},
        {"/missing", "HTTP response code 404"},
        {"/norange", "HTTP range from 600000 not served"},
    };
    for (const auto& [path, text] : cases) {
        received_ = std::make_shared<Received>();
        stream_->stop();
        fetch(path);
        // Exactly one error and no end for each path. /missing has no handler, so httplib answers
        // it with 404.
        EXPECT_EQ(received_->errorTexts(), std::vector<std::string>{text}) << path;
        EXPECT_EQ(received_->ends.load(), 0) << path;
        // /norange first delivers its 600000 bytes. The reopen's whole-file answer is then refused
        // rather than appended.
        if (path != "/norange") EXPECT_TRUE(received_->received().empty()) << path;
        else EXPECT_TRUE(received_->received() == server_.file().substr(0, 600000));
    }
    // Redirects only to http or https, and only a few times.
    for (const std::string path : {"/redirect-ftp", "/loop"}) {
        received_ = std::make_shared<Received>();
        stream_->stop();
        fetch(path);
        // The ftp target and the endless self-redirect each end in a single error and no end.
        EXPECT_EQ(received_->errorTexts().size(), 1u) << path;
        EXPECT_EQ(received_->ends.load(), 0) << path;
    }
}

TEST_F(HttpStream, PausedReadingHoldsTheRestUntilResumed) {
    startPausedAfterFirstPiece();
    std::this_thread::sleep_for(200ms);
    const size_t whilePaused = received_->received().size();
    // The bound allows up to four reads' worth to arrive before the pause takes effect.
    EXPECT_LE(whilePaused, TRVAudioHttpStream::kReadBytes * 4u);
    EXPECT_FALSE(stream_->scheduledInRunLoop());
    // Resuming must deliver the held rest without loss or repeats, so the whole file matches.
    stream_->setScheduledInRunLoop(true);
    ASSERT_TRUE(WaitUntil([&] { return received_->over(); }, 20s));
    EXPECT_TRUE(received_->received() == server_.file());
}

TEST_F(HttpStream, StopEndsDeliveryAtOnce) {
    startPausedAfterFirstPiece();
    stream_->stop();
    EXPECT_FALSE(stream_->isOpen());
    const size_t atStop = received_->received().size();
    // Rescheduling a stopped stream must not restart delivery: the size stays and no end is
    // reported.
    stream_->setScheduledInRunLoop(true);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(received_->received().size(), atStop);
    EXPECT_EQ(received_->ends.load(), 0);
}

}  // namespace
