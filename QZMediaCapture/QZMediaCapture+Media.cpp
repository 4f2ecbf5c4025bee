// Media passing through the capture object: the media modules' callbacks, external input, pause
// and resume of a medium, local MP4 recording and background music.

#include "QZMediaCapture/QZMediaCaptureImpl.h"

#include <cstring>
#include <filesystem>
#include <limits>

#include "QZCommon/QZMediaCaptureUtils.h"
#include "QZCommon/QZSwitchClassify.h"
#include "TRVBasicModuleFramework/TRVLogger.h"
#include "TRVBasicModuleFramework/TRVMp4Recorder.h"
#include "TRVCoder/TRVAudioCESManager.h"
#include "TRVCoder/TRVVideoCESManager.h"
#include "Video/TRVVideoBasic/Common/TRVPixelBuffer.h"
#include "Video/TRVVideoBasic/Common/TRVVideoYUVConverter.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoManager.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleParaCtx.h"


// ------------------------------------------------------------------ video road

void QZMediaCaptureImpl::didOutputVideoModuleEncodePixelBuffer(const CVPixelBufferRef& pixelBuffer, CMTime frameTime) {
    // The buffer is lent for the call: the sample buffer takes a reference of its own.
    CMSampleBufferRef sampleBuffer = TRVVideoYUVConverter::pixelBufferToSampleBuffer(pixelBuffer, frameTime);
    // When the converter yields no sample buffer, the frame is dropped from both the push and the
    // local recording.
    if (!sampleBuffer) return;
    // Frames that arrive as pixel buffers are routed through the sample-buffer handler, so
    // encoding and recording follow one path.
    didOutputVideoModuleEncodeSampleBuffer(sampleBuffer);
}

void QZMediaCaptureImpl::didOutputVideoModuleEncodeSampleBuffer(const CMSampleBufferRef& sampleBuffer) {
    // The live encoder gets the frame only while it is living and media is not being released.
    // This check is independent of the recording state, so pushing continues whether or not a file
    // is being written.
    if (const auto video = videoEncodeManager(); video && video->isLiving() && !ReleaseMedia_.load()) {
        video->captureSampleBuffer(sampleBuffer);
    }
    // An audio-only stream type writes no video, so the recording part is skipped for it.
    if (!isRecording_.load() || streamType() == QZ_HAVE_AUDIO) return;

    const CMVideoDimensions dimensions = QZMediaCaptureUtils::getSampleBufferVideoDimensions(sampleBuffer);
    bool restart = false;
    std::string restartName;
    std::shared_ptr<TRVMp4Recorder> recorder;
    {
        std::lock_guard lock(recordMutex_);
        // startRecord sets isVideoFirstFrame_, and the exchange clears it, so exactly one frame
        // per start fixes the reference size. Example: the first frame is 720x1280, so 720 and
        // 1280 are stored; a later 1080x1920 frame differs in both and triggers a restart.
        if (isVideoFirstFrame_.exchange(false)) {
            videoDimensionsWidth_ = dimensions.width;
            videoDimensionsHeight_ = dimensions.height;
        } else if (dimensions.width != videoDimensionsWidth_ && dimensions.height != videoDimensionsHeight_) {
            restart = true;
        }
        // The recorder is copied under the lock. The frame can then be written after unlocking,
        // even if startRecord swaps mp4Recorder_ meanwhile.
        recorder = mp4Recorder_;
    }
    if (restart) {
        // Passing false keeps recordIndex_ and isChangeQuality_, so the next file is numbered as a
        // continuation of this recording.
        stopRecording(false);
        // While this flag is set, startRecord leaves recordFileName_ alone. Every continuation
        // name is therefore derived from the first file's name, not from the previous
        // continuation.
        isChangeQuality_.store(true);
        QZLogInfo("录制中切换分辨率:(%d,%d)", dimensions.width, dimensions.height);
        {
            std::lock_guard lock(recordMutex_);
            // Example: recordFileName_ is "/d/live.mp4" and the index is 0, which gives
            // "/d/live(1).mp4"; the next size change gives "/d/live(2).mp4".
            restartName = nextRecordFileName(recordFileName_, &recordIndex_);
        }
        const auto& video = *sQZParaCtx_->sQZVideoParaCtx;
        // The quality for the new file is derived from the new frame size with the current
        // orientation and render mode. startRecord then turns it back into a size and a bitrate.
        const int32_t quality = QZSwitchClassify::videoSizeConvertStreamingQuality(
            CGSize{static_cast<double>(dimensions.width), static_cast<double>(dimensions.height)},
            video.interfaceOrientation, video.videoRenderMode);
        // The frame that caused the restart is not written. startRecord sets isVideoFirstFrame_
        // again, so the next frame becomes the new reference. If startRecord fails, isRecording_
        // stays false and recording ends here.
        startRecord(restartName, quality);
        return;
    }
    // While video is paused, frames are left out of the file only; the encoder call above does not
    // read this flag.
    if (!isPauseVideoRecord_.load() && recorder) recorder->record(sampleBuffer, true);
}

