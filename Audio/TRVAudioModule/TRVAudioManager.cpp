/*
 * Builds the audio module from a parameter context, runs its two audio roads, and takes it down
 * again. Set-up wires the shared capture-playback manager to this object, builds the mixers, the
 * microphone source and the call recorder into a fresh Module, and publishes that snapshot with
 * one store. onCaptured and onPlayback read that snapshot without the lock and push each block
 * through the mixers, dumps, delegates and recorder. Set-up, free and ear-back changes run under
 * the recursive mutex. When a reset is flagged, a call recording that is running survives free and
 * the next set-up. Every other public call forwards to the capture-playback manager or to a weakly
 * held delegate.
 */
#include "Audio/TRVAudioModule/TRVAudioManager.h"

#include "Platform/CoreFoundation/Immortal.h"

#include <algorithm>
#include <cstring>

#include "Platform/Foundation/NSPathUtilities.h"

// A function-local static is built once, on the first call, and C++ makes that first construction
// thread-safe. Because the manager is made by make_shared, the weak_from_this calls in set-up can
// hand out working weak references.
std::shared_ptr<TRVAudioManager> TRVAudioManager::sharedInstance() {
    static Immortal<std::shared_ptr<TRVAudioManager>> instance(std::make_shared<TRVAudioManager>());
    return *instance;
}

// Free takes the recursive mutex itself, so the destructor needs no extra locking.
TRVAudioManager::~TRVAudioManager() {
    TRVAudioLog(1, "[Audio][IO][Module] dealloc");
    freeAudioModuleResource();
}

bool TRVAudioManager::setupAudioCaptureWithParaCtx(std::shared_ptr<TRVAudioModuleParamContext> param,
                                                   std::weak_ptr<TRVAudioModuleDelegate> dataDelegate,
                                                   std::weak_ptr<TRVAudioManagerLogDelegate> logDelegate) {
    std::lock_guard lock(mutex_);
    audioModuleParam_ = param;
    dataDelegate_.store(std::move(dataDelegate));
    logDelegate_.store(std::move(logDelegate));
    const auto util = TRVAudioModuleUtil::sharedInstance();
    // weak_from_this is only non-empty while a shared_ptr owns this object, which sharedInstance
    // guarantees.
    util->setLogDelegate(weak_from_this());
    TRVAudioLog(1, "[Audio][IO][Module] setup");
    util->printAudioParam(*param);
    const uint64_t begin = TRVAudioMediaTimeMs();

    TRVAudioLog(1, "[Audio][IO][Module] setupAudioCaptureAndPlayback");
    const auto cp = TRVAudioCPManager::sharedInstance();
    cp->setSessionDelegate(weak_from_this());
    cp->setLifeCycleDelegate(weak_from_this());
    cp->setupAudioCPWithParaCtx(param, weak_from_this(), weak_from_this());
    // This flag lets free tear down capture and playback only after they were set up, and only
    // once.
    cpSetUp_ = true;
    // Capture is created only when the context opens it; openAudioCapture can open it later.
    // Playback is always created.
    if (param->audioCaptureOpen()) cp->createAudioCapture();
    cp->createAudioPlayback();

    TRVAudioLog(1, "[Audio][IO][Module] setupAudioMixer");
    // This is read before the new module is built, so a recording that free kept across a reset
    // can be taken over.
    const auto previous = module();
    auto m = std::make_shared<Module>();
    // The capture-rate common format is shared by the send mixer, the microphone source, the
    // record mixer and the recorder's first two formats.
    const auto captureCommon = TRVAudioModuleUtil::commonOutputAudioFormat(static_cast<float>(param->captureSampleRate()));
    m->playMixer = TRVAudioMixerManager::initWithOutputFormat(
        TRVAudioModuleUtil::commonOutputAudioFormat(static_cast<float>(param->playbackSampleRate())));
    m->sendMixer = TRVAudioMixerManager::initWithOutputFormat(captureCommon);
    // The microphone source adds itself to the send mixer as it is created.
    m->audioCaptureInput = TRVAudioMicrophoneInput::initWithOutputASBD(captureCommon, m->sendMixer);
    // The previous recorder and its mixer are reused only while a reset is flagged and it is still
    // recording. Otherwise a new pair is built, which drops any idle recorder.
    if (isReseting_.load() && previous && previous->callRecord && previous->callRecord->isRecording()) {
        m->recordMixer = previous->recordMixer;
        m->callRecord = previous->callRecord;
    } else {
        m->recordMixer = TRVAudioMixerManager::initWithOutputFormat(captureCommon);
        m->callRecord = TRVAudioCallRecord::initWithOutputASBD(captureCommon, captureCommon, cp->playbackFormat(),
                                                               m->recordMixer);
    }
    TRVAudioLog(1, "[Audio][IO][Module] setup time-consuming : %llu ms",
                static_cast<unsigned long long>(TRVAudioMediaTimeMs() - begin));
    if (param->audioLoopMonitorOpen()) {
        TRVAudioLoopMonitor::shareInstance()->audioLoopMonitorCreate();
        TRVAudioLoopMonitor::shareInstance()->setDelegate(weak_from_this());
    }
    if (param->audioVolumeMonitorOpen()) TRVAudioVolumeMonitor::shareInstance()->audioVolumeMonitorCreate();
    TRVAudioLog(1, "[Audio][IO][Module] setup success");
    // Dumps are opened on the unpublished module, so the audio threads never see a snapshot whose
    // dump files are half set.
    if (param->dumpFileOpen()) openDumps(*m);
    // This is the single point where the audio threads start to see the new objects. Everything
    // above must be complete before it.
    module_.store(std::move(m));
    if (const auto d = deviceStateDelegate_.load().lock()) d->onTRVAudioModuleCreateComplete();
    return true;
}

