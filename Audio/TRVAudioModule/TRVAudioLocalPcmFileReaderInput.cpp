#include "Audio/TRVAudioModule/TRVAudioLocalPcmFileReaderInput.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "Audio/TRVAudioModule/TRVAudioManager.h"
#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"

namespace {

bool check(int result, const char* text) { return TRVAudioModuleUtil::audioStatus(result == 0 ? 0 : 1, text); }

// The path of a file URL or a plain path; empty for any other scheme.
std::string pathOf(const std::string& url) {
    static const std::string kFile = "file://";
    if (url.rfind(kFile, 0) == 0) return url.substr(kFile.size());
    if (url.find("://") != std::string::npos) return {};
    return url;
}

}  // namespace

std::shared_ptr<TRVAudioLocalPcmFileReaderInput> TRVAudioLocalPcmFileReaderInput::initWithTask(
    const TRVAudioFileMixerTask& task, const AudioStreamBasicDescription& outputASBD,
    std::weak_ptr<TRVAudioFileReaderInputDelegate> delegate, uint64_t index, NSErrorPtr* error) {
    std::shared_ptr<TRVAudioLocalPcmFileReaderInput> reader(new TRVAudioLocalPcmFileReaderInput);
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

TRVAudioLocalPcmFileReaderInput::~TRVAudioLocalPcmFileReaderInput() {
    closeAudioFile();
    if (circularBuffer_) TRVRingBufferCleanup(circularBuffer_.get());
}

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
    const std::string path = pathOf(url);
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "r"));
    if (!file) {
        TRVAudioModuleUtil::audioStatus(1, "fopen failed");
        return false;
    }
    check(std::fseek(file.get(), 0, SEEK_END), "fseek1 failed");
    const long size = std::ftell(file.get());
    check(std::fseek(file.get(), 0, SEEK_SET), "fseek2 failed");
    fileLengthFrames_ = (size > 0 ? size / clientDataFormat_.mBytesPerPacket : 0) * clientDataFormat_.mFramesPerPacket;
    {
        std::lock_guard lock(locker_);
        pcmFile_ = std::move(file);
    }
    auto& info = *readerInfo_;
    info.fileLengthFrames = fileLengthFrames_;
    info.clientDataFormat = clientDataFormat_;
    info.duration = static_cast<int64_t>(static_cast<double>(fileLengthFrames_) * 1000.0 / clientDataFormat_.mSampleRate);
    info.frameIndex.store(frameIndex());
    return true;
}

void TRVAudioLocalPcmFileReaderInput::closeAudioFile() {
    std::lock_guard lock(locker_);
    pcmFile_.reset();
}

std::optional<TRVAudioFileMixerTask> TRVAudioLocalPcmFileReaderInput::task() {
    std::lock_guard lock(taskMutex_);
    return task_;
}

int64_t TRVAudioLocalPcmFileReaderInput::frameIndexLocked() {
    if (!pcmFile_) return 0;
    const long position = std::ftell(pcmFile_.get());
    if (position <= 0) return 0;
    return position / clientDataFormat_.mBytesPerPacket * clientDataFormat_.mFramesPerPacket;
}

int64_t TRVAudioLocalPcmFileReaderInput::frameIndex() {
    std::lock_guard lock(locker_);
    return frameIndexLocked();
}

int64_t TRVAudioLocalPcmFileReaderInput::currentPlayTime() {
    const double rate = readerInfo_->clientDataFormat.mSampleRate;
    if (rate <= 0) return 0;
    return static_cast<int64_t>(static_cast<double>(readerInfo_->frameIndex.load()) * 1000.0 / rate);
}

void TRVAudioLocalPcmFileReaderInput::start() {
    isPlaying_.store(true);
    const auto manager = TRVAudioManager::sharedInstance();
    const auto t = task();
    if (const auto play = manager->playMixerManager()) {
        play->addInput(playerInput_);
        play->setInputGain(t ? t->playbackVolume : 1.0f, playerInput_);
        play->setInputEnable(true, playerInput_);
    }
    if (!isNeedSend_) return;
    if (const auto send = manager->sendMixerManager()) {
        send->addInput(senderInput_);
        send->setInputGain(t ? t->sendVolume : 1.0f, senderInput_);
        send->setInputEnable(true, senderInput_);
    }
}

void TRVAudioLocalPcmFileReaderInput::pause() {
    isPlaying_.store(false);
    const auto manager = TRVAudioManager::sharedInstance();
    if (const auto play = manager->playMixerManager()) play->setInputEnable(false, playerInput_);
    if (!isNeedSend_) return;
    if (const auto send = manager->sendMixerManager()) send->setInputEnable(false, senderInput_);
}

