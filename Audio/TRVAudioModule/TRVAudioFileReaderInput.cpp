#include "Audio/TRVAudioModule/TRVAudioFileReaderInput.h"

#include <sys/stat.h>

#include <cstring>

#include "Audio/TRVAudioModule/TRVAudioManager.h"
#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"

namespace {

bool check(OSStatus status, const char* text) { return TRVAudioModuleUtil::audioStatus(status, text); }

// The path of a local file URL or plain path; empty for any other scheme.
std::string localPathOf(const std::string& url) {
    static const std::string kFile = "file://";
    if (url.rfind(kFile, 0) == 0) return url.substr(kFile.size());
    if (url.find("://") != std::string::npos || url.rfind("file:", 0) == 0) return {};
    return url;
}

}  // namespace

bool TRVAudioFileReaderInput::canHandleUrl(const std::string& url) { return url.rfind("file://", 0) == 0; }

std::vector<std::string> TRVAudioLocalFileReaderInput::supportedAudioFileTypes() {
    return {"aac", "caf", "aif", "aiff", "aifc", "mp3", "mp4", "m4a", "snd", "au", "sd2", "wav"};
}

TRVAudioLocalFileReaderInput::TRVAudioLocalFileReaderInput() = default;

TRVAudioLocalFileReaderInput::~TRVAudioLocalFileReaderInput() {
    if (audioFileRef_) ExtAudioFileDispose(audioFileRef_);
    if (circularBuffer_) TRVRingBufferCleanup(circularBuffer_.get());
}

