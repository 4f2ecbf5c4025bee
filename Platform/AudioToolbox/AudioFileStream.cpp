/*
 * Parses an audio file that arrives in pieces (MP3, ADTS AAC or 16-bit PCM WAVE) and hands its
 * packets to a callback as soon as they are whole. Each parse call appends bytes to a pending
 * buffer. process() then keeps running the handler for the kind found so far: sniff() finds an ID3
 * tag, a RIFF header or a confirmed pair of frame headers; wave() walks chunks and then streams
 * whole sample blocks; frames() cuts out compressed frames. Before the first packet, becomeReady()
 * announces the known properties to the listener. Seek answers a byte offset, and the caller then
 * parses from there with the discontinuity flag, which starts a resync.
 */
#include "Platform/AudioToolbox/AudioFileStream.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

// Frames are split by hand from their headers: a frame leaves the parser as soon as its last byte
// arrived (a library parser would hold it back until the next header or a flush, and the last
// frame of a download would never come out). Decoding is libavcodec's, behind AudioConverter.

namespace {

// A larger format chunk is refused as invalid rather than waited for, so a bogus size cannot make
// the parser hold bytes without limit.
constexpr size_t kMaxWaveFormatChunk = 64;   // a PCM format chunk is 16 to 40 bytes
// Also bounds, together with kMaxSearchBytes, how much process() lets pending_ keep unconsumed.
constexpr size_t kMaxFrameBytes = 8192;      // ADTS frames are at most 8191 bytes, MP3 frames 2881
// Used three ways: sniff() gives up after this many bytes past the consumed point without a
// confirmed frame pair; frames() fails when no frame starts within more than this; process() fails
// when more than this plus kMaxFrameBytes stays unconsumed.
constexpr size_t kMaxSearchBytes = 1 << 16;  // bytes searched for a first frame before giving up
constexpr UInt32 kMaxChannels = 8;
// Added to the encoder delay of a LAME tag to give the priming frames, and subtracted (floored at
// zero) from its padding to give the remainder.
constexpr UInt32 kMp3DecoderDelay = 529;

// Chooses which handler process() runs; it stays unknown until sniff() recognizes the content.
enum class Kind { unknown, mp3, adts, wave };

// Byte-order readers: big-endian for the Xing fields, little-endian for RIFF chunk sizes and
// format fields.
uint32_t be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }
uint32_t le32(const uint8_t* p) { return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0]; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Values of one MPEG audio frame header, read from its first four bytes.
struct Mp3Header {
    bool mpeg1 = false;
    bool mono = false;
    UInt32 sampleRate = 0;
    UInt32 bitRate = 0;  // bits per second
    UInt32 framesPerPacket = 0;
    size_t length = 0;
    uint32_t key = 0;  // version, layer and rate bits: equal in every frame of a stream
};

