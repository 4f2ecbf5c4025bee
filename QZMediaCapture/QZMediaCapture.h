#pragma once
// The capture object: the one object through which an application pushes. It is built from a
// push address and a configuration, owns the video module and both pipeline managers for its
// life, and runs any number of pushes one after another (start, go live, stop) until
// unInitLiveStream ends it.
//
// Threads: the public calls run on the caller's thread; the start completion on the thread that
// finished the start road; the stop completion, onLiveStreamError, onRecordError, onStatisticInfoGot and the
// "QZLiveStreamingStarted"/"QZLiveStreamingFinished" notifications on the main queue; the media
// callbacks on the threads of the media modules (or of the application, for external input).
//
// Ownership: make it with one of the initLiveStream factories (null when construction fails). A
// started push keeps the object alive until the push has been released.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Audio/TRVAudioModule/TRVAudioFileReaderInput.h"
#include "Audio/TRVAudioModule/TRVAudioManager.h"
#include "LiveStreaming/src/nMediaLiveStreaming.h"
#include "Platform/AudioToolbox/CoreAudioTypes.h"
#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/NSError.h"
#include "Platform/Foundation/NSNotificationCenter.h"
#include "Platform/UIKit/UIImage.h"
#include "Platform/UIKit/UIView.h"
#include "QZMediaCapture/QZAudioCaptureDelegate.h"
#include "QZCommon/QZCustomDataObject.h"
#include "QZCommon/QZLiveStreamingParaCtxConfiguration.h"
#include "QZMediaCapture/QZMediaCaptureDefine.h"
#include "QZMediaCapture/QZStatisticsObject.h"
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

