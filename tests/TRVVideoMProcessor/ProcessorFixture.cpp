/*
 * Records what a processing module hands out and drives it frame by frame on either road. The
 * Receiver delegate copies each encode buffer and each preview texture into a tight RGBA Picture,
 * and a mutex guards its lists because the module calls it from its own queues while the test
 * thread reads and resets them. ProcessorTest builds the module, feeds frames and waits on the
 * processing queue. On the Metal road it also waits for an empty command buffer so that every
 * frame's hand-over has run. takeSize blocks the main queue with MainQueueHold while a first frame
 * of a new size goes in, then drains the main queue and forgets that frame's outputs, so later
 * feeds start from a head that already has the size.
 */
#include "tests/TRVVideoMProcessor/ProcessorFixture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "Platform/UIKit/UIDevice.h"
#include "Video/TRVVideoBasic/Base/Metal/TRVMetalDevice.h"
#include "tests/support/EventWait.h"
#include "tests/support/video/GLTestContext.h"
#include "tests/support/video/PngDump.h"

namespace mptest {

std::string roadName(Road road) { return road == Road::GL ? "GL" : "Metal"; }

trvtest::RGB Picture::at(int x, int y) const {
    // Four bytes per pixel in tight rows. For example, width 100 and (3, 2) give (2 * 100 + 3) * 4
    // = 812. Nothing checks the bounds: callers must stay within width and height.
    const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
    return trvtest::RGB{rgba[i], rgba[i + 1], rgba[i + 2]};
}

void Receiver::outputMProcessorPixelBuffer(const CVPixelBufferRef& pixelBuffer, CMTime frameTime) {
    Encode encode;
    encode.picture.width = static_cast<int>(CVPixelBufferGetWidth(pixelBuffer));
    encode.picture.height = static_cast<int>(CVPixelBufferGetHeight(pixelBuffer));
    encode.format = CVPixelBufferGetPixelFormatType(pixelBuffer);
    // For a planar or bi-planar buffer the luma plane's size is taken as the picture size, and
    // every later check and `at` lookup uses it.
    if (CVPixelBufferIsPlanar(pixelBuffer)) {
        encode.picture.width = static_cast<int>(CVPixelBufferGetWidthOfPlane(pixelBuffer, 0));
        encode.picture.height = static_cast<int>(CVPixelBufferGetHeightOfPlane(pixelBuffer, 0));
    }
    // The conversion runs before the lock is taken, so only the push onto the list is serialised
    // against the test thread.
    encode.picture.rgba = trvtest::toRGBA(pixelBuffer);
    encode.time = frameTime;
    std::lock_guard<std::mutex> lock(mutex_);
    // Holding the reference keeps the buffer out of the module's pool. The pool-bound test relies
    // on this to run the pool dry, and clear() gives the buffers back.
    if (keepEncodeBuffers_) encode.buffer = pixelBuffer;
    encodes_.push_back(std::move(encode));
}

void Receiver::outputMProcessorGLRender(GLuint texture, CGSize size, const std::shared_ptr<void>& textureHold) {
    Preview preview;
    preview.texture = texture;
    preview.picture.width = static_cast<int>(size.width);
    preview.picture.height = static_cast<int>(size.height);
    // The processing context is current here.
    preview.picture.rgba = trvtest::readTextureRGBA(texture, preview.picture.width, preview.picture.height);
    std::lock_guard<std::mutex> lock(mutex_);
    // Holding the hold keeps the texture from being drawn into again, as
    // HeldPreviewTexturesAreNotDrawnIntoAgain checks. Without it the texture number may be reused
    // for a later frame.
    if (keepPreviewHolds_) preview.hold = textureHold;
    previews_.push_back(std::move(preview));
}

// The module reads this from its queue while tests flip it between feeds, hence the lock. It
// starts true.
bool Receiver::isMProcessorPreviewWanted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return previewWanted_;
}

void Receiver::setPreviewWanted(bool wanted) {
    std::lock_guard<std::mutex> lock(mutex_);
    previewWanted_ = wanted;
}

