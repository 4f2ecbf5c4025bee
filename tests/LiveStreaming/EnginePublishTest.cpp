// One push of an encoded clip through the engine to nginx, with a relay in front that records the
// bytes on the wire; the recording is read back with ffprobe/ffmpeg.

#include "EngineTestSupport.h"

#include "LiveStreaming/src/FlvTagBuilder.h"
#include "SEIgenerator/SEIgenerator.h"
#include "SEIgenerator/base64.h"
#include "tests/support/rtmp/Ffprobe.h"
#include "tests/support/rtmp/RtmpChunkParser.h"
#include "tests/support/rtmp/RtmpTestServer.h"
#include "tests/support/rtmp/TcpRelay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

using namespace engine_test;
using trv::test::RtmpMessage;

// Used both to configure the video and to derive expected values: metadata videodatarate is 800000
// / 1024, which integer division makes 781, and the QoS ceiling is 800000 * 13 / 10 / 1000 = 1040
// kbit/s.
constexpr int kBitrate = 800000;

// Everything one push leaves behind, gathered once and read by every test in the suite; the init
// results start at 99 so a step that never ran cannot pass for the success value 0.
struct AvPush {
    std::string error;
    std::string stream;
    std::string recording;
    std::string peer;
    uint32_t initOut = 99, initVideo = 99, initAudio = 99;
    PushResults results;
    QZStatistics stats;
    std::vector<RtmpMessage> wire;  // client to server, after the handshake
    LogSink log;
};

// Created in SetUpTestSuite and deleted in TearDownTestSuite, so it is non-null only while the
// suite runs.
AvPush* g_push = nullptr;

class EnginePublish : public ::testing::Test {
protected:
    // Runs the whole push once, in order: open the output, set and init video, init audio, push,
    // read statistics, close and destroy. Only after that does it wait for the relay to see the
    // client close, so the parsed bytes cover the full session. A missing fixture or clip stops
    // early with only the error set.
    static void SetUpTestSuite()
    {
        g_push = new AvPush();
        AvPush& p = *g_push;
        const auto server = trv::test::RtmpTestServer::fromFixture();
        if (!server) {
            p.error = "the nginx_rtmp fixture is not running";
            return;
        }
        const auto& clip = trv::test::EncodedClip::get(640, 360, 20, 3.0);
        if (!clip.error.empty()) {
            p.error = clip.error;
            return;
        }
        // The relay sits between engine and nginx and keeps what the client sent, which becomes
        // the wire record checked below.
        auto relay = trv::test::TcpRelay::start(server->port());
        p.stream = trv::test::UniqueStreamName("engine_av");
        const std::string url = "rtmp://127.0.0.1:" + std::to_string(relay->port()) + "/live/" + p.stream;

        std::unique_ptr<IMediaLiveStream> engine;
        CreateMediaLiveStream(engine, p.log.block(), nullptr);
        QosControlMessage qos;
        qos.qos_type = 1;
        p.initOut = engine->InitOutMedia(url.c_str(), QZ_OUT_FMT_RTMP, QZ_HAVE_AV, qos, &p.peer);
        SVideoParamContext video = videoContext(clip, kBitrate);
        engine->SetVideoParamCtx(&video);
        p.initVideo = engine->InitVideoStream(&video);
        SAudioParamContext audio = audioContext();
        p.initAudio = engine->InitAudioStream(&audio);
        p.results = pushClip(*engine, clip, true, true);
        // Read while the output is still open, before UnitOutMedia tears it down.
        engine->GetOption(QZ_MEDIA_OPTION_STATISTICS, &p.stats);
        engine->UnitOutMedia();
        DestroyMediaLiveStream(engine);

        // Waits up to 10 s for relay client 0 to close; parsing earlier could miss the last
        // messages.
        relay->waitForClientClose(0, std::chrono::seconds(10));
        trv::test::RtmpChunkParser parser;
        parser.feed(relay->clientBytes(0));
        p.wire = parser.messages();
        p.recording = server->recordPath(p.stream);
        // The recording is read back by ffprobe, so a recording nginx has not finished fails every
        // test through SetUp rather than giving partial results.
        if (!server->waitForRecording(p.stream, std::chrono::seconds(15)))
            p.error = "nginx did not finish the recording";
    }
    static void TearDownTestSuite()
    {
        delete g_push;
        g_push = nullptr;
    }
    // Each test fails at once with the reason the shared push could not be made.
    void SetUp() override { ASSERT_TRUE(g_push->error.empty()) << g_push->error; }