// The caller holds recordMutex_ because *index is shared state. The index is incremented before
// each try, so the first name returned uses at least the old index plus one.
std::string QZMediaCaptureImpl::nextRecordFileName(const std::string& base, int64_t* index) const {
    const std::filesystem::path path(base);
    const std::string extension = path.extension().string();
    // The directory is kept with the stem, so the number goes between the name and the extension:
    // "dir/name(n).ext".
    const std::filesystem::path stem = path.parent_path() / path.stem();
    // The continuation files of every earlier recording of this name are kept: skip taken names.
    for (;;) {
        ++*index;
        std::string name = stem.string() + "(" + std::to_string(*index) + ")" + extension;
        std::error_code error;
        // With the error_code overload, a failed existence check returns false, so that name is
        // taken as free.
        if (!std::filesystem::exists(name, error)) return name;
    }
}

// The callback is copied under blocksMutex_ and called after unlocking. A setter on another thread
// can therefore replace it, and the callback may call back into this object without blocking on
// blocksMutex_.
void QZMediaCaptureImpl::didOutputVideoModulePreProcessorSampleBuffer(const CMSampleBufferRef& sampleBuffer) {
    SampleBufferCallback callback;
    {
        std::lock_guard lock(blocksMutex_);
        callback = externalCaptureSampleBufferCallback_;
    }
    if (callback) callback(sampleBuffer);
}

void QZMediaCaptureImpl::disOutputVideoModuleLog(const std::string& log) { QZLogInfo("%s", log.c_str()); }

// ------------------------------------------------------------------ audio road

void QZMediaCaptureImpl::onAudioModuleEncode(AudioBufferList& bufferList, uint32_t inNumberFrames) {
    // While audio is paused, the buffers are zeroed in place. The encoder and the recorder below
    // then receive silence instead of no frames, so their timelines keep running.
    if (isPauseAudioRecord_.load()) {
        for (auto& buffer : bufferList.mBuffers) {
            if (buffer.mData) std::memset(buffer.mData, 0, buffer.mDataByteSize);
        }
    }
    // An empty buffer list gives nothing to encode or record. The pause silencing above is
    // harmless for it.
    if (bufferList.mBuffers.empty()) return;
    const AudioBuffer& first = bufferList.mBuffers.front();
    // Only the first buffer goes to the live encoder. The recorder below receives the whole list
    // with the frame count.
    if (const auto audio = audioEncodeManager(); audio && audio->isRecording() && !ReleaseMedia_.load() && first.mData) {
        audio->inputRecordData(static_cast<const uint8_t*>(first.mData), first.mDataByteSize);
    }
    // A video-only stream type writes no audio.
    if (isRecording_.load() && streamType() != QZ_HAVE_VIDEO) {
        std::shared_ptr<TRVMp4Recorder> recorder;
        {
            std::lock_guard lock(recordMutex_);
            recorder = mp4Recorder_;
        }
        if (recorder) {
            // The output format is built from the configured sample rate, the same way
            // startPlayMusic builds the music reader's format.
            recorder->recordAudioBufferList(
                bufferList, inNumberFrames,
                TRVAudioModuleUtil::commonOutputAudioFormat(static_cast<float>(sQZParaCtx_->sQZAudioParaCtx->samplerate)));
        }
    }
}

