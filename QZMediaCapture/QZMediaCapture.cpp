// Construction, the media session, the handlers given to the pipeline and the engine, take-down.

#include "QZMediaCapture/QZMediaCaptureImpl.h"
#include "QZMediaCapture/QZLivePushClaim.h"

#include "Platform/AVFoundation/AVCaptureAuthorization.h"
#include "QZBusiness/QZCDNStrategy.h"
#include "QZBusiness/QZDispatchManager.h"
#include "QZCommon/BaseUtil/QZUrlMask.h"
#include "QZCommon/DataStore/QZDataSetting.h"
#include "QZCommon/QZMediaCaptureUtils.h"
#include "QZCommon/QZSwitchClassify.h"
#include "QZLog/QZFileLog.h"
#include "QZMacro/QZServerAddress.h"
#include "QZUpdateStaticts/QZUpdateStatistics.h"
#include "TRVBasicModuleFramework/TRVDTR.h"
#include "TRVBasicModuleFramework/TRVLocationManager.h"
#include "TRVBasicModuleFramework/TRVLogger.h"
#include "TRVBasicModuleFramework/TRVMp4Recorder.h"
#include "TRVBasicModuleFramework/TRVNetworkDiagnoser.h"
#include "TRVBasicModuleFramework/TRVSpeedUploadManager.h"
#include "TRVCoder/TRVAVBaseTimer.h"
#include "TRVCoder/TRVAVSendManager.h"
#include "TRVCoder/TRVAudioCESManager.h"
#include "TRVCoder/TRVMonitorDataTransfer.h"
#include "TRVCoder/TRVSEIManager.h"
#include "TRVCoder/TRVVideoCESManager.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoManager.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleParaCtx.h"

namespace {

// Notification names observed in registerObservers.
constexpr const char* kSpeedStartNotification = "TRVSpeedStartNotification";
constexpr const char* kSpeedStopNotification = "TRVSpeedStopNotification";

// True only for restricted or denied. Not-determined and authorized both pass.
bool authorisationRefused(const AVMediaType& mediaType) {
    const AVAuthorizationStatus status = AVCaptureDeviceAuthorizationStatusForMediaType(mediaType);
    return status == AVAuthorizationStatusRestricted || status == AVAuthorizationStatusDenied;
}

} // namespace

// ------------------------------------------------------------------ construction

namespace {

// Capture objects alive in the process: the last one to go takes the console logger away.
std::atomic<int64_t> gCaptureObjects{0};

}  // namespace

// The start semaphore begins with one permit, so one push runs at a time until finishRelease
// returns the permit. The stop semaphore begins empty until pushStreamStarted signals it. The
// counter feeds the console detach in the destructor.
QZMediaCaptureImpl::QZMediaCaptureImpl(Passkey)
    : startliveStreamSemaphore_(dispatch_semaphore_create(1)),
      stopliveStreamSemaphore_(dispatch_semaphore_create(0)),
      stopLiveStreamQueue_(dispatch_queue_create("com.zembrix.stopLiveStreamQueue")),
      StatisticsQueue_(dispatch_queue_create("com.zembrix.statistics")),
      errorQueue_(dispatch_queue_create("com.zembrix.errorBlock")),
      SpeedQueue_(dispatch_queue_create("com.zembrix.speedQueue")),
      stopGroup_(dispatch_group_create()),
      SpeedGroup_(dispatch_group_create()),
      SpeedNGBGroup_(dispatch_group_create()) {
    gCaptureObjects.fetch_add(1);
    // TRVDTR is started with no value and the SDK version on every construction.
    TRVDTR::sharedDTR()->start(std::nullopt, getSDKVersionID());
}

std::shared_ptr<QZMediaCapture> QZMediaCapture::initLiveStream(const std::optional<std::string>& pushUrl) {
    return initLiveStream(pushUrl, QZLiveStreamingParaCtxConfiguration::defaultLiveStreamingConfiguration());
}