// Layer III only; free-format frames are refused (their length is not in the header).
std::optional<Mp3Header> mp3Header(const uint8_t* p) {
    // Requires eleven sync bits set. Then refuses version 1 (reserved), any layer but III,
    // bit-rate index 0 (free format) or 15, and the reserved rate index 3.
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return std::nullopt;
    const int version = (p[1] >> 3) & 3;  // 0: 2.5, 2: 2, 3: 1
    const int layer = (p[1] >> 1) & 3;    // 1: III
    const int bitIndex = p[2] >> 4;
    const int rateIndex = (p[2] >> 2) & 3;
    if (version == 1 || layer != 1 || bitIndex == 0 || bitIndex == 15 || rateIndex == 3) return std::nullopt;
    static constexpr UInt32 kBits1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static constexpr UInt32 kBits2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static constexpr UInt32 kRates[] = {44100, 48000, 32000};
    Mp3Header h;
    h.mpeg1 = version == 3;
    h.mono = (p[3] >> 6) == 3;
    // The MPEG-1 rate is halved for MPEG-2 and quartered for 2.5, so rate index 0 gives 44100,
    // 22050 or 11025.
    h.sampleRate = kRates[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    h.bitRate = (h.mpeg1 ? kBits1[bitIndex] : kBits2[bitIndex]) * 1000;
    h.framesPerPacket = h.mpeg1 ? 1152 : 576;
    // Frame length in bytes including the header, plus one when the padding bit (bit 1 of byte 2)
    // is set. MPEG-1 at 128 kbps and 44100 Hz gives 144 × 128000 / 44100 = 417 (418 padded);
    // MPEG-2 uses 72 since its frames hold 576 samples.
    h.length = (h.mpeg1 ? 144 : 72) * h.bitRate / h.sampleRate + ((p[2] >> 1) & 1);
    // Two headers match only when byte 1, the rate-index bits and the mono mode agree; bit rate
    // and padding may differ from frame to frame.
    h.key = (uint32_t{p[1]} << 8 | (p[2] & 0x0C)) | (h.mono ? 0x10000 : 0);
    return h;
}

// Values of one ADTS header; length covers the whole frame, header included.
struct AdtsHeader {
    UInt32 objectType = 0;
    UInt32 rateIndex = 0;
    UInt32 sampleRate = 0;
    UInt32 channels = 0;
    size_t headerLength = 0;
    size_t length = 0;
    uint32_t key = 0;
};

std::optional<AdtsHeader> adtsHeader(const uint8_t* p) {
    // Requires twelve sync bits and layer 00; the MPEG version bit and the protection-absent bit
    // may take either value.
    if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return std::nullopt;
    static constexpr UInt32 kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};
    AdtsHeader h;
    // The two-bit profile plus one is the object type, so profile 1 gives 2 (AAC LC).
    h.objectType = (p[2] >> 6) + 1u;
    h.rateIndex = (p[2] >> 2) & 0xF;
    // The three-bit channel configuration straddles bytes 2 and 3.
    h.channels = ((p[2] & 1u) << 2) | (p[3] >> 6);
    // A clear protection-absent bit means a two-byte CRC follows the seven-byte header.
    h.headerLength = (p[1] & 1) ? 7 : 9;
    h.length = ((p[3] & 3u) << 11) | (uint32_t{p[4]} << 3) | (p[5] >> 5);
    // One raw data block per frame: the decoder takes one access unit per packet.
    if (h.rateIndex >= 13 || h.channels == 0 || h.length <= h.headerLength || (p[6] & 3) != 0) return std::nullopt;
    h.sampleRate = kRates[h.rateIndex];
    // Covers profile, rate index and channel configuration and leaves out the private bit, so
    // every frame of one stream shares it.
    h.key = (uint32_t{p[2]} & 0xFD) << 8 | (p[3] >> 6);
    return h;
}

}  // namespace

// Holds all parser state behind an AudioFileStreamID; the listener and packets callbacks run
// synchronously inside parse().
class OpaqueAudioFileStream {
public:
    // The listener may be null; AudioFileStreamOpen refuses a null packets callback.
    OpaqueAudioFileStream(void* client, AudioFileStream_PropertyListenerProc listener, AudioFileStream_PacketsProc packets,
                          UInt32 hint)
        : client_(client), listener_(listener), packets_(packets) {
        (void)hint;  // the content tells the formats served here apart
    }

    // Once any call has failed, every later one returns the same status without looking at its
    // bytes.
    OSStatus parse(const uint8_t* data, size_t size, UInt32 flags) {
        if (failed_ != noErr) return failed_;
        // On a jump, bytes held from before it are dropped, the frame search restarts and frames()
        // resyncs. The WAVE data left becomes the chunk's byte count minus the offset the last
        // seek answered, so the end of the data chunk still stops delivery.
        if (flags & kAudioFileStreamParseFlag_Discontinuity) {
            pending_.clear();
            sniffed_ = 0;
            skip_ = 0;
            resyncing_ = true;
            if (kind_ == Kind::wave) waveRemaining_ = byteCount_ > seekByteOffset_ ? byteCount_ - seekByteOffset_ : 0;
        }
        // Bytes still owed to a skipped tag or chunk are dropped here, before they ever enter
        // pending_.
        const size_t skipped = static_cast<size_t>(std::min<uint64_t>(skip_, size));
        skip_ -= skipped;
        pending_.insert(pending_.end(), data + skipped, data + size);
        const OSStatus status = process();
        if (status != noErr) failed_ = status;
        return status;
    }

