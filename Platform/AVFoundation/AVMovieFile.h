#pragma once
// A local movie file opened for libavformat with its own file descriptor: no libavformat
// protocol is used, demuxers cannot open further files, and only container demuxers are
// accepted. Internal to the AVFoundation stand-in.

#include <memory>
#include <string>

#include "Platform/Foundation/NSError.h"

struct AVFormatContext;
struct AVIOContext;

class AVMovieFile {
public:
    // The file of a path or "file://" URL, opened and probed; null with *error set when it is not
    // a readable regular file or not a movie of an accepted container.
    static std::unique_ptr<AVMovieFile> open(const std::string& url, NSErrorPtr* error);
    // The path of a plain path or "file://" URL; empty for any other URL.
    static std::string pathFromURL(const std::string& url);
    ~AVMovieFile();
    AVMovieFile(const AVMovieFile&) = delete;
    AVMovieFile& operator=(const AVMovieFile&) = delete;

    AVFormatContext* format() const { return format_; }

    // The demuxers accepted (libavformat names).
    static const char* const kContainerWhitelist;

    struct Key {
    private:
        friend class AVMovieFile;
        Key() = default;
    };
    explicit AVMovieFile(Key) {}

private:
    static int readPacket(void* opaque, uint8_t* buf, int size);
    static int64_t seek(void* opaque, int64_t offset, int whence);

    int fd_ = -1;
    AVIOContext* io_ = nullptr;
    AVFormatContext* format_ = nullptr;
};