// The external processor gets the captured buffers in place, so it can alter them. The frame count
// returned is always the one passed in, whatever the callback did.
uint32_t QZMediaCaptureImpl::onAudioModuleCaptured(AudioBufferList& bufferList, uint32_t inNumberFrames) {
    if (isSupportedExternalAudioProcessor_.load()) {
        AudioRawDataCallback callback;
        {
            std::lock_guard lock(blocksMutex_);
            callback = externalCaptureAudioRawData_;
        }
        // The flag is checked first, so no lock is taken when no external audio processor was ever
        // set.
        if (callback) callback(bufferList, inNumberFrames);
    }
    return inNumberFrames;
}

void QZMediaCaptureImpl::onAudioModulePlayback(AudioBufferList&, uint32_t) {}

// Levels 0, 1 and 2 map to error, info and debug logs; any other level is dropped silently.
void QZMediaCaptureImpl::didOutputAudioModuleLog(const std::string& log, uint32_t level) {
    switch (level) {
    case 0: QZLogError("%s", log.c_str()); break;
    case 1: QZLogInfo("%s", log.c_str()); break;
    case 2: QZLogDebug("%s", log.c_str()); break;
    default: break;
    }
}

void QZMediaCaptureImpl::onAudioSessionInterruptionBegan() {
    if (const auto delegate = audioCaptureDelegate()) delegate->QZavAudioSessionInterruptionBegan();
}

void QZMediaCaptureImpl::onAudioSessionInterruptionEnded() {
    if (const auto delegate = audioCaptureDelegate()) delegate->QZavAudioSessionInterruptionEnded();
}

void QZMediaCaptureImpl::onAudioRouteChanged(const NSNotification&) {}

void QZMediaCaptureImpl::onAudioFileReaderInputTaskComplete(uint64_t) {
    // The task id is ignored: any file reader that completes is reported to the delegate as end of
    // file.
    if (const auto delegate = audioCaptureDelegate()) delegate->QZavAudioSession_AudioFile_EOF();
}

// ------------------------------------------------------------------ external capture

void QZMediaCaptureImpl::setExternalCaptureSampleBufferCallback(SampleBufferCallback callback) {
    {
        std::lock_guard lock(blocksMutex_);
        externalCaptureSampleBufferCallback_ = std::move(callback);
    }
    // The module context is marked as having an external pre-processor on every call, even when
    // the callback is empty. It happens only if the video module exists at call time.
    if (const auto module = videoModule()) module->videoModuleParaCtx()->setIsSupportedExternalPreProcessor(true);
}

void QZMediaCaptureImpl::externalInputSampleBuffer(const CMSampleBufferRef& sampleBuffer) {
    // The processing road draws only the formats it has textures for; any other picture would go
    // out as black.
    if (const CVImageBufferRef image = CMSampleBufferGetImageBuffer(sampleBuffer)) {
        const OSType format = CVPixelBufferGetPixelFormatType(image);
        if (!TRVPixelBuffer::supportedPixelFormats().contains(format)) {
            // The exchange means only the first rejected frame is logged while the flag stays set.
            // Later rejected frames are still dropped, but silently.
            if (!unsupportedPixelFormatLogged_.exchange(true)) {
                // The four bytes of the format code, high byte first, become a NUL-terminated text
                // for the log.
                const char code[5] = {static_cast<char>(format >> 24), static_cast<char>(format >> 16),
                                      static_cast<char>(format >> 8), static_cast<char>(format), 0};
                QZLogError("外部视频像素格式'%s'不支持(仅支持NV12 420v/420f、BGRA、ARGB),这些视频帧不会被推流", code);
            }
            return;
        }
    }
    if (const auto module = videoModule()) module->externalInputPixelBuf(sampleBuffer);
}

