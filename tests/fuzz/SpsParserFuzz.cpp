// The SPS reader behind H.264 format descriptions: the input is the SPS (its header byte included),
// paired with a fixed PPS.

#include "Platform/CoreMedia/CMFormatDescription.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static constexpr uint8_t kPps[] = {0x68, 0xCE, 0x3C, 0x80};
    const uint8_t* sets[] = {data, kPps};
    const size_t sizes[] = {size, sizeof(kPps)};
    CMFormatDescriptionRef description;
    if (CMVideoFormatDescriptionCreateFromH264ParameterSets(2, sets, sizes, 4, &description) == noErr) {
        const CMVideoDimensions dims = CMVideoFormatDescriptionGetDimensions(description);
        if (dims.width <= 0 || dims.height <= 0)
            std::abort();
    }
    return 0;
}
