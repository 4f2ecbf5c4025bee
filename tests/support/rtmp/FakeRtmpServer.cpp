/*
 * Runs a scripted RTMP server for tests on a loopback port. start() opens the listening socket and
 * an eventfd, then runs serve() on a dispatch queue; serve() accepts one connection at a time and
 * hands it to handle(). handle() does the handshake, parses chunks, records every message under
 * mutex_, and answers connect, createStream and publish as the chosen Mode dictates. Test threads
 * read the recorded messages and counters through the locked getters, or block on changed_ in the
 * wait methods. A write to the eventfd wakes every poll so serve() and handle() return; the
 * destructor does this and waits for serve() to finish before closing descriptors.
 */
#include "tests/support/rtmp/FakeRtmpServer.h"
#include "tests/support/EventWait.h"

#include "tests/support/rtmp/TcpRelay.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace trv::test {

namespace {

using Clock = std::chrono::steady_clock;

// Tiny AMF0 writer for the server's answers.
struct Amf {
    // AMF0 encoding: each value starts with its type marker (0x00 number, 0x02 string, 0x03
    // object, 0x05 null), and numbers are 8-byte big-endian IEEE doubles. Object keys are bare
    // 16-bit-length strings without a marker, which is why string() writes its marker and then
    // reuses key().
    std::vector<uint8_t> bytes;
    Amf& number(double v)
    {
        bytes.push_back(0x00);
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        for (int i = 7; i >= 0; --i)
            bytes.push_back(static_cast<uint8_t>(bits >> (8 * i)));
        return *this;
    }
    Amf& key(const std::string& s)
    {
        bytes.push_back(static_cast<uint8_t>(s.size() >> 8));
        bytes.push_back(static_cast<uint8_t>(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    Amf& string(const std::string& s)
    {
        bytes.push_back(0x02);
        return key(s);
    }
    Amf& null()
    {
        bytes.push_back(0x05);
        return *this;
    }
    Amf& objectStart()
    {
        bytes.push_back(0x03);
        return *this;
    }
    Amf& objectEnd()
    {
        // An empty key followed by the object-end marker 0x09 closes an object.
        bytes.insert(bytes.end(), {0x00, 0x00, 0x09});
        return *this;
    }
};

// One message as a single chunk with a full header (the client reads chunks of up to 4096 bytes
// once the server's Set Chunk Size went out).
bool sendMessage(int fd, uint8_t csid, uint8_t type, uint32_t msid, const std::vector<uint8_t>& body)
{
    // Chunk basic header of format 0 (so the csid must fit in the low six bits), a zero 3-byte
    // timestamp, the 3-byte big-endian body length, the message type and the message stream ID in
    // little-endian order: 12 bytes in all. Example: a 10-byte body on csid 3 of type 20 and
    // stream 0 gives 03 000000 00000A 14 00000000.
    std::vector<uint8_t> out{csid, 0, 0, 0, static_cast<uint8_t>(body.size() >> 16),
                             static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size()), type,
                             static_cast<uint8_t>(msid), static_cast<uint8_t>(msid >> 8),
                             static_cast<uint8_t>(msid >> 16), static_cast<uint8_t>(msid >> 24)};
    out.insert(out.end(), body.begin(), body.end());
    return SendAll(fd, out.data(), out.size());
}

// Loops over short reads until size bytes have arrived; returns false on end of stream or on any
// error other than EINTR.
bool readExactly(int fd, uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Builds a NetStream onStatus command: transaction 0, a null command object, then an info object
// whose description repeats the code.
std::vector<uint8_t> onStatus(const std::string& level, const std::string& code)
{
    Amf a;
    a.string("onStatus").number(0).null().objectStart();
    a.key("level").string(level).key("code").string(code).key("description").string(code).objectEnd();
    return a.bytes;
}

} // namespace

// Returns nullptr when either descriptor cannot be opened. Otherwise clients can connect as soon
// as this returns, since the socket listens before serve() is queued.
std::unique_ptr<FakeRtmpServer> FakeRtmpServer::start(Options options)
{
    std::unique_ptr<FakeRtmpServer> server(new FakeRtmpServer());
    server->options_ = options;
    server->listenFd_ = ListenLoopback(&server->port_);
    server->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (server->listenFd_ < 0 || server->wakeFd_ < 0)
        return nullptr;
    server->queue_ = dispatch_queue_create("com.zembrix.test.fakertmp");
    server->finished_ = dispatch_semaphore_create(0);
    FakeRtmpServer* self = server.get();
    // The raw pointer stays valid for serve() because the destructor blocks on finished_ until
    // serve() has signalled it.
    dispatch_async(server->queue_, [self] { self->serve(); });
    return server;
}

FakeRtmpServer::~FakeRtmpServer()
{
    // Wakes the serve loop, and any handle() inside it, through the eventfd; a failed write is
    // ignored. Descriptors are closed only after finished_ is signalled, so the worker never polls
    // a closed fd.
    const uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof(one)) < 0) {
    }
    dispatch_semaphore_wait(finished_, DISPATCH_TIME_FOREVER);
    close(wakeFd_);
    close(listenFd_);
}

std::string FakeRtmpServer::url(const std::string& stream) const
{
    return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/" + stream;
}

std::vector<RtmpMessage> FakeRtmpServer::messages() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

size_t FakeRtmpServer::mediaMessages() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return media_;
}

