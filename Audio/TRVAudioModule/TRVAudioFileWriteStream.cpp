/*
 * Opens a local file for binary writing from a file URL or a plain path, then writes whole byte
 * buffers to it and flushes after each one, so a call reports success only once its bytes have
 * left the C library's buffer.
 */
#include "Audio/TRVAudioModule/TRVAudioFileWriteStream.h"

std::unique_ptr<TRVAudioFileWriteStream> TRVAudioFileWriteStream::initWithUrl(const std::string& url) {
    static const std::string kFile = "file://";
    std::string path = url;
    if (url.rfind(kFile, 0) == 0) {
        path = url.substr(kFile.size());
    } else if (url.find("://") != std::string::npos) {
        return nullptr;  // a local file only
    }
    if (path.empty()) return nullptr;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return nullptr;
    return std::unique_ptr<TRVAudioFileWriteStream>(new TRVAudioFileWriteStream(file));
}

int64_t TRVAudioFileWriteStream::writeBuf(const uint8_t* data, size_t size) {
    if (!data && size > 0) return -1;
    const size_t written = std::fwrite(data, 1, size, file_.get());
    if (written != size || std::fflush(file_.get()) != 0) return -1;
    return static_cast<int64_t>(written);
}
