// The RTMP client steps that replace the library's: packet writer, socket writer, resolution,
// socket connection, SOCKS 4 and the bounded connect and publish exchanges.

#include "LiveStreaming/src/RTMPClientSteps.h"
#include "LiveStreaming/src/nMediaRTMPSendImpl.h"
#include "Platform/Dispatch/Dispatch.h"
#include "tests/support/rtmp/FakeRtmpServer.h"
#include "tests/support/rtmp/TcpRelay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// An RTMP object on the heap (it carries a 16 KiB socket buffer), closed and freed at the end.
RTMPPtr makeRtmp()
{
    RTMPPtr r(RTMP_Alloc());
    // Initialises the fresh object before the tests set its socket and link fields.
    RTMP_Init(r.get());
    return r;
}

Bytes receiveRecord(int fd)
{
    // 70000 bytes covers the largest record a test expects (12 + 4 + 5200); on a SEQPACKET socket
    // one recv returns exactly one send. An error or end of stream gives an empty result.
    Bytes buffer(70000);
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buffer;
}

struct SocketPair {
    int fds[2] = {-1, -1};
    // SOCK_SEQPACKET keeps record boundaries; SOCK_STREAM is used where only the bytes or errors
    // matter.
    explicit SocketPair(int type) { EXPECT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds), 0); }
    ~SocketPair()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
};