std::shared_ptr<QZMediaCapture> QZMediaCapture::initLiveStream(const std::optional<std::string>& pushUrl,
                                                               std::shared_ptr<QZVideoParaCtxConfiguration> video) {
    auto config = QZLiveStreamingParaCtxConfiguration::defaultLiveStreamingConfiguration();
    // Only the video part of the default configuration is replaced.
    config->sQZVideoParaCtx = std::move(video);
    return initLiveStream(pushUrl, std::move(config));
}

std::shared_ptr<QZMediaCapture> QZMediaCapture::initLiveStream(
    const std::optional<std::string>& pushUrl, std::shared_ptr<QZLiveStreamingParaCtxConfiguration> config) {
    // make_shared comes first because setup relies on shared_from_this and weak_from_this, which
    // do not work inside the constructor. On failure the object is destroyed on return, and its
    // destructor cleans up the file logger.
    auto capture = std::make_shared<QZMediaCaptureImpl>(QZMediaCaptureImpl::Passkey{});
    if (!capture->setup(pushUrl, std::move(config))) return nullptr;
    return capture;
}

bool QZMediaCaptureImpl::setup(const std::optional<std::string>& pushUrl,
                           std::shared_ptr<QZLiveStreamingParaCtxConfiguration> config) {
    // The configuration is stored before any check, so a null configuration is rejected only after
    // the file logger exists.
    sQZParaCtx_ = std::move(config);
    {
        std::lock_guard lock(stateMutex_);
        cdnType_ = "unknown";
        pushUrl_ = pushUrl;
        livestreamUrl_ = pushUrl.value_or(std::string());
        ngbPushUrl_.clear();
    }
    // bs_content_ is 1 for audio, 2 for video and 0 for any other type.
    if (sQZParaCtx_) {
        switch (sQZParaCtx_->eOutStreamType) {
        case QZ_HAVE_AUDIO: bs_content_.store(1); break;
        case QZ_HAVE_VIDEO: bs_content_.store(2); break;
        default: bs_content_.store(0); break;
        }
    }

    // Log files: an upload left pending by an earlier run goes first.
    auto log = QZFileLog::create();
    log->setLivestreamUrl(pushUrl.value_or(std::string()));
    log->setPrivateConfig(sQZParaCtx_ && sQZParaCtx_->privateConfig);
    {
        std::lock_guard lock(modulesMutex_);
        fileLog_ = log;
    }
    // An upload is started only when the tag is 1 and the configuration is not private.
    // logUploadStarted_ then tells unInit and the destructor to leave cleanup to the upload.
    if (QZDataSetting::uploadLogTag() == 1) {
        if (sQZParaCtx_ && sQZParaCtx_->privateConfig) {
            QZLogInfo("私有化SDK不做日志上传1");
        } else {
            logUploadStarted_.store(true);
            log->uploadLogFile(nullptr);
        }
    }
    log->presetTraceLog();

    // checkParam runs only when a configuration exists. Failure returns after the logger is
    // installed, and the destructor removes it.
    if (!sQZParaCtx_ || !QZSwitchClassify::shareInstance()->checkParam(*sQZParaCtx_)) {
        QZLogError("---参数不合法，直播类初始化失败---");
        return false;
    }
    QZLogInfo("---直播类初始化---");

    // Observers are registered only for a valid configuration. They hold the object weakly, so
    // notifications after destruction are ignored.
    registerObservers();
    TRVLocationManager::shareInstance()->needUseLocation();

    // Level 1 logs as an error, 2 as a warning and any other level as info.
    mediaCallback_ = [](int level, const std::string& text) {
        switch (level) {
        case 1: QZLogError("livestream:::::%s", text.c_str()); break;
        case 2: QZLogWarn("livestream:::::%s", text.c_str()); break;
        default: QZLogInfo("livestream:::::%s", text.c_str()); break;
        }
    };

    if (!setupMediaSession()) {
        QZLogError("音视频采集编码模块初始化失败...");
        return false;
    }

    if (sQZParaCtx_->eOutStreamType != QZ_HAVE_AUDIO) {
        const auto module = videoModule();
        // The camera's zoom range; other inputs do not zoom.
        maxZoomScale_.store(module ? module->getMaxZoomScale() : 1.0);
        if (module) {
            zoomScale_.store(module->videoModuleParaCtx()->zoomScale());
            flash_.store(module->videoModuleParaCtx()->isFlashOn());
        }
        std::weak_ptr<TRVVideoCESManager> weakVideo = videoEncodeManager();
        // Holds the encoder weakly, so a call does nothing once the encoder has no other owner.
        resolutionCallBack_ = [weakVideo](uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate) {
            if (const auto video = weakVideo.lock()) video->resetVideoStreamingQuality(width, height, fps, bitrate);
        };
    }

    QZSwitchClassify::shareInstance()->LogOutToConsole(*sQZParaCtx_);
    // TRVSEIManager is process-wide, so its baseline is left alone while another object holds the
    // push claim.
    if (!QZLivePushClaim::heldByOther(this)) {
        TRVSEIManager::shareInstance()->setSyncTimestampBaseline(sQZParaCtx_->syncTimestampBaseline);
    }
    return true;
}

