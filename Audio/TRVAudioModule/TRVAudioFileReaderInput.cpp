/*
 * Plays a local audio file into the mixers. The play mixer pulls the player input, whose onRequire
 * reads the file on the I/O thread, converted into the mixer's format. Every block read is copied
 * into a ring that the send mixer's sender input drains.
 * TRVAudioLocalFileReaderInput::initWithTask puts the reader in a shared_ptr before setUpWithTask
 * opens the file, and start then registers the inputs. locker_ serialises file reads, seeks and
 * rewinds, taskMutex_ guards the task, and the end of the file either rewinds for another loop or
 * completes the task and tells the delegate.
 */
#include "Audio/TRVAudioModule/TRVAudioFileReaderInput.h"

#include <sys/stat.h>

#include <cstring>

#include "Audio/TRVAudioModule/TRVAudioManager.h"
#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"

namespace {

bool check(OSStatus status, const char* text) { return TRVAudioModuleUtil::audioStatus(status, text); }

void zero(AudioBuffer& buffer) {
    if (buffer.mData) std::memset(buffer.mData, 0, buffer.mDataByteSize);
}

}  // namespace

// This is only a prefix test and the file need not exist; regularFilePathOf does the real check.
bool TRVAudioFileReaderInput::canHandleUrl(const std::string& url) { return url.rfind("file://", 0) == 0; }

std::string TRVAudioFileReaderInput::regularFilePathOf(const std::string& url) {
    static const std::string kFile = "file://";
    std::string path;
    if (url.rfind(kFile, 0) == 0) {
        path = url.substr(kFile.size());
    } else if (url.find("://") == std::string::npos && url.rfind("file:", 0) != 0) {
        path = url;
    }
    // stat follows symlinks, and S_ISREG then rejects folders, devices and FIFOs; a failed stat
    // also yields an empty result.
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return path;
}

TRVAudioFileReaderInput::~TRVAudioFileReaderInput() {
    // The ring exists only for a task that sends.
    if (circularBuffer_) TRVRingBufferCleanup(circularBuffer_.get());
}

bool TRVAudioFileReaderInput::setUpWithTask(const TRVAudioFileMixerTask& task,
                                            const AudioStreamBasicDescription& outputASBD,
                                            std::weak_ptr<TRVAudioFileReaderInputDelegate> delegate, uint64_t index,
                                            NSErrorPtr* error) {
    isNeedSend_ = task.isNeedSend;
    {
        // task_ is read by task() and reset at the end of the file on the I/O thread, so every
        // access takes taskMutex_.
        std::lock_guard lock(taskMutex_);
        task_ = task;
    }
    // The count of loops left starts at the task's numberOfLoops and is counted down by
    // endOfFileLocked.
    currentLoops_.store(task.numberOfLoops);
    readerInfo_ = std::make_shared<TRVAudioFileReaderInfo>();
    readerInfo_->sourceURL = task.fileURL;
    clientDataFormat_ = outputASBD;
    delegate_ = std::move(delegate);
    tagIndex_ = index;
    // weak_from_this needs a shared_ptr owner, which initWithTask provides before calling in.
    playerInput_ = std::make_shared<TRVAudioMixerInput>(outputASBD, weak_from_this());
    // The player input carries the reader's index as its reference, while the sender input below
    // always uses 1. onRequire tells the two apart by uuid, not by reference.
    playerInput_->setRefID(static_cast<int64_t>(index));
    if (isNeedSend_) {
        circularBuffer_ = std::make_unique<TRVRingBuffer>();
        TRVRingBufferInit(circularBuffer_.get(), kRingBytes, sizeof(TRVRingBuffer));
        senderInput_ = std::make_shared<TRVAudioMixerInput>(outputASBD, weak_from_this());
        senderInput_->setRefID(1);
    }
    if (openAudioFile()) return true;
    if (error) *error = NSError::make(TRVAudioFileReaderInputDomain, -1);
    return false;
}

std::optional<TRVAudioFileMixerTask> TRVAudioFileReaderInput::task() {
    std::lock_guard lock(taskMutex_);
    return task_;
}

void TRVAudioFileReaderInput::start() {
    isPlaying_.store(true);
    const auto manager = TRVAudioManager::sharedInstance();
    // The task is copied once under its lock. After completion it is empty, and both gains fall
    // back to 1.
    const auto t = task();
    if (const auto play = manager->playMixerManager(); play && playerInput_) {
        play->addInput(playerInput_);
        play->setInputGain(t ? t->playbackVolume : 1.0f, playerInput_);
        play->setInputEnable(true, playerInput_);
    }
    if (isNeedSend_) {
        if (const auto send = manager->sendMixerManager(); send && senderInput_) {
            send->addInput(senderInput_);
            send->setInputGain(t ? t->sendVolume : 1.0f, senderInput_);
            send->setInputEnable(true, senderInput_);
        }
    }
}

void TRVAudioFileReaderInput::pause() {
    isPlaying_.store(false);
    enableInputs(false);
}

void TRVAudioFileReaderInput::resume() {
    isPlaying_.store(true);
    enableInputs(true);
}

