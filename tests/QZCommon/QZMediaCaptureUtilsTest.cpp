// Error builders, the process-wide pipeline error block and the statistics timer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/NSBundle.h"
#include "QZCommon/QZMediaCaptureUtils.h"
#include "tests/QZCommon/LogCapture.h"

namespace {

constexpr const char* kMessage = "直播推流出错，请重新推流";

// Clears every string added to the main bundle after each test: the bundle is process-wide, so a
// translation left behind would change the descriptions that later tests expect.
class ErrorBuilders : public testing::Test {
protected:
    void TearDown() override { NSBundle::mainBundle()->removeAllStrings(); }
};

// A non-zero code makes checkErrorCodeWithError return false and build an error in
// QZMediaCaptureErrorDomain, but the error's code is 0 rather than the 5 passed in, and its
// description is the bundle's translation of the message.
TEST_F(ErrorBuilders, NonZeroCodeGivesCodeZeroErrorWithTheLocalisedMessage) {
    NSBundle::mainBundle()->addStrings({{kMessage, "Push failed, please push again"}});
    // The capture starts after the translation is added and before the call, so only the lines
    // this call writes are recorded.
    LogCapture log;
    NSErrorPtr error;
    EXPECT_FALSE(QZMediaCaptureUtils::checkErrorCodeWithError(5, kMessage, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, "QZMediaCaptureErrorDomain");
    EXPECT_EQ(error->code, 0);
    EXPECT_EQ(error->localizedDescription(), "Push failed, please push again");
    // The log shows the original beside the translation the application gets.
    EXPECT_EQ(log.messages(TRVLogFlagError),
              std::vector<std::string>{std::string("Push failed, please push again (") + kMessage + ")"});
}

// No translation is registered here, so the lookup falls back to the message key itself, both for
// checkOSStatusResult with -1 and for the error code.
TEST_F(ErrorBuilders, UntranslatedMessageIsItsOwnDescription) {
    NSErrorPtr error;
    EXPECT_FALSE(QZMediaCaptureUtils::checkOSStatusResult(-1, kMessage, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, 0);
    EXPECT_EQ(error->localizedDescription(), kMessage);
}

// With no error address, both builders still return false and still log once each, so two calls
// give exactly two error lines carrying the untranslated key.
TEST_F(ErrorBuilders, NullErrorAddressStillAnswersNoAndLogs) {
    LogCapture log;
    EXPECT_FALSE(QZMediaCaptureUtils::checkErrorCodeWithError(1, kMessage, nullptr));
    EXPECT_FALSE(QZMediaCaptureUtils::checkResultWithError(nullptr, kMessage, nullptr));
    EXPECT_EQ(log.messages(TRVLogFlagError), (std::vector<std::string>{kMessage, kMessage}));
}

// Code 0 and a non-null result both count as success: both return true, write no error line and do
// not overwrite or reset the error already in the out parameter.
TEST_F(ErrorBuilders, SuccessLeavesTheErrorAloneAndLogsNothing) {
    LogCapture log;
    // A different domain and code make any overwrite visible, and the comparison below is by
    // pointer identity.
    auto previous = NSError::make("other", 7);
    NSErrorPtr error = previous;
    int object = 0;
    EXPECT_TRUE(QZMediaCaptureUtils::checkErrorCodeWithError(0, kMessage, &error));
    EXPECT_TRUE(QZMediaCaptureUtils::checkResultWithError(&object, kMessage, &error));
    EXPECT_EQ(error, previous);
    EXPECT_TRUE(log.messages(TRVLogFlagError).empty());
}

// A null result counts as failure; the named constant QZMediaCaptureErrorDomain is compared here,
// and the other tests compare the same domain as a literal string.
TEST_F(ErrorBuilders, NullResultBuildsTheError) {
    NSErrorPtr error;
    EXPECT_FALSE(QZMediaCaptureUtils::checkResultWithError(nullptr, "URL地址为空", &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, QZMediaCaptureErrorDomain);
    EXPECT_EQ(error->code, 0);
    EXPECT_EQ(error->localizedDescription(), "URL地址为空");
}

// ---- pipeline error block ----

class PipelineErrorBlock : public testing::Test {
protected:
    // The error block is process-wide state. Clearing it after each test stops a block that
    // captured this test's locals from being called once those locals are gone.
    void TearDown() override { QZMediaCaptureUtils::setErrorBlock(nullptr); }
};

// With no block installed, checkLiveSteamError does nothing at all, not even write an error line.
TEST_F(PipelineErrorBlock, WithoutABlockNothingHappens) {
    LogCapture log;
    QZMediaCaptureUtils::checkLiveSteamError("视频流推流出错", 18);
    EXPECT_TRUE(log.messages(TRVLogFlagError).empty());
}

// Unlike the error builders, the pipeline error keeps the code it was given (19, 16). The block
// runs synchronously on the reporting thread, and the message is translated only when the bundle
// has an entry for it.
TEST_F(PipelineErrorBlock, CarriesCodeAndLocalisedMessageOnTheCallingThread) {
    NSBundle::mainBundle()->addStrings({{"音频流推流出错", "audio push failed"}});
    std::vector<NSErrorPtr> received;
    std::thread::id caller;
    // Capturing locals by reference is sound here only because delivery happens on this thread
    // before the check returns, and TearDown clears the block.
    QZMediaCaptureUtils::setErrorBlock([&](const NSErrorPtr& e) {
        received.push_back(e);
        caller = std::this_thread::get_id();
    });
    LogCapture log;
    QZMediaCaptureUtils::checkLiveSteamError("音频流推流出错", 19);
    QZMediaCaptureUtils::checkLiveSteamError("视频推流初始化出错", 16);
    // The strings are removed before the descriptions are read, yet the translation is still
    // expected below, so the description is fixed when the error is built.
    NSBundle::mainBundle()->removeAllStrings();

    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(caller, std::this_thread::get_id());
    EXPECT_EQ(received[0]->domain, "QZMediaCaptureErrorDomain");
    EXPECT_EQ(received[0]->code, 19);
    EXPECT_EQ(received[0]->localizedDescription(), "audio push failed");
    EXPECT_EQ(received[1]->code, 16);
    EXPECT_EQ(received[1]->localizedDescription(), "视频推流初始化出错");
    // Only the error flag is checked: delivering to the block adds no error-flag line.
    EXPECT_TRUE(log.messages(TRVLogFlagError).empty()); // the sink itself logs nothing

    // Clearing the block stops the delivery.
    QZMediaCaptureUtils::setErrorBlock(nullptr);
    // After the block is cleared, this report is dropped and the count stays at two.
    QZMediaCaptureUtils::checkLiveSteamError("音频流推流出错", 19);
    EXPECT_EQ(received.size(), 2u);
}

// Four reporters call checkLiveSteamError in a loop while this thread swaps the block 3000 times.
// Rounds that are multiples of 7 (0, 7, …, 2996, which is 429 rounds) clear it instead. The test
// checks that swapping never frees a block that is still running.
TEST_F(PipelineErrorBlock, ReplacedAndClearedWhileOtherThreadsReport) {
    // Each block owns heap state that it reads while it runs; a block freed under a running call
    // would be a use after free that the address sanitizer stops on.
    struct Payload {
        // Sixty-four values of 7 make the sum always positive, and summing them forces every call
        // to read the whole heap array.
        std::vector<uint64_t> values = std::vector<uint64_t>(64, 7);
    };
    std::atomic<uint64_t> calls{0};
    std::atomic<bool> stop{false};
    // Each block's payload is owned only by the shared_ptr captured in that block, so replacing
    // the block releases the payload unless a running call still holds a copy.
    auto makeBlock = [&calls](uint64_t seed) {
        auto payload = std::make_shared<Payload>();
        payload->values[0] = seed;
        return QZLiveStreamErrorBlock([payload, &calls](const NSErrorPtr& e) {
            uint64_t sum = 0;
            for (uint64_t v : payload->values) sum += v;
            // Reporters send codes 16 + i % 4, which is 16 to 19, so every delivered call passes
            // this test and adds to the counter.
            if (sum > 0 && e && e->code >= 16) calls.fetch_add(1, std::memory_order_relaxed);
        });
    };

    constexpr int kReporters = 4;
    auto group = dispatch_group_create();
    auto queue = dispatch_get_global_queue();
    QZMediaCaptureUtils::setErrorBlock(makeBlock(1));
    for (int i = 0; i < kReporters; ++i) {
        // stop is shared by reference and i is copied, so each reporter sends its own code.
        dispatch_group_async(group, queue, [&stop, i] {
            while (!stop.load()) QZMediaCaptureUtils::checkLiveSteamError("视频流推流出错", 16 + i % 4);
        });
    }
    for (uint64_t round = 0; round < 3000; ++round) {
        if (round % 7 == 0) {
            QZMediaCaptureUtils::setErrorBlock(nullptr);
        } else {
            QZMediaCaptureUtils::setErrorBlock(makeBlock(round));
        }
    }
    // The seed 9 block stays installed while the reporters are stopped.
    QZMediaCaptureUtils::setErrorBlock(makeBlock(9));
    // Let the reporters see the last block at least once before stopping them.
    const uint64_t before = calls.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls.load() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    stop = true;
    // dispatch_group_wait returns 0 only if all four reporters leave their loops within 20
    // seconds; a timeout fails the test before the final count is checked.
    ASSERT_EQ(dispatch_group_wait(group, dispatch_time(DISPATCH_TIME_NOW, 20 * int64_t(NSEC_PER_SEC))), 0);
    EXPECT_GT(calls.load(), before);
}

// ---- sample buffer picture size ----

CMSampleBufferRef videoSampleBuffer(size_t width, size_t height, OSType format) {
    // Builds a ready sample buffer around a new pixel buffer of the given size and format. EXPECT
    // is used instead of ASSERT because this helper returns a value, so failures are recorded and
    // the caller checks for null.
    CVPixelBufferRef pixels;
    EXPECT_EQ(CVPixelBufferCreate(width, height, format, nullptr, &pixels), kCVReturnSuccess);
    CMVideoFormatDescriptionRef description;
    EXPECT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(pixels, &description), noErr);
    // Duration 1/30 s, presentation time 0, and no decode time.
    CMSampleTimingInfo timing{CMTimeMake(1, 30), CMTimeMake(0, 30), kCMTimeInvalid};
    CMSampleBufferRef sample;
    EXPECT_EQ(CMSampleBufferCreateReadyWithImageBuffer(pixels, description, &timing, &sample), noErr);
    return sample;
}

// The expected size is the full width and height for bi-planar 420, three-plane 420 and packed
// BGRA alike. Odd sizes such as 101x51 and 33x17 would show it if a half-size chroma plane were
// read instead of plane 0.
TEST(SampleBufferDimensions, PlaneZeroOfPlanarBuffersAndTheWholeBufferOtherwise) {
    struct Row {
        size_t width, height;
        OSType format;
    };
    for (const Row& r : {Row{640, 360, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange},
                         Row{101, 51, kCVPixelFormatType_420YpCbCr8Planar}, Row{33, 17, kCVPixelFormatType_32BGRA}}) {
        auto sample = videoSampleBuffer(r.width, r.height, r.format);
        ASSERT_NE(sample, nullptr);
        const CMVideoDimensions dims = QZMediaCaptureUtils::getSampleBufferVideoDimensions(sample);
        EXPECT_EQ(dims, (CMVideoDimensions{int32_t(r.width), int32_t(r.height)})) << r.width << "x" << r.height;
        // The lock taken for the read is given back.
        EXPECT_EQ(CVPixelBufferUnlockBaseAddress(CMSampleBufferGetImageBuffer(sample), 0), kCVReturnInvalidArgument);
    }
}

TEST(SampleBufferDimensions, NoPictureGivesZeroAndAnErrorLine) {
    CMSampleBufferRef audioLike;
    // A sample with no data buffer, no format and zero samples has no image buffer, which stands
    // in for an audio sample.
    ASSERT_EQ(CMSampleBufferCreate(nullptr, false, nullptr, 0, 0, nullptr, 0, nullptr, &audioLike), noErr);
    LogCapture log;
    EXPECT_EQ(QZMediaCaptureUtils::getSampleBufferVideoDimensions(audioLike), CMVideoDimensions{});
    EXPECT_EQ(QZMediaCaptureUtils::getSampleBufferVideoDimensions(nullptr), CMVideoDimensions{});
    // A missing image and a null sample each give zero dimensions and one error line, two in
    // total.
    EXPECT_EQ(log.messages(TRVLogFlagError).size(), 2u);
}

// ---- statistics timer ----

TEST(StatisticTimer, FirstFiresOneIntervalAfterCreationThenRepeats) {
    // A queue of the test's own. Its handlers run there, so the dispatch_sync below can wait for
    // them.
    auto queue = dispatch_queue_create("com.zembrix.test.statistics");
    constexpr double kInterval = 0.3;
    std::promise<void> twice;
    std::atomic<int> firings{0};
    // Two slots are sized in advance, and only the first two firings write to them; later firings
    // only bump the counter, so they never write out of range.
    std::vector<std::chrono::steady_clock::time_point> times(2);
    const auto created = std::chrono::steady_clock::now();
    auto timer = CreateDispatchStatisticTimer(kInterval, queue, [&] {
        const int n = firings.fetch_add(1);
        if (n < 2) times[n] = std::chrono::steady_clock::now();
        // A promise can be set only once, so only the second firing sets it; the write to times
        // happens before set_value, which makes it visible to the waiting thread.
        if (n == 1) twice.set_value();
    });
    ASSERT_NE(timer, nullptr);
    ASSERT_EQ(twice.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The empty block is queued behind any handler that is already queued or running, so nothing
    // touches times or firings once it returns.
    dispatch_source_cancel(timer);
    dispatch_sync(queue, [] {}); // no handler is running any more

    using ms = std::chrono::milliseconds;
    // Elapsed times are measured from the instant taken just before the timer was created.
    const auto first = std::chrono::duration_cast<ms>(times[0] - created).count();
    const auto second = std::chrono::duration_cast<ms>(times[1] - created).count();
    // Never at once: at least one interval (less a margin for clock granularity).
    EXPECT_GE(first, 280) << "first firing after " << first << " ms";
    EXPECT_GE(second, 2 * 280) << "second firing after " << second << " ms";
}

// Six intervals are refused: zero, negative, NaN, infinity, 1e300 and 1e-12. A null queue is
// refused too, which makes seven refusals, each writing exactly one error line.
TEST(StatisticTimer, RefusesWhatCannotBeATimer) {
    auto queue = dispatch_queue_create("com.zembrix.test.statistics");
    LogCapture log;
    for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e300, 1e-12}) {
        EXPECT_EQ(CreateDispatchStatisticTimer(bad, queue, [] {}), nullptr) << bad;
    }
    EXPECT_EQ(CreateDispatchStatisticTimer(1.0, nullptr, [] {}), nullptr);
    EXPECT_EQ(log.messages(TRVLogFlagError).size(), 7u);
}

// getCurrentMS is bracketed by system-clock milliseconds read just before and after it. The 1 ms
// slack on each side allows for a different rounding of the same instant.
TEST(CurrentMS, FollowsTheWallClock) {
    const auto wall = [] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
    };
    const uint64_t before = wall();
    const uint64_t now = getCurrentMS();
    const uint64_t after = wall();
    EXPECT_GE(now + 1, before);
    EXPECT_LE(now, after + 1);
}

} // namespace
