#pragma once
// Files read from a path that an application or a user names. Only regular files are opened: a
// directory, FIFO, socket or device is refused without blocking (a FIFO with no writer would hang
// the open, /dev/zero would never end). A file that is read whole is also bounded in size.

#include "Platform/Foundation/NSError.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Bound for picture, settings and other small files that are read whole.
inline constexpr uint64_t kNSRegularFileDefaultLimit = 64ull * 1024 * 1024;
inline constexpr uint64_t kNSRegularFileNoLimit = UINT64_MAX;

struct NSFileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using NSFileStream = std::unique_ptr<std::FILE, NSFileCloser>;

class NSRegularFile {
public:
    struct Options {
        uint64_t maxBytes = kNSRegularFileNoLimit;
        bool followLinks = true;
    };

    // The open file, or none with the reason in *error: NSPOSIXErrorDomain with the errno of the
    // failed call, EISDIR for a directory, ENODEV for a FIFO, socket or device, EFBIG above the bound.
    static std::optional<NSRegularFile> open(const std::filesystem::path& path, Options options,
                                             NSErrorPtr* error = nullptr);

    NSRegularFile(NSRegularFile&& other) noexcept;
    NSRegularFile& operator=(NSRegularFile&& other) noexcept;
    NSRegularFile(const NSRegularFile&) = delete;
    NSRegularFile& operator=(const NSRegularFile&) = delete;
    ~NSRegularFile();

    int fd() const { return fd_; }
    uint64_t size() const { return size_; }
    // Hands the descriptor over to a stdio stream (none on failure; the file is closed either way).
    NSFileStream intoStream() &&;
    // Hands the descriptor over; the caller closes it.
    int releaseDescriptor() && { return std::exchange(fd_, -1); }

private:
    NSRegularFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
    int fd_ = -1;
    uint64_t size_ = 0;
};

// The whole content of a regular file of at most maxBytes (a file that grows past the bound while
// it is read is refused too); none with the reason in *error, as NSRegularFile::open gives it.
std::optional<std::vector<uint8_t>> NSReadRegularFile(const std::filesystem::path& path,
                                                      uint64_t maxBytes = kNSRegularFileDefaultLimit,
                                                      NSErrorPtr* error = nullptr, bool followLinks = true);
