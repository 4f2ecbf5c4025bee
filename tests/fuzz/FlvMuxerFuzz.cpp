// The FLV file muxer fed with outside frames. The input is a sequence of records
// [kind][length: 2 bytes big-endian][bytes]: kind bit 0 set is an Annex B video frame (bits 1-2
// pick one of four picture sizes, bit 3 asks for SEI units), clear an ADTS frame whose buffer holds
// the 7-byte header and the payload the call names.

#include "LiveStreaming/src/nMediaFlvMuxImpl.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static constexpr int kSizes[4][2] = {{320, 240}, {640, 360}, {16, 16}, {1280, 720}};
    FlvMuxerImpl muxer;
    muxer.InitFlvMuxer("/dev/null", QZ_HAVE_AV);
    SVideoParamContext video{};
    video.encodeWidth = 320;
    video.encodeHeight = 240;
    video.bitrate = 800000;
    SAudioParamContext audio{};
    audio.sample_rate = 44100;
    audio.channels = 1;
    audio.bitrate = 64000;
    muxer.StartFlvMuxer(&video, &audio);
    uint64_t timestamp = 0;
    size_t pos = 0;
    while (pos + 3 <= size) {
        const uint8_t kind = data[pos];
        size_t length = (size_t{data[pos + 1]} << 8) | data[pos + 2];
        pos += 3;
        if (length > size - pos)
            length = size - pos;
        // An exact-size copy: a read past the record is a read past the heap block.
        const std::vector<uint8_t> record(data + pos, data + pos + length);
        pos += length;
        timestamp += 20;
        if (kind & 1) {
            const auto& picture = kSizes[(kind >> 1) & 3];
            muxer.FlvMuxerVideoFrame(record.data(), static_cast<uint32_t>(record.size()), timestamp, picture[0],
                                     picture[1], 800000, 40, (kind & 8) != 0, "1700000000000", "custom");
        } else if (record.size() >= 7) {
            muxer.FlvMuxerAudioFrame(record.data(), static_cast<uint32_t>(record.size() - 7), timestamp);
        }
    }
    muxer.StopFlvMuxer();
    muxer.ReleaseFlvMuxer();
    return 0;
}