    // Same arguments as the push in SetUpTestSuite, so expectations are built from the same clip.
    static const trv::test::EncodedClip& clip() { return trv::test::EncodedClip::get(640, 360, 20, 3.0); }

    // Picks wire messages of one RTMP type, keeping their order: 8 is audio, 9 is video.
    static std::vector<RtmpMessage> mediaOf(uint8_t type)
    {
        std::vector<RtmpMessage> out;
        for (const auto& m : g_push->wire)
            if (m.type == type)
                out.push_back(m);
        return out;
    }
};

// Video init answers QZ_ERR_HEADER_WAITING while audio, the second stream, answers 0; after that
// every pushed frame must be accepted.
TEST_F(EnginePublish, GateOpensAtTheSecondStreamAndEveryFrameIsAccepted)
{
    EXPECT_EQ(g_push->initOut, 0u);
    EXPECT_EQ(g_push->peer, "127.0.0.1");
    EXPECT_EQ(g_push->initVideo, QZ_ERR_HEADER_WAITING);
    EXPECT_EQ(g_push->initAudio, 0u);
    EXPECT_EQ(g_push->results.video.size(), clip().video.size());
    EXPECT_TRUE(std::all_of(g_push->results.video.begin(), g_push->results.video.end(), [](uint32_t r) { return r == 0; }));
    EXPECT_TRUE(std::all_of(g_push->results.audio.begin(), g_push->results.audio.end(), [](uint32_t r) { return r == 0; }));
}

TEST_F(EnginePublish, RecordingDecodesAsH264AndAacLcMono)
{
    const auto probe = trv::test::Ffprobe(g_push->recording);
    ASSERT_TRUE(probe.ok) << probe.error;
    const auto* video = probe.stream("video");
    const auto* audio = probe.stream("audio");
    ASSERT_NE(video, nullptr);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(video->codecName, "h264");
    EXPECT_EQ(video->width, 640);
    EXPECT_EQ(video->height, 360);
    EXPECT_EQ(audio->codecName, "aac");
    EXPECT_EQ(audio->profile, "LC");
    EXPECT_EQ(audio->sampleRate, 44100);
    EXPECT_EQ(audio->channels, 1);

    const auto videoPackets = probe.packetsOf(video->index);
    const auto audioPackets = probe.packetsOf(audio->index);
    EXPECT_EQ(videoPackets.size(), clip().video.size());
    // The first audio frame's payload goes out as the AAC sequence header.
    EXPECT_EQ(audioPackets.size(), clip().audio.size() - 1);
    // Decode timestamps must not go back within either stream.
    for (const auto* packets : {&videoPackets, &audioPackets})
        for (size_t i = 1; i < packets->size(); ++i)
            EXPECT_LE((*packets)[i - 1].dts, (*packets)[i].dts) << "packet " << i;
    ASSERT_FALSE(videoPackets.empty());
    EXPECT_TRUE(videoPackets.front().key);
    // An empty report means ffmpeg decoded the recording without errors.
    EXPECT_EQ(trv::test::FfmpegDecodeErrors(g_push->recording), "");
}

