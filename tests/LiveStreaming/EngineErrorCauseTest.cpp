// The cause beneath the engine's failures against broken servers: the errno of the connection or
// the status code the server answered, each within the time the push road allows.

#include "EngineTestSupport.h"

#include "tests/support/rtmp/FakeRtmpServer.h"
#include "tests/support/rtmp/LoopbackListener.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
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
    const char* peerCode;   // for TRVPeerErrorDomain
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
    EXPECT_LE(took, std::chrono::seconds(11));
    const auto cause = engine->GetLastErrorCause();
    ASSERT_TRUE(cause) << stage;
    SCOPED_TRACE(std::string("failed at ") + stage + ": " + cause->domain + " " + std::to_string(cause->code) + " " +
                 cause->localizedDescription());
    EXPECT_EQ(cause->domain, c.domain);
    if (std::string(c.domain) == NSPOSIXErrorDomain)
        EXPECT_EQ(cause->code, c.code);
    else
        EXPECT_EQ(cause->localizedDescription(), c.peerCode);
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

INSTANTIATE_TEST_SUITE_P(
    BrokenServers, EngineErrorCause,
    ::testing::Values(BrokenServer{"publish_rejected", FakeRtmpServer::Mode::RefusePublish, TRVPeerErrorDomain, 0,
                                   "NetStream.Publish.BadName"},
                      BrokenServer{"connect_rejected", FakeRtmpServer::Mode::RefuseConnect, TRVPeerErrorDomain, 0,
                                   "NetConnection.Connect.Rejected"},
                      BrokenServer{"closed_after_handshake", FakeRtmpServer::Mode::CloseAfterHandshake,
                                   NSPOSIXErrorDomain, ECONNRESET, ""},
                      BrokenServer{"garbage_handshake", FakeRtmpServer::Mode::GarbageHandshake, NSPOSIXErrorDomain,
                                   ECONNRESET, ""},
                      BrokenServer{"huge_chunk_size", FakeRtmpServer::Mode::HugeChunkSize, NSPOSIXErrorDomain,
                                   EPROTO, ""},
                      BrokenServer{"huge_message", FakeRtmpServer::Mode::HugeMessage, NSPOSIXErrorDomain, ETIMEDOUT,
                                   ""}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