void TRVAudioLocalPcmFileReaderInput::resume() {
    isPlaying_.store(true);
    const auto manager = TRVAudioManager::sharedInstance();
    if (const auto play = manager->playMixerManager()) play->setInputEnable(true, playerInput_);
    if (!isNeedSend_) return;
    if (const auto send = manager->sendMixerManager()) send->setInputEnable(true, senderInput_);
}

void TRVAudioLocalPcmFileReaderInput::stop() {
    isPlaying_.store(false);
    const auto manager = TRVAudioManager::sharedInstance();
    if (const auto play = manager->playMixerManager()) {
        play->setInputEnable(false, playerInput_);
        play->removeInput(playerInput_);
    }
    if (!isNeedSend_) return;
    if (const auto send = manager->sendMixerManager()) {
        send->setInputEnable(false, senderInput_);
        send->removeInput(senderInput_);
    }
}

void TRVAudioLocalPcmFileReaderInput::updateTask(const TRVAudioFileMixerTask& update) {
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
        if (!isNeedSend_) return;
        if (const auto send = manager->sendMixerManager()) send->setInputGain(update.sendVolume, senderInput_);
    }
}

void TRVAudioLocalPcmFileReaderInput::seekToFrame(int64_t frame) {
    std::unique_lock lock(locker_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    if (circularBuffer_) TRVRingBufferClear(circularBuffer_.get());
    if (pcmFile_) {
        const int64_t offset = static_cast<int64_t>(clientDataFormat_.mBytesPerPacket) *
                               (std::max<int64_t>(frame, 0) / clientDataFormat_.mFramesPerPacket);
        check(std::fseek(pcmFile_.get(), static_cast<long>(offset), SEEK_SET), "fseek failed");
    }
    readerInfo_->frameIndex.store(frameIndexLocked());
}

void TRVAudioLocalPcmFileReaderInput::seekToTime(int64_t milliseconds) {
    seekToFrame(static_cast<int64_t>(clientDataFormat_.mSampleRate * static_cast<double>(milliseconds) / 1000.0));
}

uint32_t TRVAudioLocalPcmFileReaderInput::read(AudioBufferList& list, uint32_t frames) {
    if (list.mBuffers.empty() || !list.mBuffers.front().mData) return frames;
    AudioBuffer& first = list.mBuffers.front();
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
        got = pcmFile_ ? std::fread(first.mData, 1, first.mDataByteSize, pcmFile_.get()) : 0;
        // The file's short last block is not played.
        if (got < first.mDataByteSize) std::memset(first.mData, 0, first.mDataByteSize);
        if (got == 0) {
            // End of the file: loops left (or endless) start again at frame 0; the count never
            // goes below zero, so a finished task that is resumed does not loop forever.
            const int64_t old = currentLoops_.load();
            if (old != 0) {
                if (old > 0) currentLoops_.store(old - 1);
                if (pcmFile_) check(std::fseek(pcmFile_.get(), 0, SEEK_SET), "fseek failed");
                readerInfo_->frameIndex.store(0);
            } else {
                isPlaying_.store(false);
                std::lock_guard taskLock(taskMutex_);
                task_.reset();
                completed = true;
            }
        } else {
            readerInfo_->frameIndex.store(frameIndexLocked());
        }
    }
    const auto delegate = delegate_.lock();
    if (got > 0) {
        if (circularBuffer_) TRVRingBufferStoreAll(circularBuffer_.get(), first.mData, first.mDataByteSize);
        if (delegate) delegate->onAudioFileReaderInputCurrentPlayTime(currentPlayTime(), tagIndex_);
    }
    if (completed) {
        isPlaying_.store(false);
        if (delegate) delegate->onAudioFileReaderInputTaskComplete(tagIndex_);
    }
    return frames;
}

uint64_t TRVAudioLocalPcmFileReaderInput::read(uint8_t* data, uint64_t size) {
    if (!data || size == 0 || size > UINT32_MAX) return 0;
    if (!circularBuffer_) {
        std::memset(data, 0, size);
        return 0;
    }
    return TRVRingBufferTakeExact(circularBuffer_.get(), data, static_cast<uint32_t>(size)) ? size : 0;
}

void TRVAudioLocalPcmFileReaderInput::onRequire(AudioBufferList& list, uint32_t frames, int64_t, const std::string& uuid) {
    if (list.mBuffers.empty() || !list.mBuffers.front().mData) return;
    AudioBuffer& first = list.mBuffers.front();
    if (!isPlaying_.load()) {
        std::memset(first.mData, 0, first.mDataByteSize);
    } else if (playerInput_ && uuid == playerInput_->uuid()) {
        read(list, frames);
    } else if (senderInput_ && uuid == senderInput_->uuid()) {
        read(static_cast<uint8_t*>(first.mData), first.mDataByteSize);
    } else {
        std::memset(first.mData, 0, first.mDataByteSize);
    }
}
