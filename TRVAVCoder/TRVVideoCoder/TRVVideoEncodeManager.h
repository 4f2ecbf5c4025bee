#pragma once
// Chooses the video encoder of a pipeline (hardware, built-in software or the application's
// plug-in), switches between hardware and software when a rebuild fails, and relays the
// active encoder's frames, errors and log lines to the video pipeline manager.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "Platform/Foundation/NSError.h"
#include "TRVAVCoder/TRVAVCoderExternalDDLogDelegate.h"
#include "TRVAVCoder/TRVVideoCoder/TRVVideoEncodeParam.h"
#include "TRVAVCoder/TRVVideoCoder/TRVVideoEncoderFactory.h"
#include "TRVAVCoder/TRVVideoCoder/TRVVideoFrame.h"
#include "TRVAVCoder/TRVVideoCoder/TRVVideoOriginEncoder.h"

// Manager to video pipeline manager.
class TRVVideoEncodeManagerDelegate {
public:
    virtual ~TRVVideoEncodeManagerDelegate() = default;
    virtual void videoEncodeManagerFrame(const std::shared_ptr<TRVVideoFrame>& frame) = 0;
    virtual void videoEncodeManagerError(const NSErrorPtr& error) {}
};

class TRVVideoEncodeManager : public TRVVideoOriginEncoderDelegate,
                              public TRVVideoLogDelegate,
                              public std::enable_shared_from_this<TRVVideoEncodeManager> {
public:
    // Null (with an error log) when the parameters are missing or invalid or no software
    // encoder can be made.
    static std::shared_ptr<TRVVideoEncodeManager> initWithVideoParaCtx(
        std::shared_ptr<TRVVideoEncodeParam> param, std::weak_ptr<TRVAVCoderExternalDDLogDelegate> logDelegate,
        const TRVVideoEncoderFactory& factory = TRVVideoEncoderFactory::standard());

    // A registered plug-in class is forgotten with the pipeline that used it.
    ~TRVVideoEncodeManager() override;
    TRVVideoEncodeManager(const TRVVideoEncodeManager&) = delete;
    TRVVideoEncodeManager& operator=(const TRVVideoEncodeManager&) = delete;

    void setDelegate(std::weak_ptr<TRVVideoEncodeManagerDelegate> delegate);
    void setLogDelegate(std::weak_ptr<TRVAVCoderExternalDDLogDelegate> logDelegate);

    // Sent to the active encoder. encodeSampleBuffer answers false (with an error log) for a
    // missing buffer, which no encoder is given.
    bool encodeSampleBuffer(const CMSampleBufferRef& sampleBuffer, uint64_t timeStamp);
    void setVideoRate(uint32_t bitrate, uint32_t framerate);
    void nextFrameForceIFrame();
    bool resetCompressionSession();
    // Sent to both encoders: the inactive one may be switched to during the next push.
    void resetOutputClock();

    // Stores the parameters and gives them to the active encoder only; false (with an error
    // log) for missing or invalid parameters, which are not taken.
    bool setVideoEncodeParam(std::shared_ptr<TRVVideoEncodeParam> param);

    // Exchanges hardware and software encoder; false when there is no hardware encoder.
    bool requestSwitchEncoder();

    bool isUseHwEncoder() const;
    std::shared_ptr<TRVVideoOriginEncoder> swEncoder() const;
    std::shared_ptr<TRVVideoOriginEncoder> hwEncoder() const;
    std::shared_ptr<TRVVideoOriginEncoder> originEncoder() const;
    std::shared_ptr<TRVVideoEncodeParam> videoEncodeParam() const;

    // From the encoders.
    void videoEncodeFrame(const std::shared_ptr<TRVVideoFrame>& frame) override;
    void videoEncodeError(const NSErrorPtr& error) override;
    void videoDDLog(const std::string& line) override;

private:
    TRVVideoEncodeManager() = default;
    static bool validParam(const std::shared_ptr<TRVVideoEncodeParam>& param);
    void adopt(const std::shared_ptr<TRVVideoOriginEncoder>& encoder);
    std::shared_ptr<TRVVideoEncodeManagerDelegate> currentDelegate() const;
    void logOut(const std::string& line) const;

    mutable std::mutex mutex_;
    std::weak_ptr<TRVVideoEncodeManagerDelegate> delegate_;
    std::weak_ptr<TRVAVCoderExternalDDLogDelegate> logDelegate_;
    std::shared_ptr<TRVVideoEncodeParam> videoEncodeParam_;
    std::shared_ptr<TRVVideoOriginEncoder> swEncoder_;
    std::shared_ptr<TRVVideoOriginEncoder> hwEncoder_;
    std::shared_ptr<TRVVideoOriginEncoder> originEncoder_;
    bool isUseHwEncoder_ = false;
    bool ownsPluginRegistration_ = false;  // set once creation succeeded
};
