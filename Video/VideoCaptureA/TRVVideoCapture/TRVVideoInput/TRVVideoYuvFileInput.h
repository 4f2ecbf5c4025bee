#pragma once
// Raw I420 files played once, frame after frame at the capture context's frame rate.
//
// The file holds frames back to back with no header: Y (width x height), then U and V. The size
// comes from the file name: cut at the first ".yuv", split at "_", the second part is the width
// and the third the height (a part that is not a plain decimal number, or one above the largest
// picture side, counts as 0; fewer than three parts is error 1002). Even sizes hold
// width x height / 4 bytes per chroma plane; odd sizes round chroma sides up. A trailing partial
// frame is dropped and ends the playback; so does a size of 0.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/NSRegularFile.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoFileInputBase.h"

class TRVVideoYuvFileInput : public TRVVideoFileInputBase {
public:
    using TRVVideoFileInputBase::TRVVideoFileInputBase;
    ~TRVVideoYuvFileInput() override;

    void stopCapture() override;

    std::string fileURL() const;
    int64_t yuvFileWidth() const { return width_.load(); }
    int64_t yuvFileHeight() const { return height_.load(); }

    struct NamedSize {
        int64_t width = 0;
        int64_t height = 0;
    };
    // The picture size named by the file's last path component; nullopt when the name has fewer
    // than three parts.
    static std::optional<NamedSize> sizeFromFileName(const std::string& filePath);
    // Bytes of one frame of the size (0 for an empty size).
    static size_t frameSize(int64_t width, int64_t height);

protected:
    void setFile(const std::string& filePath) override;
    void setupReaderOnError(uint64_t generation, const Completion& completion) override;
    void readNextBuffer(uint64_t generation) override;

private:
    // Guards the file and the frame buffer: reads and closes never overlap.
    mutable std::mutex fileMutex_;
    std::string fileURL_;
    NSFileStream yuvFile_;
    uint64_t fileGeneration_ = 0;
    std::vector<uint8_t> frameBuffer_;
    std::atomic<int64_t> width_{0};
    std::atomic<int64_t> height_{0};
};