    // WAVE offsets are exact: packet 1000 of 16-bit stereo (4-byte blocks) is 4000 bytes into the
    // data. Compressed offsets are estimated from the mean frame size: with 100 frames seen in
    // 41800 bytes, packet 500 lies near 209000. A known packet count still allows seeking to one
    // past the last packet.
    OSStatus seek(SInt64 packet, SInt64* byteOffset, UInt32* flags) {
        // No offset can be given before the format is known.
        if (!ready_ || packet < 0) return kAudioFileStreamError_InvalidPacketOffset;
        if (packetCount_ > 0 && static_cast<uint64_t>(packet) > packetCount_) return kAudioFileStreamError_InvalidPacketOffset;
        // An offset that the signed answer cannot hold is no packet of any file.
        constexpr auto kMaxOffset = static_cast<uint64_t>(INT64_MAX);
        bool estimated = false;
        uint64_t offset = 0;
        if (kind_ == Kind::wave) {
            // Checks that the product fits before multiplying.
            if (format_.mBytesPerPacket > 0 && static_cast<uint64_t>(packet) > kMaxOffset / format_.mBytesPerPacket)
                return kAudioFileStreamError_InvalidPacketOffset;
            offset = static_cast<uint64_t>(packet) * format_.mBytesPerPacket;
        } else {
            // Mean packet size so far; the file's own counts once they are known.
            double perPacket = packetsSeen_ ? static_cast<double>(packetBytesSeen_) / static_cast<double>(packetsSeen_) : 0;
            // Once the file's own totals are known, they replace the running mean.
            if (byteCount_ > 0 && packetCount_ > 0) perPacket = static_cast<double>(byteCount_) / static_cast<double>(packetCount_);
            if (perPacket <= 0) return kAudioFileStreamError_ValuesUnknown;
            const double estimate = perPacket * static_cast<double>(packet);
            // 2^63 as a double: every value below it converts.
            if (!(estimate < 9223372036854775808.0)) return kAudioFileStreamError_InvalidPacketOffset;
            offset = static_cast<uint64_t>(estimate);
            estimated = true;
        }
        // Kept for the next discontinuity, which derives from it the WAVE bytes still to come.
        seekByteOffset_ = offset;
        if (byteOffset) *byteOffset = static_cast<SInt64>(offset);
        if (flags) *flags = estimated ? kAudioFileStreamSeekFlag_OffsetIsEstimated : 0;
        return noErr;
    }

    // Follows the size-query convention: with no output buffer only the size is reported, a buffer
    // smaller than the value is refused, and otherwise the value is copied and its size written
    // back. Counts, bit rate and the other values that are still zero read as unknown.
    OSStatus property(AudioFileStreamPropertyID id, UInt32* size, void* out) {
        auto put = [&](const void* value, UInt32 valueSize) -> OSStatus {
            if (!size) return kAudio_ParamError;
            if (!out) {
                *size = valueSize;
                return noErr;
            }
            if (*size < valueSize) return kAudioFileStreamError_BadPropertySize;
            std::memcpy(out, value, valueSize);
            *size = valueSize;
            return noErr;
        };
        switch (id) {
            case kAudioFileStreamProperty_ReadyToProducePackets: {
                const UInt32 ready = ready_ ? 1 : 0;
                return put(&ready, sizeof ready);
            }
            case kAudioFileStreamProperty_FileFormat: {
                const UInt32 type = kind_ == Kind::mp3    ? kAudioFileMP3Type
                                    : kind_ == Kind::adts ? kAudioFileAAC_ADTSFileType
                                    : kind_ == Kind::wave ? kAudioFileWAVEFileType
                                                          : 0;
                if (!type) return kAudioFileStreamError_ValuesUnknown;
                return put(&type, sizeof type);
            }
            case kAudioFileStreamProperty_DataFormat:
                if (!formatKnown_) return kAudioFileStreamError_ValuesUnknown;
                return put(&format_, sizeof format_);
            // Returns a single item: the data format with a channel layout tag of 0.
            case kAudioFileStreamProperty_FormatList: {
                if (!formatKnown_) return kAudioFileStreamError_ValuesUnknown;
                const AudioFormatListItem item{format_, 0};
                return put(&item, sizeof item);
            }
            case kAudioFileStreamProperty_MagicCookieData:
                if (cookie_.empty()) return kAudioFileStreamError_ValuesUnknown;
                return put(cookie_.data(), static_cast<UInt32>(cookie_.size()));
            // Set only from a WAVE data chunk of stated length or from a Xing frame's byte count.
            case kAudioFileStreamProperty_AudioDataByteCount:
                if (!byteCount_) return kAudioFileStreamError_ValuesUnknown;
                return put(&byteCount_, sizeof byteCount_);
            case kAudioFileStreamProperty_AudioDataPacketCount:
                if (!packetCount_) return kAudioFileStreamError_ValuesUnknown;
                return put(&packetCount_, sizeof packetCount_);
            case kAudioFileStreamProperty_DataOffset:
                if (!formatKnown_) return kAudioFileStreamError_ValuesUnknown;
                return put(&dataOffset_, sizeof dataOffset_);
            case kAudioFileStreamProperty_BitRate:
                if (!bitRate_) return kAudioFileStreamError_ValuesUnknown;
                return put(&bitRate_, sizeof bitRate_);
            case kAudioFileStreamProperty_PacketTableInfo:
                if (!packetTable_) return kAudioFileStreamError_ValuesUnknown;
                return put(&*packetTable_, sizeof *packetTable_);
            default:
                return kAudioFileStreamError_UnsupportedProperty;
        }
    }

private:
    // Listener flags are passed in cleared and never read back.
    void announce(AudioFileStreamPropertyID id) {
        UInt32 flags = 0;
        if (listener_) listener_(client_, this, id, &flags);
    }

