#pragma once
// Prepares external video sample buffers on the CPU: checks their size against the context,
// cuts the centred crop of the scale mode, mirrors the picture meant for encoding when asked,
// and hands the results to its delegate (one picture for a filter stage, or one for preview
// with one for encoding).

#include <atomic>
#include <memory>
#include <string>

#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "Platform/Foundation/NSNotificationCenter.h"
#include "Video/TRVVideoBasic/Common/TRVI420Buffer.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleParaCtx.h"

class TRVPreProcessManagerDelegate {
public:
    virtual ~TRVPreProcessManagerDelegate() = default;
    virtual void didOutputVideoPreProcessSampleBuffer(const CMSampleBufferRef&) {}
    virtual void didOutputVideoRender(const std::shared_ptr<TRVI420Buffer>&, const CMSampleBufferRef&) {}
    virtual void didOutputVideoEncodeSampleBuffer(const CMSampleBufferRef&) {}
    virtual void disOutputVideoPreProcessLog(const std::string&) {}
};

class TRVPreProcessManager : public std::enable_shared_from_this<TRVPreProcessManager> {
    struct PrivateTag {};

public:
    static std::shared_ptr<TRVPreProcessManager> create(std::weak_ptr<TRVPreProcessManagerDelegate> delegate,
                                                        std::shared_ptr<TRVVideoModuleParaCtx> ctx);
    TRVPreProcessManager(PrivateTag, std::weak_ptr<TRVPreProcessManagerDelegate> delegate,
                         std::shared_ptr<TRVVideoModuleParaCtx> ctx);
    ~TRVPreProcessManager();
    TRVPreProcessManager(const TRVPreProcessManager&) = delete;
    TRVPreProcessManager& operator=(const TRVPreProcessManager&) = delete;

    void updateCropSize(const std::shared_ptr<TRVVideoModuleParaCtx>& ctx);
    void updateMirror(bool mirror);
    // One frame, on the caller's thread.
    void externalInputPixelBuf(const CMSampleBufferRef& sampleBuffer);

    bool mirror() const { return mirror_; }
    bool updateEncodeSize() const { return updateEncodeSize_; }
    bool isBackGround() const { return isBackGround_.load(); }
    const std::shared_ptr<TRVVideoModuleParaCtx>& param() const { return param_; }
    CGRect cropRect() const { return cropRect_; }

private:
    void log(const std::string& line);
    void trackEncodeSize(double width, double height);

    bool mirror_ = false;
    bool updateEncodeSize_ = false;
    std::atomic<bool> isBackGround_{false};
    std::shared_ptr<TRVVideoModuleParaCtx> param_;
    std::weak_ptr<TRVPreProcessManagerDelegate> delegate_;
    CGRect cropRect_{};
    NSNotificationObserverToken activeToken_;
    NSNotificationObserverToken backgroundToken_;
};
