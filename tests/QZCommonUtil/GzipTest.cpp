/*
 * Checks QZGzipCompress against zlib. Every non-empty input here must come back as one complete
 * gzip member that zlib inflates to the same bytes. Empty input, and input already starting with
 * the two gzip magic bytes, must come back as given. A local gunzip helper does the inflating, and
 * a fixed-seed generator supplies incompressible data.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include "QZCommon/BaseUtil/NSData+QZGzip.h"

namespace {

// Inflates one whole gzip member; nullopt unless the stream ends exactly at the input's end.
std::optional<std::vector<uint8_t>> gunzip(const std::vector<uint8_t>& in) {
    z_stream s{};
    // 31 is a 15-bit window plus 16, which tells zlib to expect and check a gzip header and
    // trailer rather than a raw zlib stream.
    if (inflateInit2(&s, 31) != Z_OK) return std::nullopt;
    std::vector<uint8_t> out;
    s.next_in = const_cast<Bytef*>(in.data());
    s.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    uint8_t buf[8192];
    // Each turn refills the 8 KiB buffer and keeps whatever inflate produced. Anything other than
    // Z_OK ends the loop, whether that is the stream end or an error.
    while (rc == Z_OK) {
        s.next_out = buf;
        s.avail_out = sizeof buf;
        rc = inflate(&s, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - s.avail_out));
    }
    // Requires both the end of the stream and no input left over, so truncated data and trailing
    // bytes both give nullopt.
    bool ok = rc == Z_STREAM_END && s.avail_in == 0;
    inflateEnd(&s);
    return ok ? std::optional(out) : std::nullopt;
}

// Linear congruential generator with a fixed seed: the same bytes every run. Each byte takes the
// top 8 bits of the state.
std::vector<uint8_t> pseudoRandom(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t x = 12345;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = uint8_t(x >> 24);
    }
    return v;
}

TEST(Gzip, RoundTripsThroughZlibWhateverTheSize) {
    std::string text;
    while (text.size() < 1000000) text += "{\"videoSendFrameRate\": \"20, 20, 19\"}\n";
    const std::vector<std::vector<uint8_t>> inputs = {
        {'x'},
        {0x1f},              // half a magic number is ordinary data
        {0x8b, 0x1f, 0x00},  // so is the magic the wrong way round
        pseudoRandom(100000),  // incompressible: the output outgrows the first 16 KiB buffer
        std::vector<uint8_t>(text.begin(), text.end()),
    };
    for (const auto& in : inputs) {
        auto gz = QZGzipCompress(in);
        // 18 bytes is the smallest gzip member: a 10-byte header plus an 8-byte trailer.
        ASSERT_GE(gz.size(), 18u) << in.size();
        EXPECT_EQ(gz[0], 0x1f);
        EXPECT_EQ(gz[1], 0x8b);
        EXPECT_EQ(gz[2], 8) << "deflate method";
        EXPECT_EQ(gunzip(gz), in) << in.size();
    }
    // The repeated JSON line must shrink below a twentieth of its size. The string and byte-vector
    // overloads must produce identical bytes.
    EXPECT_LT(QZGzipCompress(text).size(), text.size() / 20);
    EXPECT_EQ(QZGzipCompress(text), QZGzipCompress(std::vector<uint8_t>(text.begin(), text.end())));
}

TEST(Gzip, EmptyOrAlreadyGzippedInputComesBackUnchanged) {
    EXPECT_TRUE(QZGzipCompress(std::vector<uint8_t>{}).empty());
    EXPECT_TRUE(QZGzipCompress(std::string_view{}).empty());
    auto once = QZGzipCompress(std::string_view("statistics"));
    // Output that already starts with the magic is returned as is, so compressing twice changes
    // nothing.
    EXPECT_EQ(QZGzipCompress(once), once);
    const std::vector<uint8_t> magicOnly = {0x1f, 0x8b};
    // The two magic bytes alone are enough to be treated as already gzipped.
    EXPECT_EQ(QZGzipCompress(magicOnly), magicOnly);
}

}  // namespace