    // Announces the properties known at the first packet, then that packets follow.
    void becomeReady() {
        // formatKnown_ is set first so a listener can read the format from inside its callback.
        // ready_ is set just before the last announcement so that a query made there answers 1.
        formatKnown_ = true;
        announce(kAudioFileStreamProperty_FileFormat);
        announce(kAudioFileStreamProperty_DataFormat);
        if (!cookie_.empty()) announce(kAudioFileStreamProperty_MagicCookieData);
        if (bitRate_) announce(kAudioFileStreamProperty_BitRate);
        if (byteCount_) announce(kAudioFileStreamProperty_AudioDataByteCount);
        if (packetCount_) announce(kAudioFileStreamProperty_AudioDataPacketCount);
        if (packetTable_) announce(kAudioFileStreamProperty_PacketTableInfo);
        announce(kAudioFileStreamProperty_DataOffset);
        ready_ = true;
        announce(kAudioFileStreamProperty_ReadyToProducePackets);
    }

    // Consumes what it can of pending_, keeping an incomplete piece for the next bytes.
    OSStatus process() {
        size_t at = 0;
        OSStatus status = noErr;
        // Each pass drops any owed skip bytes, then runs the handler. It stops on error, or when a
        // pass consumed nothing, set no new skip and left kind_ unchanged; a change of kind_ means
        // the new handler must see the same bytes.
        while (true) {
            // Bytes of a tag or chunk to be skipped may already be here.
            const size_t dropped = static_cast<size_t>(std::min<uint64_t>(skip_, pending_.size() - at));
            skip_ -= dropped;
            at += dropped;
            if (skip_ > 0) break;
            const size_t before = at;
            const Kind kind = kind_;
            switch (kind_) {
                case Kind::unknown: status = sniff(at); break;
                case Kind::wave: status = wave(at); break;
                case Kind::mp3:
                case Kind::adts: status = frames(at); break;
            }
            if (status != noErr || (at == before && skip_ == 0 && kind == kind_)) break;
        }
        // The first at bytes are consumed: position_ keeps tracking the file offset of
        // pending_[0], and sniffed_ stays relative to it.
        position_ += at;
        sniffed_ -= std::min(sniffed_, at);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
        // More left unconsumed than one search window plus one frame means the input cannot be
        // parsed.
        if (status == noErr && pending_.size() > kMaxSearchBytes + kMaxFrameBytes) status = kAudioFileStreamError_InvalidFile;
        return status;
    }

    // Waits for twelve bytes so that an ID3 tag or RIFF header is recognized before any frame
    // search.
    OSStatus sniff(size_t& at) {
        const size_t left = pending_.size() - at;
        const uint8_t* p = pending_.data() + at;
        if (left < 12) return noErr;
        if (std::memcmp(p, "ID3", 3) == 0) {
            // ID3 sizes are syncsafe, with seven bits per byte, so a set top bit is invalid. Bytes
            // 00 00 02 01 give 2 × 128 + 1 = 257, so 267 bytes are skipped with the header, or 277
            // with a footer (flag 0x10).
            if ((p[6] | p[7] | p[8] | p[9]) & 0x80) return kAudioFileStreamError_InvalidFile;
            const uint64_t tag = (uint64_t{p[6]} << 21) | (uint64_t{p[7]} << 14) | (uint64_t{p[8]} << 7) | p[9];
            skip_ = 10 + tag + ((p[5] & 0x10) ? 10 : 0);  // the tag is skipped, never stored
            return noErr;
        }
        if (std::memcmp(p, "RIFF", 4) == 0 && std::memcmp(p + 8, "WAVE", 4) == 0) {
            kind_ = Kind::wave;
            // The RIFF size is not checked; chunks follow directly.
            at += 12;
            return noErr;
        }
        // The first frame header followed by a second one at the length the first states. The
        // search goes on where the previous bytes left it: a trickle of small pieces is not
        // searched again from the start each time.
        for (size_t i = std::max(at, sniffed_); i + 10 <= pending_.size(); sniffed_ = ++i) {
            const uint8_t* q = pending_.data() + i;
            if (const auto h = mp3Header(q)) {
                // The next header's bytes must be present before the candidate is judged; until
                // then the search waits, and sniffed_ keeps this offset.
                if (i + h->length + 4 > pending_.size()) return noErr;
                const auto next = mp3Header(q + h->length);
                // Moving at to the confirmed frame consumes any junk before it.
                if (next && next->key == h->key) {
                    kind_ = Kind::mp3;
                    at = i;
                    return noErr;
                }
            } else if (const auto a = adtsHeader(q)) {
                if (i + a->length + 7 > pending_.size()) return noErr;
                const auto next = adtsHeader(q + a->length);
                if (next && next->key == a->key) {
                    kind_ = Kind::adts;
                    at = i;
                    return noErr;
                }
            }
            // Gives up when no confirmed pair lies within the search window past the consumed
            // point.
            if (i - at > kMaxSearchBytes) return kAudioFileStreamError_UnsupportedFileType;
        }
        return noErr;
    }

