/*
 * Opens a path read-only as a checked regular-file descriptor owned by a move-only NSRegularFile.
 * The descriptor is then handed to a stdio stream, released raw, or read whole into memory. Every
 * refusal goes through fail(), which fills the optional error and yields nullopt. The size from
 * fstat bounds the open, and the running byte count bounds the whole read.
 */
#include "Platform/Foundation/NSRegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// Returns nullopt_t, so callers of either optional type can return its result directly.
std::nullopt_t fail(NSErrorPtr* error, int code, std::string text) {
    if (error) *error = NSError::make(NSPOSIXErrorDomain, code, std::move(text));
    return std::nullopt;
}

std::string tooLarge(uint64_t maxBytes) { return "larger than " + std::to_string(maxBytes) + " bytes"; }

}  // namespace

std::optional<NSRegularFile> NSRegularFile::open(const std::filesystem::path& path, Options options,
                                                 NSErrorPtr* error) {
    if (path.empty()) return fail(error, ENOENT, "empty path");
    // Non-blocking so that a FIFO without a writer cannot hang the open; cleared once it is known
    // to be a regular file.
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (!options.followLinks) flags |= O_NOFOLLOW;
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        const int code = errno;
        // With O_NOFOLLOW, open reports ELOOP when the last path component is a symbolic link,
        // hence the specific text.
        return fail(error, code, code == ELOOP && !options.followLinks ? "a symbolic link" : std::strerror(code));
    }
    // Wrapping the descriptor at once lets every later early return close it through the
    // destructor.
    NSRegularFile file(fd, 0);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(error, errno, std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return fail(error, EISDIR, "a directory, not a regular file");
    if (!S_ISREG(st.st_mode)) return fail(error, ENODEV, "not a regular file");
    file.size_ = static_cast<uint64_t>(st.st_size);
    if (file.size_ > options.maxBytes) return fail(error, EFBIG, tooLarge(options.maxBytes));
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return fail(error, errno, std::strerror(errno));
    return file;
}

NSRegularFile::NSRegularFile(NSRegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

NSRegularFile& NSRegularFile::operator=(NSRegularFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
    }
    return *this;
}

NSRegularFile::~NSRegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

NSFileStream NSRegularFile::intoStream() && {
    const int fd = std::exchange(fd_, -1);
    std::FILE* stream = ::fdopen(fd, "rb");
    // When fdopen fails, nothing owns the descriptor, so it is closed here. fd_ is already -1, so
    // the destructor does not close it again.
    if (!stream) ::close(fd);
    return NSFileStream(stream);
}

std::optional<std::vector<uint8_t>> NSReadRegularFile(const std::filesystem::path& path, uint64_t maxBytes,
                                                      NSErrorPtr* error, bool followLinks) {
    auto file = NSRegularFile::open(path, {maxBytes, followLinks}, error);
    if (!file) return std::nullopt;
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(file->size()));
    uint8_t chunk[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(file->fd(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(error, errno, std::strerror(errno));
        if (n == 0) break;
        // Subtracting instead of adding cannot overflow, since bytes.size() never exceeds
        // maxBytes. For example, with maxBytes 100 and 90 bytes already read, a 20-byte chunk is
        // refused.
        if (static_cast<uint64_t>(n) > maxBytes - bytes.size()) return fail(error, EFBIG, tooLarge(maxBytes));
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}