// Video comes first: camera permission, capture module, encoder. Then the microphone check, module
// audio capture, the audio encoder, and finally the monitor callback. Any failure returns false,
// and each part is stored only after it succeeds.
bool QZMediaCaptureImpl::setupMediaSession() {
    const int32_t hardware = sQZParaCtx_->eHaraWareEncType;
    // QZ_HRD_AV enables both hardware paths. For example, QZ_HRD_VIDEO gives hardware video and
    // software audio.
    const bool isUseHwVideo = hardware == QZ_HRD_VIDEO || hardware == QZ_HRD_AV;
    const bool isUseHwAudio = hardware == QZ_HRD_AUDIO || hardware == QZ_HRD_AV;
    const int32_t type = sQZParaCtx_->eOutStreamType;
    std::weak_ptr<QZMediaCaptureImpl> weakSelf = weak_from_this();
    // Both encoders get the same handler, and pushStreamStarted ignores the second call because
    // isLiving_ is already true.
    const auto startHandler = [weakSelf] {
        if (const auto self = weakSelf.lock()) self->pushStreamStarted();
    };
    const auto headWaitingHandler = [weakSelf] {
        if (const auto self = weakSelf.lock()) self->rtmpHeadWaiting_.fetch_add(1);
    };

    if (type != QZ_HAVE_AUDIO) {
        // Camera permission is required for every type except audio-only.
        if (authorisationRefused(AVMediaTypeVideo)) {
            QZLogError("SDK没有相机权限");
            return false;
        }
        auto context = QZSwitchClassify::shareInstance()->videoParaCtxToVideoModuleCtx(*sQZParaCtx_->sQZVideoParaCtx);
        auto module = context ? TRVVideoManager::initWithParaCtx(context, weak_from_this()) : nullptr;
        // Fails if either the context conversion or the module init returns null. Nothing is
        // stored on that path.
        if (!module) return false;
        module->setDelegate(weak_from_this());
        module->setPpDelegate(weak_from_this());
        module->setLogDelegate(weak_from_this());
        QZLogInfo("视频采集模块初始化成功...");
        auto video = TRVVideoCESManager::initWithVideoConfiguration(sQZParaCtx_->sQZVideoParaCtx, isUseHwVideo);
        if (!video) return false;
        video->setStartHandler(startHandler);
        video->setHeadWaitingHandler(headWaitingHandler);
        // The lock is held to the end of the block, covering both stores.
        std::lock_guard lock(modulesMutex_);
        manager_ = std::move(module);
        videoEncodeManager_ = std::move(video);
    }

    // The microphone is asked for before anything touches it.
    const bool microphoneRefused = authorisationRefused(AVMediaTypeAudio);
    if (type != QZ_HAVE_VIDEO && microphoneRefused) {
        QZLogError("SDK没有麦克风权限");
        return false;
    }
    // sQZAudioParaCtx is dereferenced for every stream type, so the configuration must carry an
    // audio context. Module capture is set up whenever external capture is off, video-only
    // included.
    const bool moduleAudio = !sQZParaCtx_->sQZAudioParaCtx->isUseExternalCapture;
    if (moduleAudio) {
        const auto audioModule = TRVAudioManager::sharedInstance();
        audioModule->setupAudioCaptureWithParaCtx(
            QZSwitchClassify::shareInstance()->audioParaCtxToAudioModuleCtx(*sQZParaCtx_->sQZAudioParaCtx), weak_from_this(),
            weak_from_this());
        audioModule->setSessionDelegate(weak_from_this());
        // Tells unInit to free the shared audio module's resources, once.
        audioModuleSetUp_.store(true);
        QZLogInfo("音频采集模块初始化成功...");
    }
    if (type != QZ_HAVE_VIDEO) {
        auto audio = TRVAudioCESManager::initWithAudioEncode(isUseHwAudio, *sQZParaCtx_->sQZAudioParaCtx);
        if (!audio) return false;
        audio->setStartHandler(startHandler);
        audio->setHeadWaitingHandler(headWaitingHandler);
        std::lock_guard lock(modulesMutex_);
        audioEncodeManager_ = std::move(audio);
    }
    // The callback holds the object strongly. unInit clears it unless another object holds the
    // push claim.
    if (moduleAudio) {
        // Installed last, so that a construction that fails leaves no callback holding the object.
        TRVMonitorDataTransfer::shareInstance()->setAudioCaptureMonitorCallBack(
            [self = shared_from_this()] { self->audioCaptureMonitorCallBack(); });
    }
    QZLogInfo("音视频采集-编码模块初始化成功...");
    return true;
}