    // Before the data chunk it walks 8-byte chunk headers (identifier, then little-endian size);
    // afterwards it hands on whole blocks.
    OSStatus wave(size_t& at) {
        if (ready_) {
            const UInt32 block = format_.mBytesPerPacket;
            // Takes whole blocks only, and no more than the data left: 1001 pending bytes of
            // 4-byte blocks give 1000, and the last byte waits.
            size_t take = (pending_.size() - at) / block * block;
            if (waveRemaining_ != UINT64_MAX) take = static_cast<size_t>(std::min<uint64_t>(take, waveRemaining_ / block * block));
            if (take == 0) {
                // Once the data chunk is exhausted, everything after it is dropped unread.
                if (waveRemaining_ < block) at = pending_.size();  // trailing chunks after the data
                return noErr;
            }
            // UINT64_MAX marks data that runs to the end and is never reduced.
            if (waveRemaining_ != UINT64_MAX) waveRemaining_ -= take;
            // Constant-size packets go out without packet descriptions.
            packets_(client_, static_cast<UInt32>(take), static_cast<UInt32>(take / block), pending_.data() + at, nullptr);
            at += take;
            return noErr;
        }
        if (pending_.size() - at < 8) return noErr;
        const uint8_t* p = pending_.data() + at;
        const uint32_t chunk = le32(p + 4);
        if (std::memcmp(p, "fmt ", 4) == 0) {
            if (chunk < 16 || chunk > kMaxWaveFormatChunk) return kAudioFileStreamError_InvalidFile;
            if (pending_.size() - at < 8 + chunk) return noErr;
            const uint16_t tag = le16(p + 8);
            const uint16_t channels = le16(p + 10);
            const uint32_t rate = le32(p + 12);
            const uint16_t block = le16(p + 20);
            const uint16_t bits = le16(p + 22);
            // Accepts plain PCM (tag 1) or the extensible format whose sub-format begins with 1,
            // and only 16-bit samples with a block of two bytes per channel.
            const bool pcm = tag == 1 || (tag == 0xFFFE && chunk >= 40 && le16(p + 32) == 1);
            if (!pcm || bits != 16 || channels == 0 || channels > kMaxChannels || rate == 0 || rate > 384000 ||
                block != channels * 2)
                return kAudioFileStreamError_UnsupportedDataFormat;
            format_ = {};
            format_.mSampleRate = rate;
            format_.mFormatID = kAudioFormatLinearPCM;
            format_.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
            format_.mBytesPerPacket = block;
            format_.mFramesPerPacket = 1;
            format_.mBytesPerFrame = block;
            format_.mChannelsPerFrame = channels;
            format_.mBitsPerChannel = 16;
            // Stereo at 44100 Hz has block 4 and bit rate 44100 × 4 × 8 = 1411200.
            bitRate_ = rate * block * 8u;
            haveWaveFormat_ = true;
            // A chunk of odd size is followed by a pad byte.
            at += 8 + chunk + (chunk & 1);
            return noErr;
        }
        if (std::memcmp(p, "data", 4) == 0) {
            if (!haveWaveFormat_) return kAudioFileStreamError_InvalidFile;
            at += 8;
            // Absolute file offset of the first sample byte.
            dataOffset_ = static_cast<SInt64>(position_ + at);
            // A length of 0 or all ones is written by a writer that streams: the data runs to the end.
            const bool open = chunk == 0 || chunk == 0xFFFFFFFF;
            // Rounded down to whole blocks: a 1001-byte chunk with 4-byte blocks counts 1000 bytes
            // and 250 packets.
            byteCount_ = open ? 0 : chunk / format_.mBytesPerPacket * format_.mBytesPerPacket;
            packetCount_ = byteCount_ / format_.mBytesPerPacket;
            waveRemaining_ = open ? UINT64_MAX : byteCount_;
            becomeReady();
            return noErr;
        }
        // Any other chunk is skipped with its pad byte, even when it runs past the bytes received
        // so far.
        skip_ = uint64_t{chunk} + (chunk & 1);
        at += 8;
        return noErr;
    }

