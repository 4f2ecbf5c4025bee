#pragma once
// The capture object as the library builds it: the application's interface (QZMediaCapture)
// implemented over the media modules, whose delegate it is. Internal: not installed; tests that
// drive the media callbacks or read the object's state include it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "QZMediaCapture/QZMediaCapture.h"

#include "Audio/TRVAudioModule/TRVAudioFileReaderInput.h"
#include "Audio/TRVAudioModule/TRVAudioManager.h"
#include "LiveStreaming/src/nMediaLiveStreaming.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/NSNotificationCenter.h"
#include "QZMediaCapture/QZMediaCaptureDefine.h"
#include "TRVBasicModuleFramework/TRVSpeed.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleDelegate.h"

class QZCDNStrategy;
class QZConnectResult;
class QZDispatchManager;
class QZFileLog;
class QZUpdateStatistics;
class QZUserLocation;
class TRVAudioCESManager;
class TRVMp4Recorder;
class TRVVideoCESManager;
class TRVVideoManager;

class QZMediaCaptureImpl final : public QZMediaCapture,
                                 public TRVVideoModuleDelegate,
                                 public TRVVideoModulePreProcessorDelegate,
                                 public TRVVideoModuleLogDelegate,
                                 public TRVAudioModuleDelegate,
                                 public TRVAudioModuleSessionDelegate,
                                 public TRVAudioManagerLogDelegate,
                                 public TRVAudioFileReaderInputDelegate,
                                 public std::enable_shared_from_this<QZMediaCaptureImpl> {
    struct Passkey {};
    friend class QZMediaCapture;  // the factories

public:
    // How long a start waits for the dispatch answer and the work it asks for.
    static constexpr uint64_t kDispatchWaitNs = 15 * NSEC_PER_SEC;
    // Statistics samples per report.
    static constexpr int32_t kStatisticsFrequency = 60;

    // The library's object behind an application's capture object.
    static std::shared_ptr<QZMediaCaptureImpl> of(const std::shared_ptr<QZMediaCapture>& capture) {
        return std::static_pointer_cast<QZMediaCaptureImpl>(capture);
    }

    explicit QZMediaCaptureImpl(Passkey);
    ~QZMediaCaptureImpl() override;

    // ---- the application's calls ----
    void startLiveStream(CompletionBlock completion) override;
    void startSpeedCalc(const std::string& url, SpeedSuccessBlock success, std::function<void()> fail) override;
    void stopSpeedCalc() override;
    void setSpeedCacl(int64_t count, uint64_t capacity) override;
    void stopLiveStream(CompletionBlock completion) override;
    void unInitLiveStream() override;
    void uploadLogFile(UploadLogCompletion completion) override;
    bool checkIsLiving() const override { return isLiving_.load(); }
    void startVideoPreview(const std::shared_ptr<UIView>& container) override;
    void pauseVideoPreview() override;
    void resumeVideoPreview() override;
    void setBitrate(int32_t bitrate, int32_t fps, int32_t cameraOrientation) override;
    bool switchVideoStreamingQuality(int32_t quality, std::function<void(int32_t quality)> block) override;
    int32_t switchCamera(std::function<void(int32_t position)> block) override;
    void setFilterType(int32_t type) override;
    void setSmoothFilterIntensity(float intensity) override;
    void setWhiteningFilterIntensity(float intensity) override;
    void adjustExposure(double exposure) override;
    void setOnZoomScaleValueChanged(std::function<void(double scale)> block) override;
    double getMaxZoomScale() override;
    void setZoomScale(double scale) override;
    void setFlash(bool on) override;
    void snapShotWithCompletionBlock(SnapshotBlock block) override;
    void addGraffiti(std::shared_ptr<UIImage> image, CGRect rect, int32_t location) override;
    void addWaterMark(std::shared_ptr<UIImage> image, CGRect rect, int32_t location) override;
    void addDynamicWaterMarks(std::vector<std::shared_ptr<UIImage>> images, uint32_t fpsCount, bool loop, CGRect rect,
                              int32_t location) override;
    void closePreviewWaterMark(bool close) override;
    void closePreviewDynamicWaterMark(bool close) override;
    void cleanWaterMark() override;
    bool changeIsFrontPreViewMirrored() override;
    bool changeIsFrontCodeMirrored() override;
    void pauseVideoLiveStream() override;
    void resumeVideoLiveStream() override;
    bool pauseAudioLiveStream() override;
    bool resumeAudioLiveStream() override;
    bool startRecord(const std::string& path, int32_t videoStreamingQuality) override;
    bool stopRecord() override;
    bool startPlayMusic(const std::string& path, bool enableSignleFileLooped) override;
    bool stopPlayMusic() override;
    bool pausePlayMusic() override;
    bool resumePlayMusic() override;
    void setMixIntensity(int32_t level) override;
    void setExternalCaptureSampleBufferCallback(SampleBufferCallback callback) override;
    void externalInputSampleBuffer(const CMSampleBufferRef& sampleBuffer) override;
    void setExternalCaptureAudioRawData(AudioRawDataCallback callback) override;
    void externalInputAudioBufferList(AudioBufferList& bufferList, int64_t inNumberFrames) override;
    void updateCutomStatistics(const std::optional<NSDictionary>& dictionary) override;
    NSErrorPtr sendCustomData(const std::shared_ptr<QZCustomDataObject>& data) override;
    void setTraceLevel(int32_t level) override;
    void isLogToFile(bool flag) override;
    uint64_t currentSyncTimestamp() const override;
    uint64_t currentStreamTimestamp() const override;
    std::shared_ptr<QZAudioCaptureDelegate> audioCaptureDelegate() const override;
    void setAudioCaptureDelegate(std::weak_ptr<QZAudioCaptureDelegate> delegate) override;
    std::optional<std::string> pushUrl() const override;
    void setPushUrl(const std::optional<std::string>& pushUrl) override;
    LiveStreamErrorBlock onLiveStreamError() const override;
    void setOnLiveStreamError(LiveStreamErrorBlock block) override;
    RecordErrorBlock onRecordError() const override;
    void setOnRecordError(RecordErrorBlock block) override;
    StatisticInfoBlock onStatisticInfoGot() const override;
    void setOnStatisticInfoGot(StatisticInfoBlock block) override;
    bool isGoDirectCDN() const override { return isGoDirectCDN_.load(); }
    void setIsGoDirectCDN(bool value) override { isGoDirectCDN_.store(value); }
    bool flash() const override { return flash_.load(); }
    double maxZoomScale() const override { return maxZoomScale_.load(); }
    double zoomScale() const override { return zoomScale_.load(); }

    // The stream-content mask the statistics carry: 0 both media present, 1 video missing, 2 audio
    // missing, 3 both missing.
    uint64_t bsContent() const { return bs_content_.load(); }
    const std::shared_ptr<QZLiveStreamingParaCtxConfiguration>& configuration() const { return sQZParaCtx_; }

    // ---- the media modules' callbacks ----
    void didOutputVideoModuleEncodePixelBuffer(const CVPixelBufferRef& pixelBuffer, CMTime frameTime) override;
    void didOutputVideoModuleEncodeSampleBuffer(const CMSampleBufferRef& sampleBuffer);
    void didOutputVideoModulePreProcessorSampleBuffer(const CMSampleBufferRef& sampleBuffer) override;
    void disOutputVideoModuleLog(const std::string& log) override;
    // Audio module (data, session, log and music-reader callbacks).
    void onAudioModuleEncode(AudioBufferList& bufferList, uint32_t inNumberFrames) override;
    uint32_t onAudioModuleCaptured(AudioBufferList& bufferList, uint32_t inNumberFrames) override;
    void onAudioModulePlayback(AudioBufferList& bufferList, uint32_t inNumberFrames) override;
    void didOutputAudioModuleLog(const std::string& log, uint32_t level) override;
    void onAudioSessionInterruptionBegan() override;
    void onAudioSessionInterruptionEnded() override;
    void onAudioRouteChanged(const NSNotification& notification) override;
    void onAudioFileReaderInputTaskComplete(uint64_t index) override;

private:
    // The state one push shares between its start, its error handling, its stop and its release.
    struct PushSession {
        std::shared_ptr<QZMediaCaptureImpl> owner;  // keeps the capture object until the release ends
        std::shared_ptr<TRVVideoCESManager> videoManager;
        std::shared_ptr<TRVAudioCESManager> audioManager;
        // Error handling (counted by the managers' stop completions, read on the error queue).
        std::atomic<int32_t> stoppedCount{0};
        std::atomic<bool> audioStopped{false};
        std::atomic<bool> videoStopped{false};
        bool pushFailed = false;     // error queue only
        bool errorReported = false;  // error queue only
        // A stop was asked for; pipeline errors from then on are the stop's, not the application's.
        std::atomic<bool> stopRequested{false};
        // Guarded by the capture object's stateMutex_.
        bool releaseStarted = false;
        bool released = false;
        std::vector<std::function<void()>> releaseCompletions;
        // Held while the start brings the pipeline up: a stop waits for it.
        std::mutex startMutex;
    };
    using PushSessionPtr = std::shared_ptr<PushSession>;
    using ResultBlock = std::function<void(bool ok, const NSErrorPtr& error)>;

    bool setup(const std::optional<std::string>& pushUrl, std::shared_ptr<QZLiveStreamingParaCtxConfiguration> config);
    bool setupMediaSession();
    void audioCaptureMonitorCallBack();
    void registerObservers();
    void removeObservers();
    void unInit();
    void settleLogFileWork(const std::shared_ptr<QZFileLog>& log);
    std::shared_ptr<TRVVideoCESManager> videoEncodeManager() const;
    std::shared_ptr<TRVAudioCESManager> audioEncodeManager() const;
    std::shared_ptr<TRVVideoManager> videoModule() const;
    std::shared_ptr<QZFileLog> fileLog() const;
    PushSessionPtr currentSession() const;
    int32_t streamType() const;

    // Start road.
    void createMediaLiveStreamWithErrorBlock(ResultBlock block);
    bool checkPushUrl(const std::optional<std::string>& url, NSErrorPtr* error) const;
    void GSLBDispatch(const std::string& url, ResultBlock block);
    void gslbAnswer(const std::shared_ptr<QZDispatchManager>& dispatch, int32_t rule,
                    const dispatch_semaphore_t& semaphore);
    void startNetworkDiagnoser(const nlohmann::json& rules);
    // `failWhenEmpty`: a test that finds no candidate calls `fail` (the start road waits on it);
    // otherwise it ends silently.
    void internalSpeed(const std::shared_ptr<QZDispatchManager>& dispatch, SpeedSuccessBlock success,
                       std::function<void()> fail, bool failWhenEmpty = false);
    void internalSpeedArray(const std::vector<TRVSpeed>& candidates, const std::string& ngb, SpeedSuccessBlock success,
                            std::function<void()> fail, bool failWhenEmpty);
    void didNetworkConnectChanged();
    // A recent speed-test result for `url` that the start may push to instead of dispatching.
    bool useSpeedResult(const std::string& url);
    void liveStreamingToServerBlock(ResultBlock block);
    void pushParam(ResultBlock block);
    // 0 when the server answered; otherwise 1 and, when `cause` is given, why (an errno).
    int32_t CheckRtmpUrlIsValid(const std::string& url, std::shared_ptr<const NSError>* cause = nullptr);
    void createInitMediaLiveStreamBlock(ResultBlock block);
    void sendRtmpCheckUrl(bool opened, const std::string& peerAddress);
    void startBlock(bool ok, const NSErrorPtr& error, const CompletionBlock& completion);
    void speedStartNotification();
    void speedStopNotification();
    // The notifications name the object as the application holds it.
    NSNotificationObject notificationObject();

    // Going live, stop, release, pipeline errors.
    void pushStreamStarted();
    void installErrorBlock(const PushSessionPtr& session);
    // setTraceLevel without the application's console choice: the library's own level changes.
    void applyTraceLevel(int32_t level);
    void handlePipelineError(const PushSessionPtr& session, const NSErrorPtr& error);
    void pipelineErrorVerdict(const PushSessionPtr& session, const NSErrorPtr& error, bool isInitError);
    void stopLiveStreamWhenErrorHappened(const PushSessionPtr& session, bool isInitError);
    void internalStopLiveStream(const PushSessionPtr& session, CompletionBlock stopCompletion,
                                std::function<void()> releaseCompletion);
    bool stopLiveStreamSync(std::function<void()> block);
    void ReleaseMediaLiveStream(const PushSessionPtr& session, std::function<void()> block);
    void finishRelease(const PushSessionPtr& session);
    void destroyEngine();
    // The cause beneath the engine's last failure (null without an engine or a known cause).
    std::shared_ptr<const NSError> engineErrorCause();

    // Statistics.
    void initStatistics();
    void setStatistics();
    bool getStatisticInfo(QZStatistics* record);
    void closeStatistics();
    void locationNotification(const NSNotification& notification);

    // Recording. endsRecording: the recording ends here (not a restart for a new frame size).
    bool stopRecording(bool endsRecording);
    // The recorder's error block: ends the recording when that recorder is still the current one
    // and hands the error to the application.
    void recordFailed(const std::weak_ptr<TRVMp4Recorder>& recorder, const NSErrorPtr& error);
    std::string nextRecordFileName(const std::string& base, int64_t* index) const;

    // ---- configuration and modules ----
    std::shared_ptr<QZLiveStreamingParaCtxConfiguration> sQZParaCtx_;
    mutable std::mutex modulesMutex_;  // the module pointers and unInitRequested_
    std::shared_ptr<TRVVideoManager> manager_;
    std::shared_ptr<TRVVideoCESManager> videoEncodeManager_;
    std::shared_ptr<TRVAudioCESManager> audioEncodeManager_;
    std::shared_ptr<QZFileLog> fileLog_;
    bool unInitRequested_ = false;  // no new push may start
    std::atomic<bool> logUploadStarted_{false};
    std::atomic<bool> unInitDone_{false};

    // ---- engine ----
    std::mutex m_mutex_livestream;  // guards mediaLiveStream_
    std::unique_ptr<IMediaLiveStream> mediaLiveStream_;
    MediaLiveStreamLogBlock mediaCallback_;
    MediaLiveStreamQosBlock resolutionCallBack_;

    // ---- push state ----
    dispatch_semaphore_t startliveStreamSemaphore_;
    dispatch_semaphore_t stopliveStreamSemaphore_;
    std::atomic<bool> isLiving_{false};
    std::atomic<bool> isToStopLive_{false};
    std::atomic<bool> isToLive_{false};
    std::atomic<bool> ReleaseMedia_{false};
    std::atomic<int64_t> rtmpHeadWaiting_{0};
    mutable std::mutex stateMutex_;  // the texts and dispatch results below, and the session
    PushSessionPtr session_;
    std::optional<std::string> pushUrl_;
    std::string livestreamUrl_;
    std::string ngbPushUrl_;
    std::string cdnType_ = "unknown";
    std::string linkAddress_;
    std::shared_ptr<QZDispatchManager> ngbUrl_;
    std::shared_ptr<QZCDNStrategy> cdnStrategy_;
    float gslbConnectTime_ = 0;
    uint64_t gslbTime_ = 0;
    std::optional<nlohmann::json> availableServers_;
    QosControlMessage qosControlMessage_{};

    // ---- queues ----
    dispatch_queue_t stopLiveStreamQueue_;
    dispatch_queue_t StatisticsQueue_;
    dispatch_queue_t errorQueue_;
    dispatch_queue_t SpeedQueue_;
    dispatch_group_t stopGroup_;
    dispatch_group_t SpeedGroup_;
    dispatch_group_t SpeedNGBGroup_;

    // ---- statistics ----
    std::mutex m_mutex_updateStatistics;  // guards updateStatistics_
    std::shared_ptr<QZUpdateStatistics> updateStatistics_;
    std::mutex statisticsMutex_;  // the timer, the object, the record, location and custom fields
    dispatch_source_t statisticTimer_;
    QZStatistics statistics_{};
    std::shared_ptr<QZStatisticsObject> statisticsObject_;
    std::shared_ptr<QZUserLocation> userLocation_;
    std::optional<nlohmann::json> CutomStatisticsDict_;
    std::atomic<uint64_t> bs_content_{0};

    // ---- media ----
    std::atomic<bool> isPauseVideoRecord_{false};
    std::atomic<bool> isPauseAudioRecord_{false};
    std::atomic<bool> isSupportedExternalAudioProcessor_{false};
    mutable std::mutex recordMutex_;  // the recorder and its names and sizes
    std::shared_ptr<TRVMp4Recorder> mp4Recorder_;
    std::string recordFileName_;
    int64_t recordIndex_ = 0;
    int32_t videoDimensionsWidth_ = 0;
    int32_t videoDimensionsHeight_ = 0;
    std::atomic<bool> isChangeQuality_{false};
    // External pictures of a format the processing road cannot draw were reported for this push.
    std::atomic<bool> unsupportedPixelFormatLogged_{false};
    std::atomic<bool> isRecording_{false};
    std::atomic<bool> isStartRecord_{false};
    std::atomic<bool> isVideoFirstFrame_{false};
    std::mutex musicMutex_;  // the music fields
    std::string musicFileURL_;
    std::shared_ptr<TRVAudioFileMixerTask> audioMixerTask_;
    std::shared_ptr<TRVAudioFileReaderInput> audioFileInput_;
    std::atomic<bool> audioModuleSetUp_{false};  // this object set the audio module up

    // ---- properties ----
    mutable std::mutex blocksMutex_;  // the application's blocks and delegate
    std::weak_ptr<QZAudioCaptureDelegate> audioCaptureDelegate_;
    LiveStreamErrorBlock onLiveStreamError_;
    RecordErrorBlock onRecordError_;
    StatisticInfoBlock onStatisticInfoGot_;
    SampleBufferCallback externalCaptureSampleBufferCallback_;
    AudioRawDataCallback externalCaptureAudioRawData_;
    std::atomic<bool> isGoDirectCDN_{false};
    std::atomic<bool> flash_{false};
    std::atomic<double> maxZoomScale_{0};
    std::atomic<double> zoomScale_{0};
    // Whole seconds on the media clock of the last accepted quality switch.
    std::atomic<int64_t> lastChangRes_{0};

    std::mutex observersMutex_;
    std::vector<NSNotificationObserverToken> observers_;
};