TEST_F(EnginePublish, SetChunkSizeFollowsThePublishThenTheMetadata)
{
    const auto& wire = g_push->wire;
    // Type 20 is an AMF0 command; the one whose first value is "publish" marks where publishing
    // starts.
    auto publish = std::find_if(wire.begin(), wire.end(), [](const RtmpMessage& m) {
        if (m.type != 20)
            return false;
        const auto values = trv::test::DecodeAmf0(m.body.data(), m.body.size());
        return !values.empty() && values[0].string == "publish";
    });
    ASSERT_NE(publish, wire.end());
    const auto chunkSize = publish + 1;
    ASSERT_NE(chunkSize, wire.end());
    EXPECT_EQ(chunkSize->type, 1);
    EXPECT_EQ(chunkSize->csid, 2u);
    EXPECT_EQ(chunkSize->msid, 0u);
    // Set Chunk Size must come right after publish, on chunk stream 2 with stream id 0; its
    // big-endian body 0x00001450 is 5200, the chunk size checked by
    // LargeTagsAreCutInto5200ByteChunks.
    EXPECT_EQ(chunkSize->body, (std::vector<uint8_t>{0x00, 0x00, 0x14, 0x50}));

    const auto metadata = chunkSize + 1;
    ASSERT_NE(metadata, wire.end());
    // Type 0x12 is an AMF0 data message; it must follow the chunk size directly and share chunk
    // stream 4 with the media.
    EXPECT_EQ(metadata->type, 0x12);
    EXPECT_EQ(metadata->csid, 4u);
    const auto values = trv::test::DecodeAmf0(metadata->body.data(), metadata->body.size());
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].string, "@setDataFrame");
    EXPECT_EQ(values[1].string, "onMetaData");
    ASSERT_EQ(values[2].kind, trv::test::AmfValue::EcmaArray);
    const std::vector<std::pair<std::string, double>> expected = {
        {"duration", 0},        {"width", 640},           {"height", 360},         {"videodatarate", kBitrate / 1024},
        {"videocodecid", 7},    {"audiodatarate", 62},    {"audiosamplerate", 44100}, {"audiosamplesize", 16},
        {"stereo", 0},          {"audiocodecid", 10},     {"filesize", 0}};
    ASSERT_EQ(values[2].properties.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& [key, value] = values[2].properties[i];
        EXPECT_EQ(key, expected[i].first);
        // A property may be encoded as a boolean, such as stereo, so 0 in the table then means
        // false.
        if (value.kind == trv::test::AmfValue::Boolean)
            EXPECT_EQ(value.boolean, expected[i].second != 0) << key;
        else
            EXPECT_EQ(value.number, expected[i].second) << key;
    }
}

TEST_F(EnginePublish, SequenceHeadersHaveTheExactBodies)
{
    const auto videos = mediaOf(9);
    const auto audios = mediaOf(8);
    ASSERT_FALSE(videos.empty());
    ASSERT_FALSE(audios.empty());
    const auto units = trv::test::SplitAnnexBUnits(clip().video.front().data);
    ASSERT_GE(units.size(), 2u);
    // The expected AVC header is built by FlvTagBuilder from the first two Annex B units of the
    // clip's first frame.
    std::vector<uint8_t> expected(FlvTagBuilder::avcSequenceHeaderSize(static_cast<uint32_t>(units[0].size()),
                                                                       static_cast<uint32_t>(units[1].size())));
    FlvTagBuilder::avcSequenceHeader(expected.data(), units[0].data(), static_cast<uint32_t>(units[0].size()),
                                     units[1].data(), static_cast<uint32_t>(units[1].size()));
    EXPECT_EQ(videos.front().body, expected);
    // 0xAF marks AAC and 0x00 a sequence header; 0x12 0x08 is the AudioSpecificConfig for object
    // type 2 (LC), frequency index 4 (44100 Hz) and one channel.
    EXPECT_EQ(audios.front().body, (std::vector<uint8_t>{0xAF, 0x00, 0x12, 0x08}));
    // The identical SPS of later key frames sends no second header.
    const auto headers = std::count_if(videos.begin(), videos.end(), [](const RtmpMessage& m) { return m.body[1] == 0; });
    EXPECT_EQ(headers, 1);
    // Audio message i carries clip frame i verbatim after 0xAF 0x01, since frame 0's payload
    // became the header.
    for (size_t i = 1; i < audios.size(); ++i) {
        EXPECT_EQ(audios[i].body[0], 0xAF);
        EXPECT_EQ(audios[i].body[1], 0x01);
        EXPECT_EQ(std::vector<uint8_t>(audios[i].body.begin() + 2, audios[i].body.end()), clip().audio[i].data);
    }
}