    // One frame found in pending_: where it sits, and the format values taken from its header.
    struct Frame {
        size_t offset = 0;   // of the whole frame in pending_
        size_t payload = 0;  // first byte handed on, from offset
        size_t length = 0;
        UInt32 sampleRate = 0;
        UInt32 channels = 0;
        UInt32 framesPerPacket = 0;
        UInt32 objectType = 0;
        UInt32 rateIndex = 0;
        UInt32 bitRate = 0;
        uint32_t key = 0;
    };

    // Needs at least ten bytes at i, which the callers check. Once the stream has started, a
    // header whose key differs from the first frame's counts as none, so such frames are treated
    // as lost sync.
    std::optional<Frame> header(size_t i) const {
        const uint8_t* p = pending_.data() + i;
        Frame f;
        f.offset = i;
        if (kind_ == Kind::mp3) {
            const auto h = mp3Header(p);
            if (!h) return std::nullopt;
            f.length = h->length;
            f.sampleRate = h->sampleRate;
            f.channels = h->mono ? 1 : 2;
            f.framesPerPacket = h->framesPerPacket;
            f.bitRate = h->bitRate;
            f.key = h->key;
        } else {
            const auto h = adtsHeader(p);
            if (!h) return std::nullopt;
            f.length = h->length;
            f.payload = h->headerLength;
            f.sampleRate = h->sampleRate;
            f.channels = h->channels;
            f.framesPerPacket = 1024;
            f.objectType = h->objectType;
            f.rateIndex = h->rateIndex;
            f.key = h->key;
        }
        if (ready_ && f.key != streamKey_) return std::nullopt;
        return f;
    }

    // Whole frames from `at` on go out in one call; a frame that is not yet complete waits.
    OSStatus frames(size_t& at) {
        // Packet start offsets are relative to the first frame handed on. Junk met after that
        // frame lies inside the byte range passed but outside every description.
        std::vector<AudioStreamPacketDescription> descriptions;
        size_t first = std::string::npos;
        size_t i = at;
        constexpr size_t kHeaderBytes = 10;
        while (i + kHeaderBytes <= pending_.size()) {
            auto f = header(i);
            // While resyncing, a candidate is rejected when the bytes at its stated end hold no
            // valid header. If those bytes have not arrived yet, the candidate waits for more
            // input.
            if (!f || (resyncing_ && i + f->length + kHeaderBytes <= pending_.size() && !header(i + f->length))) {
                // Lost sync (a jump, junk, a trailing tag): look for the next header.
                ++i;
                // Junk before the first frame of this call is consumed.
                if (first == std::string::npos) at = i;
                continue;
            }
            if (resyncing_ && i + f->length + kHeaderBytes > pending_.size()) break;  // confirmed by the next header
            if (i + f->length > pending_.size()) break;
            resyncing_ = false;
            // The first frame fixes the format and announces the properties before its own packet
            // goes out.
            if (!ready_) {
                startStream(*f);
                // A Xing frame is consumed but never handed on as audio.
                if (xingFrame_) {
                    xingFrame_ = false;
                    i += f->length;
                    at = i;
                    continue;
                }
            }
            if (first == std::string::npos) first = i;
            // ADTS packets leave out the header: a 300-byte frame with a 7-byte header at the
            // first position gives offset 7 and size 293. MP3 frames go whole.
            descriptions.push_back({static_cast<SInt64>(i + f->payload - first), 0,
                                    static_cast<UInt32>(f->length - f->payload)});
            packetsSeen_ += 1;
            // Whole frame lengths feed the seek estimate.
            packetBytesSeen_ += f->length;
            i += f->length;
            at = i;
        }
        if (!descriptions.empty()) {
            packets_(client_, static_cast<UInt32>(at - first), static_cast<UInt32>(descriptions.size()),
                     pending_.data() + first, descriptions.data());
        }
        // With no frame found and more than a search window left, the input is not a stream of
        // this kind.
        if (first == std::string::npos && pending_.size() - at > kMaxSearchBytes) return kAudioFileStreamError_InvalidFile;
        return noErr;
    }

