/*
 * Gzip-compresses a byte span or a text with zlib's deflate, feeding the input in pieces and
 * growing the output in 16384-byte steps until deflate reports the stream end. Empty input, and
 * input already starting with the gzip magic bytes 1f 8b, come back unchanged. Any zlib failure
 * gives an empty vector.
 */
#include "QZCommon/BaseUtil/NSData+QZGzip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace {
constexpr size_t kChunk = 16384;
constexpr int kGzipWindowBits = 31;  // 15 plus 16 selects the gzip wrapper
constexpr int kMemoryLevel = 8;
}  // namespace

std::vector<uint8_t> QZGzipCompress(std::span<const uint8_t> data) {
    if (data.empty() || (data.size() >= 2 && data[0] == 0x1f && data[1] == 0x8b))
        return std::vector<uint8_t>(data.begin(), data.end());

    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return {};

    std::vector<uint8_t> out(kChunk);
    size_t offset = 0;  // input consumed
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        if (stream.avail_in == 0 && offset < data.size()) {
            // zlib counts in 32 bits: feed very large inputs in pieces.
            size_t piece = std::min<size_t>(data.size() - offset, std::numeric_limits<uInt>::max());
            stream.next_in = const_cast<Bytef*>(data.data() + offset);
            stream.avail_in = static_cast<uInt>(piece);
            offset += piece;
        }
        // Once the output written so far fills the buffer, another chunk is added so deflate has
        // room.
        if (stream.total_out >= out.size()) out.resize(out.size() + kChunk);
        stream.next_out = out.data() + stream.total_out;
        stream.avail_out = static_cast<uInt>(
            std::min<size_t>(out.size() - stream.total_out, std::numeric_limits<uInt>::max()));
        // Z_FINISH is passed only once all input has been handed to zlib; until then more pieces
        // remain.
        int flush = (offset == data.size()) ? Z_FINISH : Z_NO_FLUSH;
        status = deflate(&stream, flush);
        // Z_BUF_ERROR only means no progress was possible on this call, so the loop supplies more
        // room or input and tries again.
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            deflateEnd(&stream);
            return {};
        }
    }
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::vector<uint8_t> QZGzipCompress(std::string_view text) {
    return QZGzipCompress(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