void QZMediaCaptureImpl::setExternalCaptureAudioRawData(AudioRawDataCallback callback) {
    {
        std::lock_guard lock(blocksMutex_);
        externalCaptureAudioRawData_ = std::move(callback);
    }
    // The flag is set even for an empty callback and is not cleared here. onAudioModuleCaptured
    // keeps looking up the callback from then on.
    isSupportedExternalAudioProcessor_.store(true);
}

void QZMediaCaptureImpl::externalInputAudioBufferList(AudioBufferList& bufferList, int64_t inNumberFrames) {
    // The external count is 64-bit. Values below zero or above the uint32 maximum are rejected
    // before narrowing, so no count wraps around.
    if (inNumberFrames < 0 || inNumberFrames > std::numeric_limits<uint32_t>::max()) {
        QZLogError("外部音频帧数不合法:%lld", static_cast<long long>(inNumberFrames));
        return;
    }
    // External audio takes the same path as module audio, including pause silencing, encoding and
    // local recording.
    onAudioModuleEncode(bufferList, static_cast<uint32_t>(inNumberFrames));
}

// ------------------------------------------------------------------ pause and resume

void QZMediaCaptureImpl::pauseVideoLiveStream() {
    // Pause and resume apply only while living and not stopping; otherwise a warning is logged and
    // nothing changes.
    if (!isLiving_.load() || isToStopLive_.load()) {
        QZLogWarn("不在直播状态中.....");
        return;
    }
    if (isPauseVideoRecord_.load()) return;
    QZLogInfo("---暂停视频流---");
    // The encoder is paused before the flag is set, so recording drops frames only after the push
    // has been told.
    if (const auto video = videoEncodeManager()) video->pauseVideoLiveStream();
    isPauseVideoRecord_.store(true);
    // bs_content_ holds 0 for nothing paused, 1 for video, 2 for audio and 3 for both. Pausing
    // video maps 0 to 1 and 2 to 3; any other value is kept. A failed compare-exchange reloads
    // mask, and the loop retries with the fresh value.
    uint64_t mask = bs_content_.load();
    while (!bs_content_.compare_exchange_weak(mask, mask == 0 ? 1 : mask == 2 ? 3 : mask)) {
    }
}

void QZMediaCaptureImpl::resumeVideoLiveStream() {
    if (!isLiving_.load() || isToStopLive_.load()) {
        QZLogWarn("不在直播状态中.....");
        return;
    }
    if (!isPauseVideoRecord_.load()) return;
    QZLogInfo("---恢复视频流---");
    if (const auto video = videoEncodeManager()) video->resumeVideoLiveStream();
    isPauseVideoRecord_.store(false);
    uint64_t mask = bs_content_.load();
    // Resuming video maps 1 to 0 and 3 to 2, which keeps the audio part of the value.
    while (!bs_content_.compare_exchange_weak(mask, mask == 1 ? 0 : mask == 3 ? 2 : mask)) {
    }
}

bool QZMediaCaptureImpl::pauseAudioLiveStream() {
    if (!isLiving_.load() || isToStopLive_.load()) {
        QZLogWarn("不在直播状态中.....");
        return false;
    }
    // A repeated pause reports success. Audio has no encoder call here; the silencing happens in
    // onAudioModuleEncode through this flag.
    if (isPauseAudioRecord_.load()) return true;
    QZLogInfo("---暂停音频流---");
    isPauseAudioRecord_.store(true);
    uint64_t mask = bs_content_.load();
    // Pausing audio maps 0 to 2 and 1 to 3. Example: video already paused (1) gives 3.
    while (!bs_content_.compare_exchange_weak(mask, mask == 0 ? 2 : mask == 1 ? 3 : mask)) {
    }
    return true;
}