// The delegate is told on the main queue, holding the object weakly. The reset runs now on the
// calling thread, so it can happen before the delegate hears.
void QZMediaCaptureImpl::audioCaptureMonitorCallBack() {
    QZLogError("触发音频采集监控回调时,重置音频设备");
    std::weak_ptr<QZMediaCaptureImpl> weakSelf = weak_from_this();
    dispatch_async(dispatch_get_main_queue(), [weakSelf] {
        const auto self = weakSelf.lock();
        if (!self) return;
        if (const auto delegate = self->audioCaptureDelegate()) delegate->QZavAudioSession_20s_NoData();
    });
    TRVAudioManager::sharedInstance()->resetAudioCapture();
}

// Tokens are collected before locking, so addObserver never runs under observersMutex_. They are
// appended, and removeObservers removes them all.
void QZMediaCaptureImpl::registerObservers() {
    std::weak_ptr<QZMediaCaptureImpl> weakSelf = weak_from_this();
    const auto center = NSNotificationCenter::defaultCenter();
    std::vector<NSNotificationObserverToken> tokens;
    tokens.push_back(center->addObserver(TRVNotifyLocatationManager, [weakSelf](const NSNotification& note) {
        if (const auto self = weakSelf.lock()) self->locationNotification(note);
    }));
    tokens.push_back(center->addObserver(kSpeedStartNotification, [weakSelf](const NSNotification&) {
        if (const auto self = weakSelf.lock()) self->speedStartNotification();
    }));
    tokens.push_back(center->addObserver(kSpeedStopNotification, [weakSelf](const NSNotification&) {
        if (const auto self = weakSelf.lock()) self->speedStopNotification();
    }));
    std::lock_guard lock(observersMutex_);
    observers_.insert(observers_.end(), tokens.begin(), tokens.end());
}

// The swap under the lock empties the list, so the second of the calls made by unInit and the
// destructor finds nothing to remove.
void QZMediaCaptureImpl::removeObservers() {
    std::vector<NSNotificationObserverToken> tokens;
    {
        std::lock_guard lock(observersMutex_);
        tokens.swap(observers_);
    }
    const auto center = NSNotificationCenter::defaultCenter();
    for (const auto& token : tokens) center->removeObserver(token);
}