TEST(PacketWriter, CutsAtChunkSizeWithOneWritePerChunkAndCompressesHeaders)
{
    // A record socket shows every send() as one record.
    SocketPair pair(SOCK_SEQPACKET);
    auto r = makeRtmp();
    r->m_sb.sb_socket = pair.fds[0];
    pair.fds[0] = -1;  // the RTMP object closes it
    // With this chunk size a 6000-byte body splits into 5200 + 800, per the expectations below.
    r->m_outChunkSize = kRTMPOutChunkSize;

    RTMPPacket packet;
    std::memset(&packet, 0, sizeof(packet));
    ASSERT_TRUE(RTMPPacket_Alloc(&packet, 6000));
    auto send = [&](uint8_t headerType, uint32_t timestamp) {
        // The body is refilled each time with each byte's index modulo 256, so a chunk's position
        // in the body can be read off its first byte.
        for (int i = 0; i < 6000; ++i)
            packet.m_body[i] = static_cast<char>(i & 0xFF);
        packet.m_headerType = headerType;
        packet.m_packetType = RTMP_PACKET_TYPE_VIDEO;
        packet.m_nChannel = 4;
        packet.m_nTimeStamp = timestamp;
        packet.m_nBodySize = 6000;
        return RTMP_SendPacket(r.get(), &packet, FALSE);
    };

    ASSERT_TRUE(send(RTMP_PACKET_SIZE_MEDIUM, 40));
    Bytes first = receiveRecord(pair.fds[1]);
    ASSERT_EQ(first.size(), 8u + 5200u);
    // Type-1 header on chunk stream 4 (0x44): 24-bit timestamp 40 (0x28), body size 6000
    // (0x001770) and message type 9 for video.
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 8), (Bytes{0x44, 0x00, 0x00, 0x28, 0x00, 0x17, 0x70, 0x09}));
    EXPECT_EQ(first[8], 0x00);
    EXPECT_EQ(first[8 + 5199], static_cast<uint8_t>(5199 & 0xFF));
    Bytes second = receiveRecord(pair.fds[1]);
    ASSERT_EQ(second.size(), 1u + 800u);
    EXPECT_EQ(second[0], 0xC4) << "type-3 continuation on chunk stream 4";
    // The continuation resumes at body byte 5200, whose fill value is 5200 & 0xFF.
    EXPECT_EQ(second[1], static_cast<uint8_t>(5200 & 0xFF));

    // Same size and type: a small header with the timestamp delta; same timestamp too: minimal.
    ASSERT_TRUE(send(RTMP_PACKET_SIZE_MEDIUM, 80));
    Bytes small = receiveRecord(pair.fds[1]);
    // 0x84 is a type-2 header carrying the 24-bit delta 80 − 40 = 40 (0x28).
    EXPECT_EQ(Bytes(small.begin(), small.begin() + 4), (Bytes{0x84, 0x00, 0x00, 0x28}));
    // Drains the 800-byte continuation so the next receive starts at the next packet.
    receiveRecord(pair.fds[1]);
    ASSERT_TRUE(send(RTMP_PACKET_SIZE_MEDIUM, 80));
    EXPECT_EQ(receiveRecord(pair.fds[1])[0], 0xC4);
    receiveRecord(pair.fds[1]);

    // Timestamps from 0xFFFFFF on go into an extended field, repeated on the continuation.
    ASSERT_TRUE(send(RTMP_PACKET_SIZE_LARGE, 0x01000000));
    Bytes large = receiveRecord(pair.fds[1]);
    // The large header is 12 bytes; the 4-byte extended timestamp follows it, before the first
    // 5200 body bytes.
    ASSERT_EQ(large.size(), 12u + 4u + 5200u);
    EXPECT_EQ(Bytes(large.begin(), large.begin() + 4), (Bytes{0x04, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Bytes(large.begin() + 12, large.begin() + 16), (Bytes{0x01, 0x00, 0x00, 0x00}));
    Bytes continuation = receiveRecord(pair.fds[1]);
    ASSERT_EQ(continuation.size(), 1u + 4u + 800u);
    // The continuation repeats the extended timestamp after its 0xC4 byte, so it is 1 + 4 + 800
    // bytes.
    EXPECT_EQ(Bytes(continuation.begin(), continuation.begin() + 5), (Bytes{0xC4, 0x01, 0x00, 0x00, 0x00}));
    RTMPPacket_Free(&packet);
}

TEST(SocketWriter, FirstFailedSendClosesTheSessionWithoutSigpipe)
{
    SocketPair pair(SOCK_STREAM);
    auto r = makeRtmp();
    r->m_sb.sb_socket = pair.fds[0];
    pair.fds[0] = -1;
    const char data[] = "0123456789";
    // A zero length succeeds; a negative length fails but, unlike a failed send, leaves the
    // session connected.
    EXPECT_TRUE(WriteN(r.get(), data, 0));
    EXPECT_FALSE(WriteN(r.get(), data, -1));
    EXPECT_TRUE(WriteN(r.get(), data, 10));
    EXPECT_TRUE(RTMP_IsConnected(r.get()));

    close(pair.fds[1]);
    pair.fds[1] = -1;
    EXPECT_FALSE(WriteN(r.get(), data, 10));  // EPIPE, which would have been a SIGPIPE
    EXPECT_FALSE(RTMP_IsConnected(r.get())) << "the session is closed at the first failed send";
    // Once the session is closed, further writes keep failing.
    EXPECT_FALSE(WriteN(r.get(), data, 10));
}

TEST(SocketWriter, LibraryCallersReachOurPacketWriter)
{
    // The library's own commands go through its exported RTMP_SendPacket, which is ours: a send to a
    // closed peer fails without SIGPIPE (the library's writer would raise it) and closes the session.
    SocketPair pair(SOCK_STREAM);
    auto r = makeRtmp();
    r->m_sb.sb_socket = pair.fds[0];
    pair.fds[0] = -1;
    close(pair.fds[1]);
    pair.fds[1] = -1;
    EXPECT_FALSE(RTMP_SendCtrl(r.get(), 3, 0, 300));
    EXPECT_FALSE(RTMP_IsConnected(r.get()));
}

// An empty handler: its only effect is to interrupt the blocked send.
void noteSignal(int) {}

TEST(SocketWriter, InterruptedSendIsNotRetried)
{
    struct sigaction action{};
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: the blocked send returns EINTR
    struct sigaction previous{};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    SocketPair pair(SOCK_STREAM);
    auto r = makeRtmp();
    r->m_sb.sb_socket = pair.fds[0];
    pair.fds[0] = -1;
    const Bytes big(8 << 20, 0x55);  // far more than the socket buffers hold: send blocks
    std::atomic<bool> done{false};
    std::atomic<bool> result{true};
    // The writer thread's id is published here so the main thread can signal it; started keeps the
    // id from being used before it is set.
    std::atomic<pthread_t> writer{};
    std::atomic<bool> started{false};
    auto finished = dispatch_semaphore_create(0);
    auto queue = dispatch_queue_create("com.zembrix.test.writer");
    RTMP* session = r.get();
    dispatch_async(queue, [&, session] {
        writer = pthread_self();
        started = true;
        result = WriteN(session, reinterpret_cast<const char*>(big.data()), static_cast<int>(big.size()));
        done = true;
        dispatch_semaphore_signal(finished);
    });
    // The signal is resent every 20 ms, because one that arrives before the send blocks does not
    // interrupt it; the loop gives up after 10 s.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!done && Clock::now() < deadline) {
        if (started)
            pthread_kill(writer.load(), SIGUSR1);
        dispatch_semaphore_wait(finished, dispatch_time(DISPATCH_TIME_NOW, 20 * NSEC_PER_MSEC));
    }
    if (!done) {
        close(pair.fds[1]);  // unblock the writer before failing
        pair.fds[1] = -1;
        dispatch_semaphore_wait(finished, DISPATCH_TIME_FOREVER);
        FAIL() << "the writer was not interrupted";
    }
    sigaction(SIGUSR1, &previous, nullptr);
    // EINTR counts as a failure: the write returns false and closes the session instead of
    // resuming.
    EXPECT_FALSE(result);
    EXPECT_FALSE(RTMP_IsConnected(r.get()));
}