// The dump files go in the Documents directory. The send dump uses the send mixer's format, the
// playback dump the playback format, and the record dump the capture format.
void TRVAudioManager::openDumps(Module& m) {
    m.dumpFileOpen = true;
    const auto cp = TRVAudioCPManager::sharedInstance();
    const std::string documents = NSDocumentsDirectory().string() + "/";
    const auto send = TRVAudioModuleUtil::commonOutputAudioFormat(static_cast<float>(audioModuleParam_->captureSampleRate()));
    m.sendDumpFile = TRVAudioFileWriter::initWithFilePath(documents + "audio_dump_send_all", send, 2);
    m.playbackDumpFile = TRVAudioFileWriter::initWithFilePath(documents + "audio_dump_playback_all", cp->playbackFormat(), 2);
    m.recordDumpFile = TRVAudioFileWriter::initWithFilePath(documents + "audio_dump_record_all", cp->captureFormat(), 2);
}

void TRVAudioManager::freeAudioModuleResource() {
    std::lock_guard lock(mutex_);
    TRVAudioLog(1, "[Audio][IO][Module] freeAudioModuleResource");
    // The capture and playback devices are torn down before the snapshot is withdrawn.
    if (cpSetUp_) {
        const auto cp = TRVAudioCPManager::sharedInstance();
        cp->destoryAudioCapture();
        cp->destoryAudioPlayback();
        cp->destoryAudioCP();
        cpSetUp_ = false;
    }
    const auto param = audioModuleParam_;
    if (param && param->audioLoopMonitorOpen()) {
        // The loop monitor's delegate is cleared before the monitor is destroyed.
        TRVAudioLoopMonitor::shareInstance()->setDelegate({});
        TRVAudioLoopMonitor::shareInstance()->audioLoopMonitorDestory();
    }
    if (param && param->audioVolumeMonitorOpen()) TRVAudioVolumeMonitor::shareInstance()->audioVolumeMonitorDestory();
    // After the exchange, module() yields null, or the kept recording module below. An audio
    // thread that already holds the old snapshot keeps its objects alive until it lets go.
    const auto previous = module_.exchange(nullptr);
    if (previous) {
        // A call recording carried across a reset keeps its mixer and recorder.
        if (isReseting_.load() && previous->callRecord && previous->callRecord->isRecording()) {
            // The kept module holds only the record mixer and recorder. The next set-up picks them
            // up through module().
            auto kept = std::make_shared<Module>();
            kept->recordMixer = previous->recordMixer;
            kept->callRecord = previous->callRecord;
            module_.store(std::move(kept));
        }
        // Dump files are finished only after the snapshot is withdrawn.
        for (const auto& dump : {previous->sendDumpFile, previous->playbackDumpFile, previous->recordDumpFile}) {
            if (dump) dump->finishWrite();
        }
    }
    if (const auto d = deviceStateDelegate_.load().lock()) d->onTRVAudioModuleFreeComplete();
}

