// The NAL-unit scanner over an encoder's Annex B output: the walk, the SPS check, and the video
// tag body that replaces every start code by its unit's length.

#include "LiveStreaming/src/FlvTagBuilder.h"
#include "LiveStreaming/src/nMediaCommon.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto length = static_cast<uint32_t>(size);
    const uint8_t* cursor = data;
    uint32_t unit = 0;
    size_t walked = 0;
    while (const uint8_t* nal = get_nal(&unit, &cursor, data, length)) {
        // Every unit lies inside the data and the walk moves forward.
        if (nal < data + 4 || nal + unit > data + size || cursor != nal + unit || ++walked > size)
            std::abort();
    }
    checkVideoBIFrame(data, length);
    std::vector<uint8_t> body(FlvTagBuilder::videoBodySize(size, 0));
    FlvTagBuilder::videoBody(body.data(), true, 0, data, size, nullptr, 0);
    return 0;
}
