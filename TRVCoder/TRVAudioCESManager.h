#pragma once
// The audio half of the capture-encode-send pipeline: copies each PCM block handed over, cuts it
// into the encoder's frames stamped by their samples on the shared capture clock (so that the sent
// stamps advance by one frame's duration), queues them for the encode loop on its own serial queue,
// initialises the engine's audio stream with the first block of a push and hands every encoded
// AAC frame to the send manager.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Dispatch/Dispatch.h"
#include "QZCommon/QZAudioParaCtxConfiguration.h"
#include "TRVAVCoder/TRVAVCoderExternalDDLogDelegate.h"
#include "TRVAVCoder/TRVAudioCoder/TRVAudioEncodeManager.h"
#include "TRVAVCoder/TRVAudioCoder/TRVAudioEncodeParam.h"
#include "TRVAVCoder/TRVAudioCoder/TRVAudioEncoderFactory.h"
#include "TRVAVCoder/TRVAudioCoder/TRVAudioFrame.h"
#include "TRVCoder/TRVAudioFrameClock.h"
#include "TRVCoder/TRVBufferQueue.h"

class IMediaLiveStream;

class TRVAudioCESManager : public TRVAudioEncodeManagerDelegate,
                           public TRVAVCoderExternalDDLogDelegate,
                           public std::enable_shared_from_this<TRVAudioCESManager> {
public:
    static constexpr int64_t kEncodeQueueCapacity = 300;

    // Null (logged) when the encoders cannot be made from the configuration.
    static std::shared_ptr<TRVAudioCESManager> initWithAudioEncode(
        bool isUseHwEncode, const QZAudioParaCtxConfiguration& audioEncParaCtx,
        const TRVAudioEncoderFactory& factory = TRVAudioEncoderFactory::standard());
    ~TRVAudioCESManager() override;
    TRVAudioCESManager(const TRVAudioCESManager&) = delete;
    TRVAudioCESManager& operator=(const TRVAudioCESManager&) = delete;

    // Called when the engine accepted the audio stream (0) or waits for the other stream (20).
    void setStartHandler(std::function<void()> handler);
    void setHeadWaitingHandler(std::function<void()> handler);

    // Starts the encode loop for a push. The engine is not owned: it must outlive the completion
    // of stopAudioLiveStream.
    void startAudioLiveStream(IMediaLiveStream* mediaLiveStream);
    // Copies the block before it returns (the caller may reuse its buffer); nothing unless recording.
    void inputRecordData(const uint8_t* data, uint32_t dataLen);
    // The completion runs once no encode pass is in flight (at once, with an error log and false,
    // when not recording).
    bool stopAudioLiveStream(std::function<void()> completion);
    bool isRecording() const { return isRecording_.load(); }

    bool isUseHwEncode() const { return isUseHwEncode_; }
    std::shared_ptr<TRVAudioEncodeParam> audioEncParamCtx() const { return audioEncParamCtx_; }
    std::shared_ptr<TRVAudioEncodeManager> encodeManager() const { return encodeManager_; }

    void audioEncodeManagerFrame(const std::shared_ptr<TRVAudioFrame>& frame) override;
    void audioEncodeManagerError(const NSErrorPtr& error) override;
    void externalDDLog(const std::string& line) override;

private:
    TRVAudioCESManager(bool isUseHwEncode, std::shared_ptr<TRVAudioEncodeParam> param);
    void audioEncode();
    void initAudioStream(IMediaLiveStream* engine);
    void logStampFigures();
    void clear();

    const bool isUseHwEncode_;
    const std::shared_ptr<TRVAudioEncodeParam> audioEncParamCtx_;
    std::shared_ptr<TRVAudioEncodeManager> encodeManager_;
    const std::shared_ptr<TRVBufferQueue<TRVAudioFrame>> encodebufferQueue_;
    const dispatch_queue_t captureQueue_;
    const dispatch_queue_t encodeQueue_;
    const dispatch_group_t audioGroup_;
    const dispatch_queue_t audioQueue_;

    std::atomic<IMediaLiveStream*> mediaLiveStream_{nullptr};
    std::atomic<bool> isRecording_{false};
    std::atomic<bool> isFirstAudioFrame_{true};
    // Used only on the capture queue.
    TRVAudioFrameClock frameClock_;

    // The block handed to the encoder last and the clock around it (encode loop and encoder output).
    std::mutex encodeTimeMutex_;
    uint64_t audioFrameTimestamp_ = 0;
    bool hasAudioFrame_ = false;
    uint64_t currentTime1_ = 0;

    std::mutex handlerMutex_;
    std::function<void()> startHandler_;
    std::function<void()> headWaitingHandler_;
};