// This only toggles enable, so the inputs stay in the mixers while onRequire answers silence
// through isPlaying_.
void TRVAudioFileReaderInput::enableInputs(bool enable) {
    const auto manager = TRVAudioManager::sharedInstance();
    if (const auto play = manager->playMixerManager(); play && playerInput_) play->setInputEnable(enable, playerInput_);
    if (isNeedSend_) {
        if (const auto send = manager->sendMixerManager(); send && senderInput_) send->setInputEnable(enable, senderInput_);
    }
}

void TRVAudioFileReaderInput::stop() {
    isPlaying_.store(false);
    const auto manager = TRVAudioManager::sharedInstance();
    if (const auto play = manager->playMixerManager(); play && playerInput_) {
        // Each input is disabled before it is removed. Neither the file position nor the ring is
        // reset, so a later start continues from where this stopped.
        play->setInputEnable(false, playerInput_);
        play->removeInput(playerInput_);
    }
    if (isNeedSend_) {
        if (const auto send = manager->sendMixerManager(); send && senderInput_) {
            send->setInputEnable(false, senderInput_);
            send->removeInput(senderInput_);
        }
    }
}

void TRVAudioFileReaderInput::updateTask(const TRVAudioFileMixerTask& update) {
    std::lock_guard lock(taskMutex_);
    // An update does not revive a completed task.
    if (!task_) return;
    const auto manager = TRVAudioManager::sharedInstance();
    // Each field is applied only when it changed. Repeating an unchanged update therefore leaves
    // the count of loops left alone, while a changed count restarts it.
    if (update.numberOfLoops != task_->numberOfLoops) {
        task_->numberOfLoops = update.numberOfLoops;
        currentLoops_.store(update.numberOfLoops);
    }
    if (update.playbackVolume != task_->playbackVolume) {
        task_->playbackVolume = update.playbackVolume;
        if (const auto play = manager->playMixerManager(); play && playerInput_)
            play->setInputGain(update.playbackVolume, playerInput_);
    }
    if (update.sendVolume != task_->sendVolume) {
        task_->sendVolume = update.sendVolume;
        if (isNeedSend_) {
            if (const auto send = manager->sendMixerManager(); send && senderInput_)
                send->setInputGain(update.sendVolume, senderInput_);
        }
    }
}

void TRVAudioFileReaderInput::seekToTime(int64_t milliseconds) {
    // Example: 1500 ms in a 44100 Hz file gives frame 66150. A reader whose rate is 0 seeks to
    // frame 0.
    seekToFrame(static_cast<int64_t>(fileSampleRate() * static_cast<double>(milliseconds) / 1000.0));
}

int64_t TRVAudioFileReaderInput::currentPlayTime() {
    const double rate = fileSampleRate();
    if (rate <= 0 || !readerInfo_) return 0;
    // Example: frameIndex 22050 at 44100 Hz gives 500 ms.
    return static_cast<int64_t>(static_cast<double>(readerInfo_->frameIndex.load()) * 1000.0 / rate);
}

bool TRVAudioFileReaderInput::endOfFileLocked() {
    // Example: numberOfLoops 2 plays the file three times; the count goes 2, 1, 0, and the next
    // end completes the task. A negative count is never changed, so it rewinds every time.
    const int64_t old = currentLoops_.load();
    if (old != 0) {
        if (old > 0) currentLoops_.store(old - 1);
        rewindLocked();
        readerInfo_->frameIndex.store(0);
        return false;
    }
    isPlaying_.store(false);
    // taskMutex_ is taken here while locker_ is held. Nowhere in this file is locker_ taken with
    // taskMutex_ held, so the two locks are never taken in the opposite order.
    std::lock_guard taskLock(taskMutex_);
    task_.reset();
    return true;
}

void TRVAudioFileReaderInput::afterPlayerRead(const AudioBuffer& first, bool readSomething, bool completed) {
    // The delegate is locked once, so both callbacks reach the same object or neither is made.
    const auto delegate = delegate_.lock();
    if (readSomething) {
        // The block goes into the ring in the player's format, so the sender input gets exactly
        // the PCM that was played.
        if (circularBuffer_) TRVRingBufferStoreAll(circularBuffer_.get(), first.mData, first.mDataByteSize);
        if (delegate) delegate->onAudioFileReaderInputCurrentPlayTime(currentPlayTime(), tagIndex_);
    }
    if (completed && delegate) delegate->onAudioFileReaderInputTaskComplete(tagIndex_);
}

uint64_t TRVAudioFileReaderInput::read(uint8_t* data, uint64_t size) {
    // The ring API takes 32-bit sizes, so anything larger is refused before the cast.
    if (!data || size == 0 || size > UINT32_MAX) return 0;
    // A reader that does not send has no ring; its buffer is silenced and 0 bytes are reported.
    if (!circularBuffer_) {
        std::memset(data, 0, size);
        return 0;
    }
    return TRVRingBufferTakeExact(circularBuffer_.get(), data, static_cast<uint32_t>(size)) ? size : 0;
}

