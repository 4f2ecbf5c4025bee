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
// started push keeps the object alive until the push has been released. This class is what an
// application sees of the object; the library's media modules stay behind it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AudioToolbox/CoreAudioTypes.h"
#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "Platform/Foundation/NSDictionary.h"
#include "Platform/Foundation/NSError.h"
#include "Platform/UIKit/UIImage.h"
#include "Platform/UIKit/UIView.h"
#include "QZCommon/QZCustomDataObject.h"
#include "QZCommon/QZLiveStreamingParaCtxConfiguration.h"
#include "QZMediaCapture/QZAudioCaptureDelegate.h"
#include "QZMediaCapture/QZStatisticsObject.h"

class QZMediaCapture {
public:
    using CompletionBlock = std::function<void(const NSErrorPtr& error)>;
    using LiveStreamErrorBlock = std::function<void(const NSErrorPtr& error)>;
    using StatisticInfoBlock = std::function<void(const std::shared_ptr<const QZStatisticsObject>& statistics)>;
    using SampleBufferCallback = std::function<void(const CMSampleBufferRef& sampleBuffer)>;
    // The block may change the samples in place.
    using AudioRawDataCallback = std::function<void(AudioBufferList& bufferList, uint32_t inNumberFrames)>;
    using UploadLogCompletion = std::function<void(bool success)>;

    // ---- construction (null when it fails) ----
    // The default push configuration.
    static std::shared_ptr<QZMediaCapture> initLiveStream(const std::optional<std::string>& pushUrl);
    // The default push configuration with the given video configuration.
    static std::shared_ptr<QZMediaCapture> initLiveStream(const std::optional<std::string>& pushUrl,
                                                          std::shared_ptr<QZVideoParaCtxConfiguration> video);
    // The designated initialiser: the configuration is kept (not copied) for the object's life.
    static std::shared_ptr<QZMediaCapture> initLiveStream(const std::optional<std::string>& pushUrl,
                                                          std::shared_ptr<QZLiveStreamingParaCtxConfiguration> config);

    virtual ~QZMediaCapture();
    QZMediaCapture(const QZMediaCapture&) = delete;
    QZMediaCapture& operator=(const QZMediaCapture&) = delete;

    // ---- push life ----
    virtual void startLiveStream(CompletionBlock completion) = 0;

    // Push speed test: measures the upload paths the dispatch service gives for `url`; the best one
    // is used by the next start within the validity window. `success` gets one row per measured
    // path, fastest first: "Url" (the path) and "Speed" (as "%.2f Kb/s"); both blocks run on the
    // main queue; neither runs when no candidate was found.
    using SpeedResultRow = std::map<std::string, std::string>;
    using SpeedSuccessBlock = std::function<void(const std::vector<SpeedResultRow>& rows)>;
    virtual void startSpeedCalc(const std::string& url, SpeedSuccessBlock success, std::function<void()> fail) = 0;
    virtual void stopSpeedCalc() = 0;
    virtual void setSpeedCacl(int64_t count, uint64_t capacity) = 0;
    virtual void stopLiveStream(CompletionBlock completion) = 0;
    // Ends the object: at once when no push runs, else after the running push has been released.
    // The object cannot push afterwards.
    virtual void unInitLiveStream() = 0;
    // Uploads the log files when the last dispatch answer asked for it; the block is not called
    // otherwise.
    virtual void uploadLogFile(UploadLogCompletion completion) = 0;
    virtual bool checkIsLiving() const = 0;

    // ---- preview and camera ----
    // Puts the video module's view into the container (none: the view stays unshown) and starts
    // the camera; frames flow to the preview from then on, pushed or not.
    virtual void startVideoPreview(const std::shared_ptr<UIView>& container) = 0;
    // Stop and start the camera (the camera then counts as stopped by the application).
    virtual void pauseVideoPreview() = 0;
    virtual void resumeVideoPreview() = 0;
    // Bit rate (bit/s), frame rate and camera orientation, at once.
    virtual void setBitrate(int32_t bitrate, int32_t fps, int32_t cameraOrientation) = 0;
    // A new quality level (0 to 5); refused within 5 seconds of the last accepted switch. The
    // block hears the level the camera reached.
    virtual bool switchVideoStreamingQuality(int32_t quality, std::function<void(int32_t quality)> block) = 0;
    // Front to back or back to front; answers the new position. The block runs on the main queue
    // once the camera has switched.
    virtual int32_t switchCamera(std::function<void(int32_t position)> block) = 0;
    // Filters and exposure of the filter stage (nothing when filtering is off).
    virtual void setFilterType(int32_t type) = 0;
    virtual void setSmoothFilterIntensity(float intensity) = 0;
    virtual void setWhiteningFilterIntensity(float intensity) = 0;
    virtual void adjustExposure(double exposure) = 0;
    // The block hears the zoom factor each pinch on the preview applies, on the main queue.
    virtual void setOnZoomScaleValueChanged(std::function<void(double scale)> block) = 0;
    // The camera's largest zoom factor (1.0 without a camera).
    virtual double getMaxZoomScale() = 0;
    // Zoom factors below 1.0 (and non-numbers) apply as 1.0; the camera clamps to its maximum.
    virtual void setZoomScale(double scale) = 0;
    virtual void setFlash(bool on) = 0;
    // The next pushed picture as an image, once, on the processing queue. A later call before that
    // picture replaces the block; without a camera or processing stage the block is never called.
    using SnapshotBlock = std::function<void(const std::shared_ptr<UIImage>& image)>;
    virtual void snapShotWithCompletionBlock(SnapshotBlock block) = 0;
    // Watermarks in the picture's pixels; `location` picks the corner the rectangle counts from
    // (0/1 top left, 2 bottom left, 3 top right, 4 bottom right, 5 centred). A rectangle that is not
    // finite, has a negative size or lies beyond the largest picture is refused (logged).
    virtual void addGraffiti(std::shared_ptr<UIImage> image, CGRect rect, int32_t location) = 0;
    virtual void addWaterMark(std::shared_ptr<UIImage> image, CGRect rect, int32_t location) = 0;
    // `fpsCount` frames per image; `loop` starts again after the last image.
    virtual void addDynamicWaterMarks(std::vector<std::shared_ptr<UIImage>> images, uint32_t fpsCount, bool loop,
                                      CGRect rect, int32_t location) = 0;
    // True hides that watermark on the preview only; the stream keeps it.
    virtual void closePreviewWaterMark(bool close) = 0;
    virtual void closePreviewDynamicWaterMark(bool close) = 0;
    virtual void cleanWaterMark() = 0;
    // Toggle the front camera's preview and stream mirroring; answer the new value.
    virtual bool changeIsFrontPreViewMirrored() = 0;
    virtual bool changeIsFrontCodeMirrored() = 0;