void Receiver::outputMProcessorRender(const std::shared_ptr<MTLTexture>& texture) {
    Preview preview;
    preview.picture.width = static_cast<int>(texture->width());
    preview.picture.height = static_cast<int>(texture->height());
    // getBytes fills tight rows (bytesPerRow is width * 4) in B, G, R, A order. The loop then
    // swaps bytes 0 and 2 of each pixel, so 10, 20, 30, 255 becomes 30, 20, 10, 255.
    std::vector<uint8_t> bgra(texture->width() * texture->height() * 4);
    texture->getBytes(bgra.data(), texture->width() * 4, MTLRegionMake2D(0, 0, texture->width(), texture->height()), 0);
    preview.picture.rgba.resize(bgra.size());
    for (size_t i = 0; i < bgra.size(); i += 4) {
        preview.picture.rgba[i] = bgra[i + 2];
        preview.picture.rgba[i + 1] = bgra[i + 1];
        preview.picture.rgba[i + 2] = bgra[i];
        preview.picture.rgba[i + 3] = bgra[i + 3];
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (keepPreviewHolds_) preview.mtlTexture = texture;
    previews_.push_back(std::move(preview));
}

// Only shrinks a list, never grows it, so asking for more than has been recorded leaves that list
// as it is.
void Receiver::truncate(size_t encodes, size_t previews) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (encodes_.size() > encodes) encodes_.resize(encodes);
    if (previews_.size() > previews) previews_.resize(previews);
}

// Returns copies, so callers iterate without the lock while the module keeps appending.
std::vector<Receiver::Encode> Receiver::encodes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return encodes_;
}

std::vector<Receiver::Preview> Receiver::previews() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return previews_;
}

void Receiver::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    encodes_.clear();
    previews_.clear();
}

void Receiver::setKeepEncodeBuffers(bool keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    keepEncodeBuffers_ = keep;
}

void Receiver::setKeepPreviewHolds(bool keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    keepPreviewHolds_ = keep;
}

void ProcessorTest::SetUp() { receiver_ = std::make_shared<Receiver>(); }

void ProcessorTest::TearDown() {
    // The module must be released before the queue sync below, or the sync would not wait for its
    // release work.
    processor_.reset();
    // The head is released on the processing queue; let it go before the next test.
    dispatch_sync(TRVConfigurationManager::sharedConfigurationManager()->mpQueue(), [] {});
    receiver_->clear();
}

void ProcessorTest::makeProcessor(int64_t scaleMode, bool previewMirrored, bool encodeMirrored) {
    param_ = std::make_shared<TRVVideoMProcessorParam>();
    // Every fixture module uses the same processing orientation. The GPU tests' upright-quadrant
    // expectations depend on it.
    param_->setVideoProcessOrientation(2);
    param_->setScaleMode(scaleMode);
    param_->setPreviewMirrored(previewMirrored);
    param_->setEncodeMirrored(encodeMirrored);
    auto device = UIDevice::currentDevice();
    const std::string saved = device->systemVersion();
    // The module picks its road from the system version when it is made: "12.0" gives Metal and
    // "11.4" gives OpenGL ES. The saved version is restored so the choice does not leak past this
    // call.
    device->setSystemVersion(road() == Road::Metal ? "12.0" : "11.4");
    processor_ = TRVVideoMProcessor::initWithParaCtx(param_);
    device->setSystemVersion(saved);
    ASSERT_TRUE(processor_);
    processor_->setDelegate(receiver_);
}

void ProcessorTest::feed(const CVPixelBufferRef& buffer, CMTime time) {
    processor_->processVideoPixelBuffer(buffer, time);
    settle();
}

void ProcessorTest::settle() {
    auto queue = TRVConfigurationManager::sharedConfigurationManager()->mpQueue();
    // An empty block run synchronously returns only after everything queued before it has run.
    dispatch_sync(queue, [] {});
    if (road() != Road::Metal) return;
    // Command buffers complete in commit order: once an empty one has, every frame's has, and
    // their hand-overs wait on the processing queue.
    auto commandBuffer = TRVMetalDevice::sharedMetalDevice().metalDevice()->commandQueue()->commandBuffer();
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    // The completion handlers queue the hand-overs back onto the processing queue, so a second
    // sync waits for them.
    dispatch_sync(queue, [] {});
}

// Post-increment: the first call gives 0/30, the next 1/30, and so on.
CMTime ProcessorTest::nextTime() { return CMTimeMake(frameIndex_++, 30); }