void TRVAudioFileReaderInput::onRequire(AudioBufferList& list, uint32_t frames, int64_t, const std::string& uuid) {
    // Only the first buffer of the list is read into or silenced.
    if (list.mBuffers.empty() || !list.mBuffers.front().mData) return;
    AudioBuffer& first = list.mBuffers.front();
    if (!isPlaying_.load()) {
        zero(first);
    } else if (playerInput_ && uuid == playerInput_->uuid()) {
        read(list, frames);
    } else if (senderInput_ && uuid == senderInput_->uuid()) {
        read(static_cast<uint8_t*>(first.mData), first.mDataByteSize);
    } else {
        zero(first);
    }
}

std::vector<std::string> TRVAudioLocalFileReaderInput::supportedAudioFileTypes() {
    return {"aac", "caf", "aif", "aiff", "aifc", "mp3", "mp4", "m4a", "snd", "au", "sd2", "wav"};
}

TRVAudioLocalFileReaderInput::~TRVAudioLocalFileReaderInput() {
    if (audioFileRef_) ExtAudioFileDispose(audioFileRef_);
}

std::shared_ptr<TRVAudioLocalFileReaderInput> TRVAudioLocalFileReaderInput::initWithTask(
    const TRVAudioFileMixerTask& task, const AudioStreamBasicDescription& outputASBD,
    std::weak_ptr<TRVAudioFileReaderInputDelegate> delegate, uint64_t index, NSErrorPtr* error) {
    auto reader = std::make_shared<TRVAudioLocalFileReaderInput>();
    // The reader is owned through make_shared before set-up, so weak_from_this inside
    // setUpWithTask works; a failed open returns null.
    if (!reader->setUpWithTask(task, outputASBD, std::move(delegate), index, error)) return nullptr;
    return reader;
}

bool TRVAudioLocalFileReaderInput::openAudioFile() {
    const std::string& url = readerInfo_->sourceURL;
    if (url.empty()) {
        TRVAudioLog(0, "openAudioFile cannot be created without a nil url!");
        return false;
    }
    const std::string path = regularFilePathOf(url);
    if (path.empty()) return false;
    // Each step below returns false at its first failed call. A file opened before a later failure
    // stays in audioFileRef_ and is disposed by the destructor.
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
    // Setting the client format to the mixer's output format makes ExtAudioFileRead convert into
    // it, whatever the file's own format is.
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
    // The duration in ms is taken at the file's own rate: 441000 frames at 44100 Hz give 10000,
    // and a zero rate gives 0.
    info.duration = fileDataFormat_.mSampleRate > 0
                        ? static_cast<int64_t>(static_cast<double>(fileLengthFrames_) * 1000.0 / fileDataFormat_.mSampleRate)
                        : 0;
    info.frameIndex.store(frameIndex());
    info.metadata = metadata();
    return true;
}

int64_t TRVAudioLocalFileReaderInput::frameIndex() {
    SInt64 position = 0;
    // A failed tell reports position 0.
    if (!check(ExtAudioFileTell(audioFileRef_, &position), "ExtAudioFileTell failed")) return 0;
    return position;
}

std::optional<AudioFileInfoDictionary> TRVAudioLocalFileReaderInput::metadata() {
    // GetPropertyInfo supplies the size that the read below is given.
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

void TRVAudioLocalFileReaderInput::seekToFrame(int64_t frame) {
    // The lock is only tried: if a player read holds the file, this seek is dropped, not queued.
    std::unique_lock lock(locker_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    // Blocks from the old position still in the ring would otherwise reach the send mix after the
    // jump.
    if (circularBuffer_) TRVRingBufferClear(circularBuffer_.get());
    check(ExtAudioFileSeek(audioFileRef_, frame), "ExtAudioFileSeek failed");
    // The kept position is read back from the file rather than taken from frame.
    readerInfo_->frameIndex.store(frameIndex());
}

void TRVAudioLocalFileReaderInput::rewindLocked() { check(ExtAudioFileSeek(audioFileRef_, 0), "ExtAudioFileSeek failed"); }

uint32_t TRVAudioLocalFileReaderInput::read(AudioBufferList& list, uint32_t frames) {
    if (list.mBuffers.empty()) return 0;
    AudioBuffer& first = list.mBuffers.front();
    if (!isPlaying_.load()) {
        zero(first);
        return frames;
    }
    // got starts as the buffer's capacity in frames. ExtAudioFileRead overwrites it with the
    // frames it delivered, and 0 means the end of the file.
    UInt32 got = frames;
    bool completed = false;
    {
        std::unique_lock lock(locker_, std::try_to_lock);
        // While a seek holds the file, this cycle does no file read.
        if (lock.owns_lock()) {
            if (!check(ExtAudioFileRead(audioFileRef_, &got, &list), "ExtAudioFileRead failed")) {
                got = 0;
            } else if (got == 0) {
                // At the end this block delivered no frames; a loop rewinds, so the next pull
                // reads from frame 0.
                completed = endOfFileLocked();
            } else {
                readerInfo_->frameIndex.store(frameIndex());
            }
        }
    }
    // This is called after the lock is released, so the delegate's callbacks never run with
    // locker_ held.
    afterPlayerRead(first, got > 0, completed);
    return got;
}