    void startStream(const Frame& f) {
        // Every later frame must carry this key.
        streamKey_ = f.key;
        format_ = {};
        format_.mSampleRate = f.sampleRate;
        format_.mChannelsPerFrame = f.channels;
        format_.mFramesPerPacket = f.framesPerPacket;
        // Absolute file offset of the first frame; readXing moves it past a Xing frame.
        dataOffset_ = static_cast<SInt64>(position_ + f.offset);
        if (kind_ == Kind::adts) {
            format_.mFormatID = kAudioFormatMPEG4AAC;
            // The flags carry the object type. The two-byte config packs 5 bits of object type, 4
            // of rate index and 4 of channel configuration, so type 2, rate index 4 and 2 channels
            // give 0x12 0x10.
            format_.mFormatFlags = f.objectType;
            // The AudioSpecificConfig the decoder needs.
            cookie_ = {static_cast<uint8_t>(f.objectType << 3 | f.rateIndex >> 1),
                       static_cast<uint8_t>((f.rateIndex & 1) << 7 | f.channels << 3)};
        } else {
            format_.mFormatID = kAudioFormatMPEGLayer3;
            readXing(f);
        }
        becomeReady();
    }

    // A Xing or Info frame carries the counts (and a LAME tag the priming) and no audio.
    void readXing(const Frame& f) {
        const uint8_t* p = pending_.data() + f.offset;
        const bool mpeg1 = f.framesPerPacket == 1152;
        // The tag sits after the 4-byte header and the side information, whose size depends on
        // version and mode: 32 bytes for MPEG-1 stereo, 17 for MPEG-1 mono or MPEG-2 stereo, and 9
        // for MPEG-2 mono.
        size_t o = 4 + (mpeg1 ? (f.channels == 1 ? 17 : 32) : (f.channels == 1 ? 9 : 17));
        if (o + 8 > f.length || (std::memcmp(p + o, "Xing", 4) != 0 && std::memcmp(p + o, "Info", 4) != 0)) return;
        xingFrame_ = true;
        dataOffset_ = static_cast<SInt64>(position_ + f.offset + f.length);
        // Flag bits: 1 a frame count, 2 a byte count, 4 a 100-byte table and 8 a 4-byte quality;
        // each field that is present is read or skipped in that order.
        const uint32_t flags = be32(p + o + 4);
        o += 8;
        uint64_t frames = 0;
        if (flags & 1) {
            if (o + 4 > f.length) return;
            frames = be32(p + o);
            o += 4;
        }
        if (flags & 2) {
            if (o + 4 > f.length) return;
            const uint32_t bytes = be32(p + o);
            // The stated byte count includes this frame, which carries no audio.
            if (bytes > f.length) byteCount_ = bytes - f.length;
            o += 4;
        }
        if (flags & 4) o += 100;
        if (flags & 8) o += 4;
        packetCount_ = frames;
        // Mean bit rate from the totals: 1000 frames in 417600 bytes at 44100 Hz with 1152 frames
        // per packet give 417600 × 8 × 44100 / 1152000 = 127890.
        if (frames && byteCount_) bitRate_ = static_cast<UInt32>(
            static_cast<double>(byteCount_) * 8.0 * f.sampleRate / (static_cast<double>(frames) * f.framesPerPacket));
        if (o + 24 > f.length) return;
        const uint8_t* lame = p + o;
        if (std::memcmp(lame, "LAME", 4) != 0 && std::memcmp(lame, "Lavf", 4) != 0 && std::memcmp(lame, "Lavc", 4) != 0)
            return;
        // Encoder delay and padding are two 12-bit fields spread over bytes 21 to 23 of the tag.
        const int delay = (lame[21] << 4) | (lame[22] >> 4);
        const int padding = ((lame[22] & 0xF) << 8) | lame[23];
        AudioFilePacketTableInfo table;
        table.mPrimingFrames = static_cast<SInt32>(delay + kMp3DecoderDelay);
        table.mRemainderFrames = std::max(0, padding - static_cast<int>(kMp3DecoderDelay));
        // With delay 576, padding 1000 and 100 packets of 1152, priming is 1105 and remainder 471,
        // leaving 115200 − 1105 − 471 = 113624 valid frames. The table is kept only when there is
        // a frame count and the result is positive.
        table.mNumberValidFrames =
            static_cast<SInt64>(frames * f.framesPerPacket) - table.mPrimingFrames - table.mRemainderFrames;
        if (frames && table.mNumberValidFrames > 0) packetTable_ = table;
    }