void TRVAudioManager::onCaptured(AudioBufferList& list, uint32_t frames) {
    TRVAudioLoopMonitor::shareInstance()->audioCaptureLoopMonitor(&list, frames);
    // The loop monitor sees every block, including an empty list.
    if (list.mBuffers.empty()) return;
    const auto data = dataDelegate_.load().lock();
    uint32_t n = data ? data->onAudioModuleCaptured(list, frames) : frames;
    // The delegate cannot claim more frames than the buffer holds.
    const auto m = module();
    // The frame size comes from the send mixer's format, or 2 bytes without one. For example, with
    // 2 bytes a frame and a 960-byte first buffer, a delegate that answers 512 is cut to 480. A
    // delegate answer of 0 ends the road here.
    const uint32_t bytesPerFrame = m && m->sendMixer ? m->sendMixer->outputFormat().mBytesPerFrame : 2;
    if (bytesPerFrame) n = std::min(n, list.mBuffers[0].mDataByteSize / bytesPerFrame);
    if (n == 0) return;
    // Both rings store the raw captured block before the send mixer overwrites the list with the
    // send mix.
    if (m && m->earBackInput) m->earBackInput->storeAudioEarBackData(list);
    if (m && m->audioCaptureInput) m->audioCaptureInput->storeAudioCaptureData(list);
    // The pull fills the same list in place, so the dump, the encoder delegate and the recorder
    // all see the mixed send audio.
    if (m && m->sendMixer) m->sendMixer->pull(list, n);
    if (m && m->dumpFileOpen && m->sendDumpFile) m->sendDumpFile->write(list, n);
    if (data) data->onAudioModuleEncode(list, n);
    // The recorder steps run after the encoder delegate has had the list.
    if (m && m->callRecord && m->callRecord->isRecording()) {
        m->callRecord->onRequireRecordInput(list, n);
        if (m->recordMixer) m->recordMixer->pull(list, n);
        if (m->dumpFileOpen && m->recordDumpFile) m->recordDumpFile->write(list, n);
        m->callRecord->onWriter(list, n);
    }
}

void TRVAudioManager::onPlayback(AudioBufferList& list, uint32_t frames) {
    TRVAudioLoopMonitor::shareInstance()->audioPlaybackLoopMonitor(&list, frames);
    const auto m = module();
    // Without a play mixer, every buffer is zeroed, so the speaker plays silence rather than stale
    // memory.
    if (m && m->playMixer) {
        m->playMixer->pull(list, frames);
    } else {
        for (auto& b : list.mBuffers) {
            if (b.mData) std::memset(b.mData, 0, b.mDataByteSize);
        }
    }
    if (m && m->dumpFileOpen && m->playbackDumpFile) m->playbackDumpFile->write(list, frames);
    if (const auto data = dataDelegate_.load().lock()) data->onAudioModulePlayback(list, frames);
    // The recorder gets the playback block after the delegate has seen it.
    if (m && m->callRecord && m->callRecord->isRecording()) m->callRecord->onRequirePlaybackInput(list, frames);
}