TEST(Resolution, FillsThePortIntoEveryAddress)
{
    const struct {
        const char* host;
        int family;
    } cases[] = {{"127.0.0.1", AF_INET}, {"::1", AF_INET6}};
    for (const auto& c : cases) {
        AVal host{const_cast<char*>(c.host), static_cast<int>(std::strlen(c.host))};
        addrinfo* raw = nullptr;
        // add_addr_info resolves the host, asks for stream sockets and writes the given port into
        // the result.
        ASSERT_TRUE(add_addr_info(&raw, &host, 1935)) << c.host;
        AddrInfoList list(raw);
        ASSERT_EQ(list->ai_family, c.family);
        EXPECT_EQ(list->ai_socktype, SOCK_STREAM);
        const uint16_t port = c.family == AF_INET ? reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_port
                                                  : reinterpret_cast<sockaddr_in6*>(list->ai_addr)->sin6_port;
        EXPECT_EQ(ntohs(port), 1935) << c.host;
    }
    // Counted host text that is not terminated at its length.
    char text[] = "127.0.0.1:1935/live";
    AVal counted{text, 9};
    addrinfo* raw = nullptr;
    ASSERT_TRUE(add_addr_info(&raw, &counted, 80));
    freeaddrinfo(raw);
    AVal empty{text, 0};
    // An empty host fails and leaves the out pointer null.
    EXPECT_FALSE(add_addr_info(&raw, &empty, 80));
    EXPECT_EQ(raw, nullptr);
}

