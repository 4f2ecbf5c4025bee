// A picture file's bytes (a watermark, a look-up image), decoded as PNG or JPEG, and the decoded
// picture converted as the texture loader converts it.

#include "Platform/CoreGraphics/CGImage.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto image = CGImage::createWithData(data, size);
    if (!image)
        return 0;
    const auto pixels = image->premultipliedRGBA(true);
    // A decoded picture holds exactly its pixels.
    if (pixels.size() != image->width() * image->height() * 4)
        std::abort();
    return 0;
}