void TRVAudioManager::didOutputAudioModuleUtilLog(const std::string& log, uint32_t level) {
    // Module-utility logs reach the log delegate with a "[TRV]" prefix. Nothing happens once that
    // delegate is gone.
    if (const auto d = logDelegate_.load().lock()) d->didOutputAudioModuleLog("[TRV]" + log, level);
}

void TRVAudioManager::resetAudioCapture() { TRVAudioCPManager::sharedInstance()->resetAudioCapture(); }
void TRVAudioManager::resetAudioPlayback() { TRVAudioCPManager::sharedInstance()->resetAudioPlayback(); }
// openAudioCapture acts only when set-up left capture closed, and does nothing before any set-up.
void TRVAudioManager::openAudioCapture() {
    const auto param = audioModuleParam_;
    if (param && !param->audioCaptureOpen()) TRVAudioCPManager::sharedInstance()->openAudioCapture();
}
bool TRVAudioManager::startAudioCapture() { return TRVAudioCPManager::sharedInstance()->startAudioCapture(); }
bool TRVAudioManager::stopAudioCapture() { return TRVAudioCPManager::sharedInstance()->stopAudioCapture(); }
bool TRVAudioManager::startAudioPlayback() { return TRVAudioCPManager::sharedInstance()->startAudioPlayback(); }
bool TRVAudioManager::stopAudioPlayback() { return TRVAudioCPManager::sharedInstance()->stopAudioPlayback(); }
bool TRVAudioManager::isCaptureing() { return TRVAudioCPManager::sharedInstance()->isCaptureing(); }
bool TRVAudioManager::isPlaying() { return TRVAudioCPManager::sharedInstance()->isPlaying(); }
bool TRVAudioManager::updateCaptureFormat(const AudioStreamBasicDescription& format) {
    return TRVAudioCPManager::sharedInstance()->updateCaptureFormat(format);
}
bool TRVAudioManager::updatePlaybackFormat(const AudioStreamBasicDescription& format) {
    return TRVAudioCPManager::sharedInstance()->updatePlaybackFormat(format);
}
AudioStreamBasicDescription TRVAudioManager::captureFormat() { return TRVAudioCPManager::sharedInstance()->captureFormat(); }
AudioStreamBasicDescription TRVAudioManager::playbackFormat() { return TRVAudioCPManager::sharedInstance()->playbackFormat(); }

// Ear-back uses copy-on-write. The current snapshot is copied, the copy gets the ear-back source,
// and the copy is published, so the audio threads never see a Module change under them.
void TRVAudioManager::startEarBack() {
    std::lock_guard lock(mutex_);
    TRVAudioLog(1, "[Audio][IO][Module] startEarBack");
    const auto m = module();
    if (!m || !audioModuleParam_) return;
    auto next = std::make_shared<Module>(*m);
    // The source is built with the capture-rate format and bound to the copy's play mixer.
    // onCaptured fills its ring, and the play mixer pulls from it.
    if (!next->earBackInput) {
        next->earBackInput = TRVAudioEarBackInput::initWithOutputASBD(
            TRVAudioModuleUtil::commonOutputAudioFormat(static_cast<float>(audioModuleParam_->captureSampleRate())),
            next->playMixer);
    }
    // Calling start again re-adds the existing input to the play mixer.
    next->earBackInput->addAudioMixerInput();
    module_.store(std::move(next));
}

void TRVAudioManager::stopEarBack() {
    std::lock_guard lock(mutex_);
    TRVAudioLog(1, "[Audio][IO][Module] stopEarBack");
    const auto m = module();
    if (!m || !m->earBackInput) return;
    // The input leaves the play mixer before a snapshot without the source is published.
    m->earBackInput->removeAudioMixerInput();
    auto next = std::make_shared<Module>(*m);
    next->earBackInput.reset();
    module_.store(std::move(next));
}

void TRVAudioManager::changeEarBackVolume(float volume) {
    const auto m = module();
    // Without ear-back running, a volume change is dropped and is not remembered for a later
    // start.
    if (m && m->earBackInput) m->earBackInput->changeEarBackVolume(volume);
}