TEST(SocketConnection, UsesIpv6AndHandsBackItsText)
{
    const int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    // Port 0 in bind lets the system choose a port; getsockname reads the chosen one back.
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    char host[] = "::1";
    AVal aval{host, 3};
    addrinfo* raw = nullptr;
    ASSERT_TRUE(add_addr_info(&raw, &aval, ntohs(address.sin6_port)));
    AddrInfoList list(raw);
    auto r = makeRtmp();
    r->Link.timeout = 5;
    // Preset so the test shows that the call overwrites the peer text.
    std::string peer = "stale";
    ASSERT_TRUE(RTMP_Connect0_ipv6(r.get(), list.get(), &peer));
    EXPECT_EQ(peer, "::1");
    timeval tv{};
    socklen_t size = sizeof(tv);
    // The receive timeout comes from Link.timeout, the send timeout from kRTMPSendTimeoutSeconds.
    getsockopt(r->m_sb.sb_socket, SOL_SOCKET, SO_RCVTIMEO, &tv, &size);
    EXPECT_EQ(tv.tv_sec, 5);
    getsockopt(r->m_sb.sb_socket, SOL_SOCKET, SO_SNDTIMEO, &tv, &size);
    EXPECT_EQ(tv.tv_sec, kRTMPSendTimeoutSeconds);
    close(listener);
}

TEST(SocketConnection, TriesOnlyTheFirstAddress)
{
    int openPort = 0;
    const int listener = trv::test::ListenLoopback(&openPort);
    ASSERT_GE(listener, 0);
    // A bound socket that does not listen: connecting to it is refused.
    int refusedPort = 0;
    const int refused = trv::test::ListenLoopback(&refusedPort);
    ASSERT_GE(refused, 0);
    close(refused);

    sockaddr_in first{};
    first.sin_family = AF_INET;
    first.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    first.sin_port = htons(static_cast<uint16_t>(refusedPort));
    sockaddr_in second = first;
    second.sin_port = htons(static_cast<uint16_t>(openPort));
    addrinfo secondEntry{};
    secondEntry.ai_family = AF_INET;
    secondEntry.ai_socktype = SOCK_STREAM;
    secondEntry.ai_addr = reinterpret_cast<sockaddr*>(&second);
    secondEntry.ai_addrlen = sizeof(second);
    addrinfo firstEntry = secondEntry;
    firstEntry.ai_addr = reinterpret_cast<sockaddr*>(&first);
    firstEntry.ai_next = &secondEntry;

    auto r = makeRtmp();
    // The first entry is refused; the call must fail without moving on to the open second entry.
    EXPECT_FALSE(RTMP_Connect0_ipv6(r.get(), &firstEntry, nullptr));
    EXPECT_FALSE(RTMP_IsConnected(r.get()));
    pollfd p{listener, POLLIN, 0};
    // No pending connection on the listener within 100 ms shows the second address was never
    // tried.
    EXPECT_EQ(poll(&p, 1, 100), 0) << "the second address was tried";
    close(listener);
}

TEST(SocketConnection, ConnectIsBoundedByTheLinkTimeout)
{
    // A listener that never accepts, its queue filled: further connection attempts get no answer.
    int port = 0;
    const int listener = trv::test::ListenLoopback(&port);
    ASSERT_GE(listener, 0);
    // A backlog of 0 plus four queued non-blocking connects fills the queue, so only the 1 s link
    // timeout can end the connect below.
    ASSERT_EQ(listen(listener, 0), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        fillers.push_back(fd);
    }
    addrinfo entry{};
    entry.ai_family = AF_INET;
    entry.ai_socktype = SOCK_STREAM;
    entry.ai_addr = reinterpret_cast<sockaddr*>(&address);
    entry.ai_addrlen = sizeof(address);
    auto r = makeRtmp();
    r->Link.timeout = 1;
    const auto started = Clock::now();
    EXPECT_FALSE(RTMP_Connect0_ipv6(r.get(), &entry, nullptr));
    // Four seconds leaves slack above the 1 s timeout.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(4));
    EXPECT_FALSE(RTMP_IsConnected(r.get()));
    for (int fd : fillers)
        close(fd);
    close(listener);
}

// A SOCKS 4 proxy that answers one request with the given status and records it.
struct SocksProxy {
    int listener = -1;
    int port = 0;
    // 0x5A is the SOCKS 4 grant status; the test treats any other value as a refusal.
    uint8_t status = 0x5A;
    Bytes request;
    dispatch_queue_t queue = dispatch_queue_create("com.zembrix.test.socks");
    dispatch_semaphore_t done = dispatch_semaphore_create(0);

