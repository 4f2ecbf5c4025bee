// Scanners, ADTS framing, FLV tag bodies and the address check.

#include "LiveStreaming/src/FlvTagBuilder.h"
#include "LiveStreaming/src/RTMPClientSteps.h"
#include "LiveStreaming/src/nMediaCommon.h"
#include "tests/support/rtmp/RtmpChunkParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Calls get_nal until it returns null, collecting each unit without its start code.
std::vector<Bytes> allNals(const Bytes& data)
{
    std::vector<Bytes> out;
    const uint8_t* cursor = data.data();
    uint32_t length = 0;
    while (const uint8_t* nal = get_nal(&length, &cursor, data.data(), static_cast<uint32_t>(data.size())))
        out.emplace_back(nal, nal + length);
    return out;
}

TEST(NalScanner, FindsUnitsBehindFourByteStartCodesOnly)
{
    struct Case {
        const char* name;
        Bytes data;
        std::vector<Bytes> expected;
    };
    // Per these cases only 00 00 00 01 delimits: a three-byte code stays inside a unit, a start
    // code at the very end yields one empty unit, and input without a code yields none.
    const std::vector<Case> cases = {
        {"two units", {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3}, {{0x67, 1, 2}, {0x68, 3}}},
        {"three-byte start code is part of the unit", {0, 0, 0, 1, 0x65, 0, 0, 1, 9}, {{0x65, 0, 0, 1, 9}}},
        {"leading garbage skipped", {5, 5, 0, 0, 0, 1, 0x41, 7}, {{0x41, 7}}},
        {"empty unit between start codes", {0, 0, 0, 1, 0, 0, 0, 1, 0x41}, {{}, {0x41}}},
        {"no start code", {1, 2, 3, 4, 5}, {}},
        {"shorter than a start code", {0, 0, 1}, {}},
        {"start code at the very end", {0x41, 0, 0, 0, 1}, {{}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(allNals(c.data), c.expected) << c.name;
}

TEST(NalScanner, NullArgumentsGiveNothing)
{
    uint32_t length = 99;
    const uint8_t* cursor = nullptr;
    // The length is reset to 0 even though the call fails on a null buffer.
    EXPECT_EQ(get_nal(&length, &cursor, nullptr, 10), nullptr);
    EXPECT_EQ(length, 0u);
}

TEST(AdtsFraming, HeaderCarriesPayloadLengthAndFixedConfiguration)
{
    uint8_t header[7];
    ASSERT_TRUE(addADTStoPacket(header, 300));
    // For 300, the 13-bit length field (low 2 bits of byte 3, byte 4, top 3 bits of byte 5) holds
    // 300 itself, the payload length without the 7 header bytes: 00, 0x25, then binary 100.
    EXPECT_EQ(Bytes(header, header + 7), (Bytes{0xFF, 0xF9, 0x50, 0x40, 0x25, 0x9F, 0xFC}));
    const AudioSpecificConfig config = gen_config(header);
    EXPECT_EQ(config.profile, 1);
    EXPECT_EQ(config.sampling_index, 4);
    EXPECT_EQ(config.channel, 1);
    EXPECT_EQ(gen_audio_tag_header(config), 0xAF);

    // The largest accepted length sets every length bit, including the two at the bottom of byte
    // 3, which sit beside the channel bits.
    ASSERT_TRUE(addADTStoPacket(header, kMaxAdtsPayload));
    EXPECT_EQ(gen_config(header).channel, 1) << "the largest length must not spill into the channel bits";
}

TEST(AdtsFraming, RefusesLengthsTheFieldCannotCarry)
{
    uint8_t header[7] = {1, 2, 3, 4, 5, 6, 7};
    for (uint32_t length : {0u, 8192u, 20000u}) {
        EXPECT_FALSE(addADTStoPacket(header, length)) << length;
        // A refused length leaves the buffer untouched.
        EXPECT_EQ(header[0], 1) << "nothing written for " << length;
    }
}

TEST(AdtsScanner, ReadsTheFieldAndAlwaysAdvances)
{
    Bytes frame(7 + 10, 0xAB);
    ASSERT_TRUE(addADTStoPacket(frame.data(), 10));
    uint32_t length = 0;
    const uint8_t* cursor = frame.data();
    // The scanner returns the frame start and moves the cursor on by the length field, here 10;
    // the cursor then sits at the end of the 10-byte span, so the next call returns null.
    EXPECT_EQ(get_adts(&length, &cursor, frame.data(), 10), frame.data());
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(cursor, frame.data() + 10);
    EXPECT_EQ(get_adts(&length, &cursor, frame.data(), 10), nullptr) << "the walk ends";

    // A zero length field would leave the cursor where it is: refused, so no walk can spin.
    Bytes zero = {0xFF, 0xF9, 0x50, 0x40, 0x00, 0x1F, 0xFC};
    cursor = zero.data();
    EXPECT_EQ(get_adts(&length, &cursor, zero.data(), 7), nullptr);
    EXPECT_EQ(cursor, zero.data());

    // The second byte lacks the sync bits, so no frame is found.
    Bytes noSync = {0xFF, 0x00, 0, 0, 0, 0, 0};
    cursor = noSync.data();
    EXPECT_EQ(get_adts(&length, &cursor, noSync.data(), 7), nullptr);
}

TEST(AudioTagHeader, BySamplingIndex)
{
    const struct {
        uint8_t index, channels, expected;
    } cases[] = {{4, 1, 0xAF}, {4, 2, 0xAE | 2}, {7, 1, 0xAB}, {10, 1, 0xA7}, {3, 1, 0x00}, {11, 2, 0x00}};
    for (const auto& c : cases) {
        AudioSpecificConfig config;
        config.sampling_index = c.index;
        config.channel = c.channels;
        // Indices outside the handled range, 3 and 11 here, give 0.
        EXPECT_EQ(gen_audio_tag_header(config), c.expected) << int(c.index) << "/" << int(c.channels);
    }
}

TEST(FlvTags, MetadataEntriesInOrderPerStreamSet)
{
    struct Case {
        bool video, audio;
        uint32_t count;
        std::vector<std::string> keys;
    };
    const std::vector<Case> cases = {
        {true, true, 11,
         {"duration", "width", "height", "videodatarate", "videocodecid", "audiodatarate", "audiosamplerate",
          "audiosamplesize", "stereo", "audiocodecid", "filesize"}},
        {true, false, 6, {"duration", "width", "height", "videodatarate", "videocodecid", "filesize"}},
        {false, true, 7,
         {"duration", "audiodatarate", "audiosamplerate", "audiosamplesize", "stereo", "audiocodecid", "filesize"}},
    };
    for (const auto& c : cases) {
        // Keys appear only for the streams present, while duration and filesize appear in every
        // set.
        FlvMetadataFields f;
        f.hasVideo = c.video;
        f.hasAudio = c.audio;
        f.width = 640;
        f.height = 360;
        f.videoBitrate = 500000;
        f.audioBitrate = 64000;
        f.sampleRate = 44100;
        f.sampleFormat = 1;
        f.channels = 1;
        uint8_t body[FlvTagBuilder::kMetadataBodyCapacity];
        const size_t size = FlvTagBuilder::metadataBody(body, sizeof(body), f);
        ASSERT_GT(size, 0u);
        // "onMetaData", 0x08, count (big-endian)
        ASSERT_EQ(body[13], 0x08);
        // A marker byte, two length bytes and the ten letters of onMetaData put the array marker
        // at offset 13 and its 32-bit count in bytes 14 to 17.
        EXPECT_EQ((uint32_t{body[14]} << 24) | (body[15] << 16) | (body[16] << 8) | body[17], c.count);
        const auto values = trv::test::DecodeAmf0(body, size);
        ASSERT_EQ(values.size(), 2u);
        EXPECT_EQ(values[0].string, "onMetaData");
        std::vector<std::string> keys;
        for (const auto& [k, v] : values[1].properties)
            keys.push_back(k);
        EXPECT_EQ(keys, c.keys);
        if (c.video) {
            EXPECT_EQ(values[1].property("videodatarate")->number, 488);  // 500000 / 1024
            EXPECT_EQ(values[1].property("videocodecid")->number, 7);
        }
        if (c.audio) {
            // 64000 / 1024 is truncated to 62 in the same way.
            EXPECT_EQ(values[1].property("audiodatarate")->number, 62);
            EXPECT_EQ(values[1].property("audiosamplesize")->number, 16);
            EXPECT_FALSE(values[1].property("stereo")->boolean);
            EXPECT_EQ(values[1].property("audiocodecid")->number, 10);
        }
        // An AMF0 object ends with an empty key and the 0x09 end marker.
        EXPECT_EQ(Bytes(body + size - 3, body + size), (Bytes{0, 0, 9}));
    }
}

TEST(FlvTags, AvcSequenceHeaderLayout)
{
    const Bytes sps = {0x67, 0x42, 0xC0, 0x1E, 0xAA};
    const Bytes pps = {0x68, 0xCE, 0x3C};
    Bytes out(FlvTagBuilder::avcSequenceHeaderSize(5, 3));
    FlvTagBuilder::avcSequenceHeader(out.data(), sps.data(), 5, pps.data(), 3);
    // Expected layout: frame and packet bytes, three zero bytes, version 1, profile, compatibility
    // and level copied from SPS bytes 1 to 3, 0xFF, 0xE1 for one SPS with its 16-bit length and
    // bytes, then one PPS in the same way.
    EXPECT_EQ(out, (Bytes{0x17, 0x00, 0, 0, 0, 0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0x00, 0x05, 0x67, 0x42, 0xC0, 0x1E,
                          0xAA, 0x01, 0x00, 0x03, 0x68, 0xCE, 0x3C}));
}

TEST(FlvTags, VideoBodyPutsLengthsInPlaceOfStartCodes)
{
    const Bytes units = {0, 0, 0, 1, 0x65, 1, 2, 3, 0, 0, 0, 1, 0x41, 9};
    const Bytes sei = {0xEE, 0xEE};
    Bytes out(FlvTagBuilder::videoBodySize(units.size(), sei.size()));
    FlvTagBuilder::videoBody(out.data(), true, 0x010203, units.data(), units.size(), sei.data(), sei.size());
    // 0x010203 becomes the three composition-time bytes; each start code is replaced by its unit's
    // big-endian length (4 for 65 01 02 03, 2 for 41 09), and the SEI bytes are appended as given.
    EXPECT_EQ(out, (Bytes{0x17, 0x01, 0x01, 0x02, 0x03, 0, 0, 0, 4, 0x65, 1, 2, 3, 0, 0, 0, 2, 0x41, 9, 0xEE, 0xEE}));
    FlvTagBuilder::videoBody(out.data(), false, 0, units.data(), units.size(), nullptr, 0);
    // For a non-key frame only the first byte is checked: 0x27 instead of 0x17.
    EXPECT_EQ(out[0], 0x27);
}

TEST(PushAddress, OnlyPlainRtmpWithoutBlanksOrControls)
{
    const struct {
        const char* url;
        bool accepted;
    } cases[] = {
        {"rtmp://127.0.0.1:1935/live/stream", true},
        {"RTMP://example.com/live/stream?token=abc", true},
        {"rtmp://[::1]:1935/live/x", true},
        {"rtmp://127.0.0.1/live/stream socks=10.0.0.1:1080", false},
        {"rtmp://127.0.0.1/live/stream\tapp=other", false},
        {"rtmp://127.0.0.1/live/st\x01ream", false},
        {"rtmp://127.0.0.1/live/st\x7fream", false},
        {"rtmps://127.0.0.1/live/stream", false},
        {"rtmpt://127.0.0.1/live/stream", false},
        {"rtmpe://127.0.0.1/live/stream", false},
        {"rtmpte://127.0.0.1/live/stream", false},
        {"http://127.0.0.1/live/stream", false},
        {"rtmp:///live/stream", false},
        {"", false},
        {nullptr, false},
    };
    // Accepted: the rtmp scheme in any letter case with a host. Refused: any blank or control
    // byte, every other scheme, an empty host, an empty string and null.
    for (const auto& c : cases)
        EXPECT_EQ(RTMPIsPlainRtmpUrl(c.url), c.accepted) << (c.url ? c.url : "(null)");
}

} // namespace
