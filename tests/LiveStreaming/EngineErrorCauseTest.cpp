// The cause beneath the engine's failures against broken servers: the errno of the connection or
// the status code the server answered, or what the server did that is not RTMP, each within the
// time the push road allows (a broken protocol at once, not at a time-out).

#include "EngineTestSupport.h"

#include "LiveStreaming/src/RTMPClientSteps.h"
#include "Platform/Foundation/TRVProtocolError.h"
#include "tests/support/rtmp/FakeRtmpServer.h"
#include "tests/support/rtmp/LoopbackListener.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace {

using namespace engine_test;
using trv::test::FakeRtmpServer;
using Clock = std::chrono::steady_clock;

struct BrokenServer {
    const char* name;
    FakeRtmpServer::Mode mode;
    const char* domain;
    long code;              // for NSPOSIXErrorDomain
    const char* text;       // for TRVPeerErrorDomain the whole description, for TRVProtocolErrorDomain a part
    int maxSeconds;         // the time the road allows: a broken protocol ends at once, not at a time-out
};

void PrintTo(const BrokenServer& c, std::ostream* os) { *os << c.name; }

class EngineErrorCause : public ::testing::TestWithParam<BrokenServer> {};

TEST_P(EngineErrorCause, FailureCarriesItsCause)
{
    const BrokenServer c = GetParam();
    auto server = FakeRtmpServer::start({c.mode});
    ASSERT_TRUE(server);
    LogSink log;
    std::unique_ptr<IMediaLiveStream> engine;
    ASSERT_EQ(CreateMediaLiveStream(engine, log.block(), nullptr), 0u);
    QosControlMessage qos;
    qos.qos_type = 1;
    const auto started = Clock::now();
    uint32_t result = engine->InitOutMedia(server->url().c_str(), QZ_OUT_FMT_RTMP, QZ_HAVE_VIDEO, qos, nullptr);
    const char* stage = "connect";
    if (result == 0) {
        stage = "publish";
        SVideoParamContext video = videoContext(trv::test::EncodedClip::get(320, 240, 20, 1.0));
        result = engine->InitVideoStream(&video);
    }
    const auto took = Clock::now() - started;
    EXPECT_NE(result, 0u) << stage;
    EXPECT_LE(took, std::chrono::seconds(c.maxSeconds));
    std::printf("%s: failed at %s after %.2f s\n", c.name, stage, std::chrono::duration<double>(took).count());
    const auto cause = engine->GetLastErrorCause();
    ASSERT_TRUE(cause) << stage;
    SCOPED_TRACE(std::string("failed at ") + stage + ": " + cause->domain + " " + std::to_string(cause->code) + " " +
                 cause->localizedDescription());
    EXPECT_EQ(cause->domain, c.domain);
    if (std::string(c.domain) == NSPOSIXErrorDomain)
        EXPECT_EQ(cause->code, c.code);
    else if (std::string(c.domain) == TRVPeerErrorDomain)
        EXPECT_EQ(cause->localizedDescription(), c.text);
    else
        EXPECT_NE(cause->localizedDescription().find(c.text), std::string::npos);
    engine->UnitOutMedia();
}

TEST(EngineErrorCauses, ClosedPortIsRefusedAndASuccessClearsTheCause)
{
    trv::test::LoopbackListener listener;
    const uint16_t port = listener.port();
    listener.close();
    LogSink log;
    std::unique_ptr<IMediaLiveStream> engine;
    ASSERT_EQ(CreateMediaLiveStream(engine, log.block(), nullptr), 0u);
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/s";
    EXPECT_NE(engine->InitOutMedia(url.c_str(), QZ_OUT_FMT_RTMP, QZ_HAVE_VIDEO, QosControlMessage{}, nullptr), 0u);
    auto cause = engine->GetLastErrorCause();
    ASSERT_TRUE(cause);
    EXPECT_EQ(cause->domain, NSPOSIXErrorDomain);
    EXPECT_EQ(cause->code, ECONNREFUSED);

    auto server = FakeRtmpServer::start({FakeRtmpServer::Mode::Accept});
    ASSERT_TRUE(server);
    ASSERT_EQ(engine->InitOutMedia(server->url().c_str(), QZ_OUT_FMT_RTMP, QZ_HAVE_VIDEO, QosControlMessage{}, nullptr),
              0u);
    EXPECT_EQ(engine->GetLastErrorCause(), nullptr) << "a new output starts without the old cause";
    engine->UnitOutMedia();
}

// A thread may take less than the client's own bound: the server's answers to the connect are then
// too long for the exchange on that thread, and once the narrowing ends the same server is taken again.
TEST(RTMPAnswerLimit, NarrowsWhatTheExchangeOnItsThreadTakesWhileItLasts)
{
    auto server = FakeRtmpServer::start({FakeRtmpServer::Mode::Accept});
    ASSERT_TRUE(server);
    const auto publishes = [&server] {
        std::string url = server->url();  // the session keeps pointers into it
        const std::unique_ptr<RTMP, void (*)(RTMP*)> r(RTMP_Alloc(), [](RTMP* s) {
            RTMP_Close(s);
            RTMP_Free(s);
        });
        RTMP_Init(r.get());
        if (!RTMP_SetupURL(r.get(), url.data()))
            return false;
        RTMP_EnableWrite(r.get());
        return RTMP_Connect(r.get(), nullptr) && RTMP_ConnectStream(r.get(), 0);
    };
    {
        const RTMPAnswerLimit limit(16);
        EXPECT_FALSE(publishes());
        EXPECT_NE(RTMPLastLinkCause().violation.find("the client takes at most 16"), std::string::npos)
            << RTMPLastLinkCause().violation;
    }
    EXPECT_TRUE(publishes()) << RTMPLastLinkCause().violation;
}

INSTANTIATE_TEST_SUITE_P(
    BrokenServers, EngineErrorCause,
    ::testing::Values(
        BrokenServer{"publish_rejected", FakeRtmpServer::Mode::RefusePublish, TRVPeerErrorDomain, 0,
                     "NetStream.Publish.BadName", 11},
        BrokenServer{"connect_rejected", FakeRtmpServer::Mode::RefuseConnect, TRVPeerErrorDomain, 0,
                     "NetConnection.Connect.Rejected", 11},
        BrokenServer{"closed_after_handshake", FakeRtmpServer::Mode::CloseAfterHandshake, NSPOSIXErrorDomain,
                     ECONNRESET, "", 11},
        // A web server's answer: its first byte, 'H', is taken for the handshake version.
        BrokenServer{"garbage_handshake", FakeRtmpServer::Mode::GarbageHandshake, TRVProtocolErrorDomain, EPROTO,
                     "does not speak RTMP: its handshake answered version 72, not 3", 3},
        BrokenServer{"wrong_version", FakeRtmpServer::Mode::WrongVersion, TRVProtocolErrorDomain, EPROTO,
                     "does not speak RTMP: its handshake answered version 99, not 3", 3},
        BrokenServer{"huge_chunk_size", FakeRtmpServer::Mode::HugeChunkSize, TRVProtocolErrorDomain, EPROTO,
                     "chunk size of 2147483648 bytes; the client takes 1 to 2147483647", 3},
        BrokenServer{"huge_message", FakeRtmpServer::Mode::HugeMessage, TRVProtocolErrorDomain, EPROTO,
                     "message of 16777215 bytes; the client takes at most 1048576", 3}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
