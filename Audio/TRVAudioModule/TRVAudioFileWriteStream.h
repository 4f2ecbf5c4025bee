#pragma once
// A small writer of bytes to a local file, opened at creation (the file is created or emptied) and
// closed with the object.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

class TRVAudioFileWriteStream {
public:
    // Null unless the file URL (or plain path) could be opened for writing.
    static std::unique_ptr<TRVAudioFileWriteStream> initWithUrl(const std::string& url);
    // The bytes written, or -1.
    int64_t writeBuf(const uint8_t* data, size_t size);

private:
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    explicit TRVAudioFileWriteStream(std::FILE* file) : file_(file) {}
    std::unique_ptr<std::FILE, Closer> file_;
};
