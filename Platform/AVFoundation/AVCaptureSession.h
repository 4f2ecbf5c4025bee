#pragma once
// A capture session: one camera input, one video data output, a preset that chooses the
// camera's format, and a capture path that runs while the session does.
//
// Configuration nests: changes made between beginConfiguration and the outermost
// commitConfiguration reach the running capture together at that commit. A preset the camera
// (or the stand-in) does not know is refused by canSetSessionPreset; an input is refused while
// another camera is in the session or when its camera has no format for the preset.
//
// Start and stop are synchronous and post AVCaptureSessionDidStartRunningNotification and
// AVCaptureSessionDidStopRunningNotification (object: the session). A camera that fails while
// running stops the session and posts AVCaptureSessionRuntimeErrorNotification with the error
// under AVCaptureSessionErrorKey; reportRuntimeError and interrupt/endInterruption let a host (or
// a test) raise the platform's events, the media-services reset (-11819) among them.
// All members may be called from any thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/AVFoundation/AVCaptureInput.h"
#include "Platform/AVFoundation/AVCaptureOutput.h"
#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/Foundation/NSNotificationCenter.h"
#include "Platform/Dispatch/Dispatch.h"

class AVCaptureFrameSource;
class AVCaptureFrameConverter;

class AVCaptureSession : public std::enable_shared_from_this<AVCaptureSession> {
public:
    // The picture size a preset asks of a camera; zero for an unknown preset.
    static CGSize sizeForPreset(const AVCaptureSessionPreset& preset);

    AVCaptureSession();
    ~AVCaptureSession();
    AVCaptureSession(const AVCaptureSession&) = delete;
    AVCaptureSession& operator=(const AVCaptureSession&) = delete;

    void beginConfiguration();
    void commitConfiguration();

    bool canSetSessionPreset(const AVCaptureSessionPreset& preset) const;
    AVCaptureSessionPreset sessionPreset() const;
    // A preset that canSetSessionPreset refuses is ignored.
    void setSessionPreset(const AVCaptureSessionPreset& preset);
    // Presets the stand-in refuses whatever the camera (tests of the fall-backs).
    void setUnsupportedPresets(std::vector<AVCaptureSessionPreset> presets);

    std::vector<AVCaptureDeviceInputPtr> inputs() const;
    bool canAddInput(const AVCaptureDeviceInputPtr& input) const;
    void addInput(const AVCaptureDeviceInputPtr& input);
    void removeInput(const AVCaptureDeviceInputPtr& input);
    std::vector<AVCaptureVideoDataOutputPtr> outputs() const;
    bool canAddOutput(const AVCaptureVideoDataOutputPtr& output) const;
    void addOutput(const AVCaptureVideoDataOutputPtr& output);
    void removeOutput(const AVCaptureVideoDataOutputPtr& output);

    void startRunning();
    void stopRunning();
    bool isRunning() const { return running_.load(); }
    bool isInterrupted() const { return interrupted_.load(); }

    // The platform's events: a runtime error stops the session first; an interruption stops the
    // pictures until it ends.
    void reportRuntimeError(const NSError& error);
    void interrupt(int64_t reason);
    void endInterruption();

    // Pictures delivered since the session was made.
    int64_t deliveredFrames() const { return delivered_.load(); }

private:
    // What the capture path reads: the committed camera and output, and the camera's live format
    // and rate.
    struct Config {
        AVCaptureDevicePtr device;
        AVCaptureVideoDataOutputPtr output;
        int width = 0;
        int height = 0;
        double fps = 0;
        bool operator==(const Config&) const = default;
    };
    // Makes the current inputs and outputs the committed ones (mutex_ held, outermost level).
    void commitLocked();
    bool presetFitsLocked(const AVCaptureSessionPreset& preset, const AVCaptureDevicePtr& device) const;
    void applyPresetLocked();
    void post(const char* name, NSNotificationUserInfo userInfo = {});
    // The capture loop of one run (generation), on the capture queue; it holds the session only
    // while it handles one picture.
    static void captureLoop(const std::weak_ptr<AVCaptureSession>& weakSelf, uint64_t generation);
    // One picture: false with *error set when the camera failed.
    bool captureOne(uint64_t generation, std::unique_ptr<AVCaptureFrameSource>& source,
                    AVCaptureFrameConverter& converter, Config& open, NSErrorPtr* error);
    // A camera failure of the given run: the session stops and reports it.
    void captureFailed(uint64_t generation, const NSError& error);
    // Stops the capture loop and waits for it; false when the session was not running.
    bool stopCapture();

    const dispatch_queue_t captureQueue_;
    mutable std::mutex mutex_;  // guards the fields below
    int configDepth_ = 0;
    AVCaptureSessionPreset preset_ = AVCaptureSessionPresetHigh;
    std::vector<AVCaptureSessionPreset> unsupported_;
    std::vector<AVCaptureDeviceInputPtr> inputs_;
    std::vector<AVCaptureVideoDataOutputPtr> outputs_;
    Config committed_;

    std::mutex runMutex_;  // serialises start and stop
    std::atomic<bool> running_{false};
    std::atomic<bool> interrupted_{false};
    std::atomic<uint64_t> generation_{0};
    std::atomic<int64_t> delivered_{0};
};
using AVCaptureSessionPtr = std::shared_ptr<AVCaptureSession>;