    explicit SocksProxy(uint8_t answer) : status(answer)
    {
        listener = trv::test::ListenLoopback(&port);
        dispatch_async(queue, [this] {
            const int fd = accept(listener, nullptr, nullptr);
            if (fd >= 0) {
                // A SOCKS 4 request with an empty user id is 9 bytes: version, command, port, IPv4
                // address and the terminating zero.
                Bytes in(9);
                size_t got = 0;
                while (got < in.size()) {
                    const ssize_t n = recv(fd, in.data() + got, in.size() - got, 0);
                    if (n <= 0)
                        break;
                    got += static_cast<size_t>(n);
                }
                in.resize(got);
                request = in;
                // The reply is a zero byte, the status, then six bytes the client is not checked
                // on.
                const uint8_t answer[8] = {0x00, status, 0, 0, 0, 0, 0, 0};
                send(fd, answer, sizeof(answer), MSG_NOSIGNAL);
                close(fd);
            }
            dispatch_semaphore_signal(done);
        });
    }
    ~SocksProxy() { close(listener); }
};

TEST(Socks4, SendsTheConnectRequestAndReadsTheStatus)
{
    for (const uint8_t status : {uint8_t{0x5A}, uint8_t{0x5B}}) {
        SocksProxy proxy(status);
        auto r = makeRtmp();
        char host[] = "127.0.0.1";
        r->Link.hostname = AVal{host, 9};
        r->Link.port = 1935;
        r->Link.sockshost = AVal{host, 9};
        r->Link.socksport = static_cast<unsigned short>(proxy.port);
        std::string peer;
        addrinfo* raw = nullptr;
        // The address list is the proxy's, not the server's: the socket goes to the proxy, which
        // is then asked to reach hostname:port.
        ASSERT_TRUE(add_addr_info(&raw, &r->Link.sockshost, r->Link.socksport));
        AddrInfoList list(raw);
        const bool connected = RTMP_Connect0_ipv6(r.get(), list.get(), &peer);
        dispatch_semaphore_wait(proxy.done, dispatch_time(DISPATCH_TIME_NOW, 5 * NSEC_PER_SEC));
        EXPECT_EQ(proxy.request, (Bytes{0x04, 0x01, 0x07, 0x8F, 127, 0, 0, 1, 0x00}));
        EXPECT_EQ(connected, status == 0x5A);
        EXPECT_EQ(RTMP_IsConnected(r.get()) != 0, status == 0x5A);
        r->Link.hostname = AVal{nullptr, 0};  // not the library's to free
        r->Link.sockshost = AVal{nullptr, 0};
    }
}

TEST(Socks4, RefusesAnIpv6Server)
{
    SocksProxy proxy(0x5A);
    auto r = makeRtmp();
    char proxyHost[] = "127.0.0.1";
    char serverHost[] = "::1";
    r->Link.hostname = AVal{serverHost, 3};
    r->Link.port = 1935;
    r->Link.sockshost = AVal{proxyHost, 9};
    r->Link.socksport = static_cast<unsigned short>(proxy.port);
    addrinfo* raw = nullptr;
    ASSERT_TRUE(add_addr_info(&raw, &r->Link.sockshost, r->Link.socksport));
    AddrInfoList list(raw);
    EXPECT_FALSE(RTMP_Connect0_ipv6(r.get(), list.get(), nullptr));
    dispatch_semaphore_wait(proxy.done, dispatch_time(DISPATCH_TIME_NOW, 5 * NSEC_PER_SEC));
    EXPECT_TRUE(proxy.request.empty()) << "nothing may be sent for an IPv6 server";
    r->Link.hostname = AVal{nullptr, 0};
    r->Link.sockshost = AVal{nullptr, 0};
}