    void* client_;
    AudioFileStream_PropertyListenerProc listener_;
    AudioFileStream_PacketsProc packets_;
    Kind kind_ = Kind::unknown;
    std::vector<uint8_t> pending_;  // bytes not yet consumed: at most one frame or chunk header, and the latest input
    size_t sniffed_ = 0;            // bytes of pending_ known to start no first frame
    uint64_t position_ = 0;         // file offset of pending_[0] (before any jump)
    uint64_t skip_ = 0;             // bytes of a tag or chunk still to be dropped as they arrive
    // Set by a discontinuity and cleared by the first frame accepted after it.
    bool resyncing_ = false;
    bool ready_ = false;
    bool formatKnown_ = false;
    // Set by a valid fmt chunk; a data chunk that comes before one is invalid.
    bool haveWaveFormat_ = false;
    // Set by readXing so that frames() consumes that frame without handing it on.
    bool xingFrame_ = false;
    // Key of the first frame; startStream sets it, and it runs only before the stream is ready.
    uint32_t streamKey_ = 0;
    AudioStreamBasicDescription format_{};
    // The ADTS AudioSpecificConfig; it stays empty for other kinds.
    std::vector<uint8_t> cookie_;
    SInt64 dataOffset_ = 0;
    UInt64 byteCount_ = 0;
    UInt64 packetCount_ = 0;
    UInt32 bitRate_ = 0;
    std::optional<AudioFilePacketTableInfo> packetTable_;
    // Bytes of the WAVE data chunk still to hand on, or UINT64_MAX when the chunk runs to the end.
    uint64_t waveRemaining_ = 0;
    // Offset the last seek answered, measured within the audio data.
    uint64_t seekByteOffset_ = 0;
    // Running totals of frames handed on and of their bytes, used for the seek estimate.
    uint64_t packetsSeen_ = 0;
    uint64_t packetBytesSeen_ = 0;
    OSStatus failed_ = noErr;
};

OSStatus AudioFileStreamOpen(void* inClientData, AudioFileStream_PropertyListenerProc inPropertyListenerProc,
                             AudioFileStream_PacketsProc inPacketsProc, UInt32 inFileTypeHint,
                             AudioFileStreamID* outAudioFileStream) {
    // The listener may be null, but the packets callback and the output pointer may not. The hint
    // is passed on and ignored.
    if (!inPacketsProc || !outAudioFileStream) return kAudio_ParamError;
    // Owned by the caller until AudioFileStreamClose.
    *outAudioFileStream =
        std::make_unique<OpaqueAudioFileStream>(inClientData, inPropertyListenerProc, inPacketsProc, inFileTypeHint)
            .release();
    return noErr;
}

OSStatus AudioFileStreamParseBytes(AudioFileStreamID inAudioFileStream, UInt32 inDataByteSize, const void* inData,
                                   UInt32 inFlags) {
    // Null data is allowed only with a size of zero.
    if (!inAudioFileStream || (inDataByteSize && !inData)) return kAudio_ParamError;
    return inAudioFileStream->parse(static_cast<const uint8_t*>(inData), inDataByteSize, inFlags);
}

OSStatus AudioFileStreamSeek(AudioFileStreamID inAudioFileStream, SInt64 inPacketOffset, SInt64* outDataByteOffset,
                             UInt32* ioFlags) {
    if (!inAudioFileStream) return kAudio_ParamError;
    return inAudioFileStream->seek(inPacketOffset, outDataByteOffset, ioFlags);
}

OSStatus AudioFileStreamGetPropertyInfo(AudioFileStreamID inAudioFileStream, AudioFileStreamPropertyID inPropertyID,
                                        UInt32* outPropertyDataSize, UInt32* outWritable) {
    if (!inAudioFileStream) return kAudio_ParamError;
    // No property can be set.
    if (outWritable) *outWritable = 0;
    UInt32 size = 0;
    // The size is asked for with a null output buffer; an unknown value reports 0 along with its
    // error status.
    const OSStatus status = inAudioFileStream->property(inPropertyID, &size, nullptr);
    if (outPropertyDataSize) *outPropertyDataSize = size;
    return status;
}

OSStatus AudioFileStreamGetProperty(AudioFileStreamID inAudioFileStream, AudioFileStreamPropertyID inPropertyID,
                                    UInt32* ioPropertyDataSize, void* outPropertyData) {
    // Both pointers are required here, so sizes can be asked for only through GetPropertyInfo.
    if (!inAudioFileStream || !ioPropertyDataSize || !outPropertyData) return kAudio_ParamError;
    return inAudioFileStream->property(inPropertyID, ioPropertyDataSize, outPropertyData);
}

OSStatus AudioFileStreamClose(AudioFileStreamID inAudioFileStream) {
    if (!inAudioFileStream) return kAudio_ParamError;
    // The stream is destroyed when this owner leaves scope, and the handle is invalid afterwards.
    std::unique_ptr<OpaqueAudioFileStream> owned(inAudioFileStream);
    return noErr;
}
