#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoYuvFileInput.h"

#include <new>

#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoInputYUVConverter.h"

namespace {

// Largest picture side taken from a file name (8K), so one frame stays about 100 MB at most.
constexpr int64_t kMaxNamedSide = 8192;

// A plain decimal number of at most kMaxNamedSide; anything else (signs, blanks, letters,
// overflow) is 0.
int64_t parseSide(const std::string& text) {
    if (text.empty() || text.size() > 5) return 0;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
    }
    return value <= kMaxNamedSide ? value : 0;
}

bool isSingleReadyPicture(const CMSampleBufferRef& s) {
    return s && CMSampleBufferGetNumSamples(s) == 1 && CMSampleBufferIsValid(s) && CMSampleBufferDataIsReady(s) &&
           CMSampleBufferGetImageBuffer(s);
}

}  // namespace

std::optional<TRVVideoYuvFileInput::NamedSize> TRVVideoYuvFileInput::sizeFromFileName(const std::string& filePath) {
    const auto slash = filePath.find_last_of('/');
    std::string name = slash == std::string::npos ? filePath : filePath.substr(slash + 1);
    const auto suffix = name.find(".yuv");
    if (suffix != std::string::npos) name.resize(suffix);
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const auto sep = name.find('_', start);
        parts.push_back(name.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
        if (sep == std::string::npos) break;
        start = sep + 1;
    }
    if (parts.size() < 3) return std::nullopt;
    return NamedSize{parseSide(parts[1]), parseSide(parts[2])};
}

size_t TRVVideoYuvFileInput::frameSize(int64_t width, int64_t height) {
    if (width <= 0 || height <= 0) return 0;
    const auto w = static_cast<size_t>(width);
    const auto h = static_cast<size_t>(height);
    return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
}

TRVVideoYuvFileInput::~TRVVideoYuvFileInput() { TRVVideoYuvFileInput::stopCapture(); }

std::string TRVVideoYuvFileInput::fileURL() const {
    std::lock_guard lock(fileMutex_);
    return fileURL_;
}

void TRVVideoYuvFileInput::setFile(const std::string& filePath) {
    std::lock_guard lock(fileMutex_);
    fileURL_ = filePath;
}

void TRVVideoYuvFileInput::stopCapture() {
    setStatus(TRVVideoFileInputStatusStopped);
    // Waits for a read in progress.
    std::lock_guard lock(fileMutex_);
    yuvFile_.reset();
}

void TRVVideoYuvFileInput::setupReaderOnError(uint64_t generation, const Completion& completion) {
    const std::string path = fileURL();
    const auto size = sizeFromFileName(path);
    if (!size) {
        if (completion)
            completion(TRVVideoFileInputError(TRVVideoFileInputErrorNaming, "The file naming format is not support"));
        return;
    }
    width_.store(size->width);
    height_.store(size->height);
    if (completion) completion(nullptr);
    {
        std::lock_guard lock(fileMutex_);
        if (!isCurrentGeneration(generation)) return;
        fileGeneration_ = generation;
        yuvFile_.reset();
        // Regular files only, so that a file swapped for a FIFO cannot hang the open.
        if (auto opened = NSRegularFile::open(path, {})) yuvFile_ = std::move(*opened).intoStream();
        // Without a readable file the input reads nothing.
        if (!yuvFile_) return;
        try {
            frameBuffer_.assign(frameSize(size->width, size->height), 0);
        } catch (const std::bad_alloc&) {
            yuvFile_.reset();
            return;
        }
    }
    readNextBuffer(generation);
}

void TRVVideoYuvFileInput::readNextBuffer(uint64_t generation) {
    // Unusable frames are skipped in this loop rather than by nested calls.
    for (;;) {
        CMSampleBufferRef sample;
        {
            std::lock_guard lock(fileMutex_);
            if (fileGeneration_ != generation) return;  // a later start owns the file
            if (status() == TRVVideoFileInputStatusStopped) {
                yuvFile_.reset();
                return;
            }
            if (!yuvFile_) return;
            const size_t bytes = frameBuffer_.size();
            const size_t got = bytes ? fread(frameBuffer_.data(), 1, bytes, yuvFile_.get()) : 0;
            if (bytes == 0 || got < bytes) {
                // End of the file; a trailing partial frame is dropped. The file plays once.
                yuvFile_.reset();
                setStatus(TRVVideoFileInputStatusStopped);
                return;
            }
            auto pixelBuffer =
                TRVVideoInputYUVConverter::i420FrameToPixelBuffer(frameBuffer_, width_.load(), height_.load());
            sample = TRVVideoInputYUVConverter::pixelBufferToSampleBuffer(std::move(pixelBuffer));
        }
        if (isSingleReadyPicture(sample)) {
            publishSampleBuffer(std::move(sample), generation);
            return;
        }
    }
}