// For each video body over 5200 bytes, e.g. 12000: chunks of 5200, 5200 and 1600 bytes. The first
// carries a full header, every later one is type 3, and only the last may be short.
TEST_F(EnginePublish, LargeTagsAreCutInto5200ByteChunks)
{
    bool sawLarge = false;
    for (const auto& m : mediaOf(9)) {
        if (m.body.size() <= 5200)
            continue;
        sawLarge = true;
        ASSERT_GE(m.chunks.size(), 2u);
        EXPECT_EQ(m.chunks[0].bodyBytes, 5200u);
        EXPECT_NE(m.chunks[0].fmt, 3);
        for (size_t i = 1; i < m.chunks.size(); ++i) {
            EXPECT_EQ(m.chunks[i].fmt, 3) << "continuations are type 3";
            if (i + 1 < m.chunks.size()) {
                EXPECT_EQ(m.chunks[i].bodyBytes, 5200u);
            }
        }
    }
    EXPECT_TRUE(sawLarge) << "the clip has no frame above 5200 bytes";
}

TEST_F(EnginePublish, FramesCarryTheirSliceUnitsThenBothSeiUnits)
{
    const auto videos = mediaOf(9);
    // One extra message, the sequence header, comes first, so message i carries clip frame i - 1.
    ASSERT_EQ(videos.size(), clip().video.size() + 1);
    for (size_t i = 1; i < videos.size(); ++i) {
        const auto& body = videos[i].body;
        const auto& frame = clip().video[i - 1];
        ASSERT_GE(body.size(), 5u);
        // 0x17 is a key-frame AVC tag and 0x27 an inter-frame one; body[1] of 1 marks NAL units,
        // and the 3 composition-time bytes put the first unit at offset 5.
        EXPECT_EQ(body[0], frame.keyFrame ? 0x17 : 0x27) << i;
        EXPECT_EQ(body[1], 0x01);
        std::vector<std::vector<uint8_t>> units;
        for (size_t pos = 5; pos + 4 <= body.size();) {
            // Each unit is preceded by its length as a 4-byte big-endian number.
            const uint32_t n = (uint32_t{body[pos]} << 24) | (body[pos + 1] << 16) | (body[pos + 2] << 8) | body[pos + 3];
            ASSERT_LE(pos + 4 + n, body.size());
            units.emplace_back(body.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                               body.begin() + static_cast<std::ptrdiff_t>(pos + 4 + n));
            pos += 4 + n;
        }
        // The frame's own units from the first slice on, in order.
        std::vector<std::vector<uint8_t>> expected;
        bool slice = false;
        for (auto& u : trv::test::SplitAnnexBUnits(frame.data)) {
            const int t = u[0] & 0x1F;
            // Units before the first slice, type 1 or 5, are not expected in the tag; from there
            // on each unit is.
            slice = slice || t == 1 || t == 5;
            if (slice)
                expected.push_back(u);
        }
        // Two SEI units are appended after the frame's own units.
        ASSERT_EQ(units.size(), expected.size() + 2) << "frame " << i;
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), units.begin())) << "frame " << i;
        // The first SEI carries the timestamp text, the second the custom text, both for the
        // frame's timestamp.
        const std::string texts[2] = {timestampText(frame.timestamp), customText(frame.timestamp)};
        for (int k = 0; k < 2; ++k) {
            const auto& sei = units[expected.size() + k];
            ASSERT_GT(sei.size(), 20u);
            // NAL type 6 is SEI and payload type 5 is user data unregistered.
            EXPECT_EQ(sei[0], 0x06);
            EXPECT_EQ(sei[1], 0x05);
            size_t pos = 2;
            // The payload size is coded as a run of 0xFF bytes plus a final byte, all skipped
            // here.
            while (sei[pos] == 0xFF)
                ++pos;
            ++pos;
            const auto& uuid = SEIUUID(k);
            EXPECT_TRUE(std::equal(uuid.begin(), uuid.end(), sei.begin() + static_cast<std::ptrdiff_t>(pos)));
            pos += 16;
            const std::string base64(sei.begin() + static_cast<std::ptrdiff_t>(pos), sei.end() - 2);
            EXPECT_EQ(sei[sei.size() - 2], 0x00);
            // 0x80 is the RBSP stop bit closing the unit.
            EXPECT_EQ(sei.back(), 0x80);
            std::vector<unsigned char> decoded(base64.size());
            const int n = base64Decode(decoded.data(), reinterpret_cast<unsigned char*>(const_cast<char*>(base64.data())),
                                       static_cast<int>(base64.size()), 1);
            ASSERT_GT(n, 0);
            // The decoded text ends with a NUL byte, so it is compared with one appended.
            EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded.data()), static_cast<size_t>(n)),
                      texts[k] + std::string(1, '\0'));
        }
    }
}

