#pragma once
// Adapter that lets an application's registered H.264 encoder plug-in stand in for the built-in
// software encoder: it turns captured sample buffers into I420 pictures for the plug-in and hands
// the plug-in's encoded frames on to the video encode manager. It counts no failures.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "TRVAVCoder/TRVVideoCoder/TRVEncoderPlginDelegate.h"
#include "TRVAVCoder/TRVVideoCoder/TRVVideoOriginEncoder.h"

class TRVExternalH264Encoder : public TRVVideoOriginEncoder,
                               public TRVVideoEncoderPlginDelegate,
                               public std::enable_shared_from_this<TRVExternalH264Encoder> {
public:
    // True when the registry holds a plug-in class.
    static bool isExist();
    // Never null; without a registered class the adapter has no plug-in object and drops frames.
    static std::shared_ptr<TRVExternalH264Encoder> initWithVideoParaCtx(std::shared_ptr<TRVVideoEncodeParam> param);

    void encodeSampleBuffer(const CMSampleBufferRef& sampleBuffer, uint64_t timeStamp) override;
    void nextFrameForceIFrame() override;
    void setVideoRate(uint32_t bitrate, uint32_t framerate) override;
    bool resetCompressionSession() override;
    void setVideoEncodeParam(std::shared_ptr<TRVVideoEncodeParam> param) override;

    // After an encode-size change: scale the captured pictures to the new width.
    void checkResetEncodersWithSampleBuffer(const CMSampleBufferRef& sampleBuffer);

    // From the plug-in, on any thread.
    void videoEncodeFrame(const std::shared_ptr<TRVVideoFrame>& frame) override;

    void logOut(const std::string& line);

    std::shared_ptr<TRVEncoderPlginDelegate> externalEncoder() const { return externalEncoder_; }
    float scale() const;

private:
    explicit TRVExternalH264Encoder(std::shared_ptr<TRVVideoEncodeParam> param);

    std::shared_ptr<TRVEncoderPlginDelegate> externalEncoder_;
    mutable std::mutex mutex_;  // guards the size and scale
    int64_t encodeWidth_ = 0;
    int64_t encodeHeight_ = 0;
    float scale_ = 1.0f;
    std::atomic<bool> forceKeyFrame_{false};
};
