#pragma once
// Base of every frame source of the video module (camera, external buffers, movie files, raw YUV
// files) and the three protocols through which an input reports to its owner, the input mix
// manager. Delegates are held weakly; a sample buffer handed to videoInputDidCaptureSampleBuffer
// is lent for the duration of the call.

#include <memory>
#include <mutex>
#include <string>

#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoParaCtx.h"

class TRVVideoInput;

class TRVVideoInputDelegate {
public:
    virtual ~TRVVideoInputDelegate() = default;
    // One frame.
    virtual void videoInputDidCaptureSampleBuffer(TRVVideoInput* input, const CMSampleBufferRef& sampleBuffer) = 0;
};

class TRVVideoInputLogDelegate {
public:
    virtual ~TRVVideoInputLogDelegate() = default;
    // One log line (only the camera input sends lines).
    virtual void videoInputDidLog(TRVVideoInput* input, const std::string& log) = 0;
};

class TRVVideoInputDataDelegate {
public:
    virtual ~TRVVideoInputDataDelegate() = default;
    // The input changed its own parameters (only the camera input sends it).
    virtual void videoInputDidReloadData(TRVVideoInput* input, const std::shared_ptr<TRVVideoParaCtx>& param) = 0;
};

class TRVVideoInput : public std::enable_shared_from_this<TRVVideoInput> {
public:
    // The capture context is shared with the mix manager's parameter object, so an input that
    // outlives its manager (a file input's last armed frame) still reads a valid context.
    TRVVideoInput(std::shared_ptr<TRVVideoParaCtx> param, std::weak_ptr<TRVVideoInputDelegate> captureDelegate,
                  std::weak_ptr<TRVVideoInputLogDelegate> logDelegate,
                  std::weak_ptr<TRVVideoInputDataDelegate> dataDelegate);
    virtual ~TRVVideoInput() = default;
    TRVVideoInput(const TRVVideoInput&) = delete;
    TRVVideoInput& operator=(const TRVVideoInput&) = delete;

    std::shared_ptr<TRVVideoInputDelegate> delegate() const;
    void setDelegate(std::weak_ptr<TRVVideoInputDelegate> delegate);
    std::shared_ptr<TRVVideoInputLogDelegate> logDelegate() const;
    void setLogDelegate(std::weak_ptr<TRVVideoInputLogDelegate> delegate);
    std::shared_ptr<TRVVideoInputDataDelegate> dataDelegate() const;
    void setDataDelegate(std::weak_ptr<TRVVideoInputDataDelegate> delegate);
    const std::shared_ptr<TRVVideoParaCtx>& param() const { return param_; }

    // True when the path is not empty and names an existing file system object that is not a
    // directory.
    static bool fileExistWithFilePath(const std::string& filePath);

protected:
    // Hands a frame to the delegate when there is one.
    void deliver(const CMSampleBufferRef& sampleBuffer);

private:
    mutable std::mutex delegateMutex_;
    std::weak_ptr<TRVVideoInputDelegate> delegate_;
    std::weak_ptr<TRVVideoInputLogDelegate> logDelegate_;
    std::weak_ptr<TRVVideoInputDataDelegate> dataDelegate_;
    std::shared_ptr<TRVVideoParaCtx> param_;
};
using TRVVideoInputPtr = std::shared_ptr<TRVVideoInput>;