// ------------------------------------------------------------------ take-down

void QZMediaCaptureImpl::unInitLiveStream() {
    // Only the first call acts. A running push is stopped and unInit runs when its release ends;
    // with nothing running, unInit runs at once.
    QZLogInfo("---实例资源释放---");
    {
        // From here on no start may turn into a push, so what runs now is all there is to stop.
        std::lock_guard lock(modulesMutex_);
        if (unInitRequested_) return;
        unInitRequested_ = true;
    }
    std::weak_ptr<QZMediaCaptureImpl> weakSelf = weak_from_this();
    // The stop runs this at the end of the release, or right away when stopLiveStreamSync cannot
    // stop the push. The weak capture lets the object go meanwhile.
    auto release = [weakSelf] {
        if (const auto self = weakSelf.lock()) self->unInit();
    };
    if (!isLiving_.load() && !currentSession()) {
        unInit();
        return;
    }
    // The result is ignored because the block runs either way, now or when the release finishes.
    stopLiveStreamSync(release);
}

void QZMediaCaptureImpl::unInit() {
    // exchange lets only the first caller, from unInitLiveStream directly or through a release
    // completion, do the teardown.
    if (unInitDone_.exchange(true)) return;
    std::shared_ptr<TRVVideoManager> module;
    std::shared_ptr<QZFileLog> log;
    std::shared_ptr<QZDispatchManager> dispatch;
    std::shared_ptr<QZCDNStrategy> strategy;
    std::shared_ptr<TRVVideoCESManager> video;
    std::shared_ptr<TRVAudioCESManager> audio;
    {
        // A push or a release that still runs holds its own references; the object's mutexes
        // live as long as the object.
        std::lock_guard lock(modulesMutex_);
        // Set again for calls that reach unInit without going through unInitLiveStream.
        unInitRequested_ = true;
        module = std::move(manager_);
        video = std::move(videoEncodeManager_);
        audio = std::move(audioEncodeManager_);
        log = std::move(fileLog_);
    }
    // The GPU cache is cleaned while this function still holds a reference to the module.
    if (module) module->cleanGPUCache();
    module.reset();
    {
        std::shared_ptr<TRVAudioFileReaderInput> music;
        {
            std::lock_guard lock(musicMutex_);
            music = std::move(audioFileInput_);
        }
        // The music input is stopped outside musicMutex_.
        if (music) music->stop();
    }
    // exchange makes the shared audio module free its resources at most once.
    if (audioModuleSetUp_.exchange(false)) TRVAudioManager::sharedInstance()->freeAudioModuleResource();
    video.reset();
    audio.reset();
    {
        std::lock_guard lock(stateMutex_);
        dispatch = std::move(ngbUrl_);
        strategy = std::move(cdnStrategy_);
    }
    dispatch.reset();
    strategy.reset();

    // There are three cases. Private configuration: no new upload. Tag 1: upload, then clean in
    // its completion. Otherwise: clean at once, settling the queue before and after.
    if (log) {
        bool uploading = logUploadStarted_.load();
        if (QZDataSetting::uploadLogTag() == 1) {
            if (sQZParaCtx_->privateConfig) {
                QZLogInfo("私有化SDK不做日志上传2");
            } else {
                // The upload keeps the log-file object until its completion has cleaned up.
                uploading = true;
                // The completion captures log, which keeps the object until fileClean has run.
                log->uploadLogFile([log](bool) { log->fileClean(); });
            }
        } else {
            // The file logger may still be being registered on the log-file queue.
            settleLogFileWork(log);
            log->fileClean();
        }
        // Waits for queued file bookkeeping only when no upload was started, earlier or here.
        if (!uploading) settleLogFileWork(log);
    }

    // The error block and the monitor belong to another object's push while that one is live.
    if (!QZLivePushClaim::heldByOther(this)) {
        QZMediaCaptureUtils::setErrorBlock(nullptr);
        TRVMonitorDataTransfer::shareInstance()->setAudioCaptureMonitorCallBack(nullptr);
    }
    removeObservers();
}

