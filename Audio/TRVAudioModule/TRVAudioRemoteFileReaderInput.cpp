#include "Audio/TRVAudioModule/TRVAudioRemoteFileReaderInput.h"

#include <cstring>

#include "Audio/TRVAudioModule/TRVAudioManager.h"
#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"

std::vector<std::string> TRVAudioRemoteFileReaderInput::supportedAudioFileTypes() {
    return {"aiff", "aifc", "wave", "caf", "next", "adts", "mp3", "aac"};
}

std::shared_ptr<TRVAudioRemoteFileReaderInput> TRVAudioRemoteFileReaderInput::initWithTask(
    const TRVAudioFileMixerTask& task, const AudioStreamBasicDescription& outputASBD,
    std::weak_ptr<TRVAudioFileReaderInputDelegate> delegate, uint64_t index, NSErrorPtr* error) {
    std::shared_ptr<TRVAudioRemoteFileReaderInput> reader(new TRVAudioRemoteFileReaderInput);
    reader->isNeedSend_ = task.isNeedSend;
    reader->task_ = task;
    reader->currentLoops_.store(task.numberOfLoops);
    reader->readerInfo_ = std::make_shared<TRVAudioFileReaderInfo>();
    reader->readerInfo_->sourceURL = task.fileURL;
    reader->_clientDataFormat = outputASBD;
    reader->delegate_ = std::move(delegate);
    reader->tagIndex_ = index;
    reader->playerInput_ = std::make_shared<TRVAudioMixerInput>(outputASBD, reader->weak_from_this());
    reader->playerInput_->setRefID(static_cast<int64_t>(index));
    if (reader->isNeedSend_) {
        reader->circularBuffer_ = std::make_unique<TRVRingBuffer>();
        TRVRingBufferInit(reader->circularBuffer_.get(), kRingBytes, sizeof(TRVRingBuffer));
        reader->senderInput_ = std::make_shared<TRVAudioMixerInput>(outputASBD, reader->weak_from_this());
        reader->senderInput_->setRefID(1);
    }
    if (!reader->openAudioFile()) {
        if (error) *error = NSError::make(TRVAudioFileReaderInputDomain, -1);
        return nullptr;
    }
    return reader;
}

TRVAudioRemoteFileReaderInput::~TRVAudioRemoteFileReaderInput() {
    _audioStream.reset();
    if (circularBuffer_) TRVRingBufferCleanup(circularBuffer_.get());
}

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
    _audioStream = TRVAudioStream::initWith(_clientDataFormat, weak_from_this());
    if (!_audioStream) return false;
    _audioStream->setUrl(url);
    return true;
}

std::optional<TRVAudioFileMixerTask> TRVAudioRemoteFileReaderInput::task() {
    std::lock_guard lock(taskMutex_);
    return task_;
}

void TRVAudioRemoteFileReaderInput::readyToParse() {
    auto& info = *readerInfo_;
    const TRVAudioFileStream file = _audioStream->audioFile();
    info.fileDataFormat = file.srcFormat;
    info.fileLengthFrames = 0;
    info.clientDataFormat = file.dstFormat;
    info.duration = static_cast<int64_t>(_audioStream->durationInSeconds() * 1000.0f);
    info.frameIndex.store(0);
    info.metadata.reset();
}

void TRVAudioRemoteFileReaderInput::happenError() {
    if (const auto delegate = delegate_.lock()) delegate->onAudioFileReaderInputTaskComplete(tagIndex_);
}

void TRVAudioRemoteFileReaderInput::start() {
    isPlaying_.store(true);
    _audioStream->start();
    const auto manager = TRVAudioManager::sharedInstance();
    const auto t = task();
    if (const auto play = manager->playMixerManager()) {
        play->addInput(playerInput_);
        play->setInputGain(t ? t->playbackVolume : 1.0f, playerInput_);
        play->setInputEnable(true, playerInput_);
    }
    if (isNeedSend_) {
        if (const auto send = manager->sendMixerManager()) {
            send->addInput(senderInput_);
            send->setInputGain(t ? t->sendVolume : 1.0f, senderInput_);
            send->setInputEnable(true, senderInput_);
        }
    }
}

void TRVAudioRemoteFileReaderInput::pause() {
    isPlaying_.store(false);
    _audioStream->setPlayState(TRVAudioStream::kPaused);
    const auto manager = TRVAudioManager::sharedInstance();
    if (const auto play = manager->playMixerManager()) play->setInputEnable(false, playerInput_);
    if (isNeedSend_) {
        if (const auto send = manager->sendMixerManager()) send->setInputEnable(false, senderInput_);
    }
}

void TRVAudioRemoteFileReaderInput::resume() {
    isPlaying_.store(true);
    _audioStream->setPlayState(TRVAudioStream::kPlaying);
    const auto manager = TRVAudioManager::sharedInstance();
    if (const auto play = manager->playMixerManager()) play->setInputEnable(true, playerInput_);
    if (isNeedSend_) {
        if (const auto send = manager->sendMixerManager()) send->setInputEnable(true, senderInput_);
    }
}

