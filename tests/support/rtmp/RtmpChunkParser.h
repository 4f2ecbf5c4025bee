#pragma once
// Reassembles RTMP messages from one direction of a connection's bytes (after the handshake),
// keeping how each message was chunked, and decodes AMF0 bodies.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace trv::test {

inline constexpr size_t kRtmpHandshakeBytes = 1 + 1536 + 1536;

struct RtmpChunkInfo {
    uint8_t fmt = 0;          // chunk header type
    uint32_t bodyBytes = 0;   // payload bytes in this chunk
};

struct RtmpMessage {
    uint32_t csid = 0;
    uint32_t msid = 0;
    uint8_t type = 0;
    uint32_t timestamp = 0;  // absolute, following the chunk header rules
    std::vector<uint8_t> body;
    std::vector<RtmpChunkInfo> chunks;
};

class RtmpChunkParser {
public:
    explicit RtmpChunkParser(size_t skipBytes = kRtmpHandshakeBytes) : skip_(skipBytes) {}
    // Adds bytes; false once the stream is malformed.
    bool feed(const uint8_t* data, size_t size);
    bool feed(const std::vector<uint8_t>& data) { return feed(data.data(), data.size()); }
    const std::vector<RtmpMessage>& messages() const { return messages_; }
    // Messages completed since the last call.
    std::vector<RtmpMessage> takeNew();
    uint32_t chunkSize() const { return chunkSize_; }

private:
    struct Stream {
        uint32_t timestamp = 0;
        uint32_t delta = 0;
        uint32_t length = 0;
        uint8_t type = 0;
        uint32_t msid = 0;
        bool extended = false;
        bool started = false;
        RtmpMessage partial;
    };
    bool parseOne();  // false when more bytes are needed

    size_t skip_;
    std::vector<uint8_t> buffer_;
    size_t pos_ = 0;
    bool broken_ = false;
    uint32_t chunkSize_ = 128;
    std::map<uint32_t, Stream> streams_;
    std::vector<RtmpMessage> messages_;
    size_t taken_ = 0;
};

struct AmfValue {
    // Declared, so the type is no aggregate: checking `{}` against an aggregate would need the
    // recursive pair below complete (clang with libstdc++).
    AmfValue() = default;
    enum Kind { Number, Boolean, String, Object, Null, Undefined, EcmaArray, StrictArray, Unsupported } kind = Null;
    double number = 0;
    bool boolean = false;
    std::string string;
    std::vector<std::pair<std::string, AmfValue>> properties;  // objects and ECMA arrays, in order
    std::vector<AmfValue> items;                               // strict arrays
    const AmfValue* property(const std::string& key) const;
};

// Decodes the AMF0 values of a body in order; stops at the first undecodable value.
std::vector<AmfValue> DecodeAmf0(const uint8_t* data, size_t size);

} // namespace trv::test
