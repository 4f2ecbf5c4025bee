#pragma once
// The entry node of the filter stage: uploads camera sample buffers to the image graph's
// context, converts bi-planar YUV to RGB with the colour-conversion matrix chosen per frame, and
// hands the picture to its targets. One frame at a time is in the graph; a frame offered while
// one is still travelling (or while paused) is dropped, never queued.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ImageGraph/IGOutput.h"
#include "ImageGraph/IGPlanarInput.h"
#include "ImageGraph/IGProgram.h"
#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "Platform/CoreVideo/CVOpenGLESTextureCache.h"
#include "Platform/Dispatch/Dispatch.h"

// Nine floats each, in column order: RGB = M x (Y, U, V) with U and V centred on zero.
extern const float kTRVZembrixColorConversion601Default[9];
extern const float kTRVZembrixColorConversion601FullRangeDefault[9];
extern const float kTRVZembrixColorConversion709Default[9];
// BT.709 for full-range frames (Y not expanded from 16-235, chroma not from 16-240).
extern const float kTRVZembrixColorConversion709FullRangeDefault[9];
extern const float* kTRVZembrixColorConversion601;
extern const float* kTRVZembrixColorConversion601FullRange;
extern const float* kTRVZembrixColorConversion709;
void setTRVZembrixColorConversion601(const float* matrix);
void setTRVZembrixColorConversion601FullRange(const float* matrix);
void setTRVZembrixColorConversion709(const float* matrix);

// The conversion program's uniforms, and its statements that leave the frame's colour in
// `lowp vec3 rgb` (for a program that converts inside its own pass, at `textureCoordinate`).
extern const char* const kTRVYUVConversionDeclarations;
std::string TRVYUVConversionStatements(bool fullRange);

extern const char* const kZembrixTRVYUVFullRangeConversionForLAFragmentShaderString;
extern const char* const kZembrixTRVYUVVideoRangeConversionForLAFragmentShaderString;
extern const char* const kkZembrixYUVVideoRangeConversionForRGFragmentShaderString;

class TRVGPUImageVideoCameraDelegate {
public:
    virtual ~TRVGPUImageVideoCameraDelegate() = default;
};

class TRVGPUVideoCamera : public IGOutput, public std::enable_shared_from_this<TRVGPUVideoCamera> {
public:
    // 0 BGRA frames, 1 full-range YUV, 2 video-range YUV; any other value as 0.
    explicit TRVGPUVideoCamera(long mode);
    ~TRVGPUVideoCamera() override;

    // Made with std::make_shared (a taken frame keeps the node alive until it has left the graph).
    // 0 when the frame is taken (processed on the processing queue), -1 when it is dropped (the
    // completion then runs at once).
    int processVideoSampleBuffer(const CMSampleBufferRef& sampleBuffer, std::function<void()> completion = {});

    void addTarget(const IGInputPtr& target, int textureIndex) override;
    using IGOutput::addTarget;

    bool capturePaused() const { return capturePaused_.load(); }
    void setCapturePaused(bool paused) { capturePaused_.store(paused); }
    void setLogOutToConsole(std::function<void(const std::string&)> block);
    // Takes a frame in place of the upload and the graph (the stage's CPU execution), given the
    // frame, its time and the conversion matrix chosen for it; answers false to leave the frame
    // to the graph. Only frames with a numeric time reach it.
    using FrameHandler = std::function<bool(const CVPixelBufferRef&, CMTime, const float*)>;
    void setFrameHandler(FrameHandler handler);
    // Compiles the conversion program of the node's YUV mode now rather than at the first frame
    // drawn on the GPU (the programs are otherwise made when first needed), and a sole planar
    // reader's program for that range.
    void prepareConversionProgram();
    bool runBenchmark = false;
    long outputImageOrientation = 0;
    bool horizontallyMirrorFrontFacingCamera = false;
    bool horizontallyMirrorRearFacingCamera = false;
    TRVGPUImageVideoCameraDelegate* delegate = nullptr;

    double averageFrameDurationDuringCapture() const;
    void resetBenchmarkAverage();
    void setCameraPosition() {}
    bool captureAsYUV() const { return captureAsYUV_; }
    bool isFullYUVRange() const { return isFullYUVRange_; }
    // The matrix used for the last converted frame (for diagnostics and tests).
    const float* preferredConversion() const { return preferredConversion_; }
    // Frames whose delivery was skipped for a time that is not numeric.
    uint64_t undeliveredFrameCount() const { return undelivered_.load(); }

private:
    void log(const std::string& line);
    std::shared_ptr<IGProgram> conversionProgram(bool fullRange);
    void processFrame(const CMSampleBufferRef& sampleBuffer);
    void uploadBGRA(const CVPixelBufferRef& buffer, CMTime time);
    void uploadYUV(const CVPixelBufferRef& buffer, CMTime time, bool fullRange);
    void convertYUVToRGBOutput(const IGProgram& program, GLuint luminance, GLuint chrominance);
    void updateTargetsForVideoCameraUsingCacheTextureAtWidth(int width, int height, CMTime time);
    // Hands the planes to a sole target that converts them itself; false leaves the conversion here.
    bool deliverPlanes(const IGPlanarFrame& planes, CMTime time);
    void countFrame(double started, bool logAverage);

    std::atomic<bool> capturePaused_{false};
    bool captureAsYUV_ = false;
    bool isFullYUVRange_ = false;
    dispatch_semaphore_t frameRenderingSemaphore_;
    std::shared_ptr<IGProgram> fullRangeProgram_;
    std::shared_ptr<IGProgram> videoRangeProgram_;
    const float* preferredConversion_ = nullptr;
    int imageBufferWidth_ = 0;
    int imageBufferHeight_ = 0;
    uint64_t numberOfFramesCaptured_ = 0;
    double totalFrameTimeDuringCapture_ = 0;
    std::atomic<uint64_t> undelivered_{0};
    std::function<void(const std::string&)> logOutToConsole_;  // queue only
    FrameHandler frameHandler_;                                 // queue only
    std::vector<uint8_t> argbScratch_;                          // queue only: ARGB frames in BGRA order
};
