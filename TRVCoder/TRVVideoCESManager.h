#pragma once
// The video half of the capture-encode-send pipeline: stamps the encode-branch sample buffers
// with the shared capture clock, queues them for the encode loop on its own serial queue
// (QoS rate and skip decisions from the engine, encoder rebuilds on size or QoS changes),
// initialises the engine's video stream with the first frame of a push and hands every encoded
// frame to the send manager. It also repeats the last picture while video is paused and carries
// the bitrate, QoS and quality changes of the facade.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "Platform/Dispatch/Dispatch.h"
#include "QZCommon/QZVideoParaCtxConfiguration.h"
#include "TRVAVCoder/TRVAVCoderExternalDDLogDelegate.h"
#include "TRVAVCoder/TRVVideoCoder/TRVVideoEncodeManager.h"
#include "TRVAVCoder/TRVVideoCoder/TRVVideoEncodeParam.h"
#include "TRVAVCoder/TRVVideoCoder/TRVVideoEncoderFactory.h"
#include "TRVAVCoder/TRVVideoCoder/TRVVideoFrame.h"
#include "TRVCoder/TRVBufferQueue.h"

class IMediaLiveStream;

class TRVVideoCESManager : public TRVVideoEncodeManagerDelegate,
                           public TRVAVCoderExternalDDLogDelegate,
                           public std::enable_shared_from_this<TRVVideoCESManager> {
public:
    static constexpr int64_t kEncodeQueueCapacity = 300;
    // Captured buffers are dropped while this many encoded frames wait to be sent.
    static constexpr int64_t kMaxWaitingEncodedFrames = 20;

    // The configuration is the facade's own object, shared: its frame rate, bit rate and quality
    // are read whenever the parameters are rebuilt. Null (logged) when no encoder can be made.
    static std::shared_ptr<TRVVideoCESManager> initWithVideoConfiguration(
        std::shared_ptr<QZVideoParaCtxConfiguration> videoConfiguration, bool isUseHwEncoder,
        const TRVVideoEncoderFactory& factory = TRVVideoEncoderFactory::standard());
    ~TRVVideoCESManager() override;
    TRVVideoCESManager(const TRVVideoCESManager&) = delete;
    TRVVideoCESManager& operator=(const TRVVideoCESManager&) = delete;

    // Called when the engine accepted the video stream (0) or waits for the other stream (20).
    void setStartHandler(std::function<void()> handler);
    void setHeadWaitingHandler(std::function<void()> handler);

    // Starts the encode loop for a push. The engine is not owned: it must outlive the completion
    // of stopVideoLiveStream.
    void startVideoLiveStream(IMediaLiveStream* mediaLiveStream);
    // One encode-branch buffer (a reference is taken); nothing unless living.
    void captureSampleBuffer(const CMSampleBufferRef& sampleBuffer);
    // The completion runs once no encode pass is in flight, the encode loop has returned and the
    // encoder has been rebuilt for the next push (at once, with an error log and false, when not
    // living).
    bool stopVideoLiveStream(std::function<void()> completion);
    bool isLiving() const { return isLiving_.load(); }

    void pauseVideoLiveStream();
    void resumeVideoLiveStream();
    // Bit rate in bit/s and frame rate, at once.
    void setVideoParameters(int32_t bitrate, int32_t fps);
    // The engine's QoS request; it rebuilds the encoder at the next frame only while resolution
    // switching is on.
    void resetVideoStreamingQuality(int64_t width, int64_t height, int64_t fps, int64_t bitrate);
    // A new quality level; the encoder takes it when buffers of the new size arrive.
    void switchVideoStreamingQuality(int32_t quality);
    void resetResSwitch(bool isResSwitch);
    // Stamp (ms) of the last frame queued for encoding.
    uint64_t getLastVideoCaptureTime() const;

    bool isUseHwEncoder() const { return isUseHwEncoder_.load(); }
    bool isPause() const { return isPause_.load(); }
    std::shared_ptr<TRVVideoEncodeParam> videoEncParamCtx() const;
    std::shared_ptr<TRVVideoEncodeManager> encoderManager() const { return encoderManager_; }
    int64_t encodeWidth() const { return encodeWidth_.load(); }
    int64_t encodeHeight() const { return encodeHeight_.load(); }

    void videoEncodeManagerFrame(const std::shared_ptr<TRVVideoFrame>& frame) override;
    void videoEncodeManagerError(const NSErrorPtr& error) override;
    void externalDDLog(const std::string& line) override;

private:
    TRVVideoCESManager(std::shared_ptr<QZVideoParaCtxConfiguration> configuration, bool isUseHwEncoder);
    void captureHop(const CMSampleBufferRef& sampleBuffer, uint64_t push);
    // The capture clock's stamp, kept above the push's previous one.
    uint64_t nextCaptureStamp();
    void videoEncode();
    void encodePass(const std::shared_ptr<TRVVideoFrame>& frame);
    void initVideoStreamSampleBuffer(const CMSampleBufferRef& sampleBuffer, IMediaLiveStream* engine);
    bool checkResetEncodersWithSampleBuffer(const CMSampleBufferRef& sampleBuffer);
    void rebuildEncoder(const CMSampleBufferRef& sampleBuffer, bool sizeChanged, IMediaLiveStream* engine);
    std::shared_ptr<TRVVideoEncodeParam> paramsFromConfiguration() const;
    void setParams(std::shared_ptr<TRVVideoEncodeParam> param);
    // Resets the push state and queues the encoder rebuild behind the encode loop; `rebuilt`
    // runs after it.
    void clear(std::function<void()> rebuilt = nullptr);

    const std::shared_ptr<QZVideoParaCtxConfiguration> videoConfiguration_;
    std::atomic<bool> isUseHwEncoder_;
    mutable std::mutex paramMutex_;
    std::shared_ptr<TRVVideoEncodeParam> videoEncParamCtx_;  // replaced, never changed in place
    std::shared_ptr<TRVVideoEncodeManager> encoderManager_;
    // Serialises calls into the encoders between the encode loop and the facade's threads.
    std::mutex encoderMutex_;

    const std::shared_ptr<TRVBufferQueue<TRVVideoFrame>> encodebufferQueue_;
    const dispatch_queue_t captureQueue_;
    const dispatch_queue_t encodeQueue_;
    const dispatch_group_t videoGroup_;
    const dispatch_queue_t videoQueue_;

    std::atomic<IMediaLiveStream*> mediaLiveStream_{nullptr};
    std::atomic<bool> isLiving_{false};
    std::atomic<bool> isFirstFrame_{true};
    std::atomic<uint64_t> push_{0};  // counts the starts; a capture hop belongs to one push

    std::atomic<int64_t> encodeWidth_{0};
    std::atomic<int64_t> encodeHeight_{0};
    std::atomic<bool> isResSwitch_{false};
    std::atomic<bool> isQosChange_{false};
    mutable std::mutex qosMutex_;
    int64_t qosWidth_ = 0;
    int64_t qosHeight_ = 0;
    int64_t qosFps_ = 0;
    int64_t qosBitrate_ = 0;

    std::atomic<bool> isPause_{false};
    // Guards lastEncodeVideoFrame_ and the sample buffer and stamp of queued capture records
    // (the paused repeat re-stamps a record the encode loop may be reading).
    std::mutex frameMutex_;
    std::shared_ptr<TRVVideoFrame> lastEncodeVideoFrame_;
    mutable std::mutex lastVideoCaptureTimeMutex_;
    uint64_t lastVideoCaptureTime_ = 0;
    bool hasVideoCaptureTime_ = false;  // a frame of this push has been stamped

    // The frame handed to the encoder last and the clock around it (encode loop and encoder output).
    std::mutex encodeTimeMutex_;
    bool hasVideoFrame_ = false;
    uint64_t videoFrameTimestamp_ = 0;
    uint64_t currentTime1_ = 0;

    std::mutex handlerMutex_;
    std::function<void()> startHandler_;
    std::function<void()> headWaitingHandler_;
};
