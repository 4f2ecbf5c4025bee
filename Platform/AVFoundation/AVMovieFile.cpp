/*
 * Opens a local movie file for libavformat through the process's own file descriptor instead of a
 * libavformat protocol. pathFromURL turns the URL into a path and NSRegularFile opens it.
 * readPacket and seek then serve the AVIOContext from that descriptor. format_whitelist limits the
 * demuxers, and io_open refuses any nested file. The object owns the descriptor, the IO context
 * with its buffer, and the format context; its destructor releases them, so open can return on any
 * failure and leave the cleanup to it.
 */
#include "Platform/AVFoundation/AVMovieFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "Platform/AVFoundation/AVAsset.h"
#include "Platform/Foundation/NSRegularFile.h"

const char* const AVMovieFile::kContainerWhitelist = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,flv,mpegts,mpeg,ogg";

namespace {

constexpr int kIOBufferSize = 64 * 1024;

NSErrorPtr makeError(long code, const std::string& message) { return NSError::make(AVFoundationErrorDomain, code, message); }

// Demuxers that want to open another file (references, playlists, segments) are refused.
int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

}  // namespace

std::string AVMovieFile::pathFromURL(const std::string& url) {
    static const std::string kFileScheme = "file://";
    if (url.rfind(kFileScheme, 0) == 0) {
        std::string path = url.substr(kFileScheme.size());
        if (path.rfind("localhost/", 0) == 0) path = path.substr(9);
        return !path.empty() && path[0] == '/' ? path : std::string();
    }
    // Any other "scheme://" is not a local file.
    const auto colon = url.find("://");
    if (colon != std::string::npos) {
        bool scheme = colon > 0;
        for (size_t i = 0; i < colon; ++i) {
            const char c = url[i];
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) scheme = false;
        }
        if (scheme) return {};
    }
    return url;
}

std::unique_ptr<AVMovieFile> AVMovieFile::open(const std::string& url, NSErrorPtr* error) {
    auto fail = [&](long code, const std::string& message) -> std::unique_ptr<AVMovieFile> {
        if (error) *error = makeError(code, message);
        return nullptr;
    };
    const std::string path = pathFromURL(url);
    if (path.empty()) return fail(AVErrorFileNotFound, "Not a local file: " + url);

    // Created before the file is opened, so each later failure that returns null destroys it, and
    // with it whatever has been set up so far.
    auto movie = std::make_unique<AVMovieFile>(Key{});
    // Only regular files are read: opening a FIFO cannot hang.
    NSErrorPtr openError;
    auto file = NSRegularFile::open(path, {}, &openError);
    if (!file) {
        const bool notRegular = openError && (openError->code == EISDIR || openError->code == ENODEV);
        return fail(AVErrorFileNotFound, (notRegular ? "Not a regular file: " : "Cannot open ") + path);
    }
    // From here the descriptor belongs to movie and is closed by its destructor.
    movie->fd_ = std::move(*file).releaseDescriptor();

    auto* buffer = static_cast<uint8_t*>(av_malloc(kIOBufferSize));
    if (!buffer) return fail(AVErrorUnknown, "Out of memory");
    movie->io_ = avio_alloc_context(buffer, kIOBufferSize, 0, movie.get(), &AVMovieFile::readPacket, nullptr,
                                    &AVMovieFile::seek);
    // Until io_ exists nothing else holds the buffer, so it is freed here.
    if (!movie->io_) {
        av_free(buffer);
        return fail(AVErrorUnknown, "Out of memory");
    }
    AVFormatContext* format = avformat_alloc_context();
    if (!format) return fail(AVErrorUnknown, "Out of memory");
    format->pb = movie->io_;
    // With custom IO set, avformat_close_input leaves pb alone, and the destructor frees it
    // itself.
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->io_open = refuseNestedOpen;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist", kContainerWhitelist, 0);
    av_dict_set(&options, "protocol_whitelist", "none", 0);
    // On failure avformat_open_input frees the context and nulls the pointer, so format_ is set
    // only after it succeeds.
    const int opened = avformat_open_input(&format, nullptr, nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) return fail(AVErrorFileFormatNotRecognized, "Not a movie file: " + path);
    movie->format_ = format;
    if (avformat_find_stream_info(format, nullptr) < 0)
        return fail(AVErrorFileFormatNotRecognized, "Cannot read the streams of " + path);
    return movie;
}

// The format context is closed first because it reads through io_, which in turn reads fd_.
AVMovieFile::~AVMovieFile() {
    if (format_) avformat_close_input(&format_);
    if (io_) {
        // The buffer is freed through io_, not through the pointer handed in, because libavformat
        // may replace it while reading.
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
    if (fd_ >= 0) ::close(fd_);
}

int AVMovieFile::readPacket(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<AVMovieFile*>(opaque);
    for (;;) {
        const ssize_t n = ::read(self->fd_, buf, static_cast<size_t>(size));
        if (n > 0) return static_cast<int>(n);
        // End of file is reported as AVERROR_EOF; a read interrupted by a signal is retried.
        if (n == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

int64_t AVMovieFile::seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<AVMovieFile*>(opaque);
    // AVSEEK_SIZE asks for the file's size rather than a move.
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        return fstat(self->fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
    }
    // AVSEEK_FORCE is a libavformat hint that lseek does not know, so it is masked off; the rest
    // of whence is SEEK_SET, SEEK_CUR or SEEK_END.
    const off_t r = ::lseek(self->fd_, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : static_cast<int64_t>(r);
}