void ProcessorTest::takeSize(const CVPixelBufferRef& buffer) {
    // The counts taken before feeding are the cut-off for truncate, so anything the size frame
    // produced on either road is forgotten.
    const size_t encodes = receiver_->encodes().size();
    const size_t previews = receiver_->previews().size();
    {
        // While the hold lives, the head's size work queued on the main queue cannot run, but
        // feed's wait on the processing queue still completes.
        MainQueueHold hold;
        // A stamp of its own, which no fed frame repeats.
        feed(buffer, CMTimeMake(-1000 - sizeFrames_++, 30));
    }
    // Runs when the hold has been released, so the head takes the new size before the next feed.
    dispatch_main_queue_drain();
    receiver_->truncate(encodes, previews);
}

// The block signals `running` and then blocks the main queue until the destructor signals
// `release`. The constructor waits on `running`, so the main queue is surely busy when it returns.
// The semaphores are captured by value, so the block keeps its own references.
MainQueueHold::MainQueueHold() : release_(dispatch_semaphore_create(0)), running_(dispatch_semaphore_create(0)) {
    dispatch_async(dispatch_get_main_queue(), [release = release_, running = running_] {
        dispatch_semaphore_signal(running);
        dispatch_semaphore_wait(release, DISPATCH_TIME_FOREVER);
    });
    dispatch_semaphore_wait(running_, DISPATCH_TIME_FOREVER);
}

MainQueueHold::~MainQueueHold() { dispatch_semaphore_signal(release_); }

bool ProcessorTest::waitOnQueue(const std::function<bool(TRVConfigurationManager&)>& condition) {
    auto manager = TRVConfigurationManager::sharedConfigurationManager();
    // A safety bound only: a texture load makes a GL context of its own, which took over 10 s on a
    // loaded 2-core machine.
    const auto deadline = std::chrono::steady_clock::now() + trv::test::eventWait(std::chrono::seconds(60));
    // Each check runs on the processing queue through dispatch_sync, so the condition sees
    // configuration state only between frames. Reaching the deadline returns false.
    while (std::chrono::steady_clock::now() < deadline) {
        bool done = false;
        dispatch_sync(manager->mpQueue(), [&] { done = condition(*manager); });
        if (done) return true;
        // Texture loads finish on another thread; look again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

void ProcessorTest::dump(const std::string& name, const Picture& picture) const {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string base = std::string(info->test_suite_name()) + "_" + info->name() + "_" + name;
    // Parametrised gtest names contain '/', which would otherwise become directory separators in
    // the PNG path.
    for (auto& c : base) {
        if (c == '/') c = '_';
    }
    trvtest::dumpPNGIfAsked(base, picture.rgba, picture.width, picture.height);
}

trvtest::RGB rgbOf(trvtest::YUV yuv) { return trvtest::rgbOfYUV(yuv); }

trvtest::RGB as420(const std::function<trvtest::RGB(int x, int y)>& picture, int x, int y) {
    // Clamps to 0..255 and rounds to nearest, as a byte written by the GPU would be.
    auto byte = [](double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); };
    const trvtest::RGB c = picture(x, y);
    double r = 0, g = 0, b = 0;
    for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
            // x / 2 * 2 is the even left column of the pixel's block, and the callback is also
            // asked for column +1 and row +1. At an odd last column or row, the callback must
            // therefore answer for a pixel one past the edge.
            const trvtest::RGB n = picture(x / 2 * 2 + dx, y / 2 * 2 + dy);
            r += n.r / 4.0;
            g += n.g / 4.0;
            b += n.b / 4.0;
        }
    }
    // The inverse of rgbOf's matrix.
    return rgbOf(trvtest::YUV{byte(0.298785594 * c.r + 0.587109507 * c.g + 0.114104899 * c.b),
                              byte(-0.168805420 * r - 0.331700287 * g + 0.500505707 * b + 127.5),
                              byte(0.499796441 * r - 0.418467218 * g - 0.081329222 * b + 127.5)});
}

::testing::AssertionResult near(const trvtest::RGB& actual, const trvtest::RGB& expected, int tolerance) {
    // The tolerance is inclusive: a difference of exactly `tolerance` still passes.
    auto off = [&](int a, int b) { return std::abs(a - b) > tolerance; };
    if (off(actual.r, expected.r) || off(actual.g, expected.g) || off(actual.b, expected.b)) {
        return ::testing::AssertionFailure() << "got (" << int(actual.r) << ", " << int(actual.g) << ", "
                                             << int(actual.b) << ") expected (" << int(expected.r) << ", "
                                             << int(expected.g) << ", " << int(expected.b) << ") ±" << tolerance;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace mptest
