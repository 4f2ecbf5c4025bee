#pragma once
// Base of the video encoders: holds the delegates, the parameters and the failure count; each
// concrete encoder overrides the four encoding operations.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "Platform/Foundation/NSError.h"
#include "TRVAVCoder/TRVVideoCoder/TRVVideoEncodeParam.h"
#include "TRVAVCoder/TRVVideoCoder/TRVVideoFrame.h"

// Encoder to video encode manager.
class TRVVideoOriginEncoderDelegate {
public:
    virtual ~TRVVideoOriginEncoderDelegate() = default;
    virtual void videoEncodeFrame(const std::shared_ptr<TRVVideoFrame>& frame) = 0;
    virtual void videoEncodeError(const NSErrorPtr& error) {}
};

// Log sink of a video encoder.
class TRVVideoLogDelegate {
public:
    virtual ~TRVVideoLogDelegate() = default;
    virtual void videoDDLog(const std::string& line) = 0;
};

class TRVVideoOriginEncoder {
public:
    virtual ~TRVVideoOriginEncoder() = default;
    TRVVideoOriginEncoder(const TRVVideoOriginEncoder&) = delete;
    TRVVideoOriginEncoder& operator=(const TRVVideoOriginEncoder&) = delete;

    void setDelegate(std::weak_ptr<TRVVideoOriginEncoderDelegate> delegate);
    std::shared_ptr<TRVVideoOriginEncoderDelegate> delegate() const;
    void setLogDelegate(std::weak_ptr<TRVVideoLogDelegate> logDelegate);
    std::shared_ptr<TRVVideoLogDelegate> logDelegate() const;

    // Encoders that must react to new parameters (a new session size) override this and call it.
    virtual void setVideoEncodeParam(std::shared_ptr<TRVVideoEncodeParam> param);
    std::shared_ptr<TRVVideoEncodeParam> videoEncodeParam() const;

    uint32_t failedCount() const { return failedCount_.load(); }
    void setFailedCount(uint32_t count) { failedCount_.store(count); }

    // Captured buffer and its stamp in ms.
    virtual void encodeSampleBuffer(const CMSampleBufferRef& sampleBuffer, uint64_t timeStamp) {}
    // Bit rate in bit/s, frame rate in fps.
    virtual void setVideoRate(uint32_t bitrate, uint32_t framerate) {}
    virtual bool resetCompressionSession() { return true; }
    virtual void nextFrameForceIFrame() {}
    // A new push begins: frames submitted from now on are stamped on a clock of their own, not
    // after the previous push's. Only encoders that adjust their output stamps keep such a clock.
    virtual void resetOutputClock() {}
    // The manager is about to make this encoder the active one. Encoders that put off costly
    // set-up until they are needed do it here.
    virtual void willBecomeActive() {}

protected:
    explicit TRVVideoOriginEncoder(std::shared_ptr<TRVVideoEncodeParam> param);

private:
    mutable std::mutex mutex_;
    std::weak_ptr<TRVVideoOriginEncoderDelegate> delegate_;
    std::weak_ptr<TRVVideoLogDelegate> logDelegate_;
    std::shared_ptr<TRVVideoEncodeParam> videoEncodeParam_;
    std::atomic<uint32_t> failedCount_{0};
};