    // ---- pause and resume of one medium of a live push ----
    virtual void pauseVideoLiveStream() = 0;
    virtual void resumeVideoLiveStream() = 0;
    virtual bool pauseAudioLiveStream() = 0;
    virtual bool resumeAudioLiveStream() = 0;

    // ---- local MP4 recording ----
    virtual bool startRecord(const std::string& path, int32_t videoStreamingQuality) = 0;
    virtual bool stopRecord() = 0;

    // ---- background music: a local media file played to the speaker and mixed into the sent audio ----
    virtual bool startPlayMusic(const std::string& path, bool enableSignleFileLooped) = 0;
    virtual bool stopPlayMusic() = 0;
    virtual bool pausePlayMusic() = 0;
    virtual bool resumePlayMusic() = 0;
    virtual void setMixIntensity(int32_t level) = 0;

    // ---- external capture ----
    virtual void setExternalCaptureSampleBufferCallback(SampleBufferCallback callback) = 0;
    // NV12, BGRA or ARGB pictures, stamped on arrival. A frame is not scaled to the configured size:
    // it is cut around its middle to the render mode's shape (mode 1: 9:16 in portrait, 16:9 in
    // landscape; mode 0: whole), sides rounded down to even, and pushed at that size (640x360 with
    // preset 1, 270x480 portrait, goes out as 202x360).
    virtual void externalInputSampleBuffer(const CMSampleBufferRef& sampleBuffer) = 0;
    virtual void setExternalCaptureAudioRawData(AudioRawDataCallback callback) = 0;
    // PCM of the configured format; a frame count that is negative or beyond 32 bits is refused.
    virtual void externalInputAudioBufferList(AudioBufferList& bufferList, int64_t inNumberFrames) = 0;

    // ---- statistics, custom data, logging ----
    // Fields every later statistics report carries under "custom" (none: no such fields).
    virtual void updateCutomStatistics(const std::optional<NSDictionary>& dictionary) = 0;
    // Null when accepted (or when there is no session to carry it yet); else an error with code
    // 0 (no live push), 1 (invalid item), 2 (queue full) or 3 (audio-only push).
    virtual NSErrorPtr sendCustomData(const std::shared_ptr<QZCustomDataObject>& data) = 0;
    // Sets the log level of the console (standard error) and of the log file: 0 nothing, 1 errors,
    // 2 (and any other value) warnings, 4 information, 8 debug, 16 verbose, 32 all. The console
    // keeps the level set here for the whole process, whatever level the library sets itself later
    // (at construction, for a speed test, on a dispatch answer); 0 silences it.
    virtual void setTraceLevel(int32_t level) = 0;
    // The console's level alone, for the whole process, before or after any capture object is
    // made (so that construction writes nothing to a silenced console); a negative level hands the
    // console back to the library's own levels. The log file keeps its level.
    static void setConsoleTraceLevel(int32_t level);
    virtual void isLogToFile(bool flag) = 0;
    static std::string getSDKVersionID();
    virtual uint64_t currentSyncTimestamp() const = 0;
    virtual uint64_t currentStreamTimestamp() const = 0;

    // ---- properties ----
    virtual std::shared_ptr<QZAudioCaptureDelegate> audioCaptureDelegate() const = 0;
    virtual void setAudioCaptureDelegate(std::weak_ptr<QZAudioCaptureDelegate> delegate) = 0;
    virtual std::optional<std::string> pushUrl() const = 0;
    // A nil address is refused (logged); the next start uses the new address.
    virtual void setPushUrl(const std::optional<std::string>& pushUrl) = 0;
    virtual LiveStreamErrorBlock onLiveStreamError() const = 0;
    virtual void setOnLiveStreamError(LiveStreamErrorBlock block) = 0;
    // The local recording failed when it happened (a write to its file, say) and has ended: the
    // recorder's error, with the errno beneath it where one is known. Main queue.
    using RecordErrorBlock = std::function<void(const NSErrorPtr& error)>;
    virtual RecordErrorBlock onRecordError() const = 0;
    virtual void setOnRecordError(RecordErrorBlock block) = 0;
    virtual StatisticInfoBlock onStatisticInfoGot() const = 0;
    virtual void setOnStatisticInfoGot(StatisticInfoBlock block) = 0;
    virtual bool isGoDirectCDN() const = 0;
    virtual void setIsGoDirectCDN(bool value) = 0;
    virtual bool flash() const = 0;
    virtual double maxZoomScale() const = 0;
    virtual double zoomScale() const = 0;

protected:
    // Only the library makes capture objects (the initLiveStream factories).
    QZMediaCapture() = default;
};
