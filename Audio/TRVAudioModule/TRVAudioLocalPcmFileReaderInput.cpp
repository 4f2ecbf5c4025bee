/*
 * Plays a headerless PCM file by copying its bytes straight into the player's first buffer.
 * openAudioFile measures the file by seeking to its end, turns the byte count into frames and
 * milliseconds, and publishes the stream under locker_. read, seekToFrame and frameIndex then
 * share that stream under the same lock. Positions go both ways through whole packets: bytes
 * divided by mBytesPerPacket, times mFramesPerPacket.
 */
#include "Audio/TRVAudioModule/TRVAudioLocalPcmFileReaderInput.h"

#include <algorithm>
#include <cstring>

#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"

namespace {

// Turns any nonzero C library result into status 1 so audioStatus logs the text; zero passes as 0.
bool check(int result, const char* text) { return TRVAudioModuleUtil::audioStatus(result == 0 ? 0 : 1, text); }

}  // namespace

std::shared_ptr<TRVAudioLocalPcmFileReaderInput> TRVAudioLocalPcmFileReaderInput::initWithTask(
    const TRVAudioFileMixerTask& task, const AudioStreamBasicDescription& outputASBD,
    std::weak_ptr<TRVAudioFileReaderInputDelegate> delegate, uint64_t index, NSErrorPtr* error) {
    // The constructor is private, so std::make_shared cannot reach it and plain new is used.
    std::shared_ptr<TRVAudioLocalPcmFileReaderInput> reader(new TRVAudioLocalPcmFileReaderInput);
    if (!reader->setUpWithTask(task, outputASBD, std::move(delegate), index, error)) return nullptr;
    return reader;
}

TRVAudioLocalPcmFileReaderInput::~TRVAudioLocalPcmFileReaderInput() { closeAudioFile(); }

bool TRVAudioLocalPcmFileReaderInput::openAudioFile() {
    const std::string& url = readerInfo_->sourceURL;
    if (url.empty()) {
        TRVAudioLog(0, "openAudioFile cannot be created without a nil url!");
        return false;
    }
    // A format without whole packets cannot be counted in frames.
    if (clientDataFormat_.mBytesPerPacket == 0 || clientDataFormat_.mFramesPerPacket == 0 ||
        clientDataFormat_.mSampleRate <= 0)
        return false;
    const std::string path = regularFilePathOf(url);
    if (path.empty()) return false;
    auto opened = NSRegularFile::open(path, {});
    NSFileStream file = opened ? std::move(*opened).intoStream() : nullptr;
    if (!file) {
        TRVAudioModuleUtil::audioStatus(1, "fopen failed");
        return false;
    }
    check(std::fseek(file.get(), 0, SEEK_END), "fseek1 failed");
    const long size = std::ftell(file.get());
    check(std::fseek(file.get(), 0, SEEK_SET), "fseek2 failed");
    // With 4-byte, 1-frame packets a 192000-byte file gives 48000 frames. A trailing partial
    // packet is dropped by the integer division, and an ftell failure (-1) gives 0.
    fileLengthFrames_ = (size > 0 ? size / clientDataFormat_.mBytesPerPacket : 0) * clientDataFormat_.mFramesPerPacket;
    {
        // The stream is published under the lock because read and seekToFrame use it from other
        // threads.
        std::lock_guard lock(locker_);
        pcmFile_ = std::move(file);
    }
    auto& info = *readerInfo_;
    info.fileLengthFrames = fileLengthFrames_;
    info.clientDataFormat = clientDataFormat_;
    // Milliseconds: 48000 frames at 48000 Hz give 1000.
    info.duration = static_cast<int64_t>(static_cast<double>(fileLengthFrames_) * 1000.0 / clientDataFormat_.mSampleRate);
    info.frameIndex.store(frameIndex());
    return true;
}

void TRVAudioLocalPcmFileReaderInput::closeAudioFile() {
    std::lock_guard lock(locker_);
    pcmFile_.reset();
}

int64_t TRVAudioLocalPcmFileReaderInput::frameIndexLocked() {
    if (!pcmFile_) return 0;
    const long position = std::ftell(pcmFile_.get());
    // A failed ftell (-1) or the file start both report frame 0.
    if (position <= 0) return 0;
    return position / clientDataFormat_.mBytesPerPacket * clientDataFormat_.mFramesPerPacket;
}

int64_t TRVAudioLocalPcmFileReaderInput::frameIndex() {
    std::lock_guard lock(locker_);
    return frameIndexLocked();
}

void TRVAudioLocalPcmFileReaderInput::seekToFrame(int64_t frame) {
    // Never blocks: if read holds the lock, this seek is dropped with no effect.
    std::unique_lock lock(locker_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    // Clears the ring of played blocks so the sender side does not keep playing audio from before
    // the seek.
    if (circularBuffer_) TRVRingBufferClear(circularBuffer_.get());
    if (pcmFile_) {
        // Example: frame 1000 with 4-byte, 1-frame packets gives offset 4000. A negative frame is
        // clamped to 0.
        const int64_t offset = static_cast<int64_t>(clientDataFormat_.mBytesPerPacket) *
                               (std::max<int64_t>(frame, 0) / clientDataFormat_.mFramesPerPacket);
        check(std::fseek(pcmFile_.get(), static_cast<long>(offset), SEEK_SET), "fseek failed");
    }
    readerInfo_->frameIndex.store(frameIndexLocked());
}

void TRVAudioLocalPcmFileReaderInput::rewindLocked() {
    if (pcmFile_) check(std::fseek(pcmFile_.get(), 0, SEEK_SET), "fseek failed");
}

uint32_t TRVAudioLocalPcmFileReaderInput::read(AudioBufferList& list, uint32_t frames) {
    // With no usable buffer nothing is written, but the asked count is still answered.
    if (list.mBuffers.empty() || !list.mBuffers.front().mData) return frames;
    AudioBuffer& first = list.mBuffers.front();
    // A paused reader writes silence and leaves the file position where it was.
    if (!isPlaying_.load()) {
        std::memset(first.mData, 0, first.mDataByteSize);
        return frames;
    }
    size_t got = 0;
    bool completed = false;
    {
        std::unique_lock lock(locker_, std::try_to_lock);
        if (!lock.owns_lock()) {
            // A seek or close holds the file: this pull plays silence.
            std::memset(first.mData, 0, first.mDataByteSize);
            return frames;
        }
        // Only the first buffer is filled, for its whole byte size; a closed file reads 0 bytes.
        got = pcmFile_ ? std::fread(first.mData, 1, first.mDataByteSize, pcmFile_.get()) : 0;
        // The file's short last block is not played.
        if (got < first.mDataByteSize) std::memset(first.mData, 0, first.mDataByteSize);
        // Only an empty read asks endOfFileLocked about completion; a short read is silenced but
        // still counts as data.
        if (got == 0) {
            completed = endOfFileLocked();
        } else {
            readerInfo_->frameIndex.store(frameIndexLocked());
        }
    }
    // Runs outside the lock, told whether bytes came and whether the file completed.
    afterPlayerRead(first, got > 0, completed);
    return frames;
}