void TRVAudioRemoteFileReaderInput::stop() {
    isPlaying_.store(false);
    _audioStream->stop(true);
    const auto manager = TRVAudioManager::sharedInstance();
    if (const auto play = manager->playMixerManager()) {
        play->setInputEnable(false, playerInput_);
        play->removeInput(playerInput_);
    }
    if (isNeedSend_) {
        if (const auto send = manager->sendMixerManager()) {
            send->setInputEnable(false, senderInput_);
            send->removeInput(senderInput_);
        }
    }
}

void TRVAudioRemoteFileReaderInput::updateTask(const TRVAudioFileMixerTask& update) {
    std::lock_guard lock(taskMutex_);
    if (!task_) return;
    const auto manager = TRVAudioManager::sharedInstance();
    if (update.numberOfLoops != task_->numberOfLoops) {
        task_->numberOfLoops = update.numberOfLoops;
        currentLoops_.store(update.numberOfLoops);
    }
    if (update.playbackVolume != task_->playbackVolume) {
        task_->playbackVolume = update.playbackVolume;
        if (const auto play = manager->playMixerManager()) play->setInputGain(update.playbackVolume, playerInput_);
    }
    if (update.sendVolume != task_->sendVolume) {
        task_->sendVolume = update.sendVolume;
        if (isNeedSend_) {
            if (const auto send = manager->sendMixerManager()) send->setInputGain(update.sendVolume, senderInput_);
        }
    }
}

int64_t TRVAudioRemoteFileReaderInput::currentPlayTime() {
    return _audioStream ? static_cast<int64_t>(_audioStream->currentPlayTime() * 1000.0f) : 0;
}

void TRVAudioRemoteFileReaderInput::seekToTime(int64_t milliseconds) {
    if (_audioStream) _audioStream->seekToTime(static_cast<float>(milliseconds) / 1000.0f);
}

void TRVAudioRemoteFileReaderInput::seekToFrame(int64_t) {
    std::unique_lock lock(locker_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    if (circularBuffer_) TRVRingBufferClear(circularBuffer_.get());
    readerInfo_->frameIndex.store(0);
}

uint32_t TRVAudioRemoteFileReaderInput::read(AudioBufferList& list, uint32_t frames) {
    if (list.mBuffers.empty()) return 0;
    AudioBuffer& first = list.mBuffers.front();
    if (!isPlaying_.load()) {
        if (first.mData) std::memset(first.mData, 0, first.mDataByteSize);
        return frames;
    }
    uint32_t got = frames;
    bool completed = false;
    {
        std::unique_lock lock(locker_, std::try_to_lock);
        if (lock.owns_lock()) {
            got = _audioStream->readDecode(static_cast<uint8_t*>(first.mData), first.mDataByteSize);
            if (got == 0) {
                // The end of the music: loops left (or endless) restart from the decoder's packet
                // cache; the loop count never goes below zero.
                const int64_t old = currentLoops_.load();
                if (old != 0) {
                    if (old > 0) currentLoops_.store(old - 1);
                    _audioStream->waitSeekCompleted(true);
                    seekToTime(0);
                } else {
                    isPlaying_.store(false);
                    std::lock_guard taskLock(taskMutex_);
                    task_.reset();
                    completed = true;
                }
            }
        }
    }
    const auto delegate = delegate_.lock();
    if (got != 0) {
        if (circularBuffer_) TRVRingBufferStoreAll(circularBuffer_.get(), first.mData, first.mDataByteSize);
        if (delegate) delegate->onAudioFileReaderInputCurrentPlayTime(currentPlayTime(), tagIndex_);
    }
    if (completed) {
        _audioStream->setPlayState(TRVAudioStream::kFinished);
        if (delegate) delegate->onAudioFileReaderInputTaskComplete(tagIndex_);
    }
    return got;
}

uint64_t TRVAudioRemoteFileReaderInput::read(uint8_t* data, uint64_t size) {
    if (!data || size == 0 || size > UINT32_MAX) return 0;
    if (!circularBuffer_) {
        std::memset(data, 0, size);
        return 0;
    }
    return TRVRingBufferTakeExact(circularBuffer_.get(), data, static_cast<uint32_t>(size)) ? size : 0;
}

void TRVAudioRemoteFileReaderInput::onRequire(AudioBufferList& list, uint32_t frames, int64_t, const std::string& uuid) {
    if (list.mBuffers.empty()) return;
    AudioBuffer& first = list.mBuffers.front();
    if (!isPlaying_.load()) {
        if (first.mData) std::memset(first.mData, 0, first.mDataByteSize);
        return;
    }
    if (playerInput_ && uuid == playerInput_->uuid()) {
        read(list, frames);
    } else if (senderInput_ && uuid == senderInput_->uuid()) {
        read(static_cast<uint8_t*>(first.mData), first.mDataByteSize);
    } else if (first.mData) {
        std::memset(first.mData, 0, first.mDataByteSize);
    }
}
