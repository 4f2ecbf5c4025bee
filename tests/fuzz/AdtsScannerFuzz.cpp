// The ADTS scanner as the engine calls it: the buffer holds a 7-byte header and `size` more bytes,
// and the scan is given that payload size.

#include "LiveStreaming/src/nMediaCommon.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 7)
        return 0;
    const int payload = static_cast<int>(size - 7);
    const uint8_t* cursor = data;
    uint32_t field = 0;
    size_t frames = 0;
    while (const uint8_t* frame = get_adts(&field, &cursor, data, payload)) {
        if (field == 0 || frame + 7 > data + size || ++frames > size)
            std::abort();
        const AudioSpecificConfig config = gen_config(frame);
        gen_audio_tag_header(config);
    }
    return 0;
}