// Chunk stream 4 carries metadata, video and audio; its timestamps must never decrease across all
// of them.
TEST_F(EnginePublish, TimestampsOnChunkStream4NeverGoBack)
{
    uint32_t last = 0;
    size_t count = 0;
    for (const auto& m : g_push->wire) {
        if (m.csid != 4)
            continue;
        EXPECT_GE(m.timestamp, last) << "message " << count << " type " << int(m.type);
        last = std::max(last, m.timestamp);
        ++count;
    }
    // More messages than video frames, since metadata and audio also use this chunk stream.
    EXPECT_GT(count, clip().video.size());
}

TEST_F(EnginePublish, StatisticsAndLogsOfThePush)
{
    const QZStatistics& s = g_push->stats;
    // Statistics were read just once, after the whole push, so this count covers every video
    // frame.
    EXPECT_EQ(s.videoSendFrameRate, clip().video.size()) << "frames since the last read, interval 1 s";
    EXPECT_GT(s.videoSendBitRate, 0u);
    EXPECT_GT(s.audioSendBitRate, 0u);
    EXPECT_EQ(s.videoSendWidth, 640u);
    EXPECT_EQ(s.videoSendHeight, 360u);
    EXPECT_GT(s.videoSetFrameRate, 0u);
    EXPECT_LE(s.videoSetFrameRate, 20u);
    // QoS is on: it may move the rate, never below 100 kbit/s nor above its start (1.3 times the set one).
    EXPECT_GE(s.videoSetBitRate, 100u);
    // The ceiling is 1.3 times kBitrate in kbit/s: 800000 * 13 / 10 / 1000 = 1040.
    EXPECT_LE(s.videoSetBitRate, kBitrate * 13u / 10u / 1000u);
    EXPECT_GE(s.type, 1);
    EXPECT_LE(s.type, 3);
    // A nonzero TCP congestion window shows socket statistics were collected.
    EXPECT_GT(s.tcpi_snd_cwnd, 0u);

    EXPECT_TRUE(g_push->log.contains("MediaLiveStream -> InitOutMedia success"));
    EXPECT_TRUE(g_push->log.contains("MediaLiveStream -> write rtmp Metadata header - stop"));
    EXPECT_TRUE(g_push->log.contains("RTMPSendImpl -> rtmp_sender_stop_publish success"));
    bool addressLogged = false;
    for (const auto& [level, text] : g_push->log.lines()) {
        // The address must be logged, yet no line may hold the stream name, so the address is
        // logged without it.
        EXPECT_EQ(text.find(g_push->stream), std::string::npos) << "stream name in a log line: " << text;
        addressLogged = addressLogged || text.find("直播推流地址为:rtmp://127.0.0.1:") == 0;
    }
    EXPECT_TRUE(addressLogged);
}

} // namespace