class QZMediaCapture : public TRVVideoModuleDelegate,
                       public TRVVideoModulePreProcessorDelegate,
                       public TRVVideoModuleLogDelegate,
                       public TRVAudioModuleDelegate,
                       public TRVAudioModuleSessionDelegate,
                       public TRVAudioManagerLogDelegate,
                       public TRVAudioFileReaderInputDelegate,
                       public std::enable_shared_from_this<QZMediaCapture> {
    struct Passkey {};

public:
    using CompletionBlock = std::function<void(const NSErrorPtr& error)>;
    using LiveStreamErrorBlock = std::function<void(const NSErrorPtr& error)>;
    using StatisticInfoBlock = std::function<void(const std::shared_ptr<const QZStatisticsObject>& statistics)>;
    using SampleBufferCallback = std::function<void(const CMSampleBufferRef& sampleBuffer)>;
    // The block may change the samples in place.
    using AudioRawDataCallback = std::function<void(AudioBufferList& bufferList, uint32_t inNumberFrames)>;
    using UploadLogCompletion = std::function<void(bool success)>;

    // How long a start waits for the dispatch answer and the work it asks for.
    static constexpr uint64_t kDispatchWaitNs = 15 * NSEC_PER_SEC;
    // Statistics samples per report.
    static constexpr int32_t kStatisticsFrequency = 60;

    // ---- construction (null when it fails) ----
    // The default push configuration.
    static std::shared_ptr<QZMediaCapture> initLiveStream(const std::optional<std::string>& pushUrl);
    // The default push configuration with the given video configuration.
    static std::shared_ptr<QZMediaCapture> initLiveStream(const std::optional<std::string>& pushUrl,
                                                          std::shared_ptr<QZVideoParaCtxConfiguration> video);
    // The designated initialiser: the configuration is kept (not copied) for the object's life.
    static std::shared_ptr<QZMediaCapture> initLiveStream(const std::optional<std::string>& pushUrl,
                                                          std::shared_ptr<QZLiveStreamingParaCtxConfiguration> config);

    explicit QZMediaCapture(Passkey);
    ~QZMediaCapture() override;
    QZMediaCapture(const QZMediaCapture&) = delete;
    QZMediaCapture& operator=(const QZMediaCapture&) = delete;

    // ---- push life ----
    void startLiveStream(CompletionBlock completion);

    // Push speed test: measures the upload paths the dispatch service gives for `url`; the best one
    // is used by the next start within the validity window. `success` gets rows {"Url", "Speed"},
    // fastest first; both blocks run on the main queue; neither runs when no candidate was found.
    using SpeedSuccessBlock = std::function<void(const nlohmann::json& rows)>;
    void startSpeedCalc(const std::string& url, SpeedSuccessBlock success, std::function<void()> fail);
    void stopSpeedCalc();
    void setSpeedCacl(int64_t count, uint64_t capacity);
    void stopLiveStream(CompletionBlock completion);
    // Ends the object: at once when no push runs, else after the running push has been released.
    // The object cannot push afterwards.
    void unInitLiveStream();
    // Uploads the log files when the last dispatch answer asked for it; the block is not called
    // otherwise.
    void uploadLogFile(UploadLogCompletion completion);
    bool checkIsLiving() const { return isLiving_.load(); }
    // The stream-content mask the statistics carry: 0 both media present, 1 video missing, 2 audio
    // missing, 3 both missing.
    uint64_t bsContent() const { return bs_content_.load(); }

    // ---- preview and camera ----
    // Puts the video module's view into the container (none: the view stays unshown) and starts
    // the camera; frames flow to the preview from then on, pushed or not.
    void startVideoPreview(const std::shared_ptr<UIView>& container);
    // Stop and start the camera (the camera then counts as stopped by the application).
    void pauseVideoPreview();
    void resumeVideoPreview();
    // Bit rate (bit/s), frame rate and camera orientation, at once.
    void setBitrate(int32_t bitrate, int32_t fps, int32_t cameraOrientation);
    // A new quality level (0 to 5); refused within 5 seconds of the last accepted switch. The
    // block hears the level the camera reached.
    bool switchVideoStreamingQuality(int32_t quality, std::function<void(int32_t quality)> block);
    // Front to back or back to front; answers the new position. The block runs on the main queue
    // once the camera has switched.
    int32_t switchCamera(std::function<void(int32_t position)> block);
    // Filters and exposure of the filter stage (nothing when filtering is off).
    void setFilterType(int32_t type);
    void setSmoothFilterIntensity(float intensity);
    void setWhiteningFilterIntensity(float intensity);
    void adjustExposure(double exposure);
    // The block hears the zoom factor each pinch on the preview applies, on the main queue.
    void setOnZoomScaleValueChanged(std::function<void(double scale)> block);
    // The camera's largest zoom factor (1.0 without a camera).
    double getMaxZoomScale();
    // Zoom factors below 1.0 (and non-numbers) apply as 1.0; the camera clamps to its maximum.
    void setZoomScale(double scale);
    void setFlash(bool on);
    // The next pushed picture as an image, once, on the processing queue. A later call before that
    // picture replaces the block; without a camera or processing stage the block is never called.
    using SnapshotBlock = std::function<void(const std::shared_ptr<UIImage>& image)>;
    void snapShotWithCompletionBlock(SnapshotBlock block);
    // Watermarks in the picture's pixels; `location` picks the corner the rectangle counts from
    // (0/1 top left, 2 bottom left, 3 top right, 4 bottom right, 5 centred). A rectangle that is not
    // finite, has a negative size or lies beyond the largest picture is refused (logged).
    void addGraffiti(std::shared_ptr<UIImage> image, CGRect rect, int32_t location);
    void addWaterMark(std::shared_ptr<UIImage> image, CGRect rect, int32_t location);
    // `fpsCount` frames per image; `loop` starts again after the last image.
    void addDynamicWaterMarks(std::vector<std::shared_ptr<UIImage>> images, uint32_t fpsCount, bool loop, CGRect rect,
                              int32_t location);
    // True hides that watermark on the preview only; the stream keeps it.
    void closePreviewWaterMark(bool close);
    void closePreviewDynamicWaterMark(bool close);
    void cleanWaterMark();
    // Toggle the front camera's preview and stream mirroring; answer the new value.
    bool changeIsFrontPreViewMirrored();
    bool changeIsFrontCodeMirrored();

    // ---- pause and resume of one medium of a live push ----
    void pauseVideoLiveStream();
    void resumeVideoLiveStream();
    bool pauseAudioLiveStream();
    bool resumeAudioLiveStream();

    // ---- local MP4 recording ----
    bool startRecord(const std::string& path, int32_t videoStreamingQuality);
    bool stopRecord();

    // ---- background music: a local media file played to the speaker and mixed into the sent audio ----
    bool startPlayMusic(const std::string& path, bool enableSignleFileLooped);
    bool stopPlayMusic();
    bool pausePlayMusic();
    bool resumePlayMusic();
    void setMixIntensity(int32_t level);

    // ---- external capture ----
    void setExternalCaptureSampleBufferCallback(SampleBufferCallback callback);
    // NV12, BGRA or ARGB pictures, stamped on arrival. A frame is not scaled to the configured size:
    // it is cut around its middle to the render mode's shape (mode 1: 9:16 in portrait, 16:9 in
    // landscape; mode 0: whole), sides rounded down to even, and pushed at that size (640x360 with
    // preset 1, 270x480 portrait, goes out as 202x360).
    void externalInputSampleBuffer(const CMSampleBufferRef& sampleBuffer);
    void setExternalCaptureAudioRawData(AudioRawDataCallback callback);
    // PCM of the configured format; a frame count that is negative or beyond 32 bits is refused.
    void externalInputAudioBufferList(AudioBufferList& bufferList, int64_t inNumberFrames);

    // ---- statistics, custom data, logging ----
    void updateCutomStatistics(const std::optional<nlohmann::json>& dictionary);
    // Null when accepted (or when there is no session to carry it yet); else an error with code
    // 0 (no live push), 1 (invalid item), 2 (queue full) or 3 (audio-only push).
    NSErrorPtr sendCustomData(const std::shared_ptr<QZCustomDataObject>& data);
    // Sets the log level of the console (standard error) and of the log file: 0 nothing, 1 errors,
    // 2 (and any other value) warnings, 4 information, 8 debug, 16 verbose, 32 all. The console
    // keeps the level set here for the whole process, whatever level the library sets itself later
    // (at construction, for a speed test, on a dispatch answer); 0 silences it.
    void setTraceLevel(int32_t level);
    // The console's level alone, for the whole process, before or after any capture object is
    // made (so that construction writes nothing to a silenced console); a negative level hands the
    // console back to the library's own levels. The log file keeps its level.
    static void setConsoleTraceLevel(int32_t level);
    void isLogToFile(bool flag);
    static std::string getSDKVersionID();
    uint64_t currentSyncTimestamp() const;
    uint64_t currentStreamTimestamp() const;

    // ---- properties ----
    std::shared_ptr<QZAudioCaptureDelegate> audioCaptureDelegate() const;
    void setAudioCaptureDelegate(std::weak_ptr<QZAudioCaptureDelegate> delegate);
    std::optional<std::string> pushUrl() const;
    // A nil address is refused (logged); the next start uses the new address.
    void setPushUrl(const std::optional<std::string>& pushUrl);
    LiveStreamErrorBlock onLiveStreamError() const;
    void setOnLiveStreamError(LiveStreamErrorBlock block);
    // The local recording failed when it happened (a write to its file, say) and has ended: the
    // recorder's error, with the errno beneath it where one is known. Main queue.
    using RecordErrorBlock = std::function<void(const NSErrorPtr& error)>;
    RecordErrorBlock onRecordError() const;
    void setOnRecordError(RecordErrorBlock block);
    StatisticInfoBlock onStatisticInfoGot() const;
    void setOnStatisticInfoGot(StatisticInfoBlock block);
    bool isGoDirectCDN() const { return isGoDirectCDN_.load(); }
    void setIsGoDirectCDN(bool value) { isGoDirectCDN_.store(value); }
    bool flash() const { return flash_.load(); }
    double maxZoomScale() const { return maxZoomScale_.load(); }
    double zoomScale() const { return zoomScale_.load(); }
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
        std::shared_ptr<QZMediaCapture> owner;  // keeps the capture object until the release ends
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
