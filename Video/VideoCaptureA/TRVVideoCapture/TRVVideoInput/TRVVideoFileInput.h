#pragma once
// Movie files read through the asset reader into full-range NV12 ("420f") frames that keep the
// file's presentation times. The movie loops until stopCapture; a reader that fails or is
// cancelled ends the reading.

#include <memory>
#include <mutex>
#include <string>

#include "Platform/AVFoundation/AVAssetReader.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoFileInputBase.h"

class TRVVideoFileInput : public TRVVideoFileInputBase {
public:
    using TRVVideoFileInputBase::TRVVideoFileInputBase;
    ~TRVVideoFileInput() override;

    void stopCapture() override;

    std::string fileURL() const;

protected:
    void setFile(const std::string& filePath) override;
    void setupReaderOnError(uint64_t generation, const Completion& completion) override;
    void readNextBuffer(uint64_t generation) override;

private:
    // Cancels and drops the reader; readerMutex_ held.
    void dropReaderLocked();

    mutable std::mutex readerMutex_;
    std::string fileURL_;
    std::shared_ptr<AVAssetReader> reader_;
    std::shared_ptr<AVAssetReaderTrackOutput> outTrack_;
    uint64_t readerGeneration_ = 0;
    // Frames taken from the current reader; a pass over the movie that yields none ends the
    // looping instead of reopening the file without end.
    uint64_t framesFromReader_ = 0;
};
