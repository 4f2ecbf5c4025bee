// The header lines of a music server's answer as the HTTP stream reads them (one line per input
// line): the Content-Range it keeps is read into the first byte and the file's length, and the
// Content-Type into the parser's type hint.

#include "Audio/TRVAudioModule/TRVAudioHttpStream.h"
#include "Audio/TRVAudioModule/TRVAudioStream.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string contentRange;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start + (end < text.size() ? 1 : 0));
        TRVAudioHttpStream::takeHeaderLine(line, contentRange);
        TRVAudioStream::audioStreamTypeFromContentType(line);
        start = end + 1;
    }
    if (const auto range = TRVAudioHttpStream::parseContentRange(contentRange)) {
        // A known length lies past the first byte it serves.
        if (range->total != 0 && range->total <= range->first)
            std::abort();
    }
    TRVAudioInputStreamPosition position;
    position.start = size;
    position.end = contentRange.size();
    TRVAudioHttpStream::rangeHeaderValue(position);
    return 0;
}
