/*
 * Adapts a TRVAudioStream to the file reader base. openAudioFile checks the URL and creates the
 * stream with this object as its weak delegate. readyToParse copies the stream's formats and
 * duration into readerInfo_, and the controls forward to the stream before or after the base. read
 * takes decoded bytes from the stream under locker_ and reports the end through endOfFileLocked
 * and afterPlayerRead. Times are milliseconds on this side and seconds in the stream.
 */
#include "Audio/TRVAudioModule/TRVAudioRemoteFileReaderInput.h"

#include <cstring>

#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"

std::vector<std::string> TRVAudioRemoteFileReaderInput::supportedAudioFileTypes() {
    return {"aiff", "aifc", "wave", "caf", "next", "adts", "mp3", "aac"};
}

std::shared_ptr<TRVAudioRemoteFileReaderInput> TRVAudioRemoteFileReaderInput::initWithTask(
    const TRVAudioFileMixerTask& task, const AudioStreamBasicDescription& outputASBD,
    std::weak_ptr<TRVAudioFileReaderInputDelegate> delegate, uint64_t index, NSErrorPtr* error) {
    // The constructor is private, so make_shared cannot reach it and plain new is used.
    std::shared_ptr<TRVAudioRemoteFileReaderInput> reader(new TRVAudioRemoteFileReaderInput);
    if (!reader->setUpWithTask(task, outputASBD, std::move(delegate), index, error)) return nullptr;
    return reader;
}

TRVAudioRemoteFileReaderInput::~TRVAudioRemoteFileReaderInput() = default;

bool TRVAudioRemoteFileReaderInput::openAudioFile() {
    const std::string& url = readerInfo_->sourceURL;
    if (url.empty()) {
        TRVAudioLog(0, "openAudioFile cannot be created without a nil url!");
        return false;
    }
    // Remote music comes only over http or https: any other URL could never be opened.
    if (!TRVAudioHttpStream::canHandleUrl(url)) {
        TRVAudioLog(0, "openAudioFile only http or https urls are played");
        return false;
    }
    // shared_from_this works only once a shared pointer owns the object, as the reader made in
    // initWithTask is.
    const auto self = std::static_pointer_cast<TRVAudioRemoteFileReaderInput>(shared_from_this());
    // The stream holds this reader only weakly, so it does not keep the reader alive.
    _audioStream = TRVAudioStream::initWith(clientDataFormat_, std::weak_ptr<TRVAudioStreamDelegate>(self));
    if (!_audioStream) return false;
    _audioStream->setUrl(url);
    return true;
}

void TRVAudioRemoteFileReaderInput::readyToParse() {
    auto& info = *readerInfo_;
    const TRVAudioFileStream file = _audioStream->audioFile();
    info.fileDataFormat = file.srcFormat;
    // Left at 0; no frame length is taken from the stream.
    info.fileLengthFrames = 0;
    info.clientDataFormat = file.dstFormat;
    // Seconds to milliseconds, truncated: 12.5 s gives 12500.
    info.duration = static_cast<int64_t>(_audioStream->durationInSeconds() * 1000.0f);
    info.frameIndex.store(0);
    info.metadata.reset();
}

void TRVAudioRemoteFileReaderInput::happenError() {
    // A stream error is reported to the delegate as completion of this task's index.
    if (const auto delegate = delegate_.lock()) delegate->onAudioFileReaderInputTaskComplete(tagIndex_);
}

void TRVAudioRemoteFileReaderInput::start() {
    // Set before the stream starts, so read stops writing silence from the next call on.
    isPlaying_.store(true);
    _audioStream->start();
    TRVAudioFileReaderInput::start();
}

void TRVAudioRemoteFileReaderInput::pause() {
    _audioStream->setPlayState(TRVAudioStream::kPaused);
    TRVAudioFileReaderInput::pause();
}

void TRVAudioRemoteFileReaderInput::resume() {
    _audioStream->setPlayState(TRVAudioStream::kPlaying);
    TRVAudioFileReaderInput::resume();
}

void TRVAudioRemoteFileReaderInput::stop() {
    // Cleared first, so read returns silence instead of decoding from a stopping stream.
    isPlaying_.store(false);
    _audioStream->stop(true);
    TRVAudioFileReaderInput::stop();
}

int64_t TRVAudioRemoteFileReaderInput::currentPlayTime() {
    // Stream seconds to milliseconds, truncated: 1.2345 s gives 1234.
    return static_cast<int64_t>(_audioStream->currentPlayTime() * 1000.0f);
}

void TRVAudioRemoteFileReaderInput::seekToTime(int64_t milliseconds) {
    // 1500 ms becomes 1.5 s for the stream.
    _audioStream->seekToTime(static_cast<float>(milliseconds) / 1000.0f);
}

void TRVAudioRemoteFileReaderInput::seekToFrame(int64_t) {
    // Gives up rather than waits if read holds locker_; the ring is then left as it was.
    std::unique_lock lock(locker_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    if (circularBuffer_) TRVRingBufferClear(circularBuffer_.get());
    readerInfo_->frameIndex.store(0);
}

void TRVAudioRemoteFileReaderInput::rewindLocked() {
    // The next loop comes from the decoder's packet cache; silence until it is decoded again.
    _audioStream->waitSeekCompleted(true);
    seekToTime(0);
}

uint32_t TRVAudioRemoteFileReaderInput::read(AudioBufferList& list, uint32_t frames) {
    // With no buffers there is nothing to fill, and 0 frames are reported.
    if (list.mBuffers.empty()) return 0;
    AudioBuffer& first = list.mBuffers.front();
    // While not playing, only the first buffer is zeroed and the full frame count is reported, so
    // the player keeps running on silence.
    if (!isPlaying_.load()) {
        if (first.mData) std::memset(first.mData, 0, first.mDataByteSize);
        return frames;
    }
    // Stays at frames when the lock is busy, so that call reports a full read without decoding.
    uint32_t got = frames;
    bool completed = false;
    {
        std::unique_lock lock(locker_, std::try_to_lock);
        if (lock.owns_lock()) {
            got = _audioStream->readDecode(static_cast<uint8_t*>(first.mData), first.mDataByteSize);
            // A zero-byte decode asks endOfFileLocked, still under locker_, whether this is the
            // end.
            if (got == 0) completed = endOfFileLocked();
        }
    }
    // Marked finished only after locker_ is released.
    if (completed) _audioStream->setPlayState(TRVAudioStream::kFinished);
    // afterPlayerRead learns whether data arrived and whether the file ended.
    afterPlayerRead(first, got != 0, completed);
    return got;
}
