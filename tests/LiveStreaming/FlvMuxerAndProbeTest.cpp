// The FLV file muxer (read back with ffprobe/ffmpeg) and the RTMP address probe.

#include "EngineTestSupport.h"

#include "LiveStreaming/src/nMediaFlvMuxImpl.h"
#include "LiveStreaming/src/nMediaSendPackets.h"
#include "tests/support/rtmp/FakeRtmpServer.h"
#include "tests/support/rtmp/Ffprobe.h"
#include "tests/support/rtmp/RtmpChunkParser.h"
#include "tests/support/rtmp/RtmpTestServer.h"
#include "tests/support/rtmp/TcpRelay.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using Bytes = std::vector<uint8_t>;

// Reads the whole file into memory; a file that cannot be opened gives an empty vector.
Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Big-endian 24-bit read, used for an FLV tag's body size.
uint32_t be24(const uint8_t* p)
{
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

// Big-endian 32-bit read, used for the previous-tag-size that follows each tag.
uint32_t be32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A directory per process under the system temp dir, so test processes running in parallel do not
// collide; it is removed with its contents on destruction.
struct TempDir {
    std::filesystem::path path;
    TempDir()
    {
        path = std::filesystem::temp_directory_path() / ("trv-flv-" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(FlvMuxer, WritesAFileThatDecodes)
{
    const auto& clip = trv::test::EncodedClip::get(320, 240, 20, 1.0);
    ASSERT_TRUE(clip.error.empty()) << clip.error;
    TempDir dir;
    const std::string path = (dir.path / "out.flv").string();
    FlvMuxerImpl muxer;
    ASSERT_EQ(muxer.InitFlvMuxer(path.c_str(), QZ_HAVE_AV), 0);
    SVideoParamContext video = engine_test::videoContext(clip);
    SAudioParamContext audio = engine_test::audioContext();
    ASSERT_EQ(muxer.StartFlvMuxer(&video, &audio), 0);
    size_t v = 0, a = 0;
    // Room for the 7-byte ADTS header plus the payload copied in behind it; the buffer is reused
    // for every audio frame.
    Bytes adts(7 + 8192);
    while (v < clip.video.size() || a < clip.audio.size()) {
        if (a < clip.audio.size() && (v >= clip.video.size() || clip.audio[a].timestamp <= clip.video[v].timestamp)) {
            const auto& f = clip.audio[a++];
            ASSERT_TRUE(addADTStoPacket(adts.data(), static_cast<uint32_t>(f.data.size())));
            std::copy(f.data.begin(), f.data.end(), adts.begin() + 7);
            // The size argument is the payload length only, not counting the 7 header bytes in
            // front of it.
            muxer.FlvMuxerAudioFrame(adts.data(), static_cast<uint32_t>(f.data.size()), static_cast<uint64_t>(f.timestamp));
        } else {
            const auto& f = clip.video[v++];
            const std::string ts = engine_test::timestampText(f.timestamp);
            muxer.FlvMuxerVideoFrame(f.data.data(), static_cast<uint32_t>(f.data.size()), static_cast<uint64_t>(f.timestamp),
                                     clip.width, clip.height, 800000, 0, true, ts.c_str(), nullptr);
        }
    }
    // Appends a script-data tag after the media; its body is checked as the last tag below.
    ASSERT_EQ(muxer.flv_sender_scriptdata(1000, "hello"), 0);
    ASSERT_EQ(muxer.StopFlvMuxer(), 0);
    muxer.ReleaseFlvMuxer();

    const Bytes file = readFile(path);
    ASSERT_GT(file.size(), 13u + 11u);
    // FLV signature, version 1, flags 0x05 for audio plus video, a header length of 9, then the
    // first previous-tag-size of 0.
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 13), (Bytes{0x46, 0x4C, 0x56, 0x01, 0x05, 0, 0, 0, 9, 0, 0, 0, 0}));
    // Walk the tags: sizes agree, metadata first with its 11 entries, the script-data tag last.
    size_t pos = 13;
    std::vector<uint8_t> types;
    std::vector<Bytes> bodies;
    while (pos + 11 <= file.size()) {
        // Each tag has an 11-byte header with the type in byte 0 and the body size in bytes 1 to
        // 3, and is followed by a 4-byte size equal to 11 + body.
        const uint32_t size = be24(&file[pos + 1]);
        ASSERT_LE(pos + 11 + size + 4, file.size());
        EXPECT_EQ(be32(&file[pos + 11 + size]), 11 + size);
        types.push_back(file[pos]);
        bodies.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(pos + 11),
                            file.begin() + static_cast<std::ptrdiff_t>(pos + 11 + size));
        pos += 11 + size + 4;
    }
    // Ending exactly at the file's end shows there is no partial tag left over.
    EXPECT_EQ(pos, file.size());
    ASSERT_FALSE(types.empty());
    // 0x12 is the FLV script-data tag type.
    EXPECT_EQ(types.front(), 0x12);
    const auto metadata = trv::test::DecodeAmf0(bodies.front().data(), bodies.front().size());
    ASSERT_EQ(metadata.size(), 2u);
    EXPECT_EQ(metadata[0].string, "onMetaData");
    EXPECT_EQ(metadata[1].properties.size(), 11u);
    EXPECT_EQ(types.back(), 0x12);
    // AMF0 string marker 0x02, a 16-bit length of 5, then the text.
    EXPECT_EQ(bodies.back(), (Bytes{0x02, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'}));

    const auto probe = trv::test::Ffprobe(path);
    ASSERT_TRUE(probe.ok) << probe.error;
    const auto* vs = probe.stream("video");
    const auto* as = probe.stream("audio");
    ASSERT_TRUE(vs && as);
    EXPECT_EQ(vs->width, 320);
    EXPECT_EQ(as->sampleRate, 44100);
    EXPECT_EQ(as->channels, 1);
    EXPECT_EQ(probe.packetsOf(vs->index).size(), clip.video.size());
    // One packet fewer than the clip's audio frames is expected, consistent with the first audio
    // frame being written as the sequence header, as the next test's comment says.
    EXPECT_EQ(probe.packetsOf(as->index).size(), clip.audio.size() - 1);
    // An empty string means ffmpeg reported no decode errors over the whole file.
    EXPECT_EQ(trv::test::FfmpegDecodeErrors(path), "");
}

// The tags of an FLV file after its 13-byte header: type and body of each.
std::vector<std::pair<uint8_t, Bytes>> flvTags(const Bytes& file)
{
    // Unlike the walk in the first test, a truncated last tag ends the walk quietly instead of
    // failing.
    std::vector<std::pair<uint8_t, Bytes>> tags;
    size_t pos = 13;
    while (pos + 11 <= file.size()) {
        const uint32_t size = be24(&file[pos + 1]);
        if (pos + 11 + size + 4 > file.size())
            break;
        tags.emplace_back(file[pos], Bytes(file.begin() + static_cast<std::ptrdiff_t>(pos + 11),
                                           file.begin() + static_cast<std::ptrdiff_t>(pos + 11 + size)));
        pos += 11 + size + 4;
    }
    return tags;
}

TEST(FlvMuxer, AdtsLengthFieldLongerThanTheBufferIsNotRead)
{
    TempDir dir;
    const std::string path = (dir.path / "audio.flv").string();
    FlvMuxerImpl muxer;
    ASSERT_EQ(muxer.InitFlvMuxer(path.c_str(), QZ_HAVE_AUDIO), 0);
    SAudioParamContext audio = engine_test::audioContext();
    ASSERT_EQ(muxer.StartFlvMuxer(nullptr, &audio), 0);
    // Each buffer is exactly 7 + length bytes, so a read past it is a read past the heap block.
    auto frame = [](uint32_t field, uint32_t length, uint8_t fill) {
        Bytes adts(7 + length, fill);
        // The field written into the header may differ from the real payload size; that mismatch
        // is what these frames exercise.
        EXPECT_TRUE(addADTStoPacket(adts.data(), field));
        return adts;
    };
    const Bytes first = frame(10, 10, 0x11);     // becomes the sequence header
    const Bytes broken = frame(100, 10, 0x22);   // claims 100 payload bytes, holds 10
    const Bytes past = frame(8191, 1, 0x33);     // the largest field on a 1-byte payload
    const Bytes good = frame(10, 10, 0x44);
    muxer.FlvMuxerAudioFrame(first.data(), 10, 0);
    // Both malformed frames still return 0; the check below shows they add no tag.
    EXPECT_EQ(muxer.FlvMuxerAudioFrame(broken.data(), 10, 20), 0);
    EXPECT_EQ(muxer.FlvMuxerAudioFrame(past.data(), 1, 40), 0);
    muxer.FlvMuxerAudioFrame(good.data(), 10, 60);
    ASSERT_EQ(muxer.StopFlvMuxer(), 0);

    std::vector<Bytes> audioBodies;
    for (const auto& [type, body] : flvTags(readFile(path)))
        if (type == 0x08)
            audioBodies.push_back(body);
    ASSERT_EQ(audioBodies.size(), 2u);  // the sequence header and the good frame only
    // Two FLV audio header bytes plus a two-byte AudioSpecificConfig.
    EXPECT_EQ(audioBodies[0].size(), 4u);
    ASSERT_EQ(audioBodies[1].size(), 12u);
    // 12 is two header bytes plus the 10 payload bytes, which are compared after those two bytes.
    EXPECT_EQ(Bytes(audioBodies[1].begin() + 2, audioBodies[1].end()), Bytes(10, 0x44));
}

TEST(FlvMuxer, FailedOpenWritesNothing)
{
    FlvMuxerImpl muxer;
    // Init still reports 0 on an unwritable path; every later call must also return 0 without
    // writing.
    EXPECT_EQ(muxer.InitFlvMuxer("/nonexistent-dir/x.flv", QZ_HAVE_VIDEO), 0);
    SVideoParamContext video = engine_test::videoContext(trv::test::EncodedClip::get(320, 240, 20, 1.0));
    EXPECT_EQ(muxer.StartFlvMuxer(&video, nullptr), 0);
    // A small frame behind a four-byte start code; 0x65 is an H.264 IDR slice header byte.
    const uint8_t frame[] = {0, 0, 0, 1, 0x65, 1, 2};
    EXPECT_EQ(muxer.FlvMuxerVideoFrame(frame, sizeof(frame), 0, 320, 240, 1, 0, false, nullptr, nullptr), 0);
    EXPECT_EQ(muxer.StopFlvMuxer(), 0);
}

TEST(AddressProbe, AnswersByHowFarTheExchangeGot)
{
    const auto server = trv::test::RtmpTestServer::fromFixture();
    ASSERT_TRUE(server);
    std::string peer;
    // Returns 0 after a full exchange with the real server and fills in the peer's address text.
    EXPECT_EQ(CheckRtmpUrlValued(server->publishUrl(trv::test::UniqueStreamName("probe")).c_str(), &peer), 0u);
    EXPECT_EQ(peer, "127.0.0.1");

    auto refusing = trv::test::FakeRtmpServer::start({trv::test::FakeRtmpServer::Mode::RefusePublish});
    ASSERT_TRUE(refusing);
    RTMPsendPacket probe;
    // The result grows with how far the exchange got; asking for the publish step too moves the
    // refused case from 3 to 4.
    EXPECT_EQ(probe.CheckRtmpConnection(refusing->url().data(), false, nullptr), 3);
    EXPECT_EQ(probe.CheckRtmpConnection(refusing->url().data(), true, nullptr), 4);
    EXPECT_EQ(CheckRtmpUrlValued(refusing->url().c_str(), nullptr), QZ_ERR_SENDER_GAVE_UP);

    int closedPort = 0;
    // Opening and closing a loopback listener yields a port with nobody listening, which gives 2.
    close(trv::test::ListenLoopback(&closedPort));
    const std::string unreachable = "rtmp://127.0.0.1:" + std::to_string(closedPort) + "/live/x";
    EXPECT_EQ(probe.CheckRtmpConnection(unreachable.data(), true, nullptr), 2);
    // 1 is returned for an rtmpt address and for an address with an option after a blank.
    EXPECT_EQ(probe.CheckRtmpConnection("rtmpt://127.0.0.1/live/x", true, nullptr), 1);
    EXPECT_EQ(probe.CheckRtmpConnection("rtmp://127.0.0.1/live/x swfVfy=1", true, nullptr), 1);
    // A null address gives the same give-up code as a refused publish.
    EXPECT_EQ(CheckRtmpUrlValued(nullptr, nullptr), QZ_ERR_SENDER_GAVE_UP);
}

} // namespace