bool QZMediaCaptureImpl::resumeAudioLiveStream() {
    if (!isLiving_.load() || isToStopLive_.load()) {
        QZLogWarn("不在直播状态中.....");
        return false;
    }
    if (!isPauseAudioRecord_.load()) return true;
    QZLogInfo("---恢复音频流---");
    isPauseAudioRecord_.store(false);
    uint64_t mask = bs_content_.load();
    // Resuming audio maps 2 to 0 and 3 to 1.
    while (!bs_content_.compare_exchange_weak(mask, mask == 2 ? 0 : mask == 3 ? 1 : mask)) {
    }
    return true;
}

// ------------------------------------------------------------------ local recording

bool QZMediaCaptureImpl::startRecord(const std::string& path, int32_t videoStreamingQuality) {
    // An empty path or a running recording refuses the start. isStartRecord_ is cleared only by
    // stopRecording.
    if (path.empty() || isStartRecord_.load()) return false;
    // The next video frame becomes the reference size for detecting size changes.
    isVideoFirstFrame_.store(true);
    // During a size-change restart, the stored name stays the first file's name, so continuation
    // numbering keeps one base.
    if (!isChangeQuality_.load()) {
        std::lock_guard lock(recordMutex_);
        recordFileName_ = path;
    }
    const auto& video = *sQZParaCtx_->sQZVideoParaCtx;
    const CGSize requested = QZSwitchClassify::videoStreamingQualityConvertSize(
        videoStreamingQuality, video.interfaceOrientation, video.videoRenderMode);
    const CGSize pushed = QZSwitchClassify::videoStreamingQualityConvertSize(
        video.videoStreamingQuality, video.interfaceOrientation, video.videoRenderMode);
    // A recording is never larger than the push.
    CGSize size = pushed;
    int64_t bitrate = video.bitrate;
    // Both sides of the requested size must fit within the push size. Example: push 720x1280 and
    // requested 540x960 gives 540x960 with that quality's bitrate. A requested 1080x1920 keeps
    // 720x1280 with video.bitrate.
    if (pushed.width >= requested.width && pushed.height >= requested.height) {
        size = requested;
        bitrate = QZSwitchClassify::shareInstance()->videoStreamingQualityBitrate(videoStreamingQuality);
    }
    auto param = std::make_shared<TRVMp4RecorderParam>();
    param->setVideoDimens(static_cast<int32_t>(size.width), static_cast<int32_t>(size.height));
    param->setVideoBitrate(static_cast<int32_t>(bitrate));
    param->setVideoFrameInterval(15);
    param->setMode(3);

    auto recorder = std::make_shared<TRVMp4Recorder>();
    std::shared_ptr<TRVMp4Recorder> previous;
    {
        std::lock_guard lock(recordMutex_);
        // The new recorder is installed before the mode check. If the check or the start fails,
        // mp4Recorder_ is an unstarted recorder, but isRecording_ stays false, so the frame
        // callbacks do not use it.
        previous = std::exchange(mp4Recorder_, recorder);
    }
    // The previous recorder is released after unlocking, so its teardown does not run under
    // recordMutex_.
    previous.reset();

    const int32_t type = streamType();
    const bool audioPaused = isPauseAudioRecord_.load();
    const bool videoPaused = isPauseVideoRecord_.load();
    int32_t mode = -1;
    // Single-medium types need their own medium unpaused. A mixed type records whatever is not
    // paused. Example: a mixed type with video paused records audio only; with both paused, the
    // mode stays -1 and the start fails.
    if (type == QZ_HAVE_AUDIO) {
        if (!audioPaused) mode = TRVMp4RecordModeAudioOnly;
    } else if (type == QZ_HAVE_VIDEO) {
        if (!videoPaused) mode = TRVMp4RecordModeVideoOnly;
    } else if (!audioPaused && !videoPaused) {
        mode = TRVMp4RecordModeAudioVideo;
    } else if (!audioPaused) {
        mode = TRVMp4RecordModeAudioOnly;
    } else if (!videoPaused) {
        mode = TRVMp4RecordModeVideoOnly;
    }
    if (mode < 0) {
        QZLogError("---当前情况无法开始本地录制,streamType:%d,isPauseVideo:%d,isPauseAudio:%d---", type,
                   videoPaused ? 1 : 0, audioPaused ? 1 : 0);
        return false;
    }
    // The failure handler holds only weak references, so the recorder keeps neither object alive.
    // The recorder reference lets recordFailed ignore failures from a recorder that has since been
    // replaced.
    std::weak_ptr<QZMediaCaptureImpl> weakSelf = weak_from_this();
    std::weak_ptr<TRVMp4Recorder> weakRecorder = recorder;
    // A file that cannot be created is no recording (the recorder logs why).
    if (!recorder->startRecordMp4(path, param, mode, [weakSelf, weakRecorder](const NSErrorPtr& error) {
            if (const auto self = weakSelf.lock()) self->recordFailed(weakRecorder, error);
        })) {
        return false;
    }
    // The flags are set only after the file started. The frame callbacks test isRecording_ before
    // writing anything.
    isStartRecord_.store(true);
    isRecording_.store(true);
    QZLogInfo("---开始本地录制---");
    return true;
}

