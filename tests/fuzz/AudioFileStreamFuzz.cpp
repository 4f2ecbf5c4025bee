// Bytes of a music file as they arrive over HTTP, pushed into the audio file stream parser. The
// first byte picks the type hint (low two bits) and the size of the pieces (the rest: 0 is the
// whole input at once, n is n bytes a piece, so 1 cuts at every offset); the file follows. Each
// property announced is read back, and once packets flow a seek is asked for.

#include "Platform/AudioToolbox/AudioFileStream.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

struct Client {
    AudioFileStreamID stream = nullptr;
    uint64_t packets = 0;
};

void listener(void* user, AudioFileStreamID stream, AudioFileStreamPropertyID property, UInt32*) {
    UInt32 size = 0;
    UInt32 writable = 0;
    if (AudioFileStreamGetPropertyInfo(stream, property, &size, &writable) != noErr || size == 0) return;
    // A buffer of exactly the announced size: a longer write is a heap overflow.
    std::vector<uint8_t> value(size);
    AudioFileStreamGetProperty(stream, property, &size, value.data());
    static_cast<Client*>(user)->stream = stream;
}

void packets(void* user, UInt32 bytes, UInt32 count, const void* data, AudioStreamPacketDescription* descriptions) {
    const auto* base = static_cast<const uint8_t*>(data);
    volatile uint8_t sink = 0;
    for (UInt32 i = 0; descriptions && i < count; ++i) {
        const auto& d = descriptions[i];
        // Every described packet lies inside the bytes handed over.
        if (d.mStartOffset < 0 || static_cast<uint64_t>(d.mStartOffset) + d.mDataByteSize > bytes) std::abort();
        if (d.mDataByteSize) sink = sink ^ base[d.mStartOffset] ^ base[d.mStartOffset + d.mDataByteSize - 1];
    }
    if (!descriptions && bytes) sink = sink ^ base[0] ^ base[bytes - 1];
    static_cast<Client*>(user)->packets += count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static constexpr UInt32 kHints[4] = {kAudioFileMP3Type, kAudioFileAAC_ADTSFileType, kAudioFileWAVEFileType, 0};
    const UInt32 hint = kHints[data[0] & 3];
    const size_t piece = (data[0] >> 2) == 0 ? size - 1 : (data[0] >> 2);
    ++data;
    --size;
    Client client;
    AudioFileStreamID stream = nullptr;
    if (AudioFileStreamOpen(&client, listener, packets, hint, &stream) != noErr)
        return 0;
    // Each piece is copied into a heap block of exactly its size, so a read past the piece is a
    // read past the block. Every piece but the last has the same size: one block serves them all.
    const auto whole = std::make_unique<uint8_t[]>(std::max<size_t>(piece, 1));
    size_t at = 0;
    bool first = true;
    while (at < size) {
        const size_t n = std::min(piece, size - at);
        std::unique_ptr<uint8_t[]> last;
        uint8_t* bytes = whole.get();
        if (n < piece) {
            last = std::make_unique<uint8_t[]>(n);
            bytes = last.get();
        }
        std::copy(data + at, data + at + n, bytes);
        if (AudioFileStreamParseBytes(stream, static_cast<UInt32>(n), bytes,
                                      first ? kAudioFileStreamParseFlag_Discontinuity : 0) != noErr)
            break;
        first = false;
        at += n;
        if (client.packets > 0 && at >= size / 2 && at < size / 2 + piece) {
            SInt64 offset = 0;
            UInt32 flags = 0;
            AudioFileStreamSeek(stream, static_cast<SInt64>(client.packets / 2), &offset, &flags);
            AudioFileStreamSeek(stream, INT64_MAX / 2, &offset, &flags);
        }
    }
    AudioFileStreamClose(stream);
    return 0;
}
