/*
 * Plays a movie file through the asset reader, one frame per read. setupReaderOnError opens the
 * file and installs a reader for one generation. readNextBuffer then takes samples from that
 * reader and hands each usable one to publishSampleBuffer, whose timer queues the next read. All
 * reader state lives under readerMutex_.
 */
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoFileInput.h"

namespace {

// A sample counts only when it is non-null, holds exactly one sample, is valid and has its data
// ready; readNextBuffer's loop skips any other sample.
bool isSingleReadyPicture(const CMSampleBufferRef& s) {
    return s && CMSampleBufferGetNumSamples(s) == 1 && CMSampleBufferIsValid(s) && CMSampleBufferDataIsReady(s);
}

}  // namespace

TRVVideoFileInput::~TRVVideoFileInput() {
    // The qualified call marks the input stopped without virtual dispatch from the destructor. The
    // reader is then cancelled under its lock.
    TRVVideoFileInput::stopCapture();
    std::lock_guard lock(readerMutex_);
    dropReaderLocked();
}

std::string TRVVideoFileInput::fileURL() const {
    std::lock_guard lock(readerMutex_);
    return fileURL_;
}

void TRVVideoFileInput::setFile(const std::string& filePath) {
    std::lock_guard lock(readerMutex_);
    fileURL_ = filePath;
}

// The next read cancels the reader.
void TRVVideoFileInput::stopCapture() { setStatus(TRVVideoFileInputStatusStopped); }

void TRVVideoFileInput::dropReaderLocked() {
    if (reader_) reader_->cancelReading();
    reader_.reset();
    outTrack_.reset();
}

// Reports the reader's own error when the asset cannot be read and refuses a file without a video
// track. It reports success before reading starts. On a restart the completion is empty, so a
// failure to reopen the file ends the reading silently.
void TRVVideoFileInput::setupReaderOnError(uint64_t generation, const Completion& completion) {
    const std::string path = fileURL();
    auto asset = AVURLAsset::URLAssetWithURL(path);
    auto tracks = asset->tracksWithMediaType(AVMediaTypeVideo);
    NSErrorPtr error;
    auto reader = AVAssetReader::assetReaderWithAsset(asset, &error);
    if (!reader) {
        if (completion) completion(error);
        return;
    }
    if (tracks.empty()) {
        // Refused before reporting success: there is nothing to play.
        if (completion)
            completion(NSError::make(AVFoundationErrorDomain, AVErrorFileFormatNotRecognized,
                                     "The file has no video track"));
        return;
    }
    if (completion) completion(nullptr);
    auto output = AVAssetReaderTrackOutput::assetReaderTrackOutputWithTrack(tracks.front(), AVAssetReaderOutputSettings{});
    reader->addOutput(output);
    reader->startReading();
    {
        std::lock_guard lock(readerMutex_);
        // A stop and a new start while the asset was opening make this reader stale, so it is
        // cancelled and never installed.
        if (!isCurrentGeneration(generation)) {
            reader->cancelReading();
            return;
        }
        // Any reader of an earlier generation is cancelled under the same lock that installs the
        // new one.
        dropReaderLocked();
        reader_ = std::move(reader);
        outTrack_ = std::move(output);
        readerGeneration_ = generation;
        // Reset so that each pass over the movie is judged on its own frames.
        framesFromReader_ = 0;
    }
    readNextBuffer(generation);
}

// Holds readerMutex_ only while taking a sample. setupReaderOnError locks that same non-recursive
// mutex again, so it is called after the lock is released.
void TRVVideoFileInput::readNextBuffer(uint64_t generation) {
    // Unusable samples are skipped in this loop rather than by nested calls.
    for (;;) {
        CMSampleBufferRef sample;
        bool restart = false;
        {
            std::lock_guard lock(readerMutex_);
            if (readerGeneration_ != generation) return;  // a later start owns the reading
            // A stopCapture takes effect here, at the next read, and the reader is then released.
            if (status() == TRVVideoFileInputStatusStopped || !reader_) {
                dropReaderLocked();
                return;
            }
            const auto readerStatus = reader_->status();
            if (readerStatus == AVAssetReaderStatusCompleted) {
                // A finished pass that yielded frames restarts the movie. A pass with none ends
                // the reading, so an empty track is not reopened without end.
                const bool played = framesFromReader_ > 0;
                dropReaderLocked();
                if (!played) return;
                restart = true;
            } else if (readerStatus != AVAssetReaderStatusReading) {
                // Failed or cancelled: no further frames.
                dropReaderLocked();
                return;
            } else {
                sample = outTrack_->copyNextSampleBuffer();
                // A null sample is not counted; the loop then checks the reader status again.
                if (sample) ++framesFromReader_;
            }
        }
        if (restart) {
            // The end of the movie: start over from its beginning.
            setupReaderOnError(generation, nullptr);
            return;
        }
        // Only one frame is published per call; its timer queues the next read when it fires.
        if (isSingleReadyPicture(sample)) {
            publishSampleBuffer(std::move(sample), generation);
            return;
        }
    }
}
