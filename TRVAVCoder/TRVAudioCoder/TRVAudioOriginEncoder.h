#pragma once
// Base of the audio encoders: holds the delegates and parameters and counts codec failures.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Foundation/NSError.h"
#include "TRVAVCoder/TRVAudioCoder/TRVAudioEncodeParam.h"
#include "TRVAVCoder/TRVAudioCoder/TRVAudioFrame.h"

// Encoder to audio encode manager.
class TRVAudioOriginEncoderDelegate {
public:
    virtual ~TRVAudioOriginEncoderDelegate() = default;
    virtual void audioEncodeFrame(const std::shared_ptr<TRVAudioFrame>& frame) = 0;
    virtual void audioEncodeError(const NSErrorPtr& error) {}
};

// Log sink of an audio encoder.
class TRVAudioLogDelegate {
public:
    virtual ~TRVAudioLogDelegate() = default;
    virtual void externalDDLog(const std::string& line) = 0;
};

class TRVAudioOriginEncoder {
public:
    virtual ~TRVAudioOriginEncoder() = default;
    TRVAudioOriginEncoder(const TRVAudioOriginEncoder&) = delete;
    TRVAudioOriginEncoder& operator=(const TRVAudioOriginEncoder&) = delete;

    void setDelegate(std::weak_ptr<TRVAudioOriginEncoderDelegate> delegate);
    std::shared_ptr<TRVAudioOriginEncoderDelegate> delegate() const;
    void setLogDelegate(std::weak_ptr<TRVAudioLogDelegate> logDelegate);
    std::shared_ptr<TRVAudioLogDelegate> logDelegate() const;
    void setAudioParam(std::shared_ptr<TRVAudioEncodeParam> param);
    std::shared_ptr<TRVAudioEncodeParam> audioParam() const;

    uint32_t failedCount() const { return failedCount_.load(); }
    void setFailedCount(uint32_t count) { failedCount_.store(count); }

    // PCM block and its stamp in ms; the base does nothing.
    virtual void encodeAudioBuffer(const std::vector<uint8_t>& pcm, uint64_t timeStamp) {}
    virtual bool resetCompressionSession() { return true; }

    // Counts one codec failure; from the sixth on, each failure reaches the delegate as
    // NSOSStatusErrorDomain -1. Only a reset of the encoder brings the count back to 0.
    void audioEncodeError();

protected:
    explicit TRVAudioOriginEncoder(std::shared_ptr<TRVAudioEncodeParam> param);

private:
    mutable std::mutex mutex_;
    std::weak_ptr<TRVAudioOriginEncoderDelegate> delegate_;
    std::weak_ptr<TRVAudioLogDelegate> logDelegate_;
    std::shared_ptr<TRVAudioEncodeParam> audioParam_;
    std::atomic<uint32_t> failedCount_{0};
};