bool TRVAudioManager::startRecordFilePath(const std::string& path) {
    const auto m = module();
    // This returns false when there is no module or no recorder, without trying to start.
    return m && m->callRecord && m->callRecord->startRecordFilePath(path);
}

void TRVAudioManager::stopRecord() {
    if (const auto m = module(); m && m->callRecord) m->callRecord->stopRecord();
}

std::optional<std::string> TRVAudioManager::recordingFilePath() {
    const auto m = module();
    if (!m || !m->callRecord) return std::nullopt;
    return m->callRecord->recordingFilePath();
}

TRVAudioMixerManagerPtr TRVAudioManager::playMixerManager() const {
    const auto m = module();
    return m ? m->playMixer : nullptr;
}
TRVAudioMixerManagerPtr TRVAudioManager::sendMixerManager() const {
    const auto m = module();
    return m ? m->sendMixer : nullptr;
}
TRVAudioMixerManagerPtr TRVAudioManager::recordMixerManager() const {
    const auto m = module();
    return m ? m->recordMixer : nullptr;
}
std::shared_ptr<TRVAudioCallRecord> TRVAudioManager::callRecord() const {
    const auto m = module();
    return m ? m->callRecord : nullptr;
}

// The flag is read by set-up and free to keep a running recording. It is also passed on to the
// capture-playback manager.
void TRVAudioManager::setIsReseting(bool resetting) {
    isReseting_.store(resetting);
    TRVAudioCPManager::sharedInstance()->setIsReseting(resetting);
}

void TRVAudioManager::onTRVAudioCapturingState(bool running) {
    // Each relay locks its weak delegate per call and does nothing once the delegate is gone.
    if (const auto d = runningStateDelegate_.load().lock()) d->onTRVAudioCapturingState(running);
}
void TRVAudioManager::onTRVAudioPlayingState(bool playing) {
    if (const auto d = runningStateDelegate_.load().lock()) d->onTRVAudioPlayingState(playing);
}
void TRVAudioManager::TRVAudioSessionInterruptionBegan() {
    if (const auto d = sessionDelegate_.load().lock()) d->onAudioSessionInterruptionBegan();
}
void TRVAudioManager::TRVAudioSessionInterruptionEnded() {
    if (const auto d = sessionDelegate_.load().lock()) d->onAudioSessionInterruptionEnded();
}
void TRVAudioManager::TRVAudioRouteChanged(const NSNotification& notification) {
    if (const auto d = sessionDelegate_.load().lock()) d->onAudioRouteChanged(notification);
}
void TRVAudioManager::TRVAudioMacSessionNotifyRouteChange(bool changed) {
    if (const auto d = sessionDelegate_.load().lock()) d->onTRVAudioMacSessionNotifyRouteChange(changed);
}
void TRVAudioManager::onTRVAudioCaptureInit() {
    if (const auto d = deviceStateDelegate_.load().lock()) d->onTRVAudioCaptureInit();
}
void TRVAudioManager::onTRVAudioCaptureUnInit() {
    if (const auto d = deviceStateDelegate_.load().lock()) d->onTRVAudioCaptureUnInit();
}
void TRVAudioManager::onTRVAudioCaptureInitFailed() {
    if (const auto d = deviceStateDelegate_.load().lock()) d->onTRVAudioCaptureInitFailed();
}
void TRVAudioManager::onTRVAudioPlaybackInit() {
    if (const auto d = deviceStateDelegate_.load().lock()) d->onTRVAudioPlaybackInit();
}
void TRVAudioManager::onTRVAudioPlaybackUnInit() {
    if (const auto d = deviceStateDelegate_.load().lock()) d->onTRVAudioPlaybackUnInit();
}
void TRVAudioManager::onTRVAudioPlaybackInitFailed() {
    if (const auto d = deviceStateDelegate_.load().lock()) d->onTRVAudioPlaybackInitFailed();
}