bool QZMediaCaptureImpl::stopRecord() { return stopRecording(true); }

void QZMediaCaptureImpl::recordFailed(const std::weak_ptr<TRVMp4Recorder>& recorder, const NSErrorPtr& error) {
    bool current = false;
    {
        std::lock_guard lock(recordMutex_);
        const auto failed = recorder.lock();
        // The comparison runs under recordMutex_, so a concurrent startRecord swap cannot fall
        // between the lock of the weak reference and the check.
        current = failed && failed == mp4Recorder_;
    }
    // A recording replaced since (a new size, a new start) is not the one to stop.
    if (current) stopRecord();
    QZLogError("---本地录制失败:%s---", error ? error->localizedDescription().c_str() : "");
    // Without an error object or a handler, the failure is only logged.
    if (!error || !onRecordError()) return;
    std::weak_ptr<QZMediaCaptureImpl> weakSelf = weak_from_this();
    // The handler is looked up again on the main queue, so a handler removed in between is not
    // called.
    dispatch_async(dispatch_get_main_queue(), [weakSelf, error] {
        const auto self = weakSelf.lock();
        if (!self) return;
        if (const auto block = self->onRecordError()) block(error);
    });
}

bool QZMediaCaptureImpl::stopRecording(bool endsRecording) {
    // The exchange lets exactly one caller go past this point per started recording; other callers
    // return false.
    if (!isStartRecord_.exchange(false)) return false;
    // Clearing this first stops the frame callbacks from starting new writes, although a callback
    // that already copied the recorder may still write once.
    isRecording_.store(false);
    std::shared_ptr<TRVMp4Recorder> recorder;
    {
        std::lock_guard lock(recordMutex_);
        recorder = mp4Recorder_;
        if (endsRecording) {
            // The next recording is a new one: it gets the name it is given, not the continuation
            // name of this one.
            isChangeQuality_.store(false);
            recordIndex_ = 0;
        }
    }
    // Waits for the recorder to finish the file; no lock of ours is held meanwhile.
    if (recorder) recorder->stopRecording();
    QZLogInfo("---结束本地录制---");
    return true;
}

// ------------------------------------------------------------------ background music

