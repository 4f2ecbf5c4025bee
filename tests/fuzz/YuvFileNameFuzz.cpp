// The raw-YUV file input's reading of a picture size from the file name.

#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoYuvFileInput.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path(reinterpret_cast<const char*>(data), size);
    if (const auto named = TRVVideoYuvFileInput::sizeFromFileName(path)) {
        if (named->width < 0 || named->height < 0)
            std::abort();
        TRVVideoYuvFileInput::frameSize(named->width, named->height);
    }
    return 0;
}