// Does nothing, and never calls completion, unless the tag is 1, the configuration is not private
// and a file logger exists.
void QZMediaCaptureImpl::uploadLogFile(UploadLogCompletion completion) {
    if (QZDataSetting::uploadLogTag() != 1) return;
    if (sQZParaCtx_->privateConfig) {
        QZLogInfo("私有化SDK不做日志上传3");
        return;
    }
    const auto log = fileLog();
    if (!log) return;
    // Marks the upload so unInit and the destructor leave cleanup to it.
    logUploadStarted_.store(true);
    log->uploadLogFile([completion = std::move(completion)](bool success) {
        if (completion) completion(success);
    });
}

// The log-file object records its files on its own queue; that bookkeeping is local and short,
// and must not outlive the object's owner into the end of the process.
void QZMediaCaptureImpl::settleLogFileWork(const std::shared_ptr<QZFileLog>& log) {
    // dispatch_sync with an empty block returns only once that block has run on the queue. It must
    // not be called from that queue.
    dispatch_sync(log->operationQueue(), [] {});
}

// Out of line: the interface's virtual table lives here.
QZMediaCapture::~QZMediaCapture() = default;

// The destructor unregisters observers, cleans a logger that unInit never took, destroys the
// engine, and releases the push claim. It then resets the process-wide services unless another
// object's push still holds them.
QZMediaCaptureImpl::~QZMediaCaptureImpl() {
    // Runs last, whichever way the destructor returns: once the last object has gone, the library's
    // remaining work (queues finishing, an upload) writes nothing to the application's console.
    struct ConsoleRelease {
        ~ConsoleRelease() {
            // fetch_sub returns the previous count, so 1 means this was the last capture object.
            if (gCaptureObjects.fetch_sub(1) == 1) QZFileLog::detachConsole();
        }
    } consoleRelease;
    removeObservers();
    // fileLog_ is still set only when unInit never ran, since unInit moves it out. Cleanup is
    // skipped when an upload owns it.
    if (fileLog_ && !logUploadStarted_.load()) {
        // A construction that failed: its file logger must not stay registered for the process.
        settleLogFileWork(fileLog_);
        fileLog_->fileClean();
        settleLogFileWork(fileLog_);
    }
    dispatch_semaphore_signal(startliveStreamSemaphore_);
    dispatch_semaphore_signal(stopliveStreamSemaphore_);
    {
        std::lock_guard lock(m_mutex_livestream);
        // The engine is torn down under m_mutex_livestream, only if one exists.
        if (mediaLiveStream_) {
            mediaLiveStream_->UnitOutMedia();
            DestroyMediaLiveStream(mediaLiveStream_);
        }
    }
    // The claim is released before heldByOther is asked, so this object's own claim does not
    // count.
    QZLivePushClaim::release(this);
    // Another capture object's live push still runs on the process-wide services.
    if (QZLivePushClaim::heldByOther(this)) return;
    // The next capture object starts with fresh process-wide services; the audio module stays.
    TRVNetworkDiagnoser::destoryInstance();
    TRVSpeedUploadManager::destoryInstance();
    TRVAVSendManager::destoryInstance();
    TRVMonitorDataTransfer::destoryInstance();
    TRVAVBaseTimer::destoryInstance();
    TRVSEIManager::destoryInstance();
    QZServerAddress::destoryInstance();
    QZSwitchClassify::destoryInstance();
}

// ------------------------------------------------------------------ accessors

NSNotificationObject QZMediaCaptureImpl::notificationObject() {
    // Wraps the object as a shared QZMediaCapture. This requires the object to be owned by a
    // shared_ptr, as initLiveStream ensures.
    return NSNotificationObject(std::shared_ptr<QZMediaCapture>(shared_from_this()));
}

