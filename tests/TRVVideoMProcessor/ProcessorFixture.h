#pragma once
// A processing module on the headless GPU (OpenGL ES) or on the CPU Metal implementation, with a
// receiver that records what comes out: the encode pictures (as RGBA copies, bi-planar YUV ones
// converted as the GPU converts them, and the buffers themselves when asked) and the preview
// textures (read back during the hand-over).

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/CoreMedia/CMTime.h"
#include "Platform/CoreVideo/CVPixelBuffer.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Video/TRVVideoMProcessor/Base/TRVConfigurationManager.h"
#include "Video/TRVVideoMProcessor/Base/TRVVideoMProcessor.h"
#include "tests/support/video/VideoTestPictures.h"

namespace mptest {

// The GPU road of the processing module: OpenGL ES (system version below 12) or Metal.
enum class Road { GL, Metal };
std::string roadName(Road road);

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;  // tight R, G, B, A rows, top row first
    trvtest::RGB at(int x, int y) const;
};

class Receiver : public TRVVideoMProcessorDelegate {
public:
    struct Encode {
        Picture picture;
        CMTime time{};
        CVPixelBufferRef buffer;  // only when keepEncodeBuffers
        OSType format = 0;
    };
    struct Preview {
        Picture picture;
        GLuint texture = 0;
        std::shared_ptr<void> hold;  // only when keepPreviewHolds
        std::shared_ptr<MTLTexture> mtlTexture;  // Metal road, only when keepPreviewHolds
    };

    void outputMProcessorPixelBuffer(const CVPixelBufferRef& pixelBuffer, CMTime frameTime) override;
    void outputMProcessorRender(const std::shared_ptr<MTLTexture>& texture) override;
    void outputMProcessorGLRender(GLuint texture, CGSize size, const std::shared_ptr<void>& textureHold) override;
    bool isMProcessorPreviewWanted() const override;

    std::vector<Encode> encodes() const;
    std::vector<Preview> previews() const;
    void clear();
    // Forgets the outputs after the first `encodes` and `previews`.
    void truncate(size_t encodes, size_t previews);
    void setKeepEncodeBuffers(bool keep);
    void setKeepPreviewHolds(bool keep);
    void setPreviewWanted(bool wanted);

private:
    mutable std::mutex mutex_;
    std::vector<Encode> encodes_;
    std::vector<Preview> previews_;
    bool keepEncodeBuffers_ = false;
    bool keepPreviewHolds_ = false;
    bool previewWanted_ = true;
};

// Keeps the main queue busy for its lifetime, so that work queued there (the head taking a new
// size) waits.
class MainQueueHold {
public:
    MainQueueHold();
    ~MainQueueHold();
    MainQueueHold(const MainQueueHold&) = delete;
    MainQueueHold& operator=(const MainQueueHold&) = delete;

private:
    dispatch_semaphore_t release_;
    dispatch_semaphore_t running_;
};

class ProcessorTest : public testing::Test {
protected:
    virtual Road road() const { return Road::GL; }

    void SetUp() override;
    void TearDown() override;

    // A module for landscape pictures with the given scale mode and mirror switches.
    void makeProcessor(int64_t scaleMode = 0, bool previewMirrored = false, bool encodeMirrored = false);
    // Hands one frame over and waits until the processing queue has finished it (on the Metal
    // road: until its command buffer has completed and its outputs have been handed over).
    void feed(const CVPixelBufferRef& buffer, CMTime time);
    // Waits until every frame handed over so far has come out.
    void settle();
    // The next frame time (1/30 s steps from 0).
    CMTime nextTime();
    // Feeds a first frame of a new size, which on the GL road is dropped because the head takes
    // the size on the main queue (held meanwhile), and waits until the head has taken it. The
    // Metal head takes the size at once: the frame's outputs are forgotten.
    void takeSize(const CVPixelBufferRef& buffer);
    // Waits on the processing queue until the condition holds (bounded).
    bool waitOnQueue(const std::function<bool(TRVConfigurationManager&)>& condition);
    // Writes the picture as a PNG when TRV_TEST_PNG_DIR is set.
    void dump(const std::string& name, const Picture& picture) const;

    std::shared_ptr<TRVVideoMProcessorParam> param_;
    std::shared_ptr<TRVVideoMProcessor> processor_;
    std::shared_ptr<Receiver> receiver_;
    int64_t frameIndex_ = 0;
    int64_t sizeFrames_ = 0;
};

// The same tests on both roads.
class BothRoads : public ProcessorTest, public testing::WithParamInterface<Road> {
protected:
    Road road() const override { return GetParam(); }
};

// Names a parametrised road "GL" or "Metal".
struct RoadName {
    std::string operator()(const testing::TestParamInfo<Road>& info) const { return roadName(info.param); }
};

// Full-range BT.601 conversion as the GPU's shader does it.
trvtest::RGB rgbOf(trvtest::YUV yuv);

// The colour at (x, y) of a picture as a bi-planar 4:2:0 encode picture holds it: the pixel's own
// luma with the chroma of its 2x2 block's mean colour, in bytes, converted back by rgbOf.
trvtest::RGB as420(const std::function<trvtest::RGB(int x, int y)>& picture, int x, int y);

// Channel-wise comparison within a tolerance.
::testing::AssertionResult near(const trvtest::RGB& actual, const trvtest::RGB& expected, int tolerance);

}  // namespace mptest