size_t FakeRtmpServer::connections() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

bool FakeRtmpServer::waitForMediaMessages(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, eventWait(timeout), [&] { return media_ >= count; });
}

bool FakeRtmpServer::waitForConnectionEnd(size_t connections, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, eventWait(timeout), [&] { return ended_ >= connections; });
}

// Handles connections strictly one after another: a second client waits in the listen backlog
// until handle() returns. connections_ rises on accept and ended_ rises after close, so a test
// woken by waitForConnectionEnd sees the socket already closed.
void FakeRtmpServer::serve()
{
    for (;;) {
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        // Any event on the eventfd means shutdown. The eventfd is never read, so it stays readable
        // and also ends any later poll.
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN) {
            const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++connections_;
            }
            handle(fd);
            close(fd);
            std::lock_guard<std::mutex> lock(mutex_);
            ++ended_;
            changed_.notify_all();
        }
    }
    dispatch_semaphore_signal(finished_);
}

void FakeRtmpServer::waitForWake() const
{
    pollfd wake{wakeFd_, POLLIN, 0};
    while (poll(&wake, 1, -1) < 0 && errno == EINTR) {
    }
}

void FakeRtmpServer::handle(int fd)
{
    // Handshake: C0 C1 in, S0 S1 S2 out, C2 in.
    std::vector<uint8_t> c0c1(1537);
    if (!readExactly(fd, c0c1.data(), c0c1.size()))
        return;
    // S0 is version 3, S1 has zero in bytes 1 to 8 followed by patterned filler, and S2 echoes C1.
    std::vector<uint8_t> s(1 + 1536 + 1536, 0);
    s[0] = 0x03;
    for (size_t i = 9; i < 1537; ++i)
        s[i] = static_cast<uint8_t>(i * 7);
    std::memcpy(s.data() + 1537, c0c1.data() + 1, 1536);
    // WrongVersion sends S0 version 99 and flips S2's first byte so S2 no longer echoes C1, then
    // carries on as Accept.
    if (options_.mode == Mode::WrongVersion) {
        s[0] = 99;
        s[1537] = static_cast<uint8_t>(s[1537] ^ 0xFF);
    }
    if (options_.mode == Mode::GarbageHandshake) {
        // What a web server on the port would answer.
        const std::string answer = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        SendAll(fd, reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
        return;
    }
    if (!SendAll(fd, s.data(), s.size()))
        return;
    std::vector<uint8_t> c2(1536);
    if (!readExactly(fd, c2.data(), c2.size()))
        return;
    // CloseAfterHandshake returns here, so the socket closes right after C2 with no chunk traffic.
    if (options_.mode == Mode::CloseAfterHandshake)
        return;

    RtmpChunkParser parser(0);
    bool publishing = false;
    // started and budgetUsed count from the end of the handshake, so SlowReader's allowance also
    // covers the bytes read before publishing began.
    const auto started = Clock::now();
    size_t budgetUsed = 0;
    auto nextPing = Clock::now();
    bool chatting = false;
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        // Each round picks how many bytes may be read and how long poll may wait. Example for
        // SlowReader at 1000 bytes per second: 2500 ms after the handshake, allowed is 2500; with
        // 2000 already read, readLimit is 500. Once the allowance is spent, readLimit is 0, the
        // socket is polled for no events, and a 10 ms timeout rechecks the allowance.
        int timeoutMs = -1;
        size_t readLimit = buffer.size();
        // StopReading leaves the socket unpolled for input after publish start, so the client's
        // sends pile up in the socket buffers.
        if (publishing && options_.mode == Mode::StopReading)
            readLimit = 0;
        if (publishing && options_.mode == Mode::SlowReader && options_.bytesPerSecond > 0) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
            const size_t allowed = static_cast<size_t>(elapsed) * options_.bytesPerSecond / 1000;
            readLimit = allowed > budgetUsed ? std::min(buffer.size(), allowed - budgetUsed) : 0;
            if (readLimit == 0)
                timeoutMs = 10;
        }
        // In Chatty mode the wait ends at the next ping time, clamped to 0 when that time has
        // already passed.
        if (chatting) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextPing - Clock::now()).count();
            timeoutMs = static_cast<int>(std::max<long long>(0, left));
        }
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd, static_cast<short>(readLimit ? POLLIN : 0), 0}};
        const int ready = poll(fds, 2, timeoutMs);
        if (ready < 0 && errno != EINTR)
            return;
        if (fds[0].revents)
            return;
        // Type 4 on chunk stream 2 is a User Control message; this one is event 6 with timestamp
        // value 1. Pings repeat every 20 ms whether or not the client answers.
        if (chatting && Clock::now() >= nextPing) {
            // User control event 6: ping request.
            if (!sendMessage(fd, 2, 4, 0, {0, 6, 0, 0, 0, 1}))
                return;
            nextPing = Clock::now() + std::chrono::milliseconds(20);
        }
        // Hangup and error count as readable, so recv reports the closed connection and the
        // handler returns.
        if (!(fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        const ssize_t n = recv(fd, buffer.data(), readLimit, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        budgetUsed += static_cast<size_t>(n);
        if (!parser.feed(buffer.data(), static_cast<size_t>(n)))
            return;
        // Each message is stored and changed_ is notified before any reply is sent, so a waiting
        // test sees it even when the handler then closes the connection.
        for (auto& message : parser.takeNew()) {
            const bool media = message.type == 8 || message.type == 9;
            std::string command;
            double transaction = 0;
            // Type 20 is an AMF0 command: its first value is the command name and its second is
            // the transaction ID that the reply echoes.
            if (message.type == 20) {
                const auto values = DecodeAmf0(message.body.data(), message.body.size());
                if (values.size() >= 2) {
                    command = values[0].string;
                    transaction = values[1].number;
                }
            }
            size_t mediaCount = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                messages_.push_back(std::move(message));
                // media_ counts audio (8) and video (9) messages over all connections to this
                // server; mediaCount keeps this message's position in that count for
                // CloseAfterMedia.
                if (media)
                    mediaCount = ++media_;
                changed_.notify_all();
            }
            // Set Chunk Size 4096 goes out first, then the _error answer; the connection stays
            // open and the loop keeps reading.
            if (command == "connect" && options_.mode == Mode::RefuseConnect) {
                const uint8_t chunk[] = {0x00, 0x00, 0x10, 0x00};
                sendMessage(fd, 2, 1, 0, std::vector<uint8_t>(chunk, chunk + 4));
                Amf a;
                a.string("_error").number(transaction).null().objectStart();
                a.key("level").string("error").key("code").string("NetConnection.Connect.Rejected");
                a.key("description").string("Connection refused by the test server.").objectEnd();
                if (!sendMessage(fd, 3, 20, 0, a.bytes))
                    return;
            } else if (command == "connect" && options_.mode == Mode::HugeMessage) {
                // A header announcing 0xFFFFFF bytes, then a single chunk of them.
                std::vector<uint8_t> out{3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 20, 0, 0, 0, 0};
                // 128 AMF null markers fill exactly one chunk at the default chunk size, since no
                // Set Chunk Size was sent in this mode. The rest of the announced body never
                // comes; the handler holds the socket open until shutdown.
                out.resize(out.size() + 128, 0x05);
                SendAll(fd, out.data(), out.size());
                waitForWake();
                return;
            } else if (command == "connect") {
                const uint8_t chunk[] = {0x00, 0x00, 0x10, 0x00};
                const uint8_t huge[] = {0x80, 0x00, 0x00, 0x00};
                const bool hugeChunks = options_.mode == Mode::HugeChunkSize;
                // Set Chunk Size carries 4096, or 0x80000000 in HugeChunkSize mode, ahead of the
                // connect answer.
                sendMessage(fd, 2, 1, 0, std::vector<uint8_t>(hugeChunks ? huge : chunk, (hugeChunks ? huge : chunk) + 4));
                Amf a;
                // The connect _result holds a properties object followed directly by an info
                // object, with no null between them.
                a.string("_result").number(transaction).objectStart();
                a.key("fmsVer").string("FMS/3,0,1,123").key("capabilities").number(31).objectEnd();
                a.objectStart().key("level").string("status").key("code").string("NetConnection.Connect.Success");
                a.key("description").string("Connection succeeded.").objectEnd();
                if (!sendMessage(fd, 3, 20, 0, a.bytes))
                    return;
            } else if (command == "createStream") {
                Amf a;
                // createStream answers with stream ID 1, the message stream on which the publish
                // replies below are sent.
                a.string("_result").number(transaction).null().number(1);
                if (!sendMessage(fd, 3, 20, 0, a.bytes))
                    return;
            } else if (command == "publish") {
                // RefusePublish ends the connection after its error, NoPublishStart stays silent,
                // and Chatty starts pinging at once. Every other mode sends
                // NetStream.Publish.Start and turns on the read limits above.
                switch (options_.mode) {
                case Mode::RefusePublish:
                    sendMessage(fd, 5, 20, 1, onStatus("error", "NetStream.Publish.BadName"));
                    return;
                case Mode::NoPublishStart:
                    break;
                case Mode::Chatty:
                    chatting = true;
                    nextPing = Clock::now();
                    break;
                default:
                    if (!sendMessage(fd, 5, 20, 1, onStatus("status", "NetStream.Publish.Start")))
                        return;
                    publishing = true;
                    break;
                }
            }
            // mediaCount is server-wide, so after one such close, a later connection is closed on
            // its first media message.
            if (media && options_.mode == Mode::CloseAfterMedia && mediaCount >= options_.closeAfterMedia)
                return;
        }
    }
}

} // namespace trv::test
