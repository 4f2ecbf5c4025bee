/*
 * Turns raw bytes from one side of an RTMP connection into whole messages. feed() drops any
 * handshake bytes still to skip, appends the rest to buffer_, and calls parseOne() until more data
 * is needed. parseOne() consumes exactly one chunk: it merges the chunk's header with that chunk
 * stream's state in streams_ and appends the payload to the stream's partial message. A finished
 * message goes into messages_, which takeNew() hands out incrementally through taken_, and a type
 * 1 message changes chunkSize_ for every later chunk. DecodeAmf0 and its helpers separately decode
 * AMF0 values from a body, recursing through objects and arrays.
 */
#include "tests/support/rtmp/RtmpChunkParser.h"

#include <cstring>

namespace trv::test {

namespace {

// Reads a 24-bit big-endian value, the width of timestamps and lengths in chunk headers; the
// caller has checked that three bytes are readable.
uint32_t be24(const uint8_t* p)
{
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

uint32_t be32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

} // namespace

bool RtmpChunkParser::feed(const uint8_t* data, size_t size)
{
    // Once a chunk is rejected the parser stays broken and later bytes are ignored.
    if (broken_)
        return false;
    // Handshake bytes may arrive split across calls, so skip_ counts down across feeds: with 3073
    // to skip and 4000 bytes fed, the last 927 reach the buffer.
    if (skip_ > 0) {
        const size_t n = std::min(skip_, size);
        skip_ -= n;
        data += n;
        size -= n;
    }
    buffer_.insert(buffer_.end(), data, data + size);
    // Parses chunks until one is incomplete; an incomplete chunk leaves pos_ where it was, so it
    // is retried whole when more bytes come.
    while (!broken_ && parseOne()) {
    }
    // The buffer is only reset when fully consumed; while a partial chunk trails, the consumed
    // prefix stays and buffer_ keeps growing.
    if (pos_ > 0 && pos_ == buffer_.size()) {
        buffer_.clear();
        pos_ = 0;
    }
    return !broken_;
}

std::vector<RtmpMessage> RtmpChunkParser::takeNew()
{
    // taken_ counts the messages earlier calls returned; messages_ itself keeps all of them for
    // messages().
    std::vector<RtmpMessage> out(messages_.begin() + static_cast<std::ptrdiff_t>(taken_), messages_.end());
    taken_ = messages_.size();
    return out;
}

bool RtmpChunkParser::parseOne()
{
    const uint8_t* p = buffer_.data() + pos_;
    const size_t avail = buffer_.size() - pos_;
    size_t used = 0;
    if (avail < 1)
        return false;
    // The top two bits pick the header format and the low six the chunk stream id, where 0 and 1
    // announce one or two extension bytes: bytes 0x01 0x10 0x02 give 64 + 16 + 2 * 256 = 592.
    const uint8_t fmt = p[0] >> 6;
    uint32_t csid = p[0] & 0x3F;
    used = 1;
    if (csid == 0) {
        if (avail < 2)
            return false;
        csid = 64 + p[1];
        used = 2;
    } else if (csid == 1) {
        if (avail < 3)
            return false;
        csid = 64 + p[1] + (uint32_t{p[2]} << 8);
        used = 3;
    }
    // Header bytes after the basic header for formats 0 to 3; shorter formats omit the later
    // fields.
    static constexpr size_t kHeader[] = {11, 7, 3, 0};
    if (avail < used + kHeader[fmt])
        return false;
    // operator[] creates the state on first use, so an unseen chunk stream starts from zeros.
    Stream& s = streams_[csid];
    const uint8_t* h = p + used;
    uint32_t field = 0;
    // Fields a shorter header omits are inherited from the previous chunk on this chunk stream.
    uint32_t length = s.length;
    uint8_t type = s.type;
    uint32_t msid = s.msid;
    if (fmt <= 2)
        field = be24(h);
    if (fmt <= 1) {
        length = be24(h + 3);
        type = h[6];
    }
    if (fmt == 0)
        msid = h[7] | (uint32_t{h[8]} << 8) | (uint32_t{h[9]} << 16) | (uint32_t{h[10]} << 24);
    used += kHeader[fmt];
    // A 24-bit field of 0xFFFFFF means 4 more bytes follow with the real value; format 3 chunks
    // skip those 4 bytes whenever the stream's last header had them, but keep the stored field.
    bool extended = fmt <= 2 ? field == 0xFFFFFF : s.extended;
    if (extended) {
        if (avail < used + 4)
            return false;
        if (fmt <= 2)
            field = be32(p + used);
        used += 4;
    }
    if (fmt == 3 && !s.started) {
        broken_ = true;  // a continuation with nothing to continue
        return false;
    }
    // A message is new when the stream has no pending body or chunks; each chunk carries what
    // remains, capped at the chunk size, so a 300-byte message at size 128 arrives as 128, 128 and
    // 44.
    const bool newMessage = s.partial.body.empty() && s.partial.chunks.empty();
    const uint32_t remaining = newMessage ? length : s.length - static_cast<uint32_t>(s.partial.body.size());
    const uint32_t bodyBytes = std::min(remaining, chunkSize_);
    // Every check comes before any state changes, so returning false leaves the chunk to be parsed
    // again from its first byte.
    if (avail < used + bodyBytes)
        return false;

    if (newMessage) {
        s.length = length;
        s.type = type;
        s.msid = msid;
        s.extended = fmt <= 2 ? extended : s.extended;
        // Format 0 sets an absolute timestamp and clears the delta; formats 1 and 2 add their
        // delta and keep it, and a format 3 chunk that starts a message adds it again.
        if (fmt == 0) {
            s.timestamp = field;
            s.delta = 0;
        } else if (fmt == 1 || fmt == 2) {
            s.delta = field;
            s.timestamp += field;
        } else {
            s.timestamp += s.delta;
        }
        s.started = true;
        s.partial = RtmpMessage{};
        s.partial.csid = csid;
        s.partial.msid = s.msid;
        s.partial.type = s.type;
        s.partial.timestamp = s.timestamp;
        s.partial.body.reserve(length);
    }
    s.partial.body.insert(s.partial.body.end(), p + used, p + used + bodyBytes);
    s.partial.chunks.push_back({fmt, bodyBytes});
    used += bodyBytes;
    pos_ += used;
    // Completion is measured against the stream's length, so a zero-length message completes on
    // its first chunk with an empty body.
    if (s.partial.body.size() >= s.length) {
        RtmpMessage done = std::move(s.partial);
        s.partial = RtmpMessage{};
        // A type 1 body sets the chunk size for all later chunks in this direction, with the top
        // bit masked off.
        if (done.type == 1 && done.body.size() >= 4)
            chunkSize_ = be32(done.body.data()) & 0x7FFFFFFF;
        messages_.push_back(std::move(done));
    }
    return true;
}

// Linear search in insertion order, so with duplicate keys the first one wins; null when the key
// is absent.
const AmfValue* AmfValue::property(const std::string& key) const
{
    for (const auto& [k, v] : properties)
        if (k == key)
            return &v;
    return nullptr;
}

namespace {

bool decodeValue(const uint8_t*& p, const uint8_t* end, AmfValue& out);

// AMF0 short string: a 16-bit big-endian length followed by that many bytes.
bool decodeString16(const uint8_t*& p, const uint8_t* end, std::string& out)
{
    if (end - p < 2)
        return false;
    const size_t n = (size_t{p[0]} << 8) | p[1];
    p += 2;
    if (static_cast<size_t>(end - p) < n)
        return false;
    out.assign(reinterpret_cast<const char*>(p), n);
    p += n;
    return true;
}

// Reads key and value pairs until an empty key followed by the end marker 0x09; an empty key
// followed by any other byte is read as an ordinary key.
bool decodeProperties(const uint8_t*& p, const uint8_t* end, AmfValue& out)
{
    for (;;) {
        std::string key;
        if (!decodeString16(p, end, key))
            return false;
        if (key.empty() && p < end && *p == 0x09) {
            ++p;
            return true;
        }
        AmfValue value;
        if (!decodeValue(p, end, value))
            return false;
        out.properties.emplace_back(std::move(key), std::move(value));
    }
}

// Reads one marker byte and its value, advancing p; false on truncated input, and also for unknown
// markers, which set kind to Unsupported.
bool decodeValue(const uint8_t*& p, const uint8_t* end, AmfValue& out)
{
    if (p >= end)
        return false;
    const uint8_t marker = *p++;
    switch (marker) {
    case 0x00: {
        if (end - p < 8)
            return false;
        // The eight bytes are a big-endian double; building the integer first and copying its bits
        // gives the host's value whatever its byte order.
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i)
            bits = (bits << 8) | p[i];
        std::memcpy(&out.number, &bits, 8);
        out.kind = AmfValue::Number;
        p += 8;
        return true;
    }
    case 0x01:
        if (p >= end)
            return false;
        out.kind = AmfValue::Boolean;
        out.boolean = *p++ != 0;
        return true;
    case 0x02:
        out.kind = AmfValue::String;
        return decodeString16(p, end, out.string);
    case 0x03:
        out.kind = AmfValue::Object;
        return decodeProperties(p, end, out);
    case 0x05:
        out.kind = AmfValue::Null;
        return true;
    case 0x06:
        out.kind = AmfValue::Undefined;
        return true;
    // The 4-byte count of an ECMA array is skipped; its entries end with the same marker as an
    // object's.
    case 0x08:
        if (end - p < 4)
            return false;
        p += 4;
        out.kind = AmfValue::EcmaArray;
        return decodeProperties(p, end, out);
    case 0x0A: {
        if (end - p < 4)
            return false;
        // A strict array gives its exact item count, and reading fails at the first item that does
        // not decode.
        const uint32_t n = be32(p);
        p += 4;
        out.kind = AmfValue::StrictArray;
        for (uint32_t i = 0; i < n; ++i) {
            AmfValue item;
            if (!decodeValue(p, end, item))
                return false;
            out.items.push_back(std::move(item));
        }
        return true;
    }
    default:
        out.kind = AmfValue::Unsupported;
        return false;
    }
}

} // namespace

// Values decoded before a failure are kept; an empty body yields an empty vector.
std::vector<AmfValue> DecodeAmf0(const uint8_t* data, size_t size)
{
    std::vector<AmfValue> values;
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    while (p < end) {
        AmfValue v;
        if (!decodeValue(p, end, v))
            break;
        values.push_back(std::move(v));
    }
    return values;
}

} // namespace trv::test