std::shared_ptr<TRVAudioLocalFileReaderInput> TRVAudioLocalFileReaderInput::initWithTask(
    const TRVAudioFileMixerTask& task, const AudioStreamBasicDescription& outputASBD,
    std::weak_ptr<TRVAudioFileReaderInputDelegate> delegate, uint64_t index, NSErrorPtr* error) {
    auto reader = std::make_shared<TRVAudioLocalFileReaderInput>();
    reader->isNeedSend_ = task.isNeedSend;
    reader->task_ = task;
    reader->currentLoops_.store(task.numberOfLoops);
    reader->readerInfo_ = std::make_shared<TRVAudioFileReaderInfo>();
    reader->readerInfo_->sourceURL = task.fileURL;
    reader->clientDataFormat_ = outputASBD;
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

bool TRVAudioLocalFileReaderInput::openAudioFile() {
    const std::string& url = readerInfo_->sourceURL;
    if (url.empty()) {
        TRVAudioLog(0, "openAudioFile cannot be created without a nil url!");
        return false;
    }
    const std::string path = localPathOf(url);
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (!check(ExtAudioFileOpenURL(path, &audioFileRef_), "ExtAudioFileOpenURL failed")) return false;
    UInt32 size = sizeof audioFileID_;
    if (!check(ExtAudioFileGetProperty(audioFileRef_, kExtAudioFileProperty_AudioFile, &size, &audioFileID_),
               "kExtAudioFileProperty_AudioFile failed"))
        return false;
    size = sizeof fileDataFormat_;
    if (!check(ExtAudioFileGetProperty(audioFileRef_, kExtAudioFileProperty_FileDataFormat, &size, &fileDataFormat_),
               "kExtAudioFileProperty_FileDataFormat failed"))
        return false;
    size = sizeof fileLengthFrames_;
    if (!check(ExtAudioFileGetProperty(audioFileRef_, kExtAudioFileProperty_FileLengthFrames, &size, &fileLengthFrames_),
               "kExtAudioFileProperty_FileLengthFrames failed"))
        return false;
    if (!check(ExtAudioFileSetProperty(audioFileRef_, kExtAudioFileProperty_ClientDataFormat, sizeof clientDataFormat_,
                                       &clientDataFormat_),
               "kExtAudioFileProperty_ClientDataFormat failed"))
        return false;
    auto& info = *readerInfo_;
    info.audioFileRef = audioFileRef_;
    info.audioFileID = audioFileID_;
    info.fileDataFormat = fileDataFormat_;
    info.clientDataFormat = clientDataFormat_;
    info.fileLengthFrames = fileLengthFrames_;
    info.duration = fileDataFormat_.mSampleRate > 0
                        ? static_cast<int64_t>(static_cast<double>(fileLengthFrames_) * 1000.0 / fileDataFormat_.mSampleRate)
                        : 0;
    info.frameIndex.store(frameIndex());
    info.metadata = metadata();
    return true;
}

int64_t TRVAudioLocalFileReaderInput::frameIndex() {
    SInt64 position = 0;
    if (!check(ExtAudioFileTell(audioFileRef_, &position), "ExtAudioFileTell failed")) return 0;
    return position;
}

int64_t TRVAudioLocalFileReaderInput::currentPlayTime() {
    if (fileDataFormat_.mSampleRate <= 0) return 0;
    return static_cast<int64_t>(static_cast<double>(readerInfo_->frameIndex.load()) * 1000.0 / fileDataFormat_.mSampleRate);
}

std::optional<AudioFileInfoDictionary> TRVAudioLocalFileReaderInput::metadata() {
    UInt32 size = 0;
    UInt32 writable = 0;
    if (!check(AudioFileGetPropertyInfo(audioFileID_, kAudioFilePropertyInfoDictionary, &size, &writable),
               "kAudioFilePropertyInfoDictionary writable failed"))
        return std::nullopt;
    AudioFileInfoDictionary dictionary;
    if (!check(AudioFileGetProperty(audioFileID_, kAudioFilePropertyInfoDictionary, &size, &dictionary),
               "kAudioFilePropertyInfoDictionary metadata failed"))
        return std::nullopt;
    return dictionary;
}

std::optional<TRVAudioFileMixerTask> TRVAudioLocalFileReaderInput::task() {
    std::lock_guard lock(taskMutex_);
    return task_;
}

void TRVAudioLocalFileReaderInput::start() {
    isPlaying_.store(true);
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

void TRVAudioLocalFileReaderInput::pause() {
    isPlaying_.store(false);
    const auto manager = TRVAudioManager::sharedInstance();
    if (const auto play = manager->playMixerManager()) play->setInputEnable(false, playerInput_);
    if (isNeedSend_) {
        if (const auto send = manager->sendMixerManager()) send->setInputEnable(false, senderInput_);
    }
}

void TRVAudioLocalFileReaderInput::resume() {
    isPlaying_.store(true);
    const auto manager = TRVAudioManager::sharedInstance();
    if (const auto play = manager->playMixerManager()) play->setInputEnable(true, playerInput_);
    if (isNeedSend_) {
        if (const auto send = manager->sendMixerManager()) send->setInputEnable(true, senderInput_);
    }
}

void TRVAudioLocalFileReaderInput::stop() {
    isPlaying_.store(false);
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

void TRVAudioLocalFileReaderInput::updateTask(const TRVAudioFileMixerTask& update) {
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

void TRVAudioLocalFileReaderInput::seekToFrame(int64_t frame) {
    std::unique_lock lock(locker_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    if (circularBuffer_) TRVRingBufferClear(circularBuffer_.get());
    check(ExtAudioFileSeek(audioFileRef_, frame), "ExtAudioFileSeek failed");
    readerInfo_->frameIndex.store(frameIndex());
}

void TRVAudioLocalFileReaderInput::seekToTime(int64_t milliseconds) {
    seekToFrame(static_cast<int64_t>(fileDataFormat_.mSampleRate * static_cast<double>(milliseconds) / 1000.0));
}

uint32_t TRVAudioLocalFileReaderInput::read(AudioBufferList& list, uint32_t frames) {
    if (list.mBuffers.empty()) return 0;
    AudioBuffer& first = list.mBuffers.front();
    if (!isPlaying_.load()) {
        if (first.mData) std::memset(first.mData, 0, first.mDataByteSize);
        return frames;
    }
    UInt32 got = frames;
    bool completed = false;
    {
        std::unique_lock lock(locker_, std::try_to_lock);
        if (lock.owns_lock()) {
            if (!check(ExtAudioFileRead(audioFileRef_, &got, &list), "ExtAudioFileRead failed")) {
                got = 0;
            } else if (got == 0) {
                // End of the file: loops left (or endless) start again at frame 0; the loop count
                // never goes below zero, so a finished task that is resumed does not loop forever.
                const int64_t old = currentLoops_.load();
                if (old != 0) {
                    if (old > 0) currentLoops_.store(old - 1);
                    check(ExtAudioFileSeek(audioFileRef_, 0), "ExtAudioFileSeek failed");
                    readerInfo_->frameIndex.store(0);
                } else {
                    isPlaying_.store(false);
                    std::lock_guard taskLock(taskMutex_);
                    task_.reset();
                    completed = true;
                }
            } else {
                readerInfo_->frameIndex.store(frameIndex());
            }
        }
    }
    const auto delegate = delegate_.lock();
    if (got > 0) {
        if (circularBuffer_) TRVRingBufferStoreAll(circularBuffer_.get(), first.mData, first.mDataByteSize);
        if (delegate) delegate->onAudioFileReaderInputCurrentPlayTime(currentPlayTime(), tagIndex_);
    }
    if (completed && delegate) delegate->onAudioFileReaderInputTaskComplete(tagIndex_);
    return got;
}

uint64_t TRVAudioLocalFileReaderInput::read(uint8_t* data, uint64_t size) {
    if (!data || size == 0 || size > UINT32_MAX) return 0;
    if (!circularBuffer_) {
        std::memset(data, 0, size);
        return 0;
    }
    return TRVRingBufferTakeExact(circularBuffer_.get(), data, static_cast<uint32_t>(size)) ? size : 0;
}

void TRVAudioLocalFileReaderInput::onRequire(AudioBufferList& list, uint32_t frames, int64_t, const std::string& uuid) {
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