// Each accessor returns a copy of the pointer taken under the lock, so callers keep a working
// reference even after unInit moves the member out.
std::shared_ptr<TRVVideoCESManager> QZMediaCaptureImpl::videoEncodeManager() const {
    std::lock_guard lock(modulesMutex_);
    return videoEncodeManager_;
}

std::shared_ptr<TRVAudioCESManager> QZMediaCaptureImpl::audioEncodeManager() const {
    std::lock_guard lock(modulesMutex_);
    return audioEncodeManager_;
}

std::shared_ptr<TRVVideoManager> QZMediaCaptureImpl::videoModule() const {
    std::lock_guard lock(modulesMutex_);
    return manager_;
}

std::shared_ptr<QZFileLog> QZMediaCaptureImpl::fileLog() const {
    std::lock_guard lock(modulesMutex_);
    return fileLog_;
}

QZMediaCaptureImpl::PushSessionPtr QZMediaCaptureImpl::currentSession() const {
    // Null between pushes, since finishRelease clears it.
    std::lock_guard lock(stateMutex_);
    return session_;
}

// Dereferences sQZParaCtx_ unchecked, so it needs a configuration set by setup.
int32_t QZMediaCaptureImpl::streamType() const { return sQZParaCtx_->eOutStreamType; }

std::shared_ptr<QZAudioCaptureDelegate> QZMediaCaptureImpl::audioCaptureDelegate() const {
    std::lock_guard lock(blocksMutex_);
    // Null once the delegate has gone.
    return audioCaptureDelegate_.lock();
}

void QZMediaCaptureImpl::setAudioCaptureDelegate(std::weak_ptr<QZAudioCaptureDelegate> delegate) {
    std::lock_guard lock(blocksMutex_);
    audioCaptureDelegate_ = std::move(delegate);
}

std::optional<std::string> QZMediaCaptureImpl::pushUrl() const {
    std::lock_guard lock(stateMutex_);
    return pushUrl_;
}

void QZMediaCaptureImpl::setPushUrl(const std::optional<std::string>& pushUrl) {
    // A URL that checkPushUrl rejects is ignored without any report.
    if (!checkPushUrl(pushUrl, nullptr)) return;
    {
        std::lock_guard lock(stateMutex_);
        pushUrl_ = pushUrl;
    }
    if (const auto log = fileLog()) log->setLivestreamUrl(*pushUrl);
    // The URL is masked before it is logged.
    QZLogInfo("---设置推流地址:%s---", QZMaskPushUrl(*pushUrl).c_str());
}

QZMediaCaptureImpl::LiveStreamErrorBlock QZMediaCaptureImpl::onLiveStreamError() const {
    // Blocks are returned as copies, so callers invoke them without holding blocksMutex_.
    std::lock_guard lock(blocksMutex_);
    return onLiveStreamError_;
}

void QZMediaCaptureImpl::setOnLiveStreamError(LiveStreamErrorBlock block) {
    std::lock_guard lock(blocksMutex_);
    onLiveStreamError_ = std::move(block);
}

QZMediaCaptureImpl::RecordErrorBlock QZMediaCaptureImpl::onRecordError() const {
    std::lock_guard lock(blocksMutex_);
    return onRecordError_;
}

void QZMediaCaptureImpl::setOnRecordError(RecordErrorBlock block) {
    std::lock_guard lock(blocksMutex_);
    onRecordError_ = std::move(block);
}

QZMediaCaptureImpl::StatisticInfoBlock QZMediaCaptureImpl::onStatisticInfoGot() const {
    std::lock_guard lock(blocksMutex_);
    return onStatisticInfoGot_;
}

void QZMediaCaptureImpl::setOnStatisticInfoGot(StatisticInfoBlock block) {
    std::lock_guard lock(blocksMutex_);
    onStatisticInfoGot_ = std::move(block);
}
