#pragma once
// Chooses the audio encoder of a pipeline (software AAC, or AudioConverter when requested) and
// relays its frames, errors and log lines to the audio pipeline manager.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Foundation/NSError.h"
#include "TRVAVCoder/TRVAVCoderExternalDDLogDelegate.h"
#include "TRVAVCoder/TRVAudioCoder/TRVAudioEncodeParam.h"
#include "TRVAVCoder/TRVAudioCoder/TRVAudioEncoderFactory.h"
#include "TRVAVCoder/TRVAudioCoder/TRVAudioFrame.h"
#include "TRVAVCoder/TRVAudioCoder/TRVAudioOriginEncoder.h"

// Manager to audio pipeline manager.
class TRVAudioEncodeManagerDelegate {
public:
    virtual ~TRVAudioEncodeManagerDelegate() = default;
    virtual void audioEncodeManagerFrame(const std::shared_ptr<TRVAudioFrame>& frame) = 0;
    virtual void audioEncodeManagerError(const NSErrorPtr& error) {}
};

class TRVAudioEncodeManager : public TRVAudioOriginEncoderDelegate,
                              public TRVAudioLogDelegate {
public:
    // Null (with an error log) when the parameters are missing or invalid or no encoder can be made.
    static std::shared_ptr<TRVAudioEncodeManager> initWithAudioParaCtx(
        std::shared_ptr<TRVAudioEncodeParam> param, std::weak_ptr<TRVAVCoderExternalDDLogDelegate> logDelegate,
        const TRVAudioEncoderFactory& factory = TRVAudioEncoderFactory::standard());

    TRVAudioEncodeManager(const TRVAudioEncodeManager&) = delete;
    TRVAudioEncodeManager& operator=(const TRVAudioEncodeManager&) = delete;

    void setDelegate(std::weak_ptr<TRVAudioEncodeManagerDelegate> delegate);
    void setLogDelegate(std::weak_ptr<TRVAVCoderExternalDDLogDelegate> logDelegate);

    // Hands the PCM block to the active encoder; false (with an error log) for an empty block.
    bool encodeAudioBuffer(const std::vector<uint8_t>& pcm, uint64_t timeStamp);
    bool resetCompressionSession();

    bool isUseHwEncoder() const { return isUseHwEncoder_; }
    std::shared_ptr<TRVAudioOriginEncoder> aacEncoder() const { return aacEncoder_; }
    std::shared_ptr<TRVAudioOriginEncoder> hwEncoder() const { return hwEncoder_; }
    std::shared_ptr<TRVAudioOriginEncoder> originEncoder() const { return originEncoder_; }
    std::shared_ptr<TRVAudioEncodeParam> audioEncodeParam() const { return audioEncodeParam_; }

    // From the active encoder.
    void audioEncodeFrame(const std::shared_ptr<TRVAudioFrame>& frame) override;
    void audioEncodeError(const NSErrorPtr& error) override;
    void externalDDLog(const std::string& line) override;

private:
    TRVAudioEncodeManager() = default;
    void logOut(const std::string& line) const;

    mutable std::mutex delegateMutex_;
    std::weak_ptr<TRVAudioEncodeManagerDelegate> delegate_;
    std::weak_ptr<TRVAVCoderExternalDDLogDelegate> logDelegate_;
    // Fixed once creation has finished.
    std::shared_ptr<TRVAudioEncodeParam> audioEncodeParam_;
    std::shared_ptr<TRVAudioOriginEncoder> aacEncoder_;
    std::shared_ptr<TRVAudioOriginEncoder> hwEncoder_;
    std::shared_ptr<TRVAudioOriginEncoder> originEncoder_;
    bool isUseHwEncoder_ = false;
};