// A server that accepts and then trickles one byte every 300 ms: no single read times out.
struct TricklingServer {
    int listener = -1;
    int port = 0;
    // The eventfd lets the destructor stop the send loop at once, since poll returns as soon as it
    // is written.
    int wake = eventfd(0, EFD_CLOEXEC);
    dispatch_queue_t queue = dispatch_queue_create("com.zembrix.test.trickle");
    dispatch_semaphore_t done = dispatch_semaphore_create(0);
    TricklingServer()
    {
        listener = trv::test::ListenLoopback(&port);
        dispatch_async(queue, [this] {
            const int fd = accept(listener, nullptr, nullptr);
            // 0x03 is the RTMP handshake version byte; sending it one byte at a time keeps each
            // client read from timing out.
            const uint8_t s0 = 0x03;
            for (;;) {
                if (fd < 0 || send(fd, &s0, 1, MSG_NOSIGNAL) != 1)
                    break;
                pollfd p{wake, POLLIN, 0};
                // A 0 return means 300 ms passed with no wake-up; a wake-up or an error ends the
                // loop.
                if (poll(&p, 1, 300) != 0)
                    break;
            }
            if (fd >= 0)
                close(fd);
            dispatch_semaphore_signal(done);
        });
    }
    ~TricklingServer()
    {
        const uint64_t one = 1;
        // The write result is ignored; the empty branch only consumes it.
        if (write(wake, &one, sizeof(one)) < 0) {
        }
        // Waits for the server task to finish, so its socket and the listener are not closed under
        // it.
        dispatch_semaphore_wait(done, DISPATCH_TIME_FOREVER);
        close(wake);
        close(listener);
    }
};

TEST(ConnectExchange, IsBoundedEvenWhenThePeerTrickles)
{
    TricklingServer server;
    RTMPSendImpl sender(nullptr);
    std::mutex mutex;
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(server.port) + "/live/trickle";
    RTMPSenderHandle* handle = sender.rtmp_sender_alloc(url.c_str(), QZ_OUT_FMT_RTMP, &mutex);
    ASSERT_NE(handle, nullptr);
    // With a 1 s link timeout the whole exchange must end within 5 s, even though each read
    // receives a byte every 300 ms.
    handle->rtmp->Link.timeout = 1;
    const auto started = Clock::now();
    EXPECT_FALSE(RTMP_ConnectPeer(handle->rtmp.get(), nullptr, nullptr));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
}

TEST(PublishExchange, IsBoundedWhenThePublishNeverStarts)
{
    // In both modes the connect must succeed while the publish step never completes; the publish
    // must still be cut short.
    for (auto mode : {trv::test::FakeRtmpServer::Mode::NoPublishStart, trv::test::FakeRtmpServer::Mode::Chatty}) {
        auto server = trv::test::FakeRtmpServer::start({mode});
        ASSERT_TRUE(server);
        RTMPSendImpl sender(nullptr);
        std::mutex mutex;
        const std::string url = server->url();
        RTMPSenderHandle* handle = sender.rtmp_sender_alloc(url.c_str(), QZ_OUT_FMT_RTMP, &mutex);
        ASSERT_NE(handle, nullptr);
        handle->rtmp->Link.timeout = 1;
        std::string peer;
        // The connect step succeeds on its own, so the timing below measures the publish step
        // alone.
        ASSERT_TRUE(RTMP_ConnectPeer(handle->rtmp.get(), nullptr, &peer));
        EXPECT_EQ(peer, "127.0.0.1");
        SVideoParamContext video;
        video.encodeWidth = 640;
        video.encodeHeight = 360;
        const auto started = Clock::now();
        // A negative result means the publish step gave up.
        EXPECT_LT(sender.rtmp_sender_start_publish(handle, 0, &video, nullptr, true, false), 0);
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(5)) << "mode " << static_cast<int>(mode);
        // Frees the handle from rtmp_sender_alloc before the next mode builds its own sender.
        sender.rtmp_sender_free(handle);
    }
}

} // namespace
