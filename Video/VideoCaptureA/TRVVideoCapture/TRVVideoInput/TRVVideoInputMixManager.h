#pragma once
// Creates the input of the configured type, replaces it when the type changes, and relays the
// input's frames, log lines and parameter changes to the video manager. The camera input comes
// with the capture part: until then type 0 (and any unknown type) yields no input.

#include <memory>
#include <mutex>
#include <string>

#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoFileInputBase.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoInput.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoInputParam.h"

class TRVVideoInputCaptureDelegate {
public:
    virtual ~TRVVideoInputCaptureDelegate() = default;
    virtual void didOutputVideoCaptureSampleBuffer(const CMSampleBufferRef& sampleBuffer) = 0;
};

class TRVVideoInputCaptureLogDelegate {
public:
    virtual ~TRVVideoInputCaptureLogDelegate() = default;
    virtual void disOutputVideoCaptureLog(const std::string& log) = 0;
};

class TRVVideoCaptureReloadDataDelegate {
public:
    virtual ~TRVVideoCaptureReloadDataDelegate() = default;
    virtual void videoCaptureReloadData(const std::shared_ptr<TRVVideoParaCtx>& param) = 0;
};

class TRVVideoInputMixManager : public TRVVideoInputDelegate,
                                public TRVVideoInputLogDelegate,
                                public TRVVideoInputDataDelegate,
                                public std::enable_shared_from_this<TRVVideoInputMixManager> {
public:
    // Keeps the parameter and the delegates (weakly) and creates the input at once.
    static std::shared_ptr<TRVVideoInputMixManager> initWithParam(
        std::shared_ptr<TRVVideoInputParam> param, std::weak_ptr<TRVVideoInputCaptureDelegate> captureDelegate,
        std::weak_ptr<TRVVideoInputCaptureLogDelegate> logDelegate,
        std::weak_ptr<TRVVideoCaptureReloadDataDelegate> dataDelegate);

    const std::shared_ptr<TRVVideoInputParam>& param() const { return param_; }
    // The current input (none for the camera type until the camera input exists).
    std::shared_ptr<TRVVideoInput> currentVideoInput() const;
    // With a type other than the current one: stores it, releases the old input and creates the
    // new one. The same type does nothing.
    void switchVideoInput(int64_t type);

    // Passed to the current input only when the type is 1.
    void externalInputPixelBuf(const CMSampleBufferRef& sampleBuffer);
    // Passed to the current input only when the type is 2 or 3; otherwise the completion is not
    // called.
    void startCaptureWithFilePath(const std::string& filePath, TRVVideoFileInputBase::Completion completion);
    void stopCapture();

    void setDelegate(std::weak_ptr<TRVVideoInputCaptureDelegate> delegate);
    void setLogDelegate(std::weak_ptr<TRVVideoInputCaptureLogDelegate> delegate);
    void setDataDelegate(std::weak_ptr<TRVVideoCaptureReloadDataDelegate> delegate);

    // Relays from the input.
    void videoInputDidCaptureSampleBuffer(TRVVideoInput* input, const CMSampleBufferRef& sampleBuffer) override;
    void videoInputDidLog(TRVVideoInput* input, const std::string& log) override;
    void videoInputDidReloadData(TRVVideoInput* input, const std::shared_ptr<TRVVideoParaCtx>& param) override;

    struct Key {
    private:
        friend class TRVVideoInputMixManager;
        Key() = default;
    };
    TRVVideoInputMixManager(std::shared_ptr<TRVVideoInputParam> param, Key);

private:
    void setupVideoInput();

    std::shared_ptr<TRVVideoInputParam> param_;
    mutable std::mutex mutex_;  // guards the input and the delegates
    std::shared_ptr<TRVVideoInput> videoInput_;
    std::weak_ptr<TRVVideoInputCaptureDelegate> delegate_;
    std::weak_ptr<TRVVideoInputCaptureLogDelegate> logDelegate_;
    std::weak_ptr<TRVVideoCaptureReloadDataDelegate> dataDelegate_;
};
