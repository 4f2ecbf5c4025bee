// The Metal road: the CPU Metal implementation's ordering and gate, the processing module's
// in-flight bound, a missing shader library, and preview textures held by their receiver.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "Platform/Metal/Metal.h"
#include "Video/TRVVideoBasic/Base/Metal/TRVMetalDevice.h"
#include "Video/TRVVideoBasic/Base/Metal/TRVShaderResources.h"
#include "tests/TRVVideoMProcessor/ProcessorFixture.h"

using mptest::near;
using mptest::Road;
using trvtest::RGB;

namespace {

// Buffers are created first, second, third, encoded second, first, third, and committed first,
// second, third. Each runs its encoded work and then its two handlers in the order added, giving
// 10s, 20s, then 30s. Waiting on the last commit is therefore enough.
TEST(CPUMetal, CommandBuffersCompleteInCommitOrderAndHandlersInTheOrderAdded) {
    auto device = MTLCreateSystemDefaultDevice();
    auto queue = device->newCommandQueue();
    std::mutex mutex;
    std::vector<int> order;
    auto record = [&](int n) {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(n);
    };
    // Encoded in one order, committed in another: execution follows the commits.
    auto first = queue->commandBuffer();
    auto second = queue->commandBuffer();
    auto third = queue->commandBuffer();
    // base = base copies the structured binding into each lambda. record is captured by reference,
    // so every callback must finish before this test returns.
    for (auto& [buffer, base] : {std::pair{second, 20}, std::pair{first, 10}, std::pair{third, 30}}) {
        buffer->encode([&record, base = base] { record(base); });
        buffer->addCompletedHandler([&record, base = base](MTLCommandBuffer&) { record(base + 1); });
        buffer->addCompletedHandler([&record, base = base](MTLCommandBuffer& b) {
            EXPECT_EQ(b.status(), MTLCommandBufferStatusCompleted);
            record(base + 2);
        });
    }
    first->commit();
    second->commit();
    third->commit();
    third->waitUntilCompleted();
    EXPECT_EQ(order, (std::vector<int>{10, 11, 12, 20, 21, 22, 30, 31, 32}));
    // Encoding into a committed buffer records nothing.
    first->encode([&record] { record(99); });
    EXPECT_EQ(order.size(), 9u);
}

// While completions are held, a committed buffer runs no handler within 100 ms and does not report
// completed. After release, the handler must signal within 10 s.
TEST(CPUMetal, HeldCompletionsWaitForTheGate) {
    auto device = MTLCreateSystemDefaultDevice();
    auto queue = device->newCommandQueue();
    auto done = dispatch_semaphore_create(0);
    device->holdCompletions();
    auto buffer = queue->commandBuffer();
    buffer->addCompletedHandler([done](MTLCommandBuffer&) { dispatch_semaphore_signal(done); });
    buffer->commit();
    EXPECT_NE(dispatch_semaphore_wait(done, dispatch_time(DISPATCH_TIME_NOW, 100'000'000)), 0);
    EXPECT_NE(buffer->status(), MTLCommandBufferStatusCompleted);
    device->releaseCompletions();
    EXPECT_EQ(dispatch_semaphore_wait(done, dispatch_time(DISPATCH_TIME_NOW, 10'000'000'000)), 0);
}

class MetalRoad : public mptest::ProcessorTest {
protected:
    Road road() const override { return Road::Metal; }
};

// A uniform 32 x 24 BGRA picture with green 40 * i, so frame i is known by one pixel; for example,
// frame 3 is green 120.
CVPixelBufferRef shade(int i) {
    return trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, 32, 24,
                                  [i](int, int) { return RGB{0, static_cast<uint8_t>(40 * i), 0}; });
}

// With completions held, three frames go in without blocking the processing queue, shown by a
// block queued after them running. The fourth keeps the queue busy, so a later block does not run
// within 200 ms and no encode appears. On release, all four encodes arrive in order with greens 40
// to 160.
TEST_F(MetalRoad, AFourthFrameWaitsWhileThreeAreInFlight) {
    makeProcessor();
    takeSize(shade(0));
    auto device = TRVMetalDevice::sharedMetalDevice().metalDevice()->device();
    auto queue = TRVConfigurationManager::sharedConfigurationManager()->mpQueue();
    auto reached = dispatch_semaphore_create(0);
    device->holdCompletions();
    for (int i = 1; i <= 3; ++i) processor_->processVideoPixelBuffer(shade(i), nextTime());
    // The processing queue still runs while three frames are in flight...
    dispatch_async(queue, [reached] { dispatch_semaphore_signal(reached); });
    EXPECT_EQ(dispatch_semaphore_wait(reached, dispatch_time(DISPATCH_TIME_NOW, 10'000'000'000)), 0);
    // ...and the fourth holds it up until the first completes.
    processor_->processVideoPixelBuffer(shade(4), nextTime());
    dispatch_async(queue, [reached] { dispatch_semaphore_signal(reached); });
    EXPECT_NE(dispatch_semaphore_wait(reached, dispatch_time(DISPATCH_TIME_NOW, 200'000'000)), 0);
    EXPECT_TRUE(receiver_->encodes().empty());
    device->releaseCompletions();
    EXPECT_EQ(dispatch_semaphore_wait(reached, dispatch_time(DISPATCH_TIME_NOW, 10'000'000'000)), 0);
    settle();
    const auto encodes = receiver_->encodes();
    ASSERT_EQ(encodes.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(near(encodes[i].picture.at(3, 3), RGB{0, static_cast<uint8_t>(40 * (i + 1)), 0}, 1)) << i;
}

TEST_F(MetalRoad, HeldPreviewTexturesAreNotDrawnIntoAgain) {
    makeProcessor();
    takeSize(shade(0));
    // The receiver keeps each preview texture, so the four must be distinct. Each must still hold
    // its own green, read at byte 1 of its first BGRA pixel.
    receiver_->setKeepPreviewHolds(true);
    for (int i = 1; i <= 4; ++i) feed(shade(i), nextTime());
    const auto previews = receiver_->previews();
    ASSERT_EQ(previews.size(), 4u);
    for (size_t i = 0; i < previews.size(); ++i) {
        ASSERT_TRUE(previews[i].mtlTexture);
        for (size_t j = 0; j < i; ++j) EXPECT_NE(previews[i].mtlTexture, previews[j].mtlTexture);
        std::vector<uint8_t> bgra(32 * 24 * 4);
        previews[i].mtlTexture->getBytes(bgra.data(), 32 * 4, MTLRegionMake2D(0, 0, 32, 24), 0);
        EXPECT_EQ(bgra[1], static_cast<uint8_t>(40 * (i + 1))) << "preview " << i << " was drawn into while held";
    }
}

TEST_F(MetalRoad, WithoutTheShaderLibraryFramesAreDroppedAndThePipelineFailureLogged) {
    // The threadsafe style runs the test binary again for the child instead of forking a process
    // that already has threads. Removing the library there cannot touch other tests. The child
    // exits 0 only if no encode or preview came out, and its output must contain the pipeline
    // failure message.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The bundle lacks the library before the Metal device is first used.
            TRVShaderResources::removeLibrary("ZemBrixJXShader");
            makeProcessor();
            auto buffer = shade(1);
            takeSize(buffer);
            for (int i = 0; i < 3; ++i) feed(buffer, nextTime());
            std::_Exit(receiver_->encodes().empty() && receiver_->previews().empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "Metal: Failed to create pipeline state");
}

}  // namespace