bool QZMediaCaptureImpl::startPlayMusic(const std::string& path, bool enableSignleFileLooped) {
    if (path.empty()) {
        QZLogError("音乐播放文件地址为空");
        return false;
    }
    auto task = std::make_shared<TRVAudioFileMixerTask>("file://" + path);
    task->numberOfLoops = enableSignleFileLooped ? -1 : 0;
    task->playbackVolume = 1.0f;
    task->sendVolume = 1.0f;
    task->isNeedSend = true;
    std::shared_ptr<TRVAudioFileReaderInput> previous;
    {
        std::lock_guard lock(musicMutex_);
        // The path and the task are stored before the reader exists, so they remain set even when
        // creating the reader fails.
        musicFileURL_ = path;
        audioMixerTask_ = task;
        previous = std::move(audioFileInput_);
    }
    // The old reader is stopped after unlocking, so its stop cannot block other music calls on
    // musicMutex_.
    if (previous) previous->stop();
    previous.reset();
    auto reader = TRVAudioLocalFileReaderInput::initWithTask(
        *task, TRVAudioModuleUtil::commonOutputAudioFormat(static_cast<float>(sQZParaCtx_->sQZAudioParaCtx->samplerate)),
        weak_from_this(), 1, nullptr);
    // On failure, audioFileInput_ is already empty and the old reader is stopped, so no music
    // plays.
    if (!reader) {
        QZLogError("%s 播放文件无效", path.c_str());
        return false;
    }
    // The reader is started before it is published. A stop, pause or resume arriving in between
    // finds no reader and returns false.
    reader->start();
    {
        std::lock_guard lock(musicMutex_);
        audioFileInput_ = reader;
    }
    QZLogInfo("---开始播放伴音---");
    return true;
}

bool QZMediaCaptureImpl::stopPlayMusic() {
    std::shared_ptr<TRVAudioFileReaderInput> reader;
    {
        std::lock_guard lock(musicMutex_);
        // The reader is moved out, so a second stop finds nothing and returns false.
        reader = std::move(audioFileInput_);
    }
    if (!reader) return false;
    reader->stop();
    QZLogInfo("---结束播放伴音---");
    return true;
}

bool QZMediaCaptureImpl::pausePlayMusic() {
    std::shared_ptr<TRVAudioFileReaderInput> reader;
    {
        std::lock_guard lock(musicMutex_);
        // The reader is copied, and pause and resume run outside musicMutex_.
        reader = audioFileInput_;
    }
    if (!reader) return false;
    reader->pause();
    QZLogInfo("---暂停播放伴音---");
    return true;
}

bool QZMediaCaptureImpl::resumePlayMusic() {
    std::shared_ptr<TRVAudioFileReaderInput> reader;
    {
        std::lock_guard lock(musicMutex_);
        reader = audioFileInput_;
    }
    if (!reader) return false;
    reader->resume();
    QZLogInfo("---恢复播放伴音---");
    return true;
}

void QZMediaCaptureImpl::setMixIntensity(int32_t level) {
    std::shared_ptr<TRVAudioFileReaderInput> reader;
    {
        std::lock_guard lock(musicMutex_);
        reader = audioFileInput_;
    }
    // A level outside 1 to 10, or no music playing, changes nothing.
    if (level < 1 || level > 10 || !reader) return;
    // The level maps linearly to gain. Example: 7 gives 0.7; 10 gives full gain.
    const float gain = static_cast<float>(level) / 10.0f;
    const auto audioModule = TRVAudioManager::sharedInstance();
    // The same gain is applied to the reader's input on both the play mixer and the send mixer, so
    // the local playback and the pushed audio change together.
    if (const auto play = audioModule->playMixerManager()) play->setInputGain(gain, reader->playerInput());
    if (const auto send = audioModule->sendMixerManager()) send->setInputGain(gain, reader->senderInput());
    QZLogInfo("---设置混音强度:%d---", level);
}
