// Video module parameter context: defaults, forwarding to the delegate, and the module's
// quality tables.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleParaCtx.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleUtil.h"

namespace {

// Records each forwarded operation with its value.
class RecordingDelegate final : public TRVVideoModuleParaCtxDelegate {
public:
    using Call = std::pair<std::string, int64_t>;
    // Returns a copy taken under the lock, so a test thread can inspect the record while dispatch
    // threads are still appending to it.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Optional hook run after each call has been recorded. The tests use it to re-enter the
    // context or to watch for overlapping forwards.
    std::function<void(const std::string&)> onCall;

    // Every override funnels into record under its own operation name. Bool arguments widen to
    // int64_t as 0 or 1, which is why the cases below expect 0 for false and 1 for true.
    void setVideoFps(int64_t v) override { record("setVideoFps", v); }
    void setVideoCaptureMode(int64_t v) override { record("setVideoCaptureMode", v); }
    void setVideoStreamingQuality(int64_t v) override { record("setVideoStreamingQuality", v); }
    void setVideoCameraPosition(int64_t v) override { record("setVideoCameraPosition", v); }
    void setVideoCameraOrientation(int64_t v) override { record("setVideoCameraOrientation", v); }
    void setVideoOutputMode(int64_t v) override { record("setVideoOutputMode", v); }
    void setIsFlashOn(bool v) override { record("setIsFlashOn", v); }
    void setIsZoomGestureOn(bool v) override { record("setIsZoomGestureOn", v); }
    void setIsFrontPreViewMirroredOn(bool v) override { record("setIsFrontPreViewMirroredOn", v); }
    void setIsFrontCodeMirroredOn(bool v) override { record("setIsFrontCodeMirroredOn", v); }
    void setIsSupportedAutoFocus(bool v) override { record("setIsSupportedAutoFocus", v); }
    void setIsSupportedManualFocus(bool v) override { record("setIsSupportedManualFocus", v); }
    void setIsSupportedManualFocusFrame(bool v) override { record("setIsSupportedManualFocusFrame", v); }
    void setIsSupportedWaterMask(bool v) override { record("setIsSupportedWaterMask", v); }
    void setScaleMode(int64_t v) override { record("setScaleMode", v); }
    void setIsCaptureScreen(bool v) override { record("setIsCaptureScreen", v); }
    void setVideoInputType(int64_t v) override { record("setVideoInputType", v); }
    void setRenderFillMode(int64_t v) override { record("setRenderFillMode", v); }
    void setRenderType(int64_t v) override { record("setRenderType", v); }

private:
    // Appends under the lock, then releases the lock before calling onCall. A hook that calls
    // calls() would otherwise try to take this non-recursive mutex a second time and deadlock.
    void record(const std::string& name, int64_t value) {
        {
            std::lock_guard lock(mutex_);
            calls_.emplace_back(name, value);
        }
        if (onCall) onCall(name);
    }
    // Mutable so the const calls() can lock it.
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// Starts from the module defaults with a recording delegate attached. The fixture holds the only
// strong reference to the delegate, because the context keeps it weakly (see
// WithoutALiveDelegateOnlyStores), so the delegate lives exactly as long as the fixture.
struct ContextWithDelegate {
    std::shared_ptr<TRVVideoModuleParaCtx> ctx = TRVVideoModuleParaCtx::defaultVideoParaCtx();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    ContextWithDelegate() { ctx->setDelegate(delegate); }
};

// Plain construction leaves every field zero or false. Only defaultVideoParaCtx supplies the
// module's defaults, and it attaches no delegate.
TEST(VideoModuleParaCtx, PlainConstructionIsAllZeroAndDefaultsAreTheModules) {
    TRVVideoModuleParaCtx empty;
    EXPECT_EQ(empty.videoFps(), 0u);
    EXPECT_EQ(empty.videoStreamingQuality(), 0);
    EXPECT_EQ(empty.zoomScale(), 0.0);
    EXPECT_FALSE(empty.isFlashOn());
    EXPECT_EQ(empty.fillMode(), 0);

    auto d = TRVVideoModuleParaCtx::defaultVideoParaCtx();
    EXPECT_EQ(d->delegate(), nullptr);
    EXPECT_EQ(d->videoFps(), 30u);
    EXPECT_EQ(d->videoCameraOrientation(), 0);
    EXPECT_EQ(d->videoOutputMode(), TRVVideoOutputModeYUV_420F);
    EXPECT_EQ(d->videoStreamingQuality(), TRVVideoStreamingQualityHigh);
    EXPECT_EQ(d->videoCaptureMode(), 0);
    EXPECT_EQ(d->videoCameraPosition(), TRVVideoCameraPositionFront);
    EXPECT_TRUE(d->isFlashOn());
    EXPECT_TRUE(d->isZoomGestureOn());
    EXPECT_TRUE(d->isFrontPreViewMirroredOn());
    EXPECT_FALSE(d->isFrontCodeMirroredOn());
    EXPECT_DOUBLE_EQ(d->zoomScale(), 1.0);
    EXPECT_TRUE(d->isSupportedAutoFocus());
    EXPECT_TRUE(d->isSupportedManualFocus());
    EXPECT_TRUE(d->isSupportedManualFocusFrame());
    EXPECT_TRUE(d->isSupportedFilter());
    EXPECT_EQ(d->filterType(), 0);
    EXPECT_TRUE(d->isSupportedWaterMask());
    EXPECT_EQ(d->scaleMode(), 1);
    EXPECT_FALSE(d->isSupportedExternalPreProcessor());
    EXPECT_TRUE(d->isSupportedPreProcessor());
    EXPECT_FALSE(d->isCaptureScreen());
    EXPECT_EQ(d->cropRect(), CGRectZero);
    EXPECT_EQ(d->inputType(), TRVVideoInputTypeCamera);
    EXPECT_EQ(d->fillMode(), 2);
    EXPECT_EQ(d->renderType(), 0);
    EXPECT_EQ(d->shaderType(), 0);
    EXPECT_EQ(d->EncodeWidth(), 0.0f);
    EXPECT_EQ(d->EncodeHeight(), 0.0f);
}

// One row per forwarding setter. operation is the name the delegate must record, and
// forwardedValue is the value it must see. setToCurrentValue repeats the value that setToNewValue
// just stored. forwardsUnchanged says whether that repeat still reaches the delegate.
struct ForwardCase {
    const char* operation;
    std::function<void(TRVVideoModuleParaCtx&)> setToNewValue;
    std::function<void(TRVVideoModuleParaCtx&)> setToCurrentValue;
    int64_t forwardedValue;
    bool forwardsUnchanged;
};

class ForwardingTest : public testing::TestWithParam<ForwardCase> {};

// Trace with setVideoFps: 15 differs from the default 30, giving one call {"setVideoFps", 15}.
// Repeating 15 forwards again, so the size becomes 2. With setVideoCameraOrientation, 3 replaces
// the default 0 and forwards once; repeating 3 forwards nothing, so the size stays 1.
TEST_P(ForwardingTest, StoresThenCallsTheSameNamedOperation) {
    const ForwardCase& c = GetParam();
    ContextWithDelegate f;
    c.setToNewValue(*f.ctx);
    // For the on-change rows the new value must differ from the default, or this assertion would
    // see no call at all. ASSERT stops the case before the repeat count is checked against a wrong
    // start.
    ASSERT_EQ(f.delegate->calls(), (std::vector<RecordingDelegate::Call>{{c.operation, c.forwardedValue}}));

    c.setToCurrentValue(*f.ctx);
    // Expects 2 calls when a repeated value still forwards and 1 when only a change is forwarded.
    EXPECT_EQ(f.delegate->calls().size(), c.forwardsUnchanged ? 2u : 1u);
}

using Ctx = TRVVideoModuleParaCtx;
// The name generator turns each operation into the test name, for example
// Setters/ForwardingTest.setVideoFps. Operation strings must therefore stay unique and limited to
// letters, digits and underscores, as gtest requires for parameter names.
INSTANTIATE_TEST_SUITE_P(
    Setters, ForwardingTest,
    testing::Values(
        ForwardCase{"setVideoFps", [](Ctx& c) { c.setVideoFps(15); }, [](Ctx& c) { c.setVideoFps(15); }, 15, true},
        ForwardCase{"setVideoCaptureMode", [](Ctx& c) { c.setVideoCaptureMode(2); },
                    [](Ctx& c) { c.setVideoCaptureMode(2); }, 2, true},
        ForwardCase{"setVideoStreamingQuality", [](Ctx& c) { c.setVideoStreamingQuality(6); },
                    [](Ctx& c) { c.setVideoStreamingQuality(6); }, 6, true},
        ForwardCase{"setVideoCameraPosition", [](Ctx& c) { c.setVideoCameraPosition(0); },
                    [](Ctx& c) { c.setVideoCameraPosition(0); }, 0, true},
        ForwardCase{"setVideoOutputMode", [](Ctx& c) { c.setVideoOutputMode(2); },
                    [](Ctx& c) { c.setVideoOutputMode(2); }, 2, true},
        ForwardCase{"setIsFlashOn", [](Ctx& c) { c.setIsFlashOn(false); }, [](Ctx& c) { c.setIsFlashOn(false); }, 0,
                    true},
        ForwardCase{"setIsZoomGestureOn", [](Ctx& c) { c.setIsZoomGestureOn(false); },
                    [](Ctx& c) { c.setIsZoomGestureOn(false); }, 0, true},
        ForwardCase{"setIsFrontPreViewMirroredOn", [](Ctx& c) { c.setIsFrontPreViewMirroredOn(false); },
                    [](Ctx& c) { c.setIsFrontPreViewMirroredOn(false); }, 0, true},
        ForwardCase{"setIsFrontCodeMirroredOn", [](Ctx& c) { c.setIsFrontCodeMirroredOn(true); },
                    [](Ctx& c) { c.setIsFrontCodeMirroredOn(true); }, 1, true},
        ForwardCase{"setIsSupportedAutoFocus", [](Ctx& c) { c.setIsSupportedAutoFocus(false); },
                    [](Ctx& c) { c.setIsSupportedAutoFocus(false); }, 0, true},
        ForwardCase{"setIsSupportedManualFocus", [](Ctx& c) { c.setIsSupportedManualFocus(false); },
                    [](Ctx& c) { c.setIsSupportedManualFocus(false); }, 0, true},
        ForwardCase{"setIsSupportedManualFocusFrame", [](Ctx& c) { c.setIsSupportedManualFocusFrame(false); },
                    [](Ctx& c) { c.setIsSupportedManualFocusFrame(false); }, 0, true},
        ForwardCase{"setIsSupportedWaterMask", [](Ctx& c) { c.setIsSupportedWaterMask(false); },
                    [](Ctx& c) { c.setIsSupportedWaterMask(false); }, 0, true},
        ForwardCase{"setScaleMode", [](Ctx& c) { c.setScaleMode(4); }, [](Ctx& c) { c.setScaleMode(4); }, 4, true},
        ForwardCase{"setIsCaptureScreen", [](Ctx& c) { c.setIsCaptureScreen(true); },
                    [](Ctx& c) { c.setIsCaptureScreen(true); }, 1, true},
        // These four forward only a change.
        ForwardCase{"setVideoCameraOrientation", [](Ctx& c) { c.setVideoCameraOrientation(3); },
                    [](Ctx& c) { c.setVideoCameraOrientation(3); }, 3, false},
        ForwardCase{"setVideoInputType", [](Ctx& c) { c.setInputType(1); }, [](Ctx& c) { c.setInputType(1); }, 1,
                    false},
        ForwardCase{"setRenderFillMode", [](Ctx& c) { c.setFillMode(0); }, [](Ctx& c) { c.setFillMode(0); }, 0,
                    false},
        ForwardCase{"setRenderType", [](Ctx& c) { c.setRenderType(1); }, [](Ctx& c) { c.setRenderType(1); }, 1,
                    false}),
    [](const testing::TestParamInfo<ForwardCase>& info) { return std::string(info.param.operation); });

// These setters only store: the delegate records nothing, yet each getter returns the stored
// value. Encode sizes given as integers read back as floats, so 640 reads as 640.0f.
TEST(VideoModuleParaCtx, StoreOnlyFieldsCallNothing) {
    ContextWithDelegate f;
    f.ctx->setFilterType(3);
    f.ctx->setZoomScale(2.5);
    f.ctx->setEncodeWidth(640);
    f.ctx->setEncodeHeight(360);
    f.ctx->setIsSupportedFilter(false);
    f.ctx->setIsSupportedExternalPreProcessor(true);
    f.ctx->setIsSupportedPreProcessor(false);
    f.ctx->setCropRect(CGRectMake(1, 2, 3, 4));
    f.ctx->setShaderType(1);
    EXPECT_TRUE(f.delegate->calls().empty());
    EXPECT_EQ(f.ctx->filterType(), 3);
    EXPECT_DOUBLE_EQ(f.ctx->zoomScale(), 2.5);
    EXPECT_EQ(f.ctx->EncodeWidth(), 640.0f);
    EXPECT_EQ(f.ctx->EncodeHeight(), 360.0f);
    EXPECT_FALSE(f.ctx->isSupportedFilter());
    EXPECT_TRUE(f.ctx->isSupportedExternalPreProcessor());
    EXPECT_FALSE(f.ctx->isSupportedPreProcessor());
    EXPECT_EQ(f.ctx->cropRect(), CGRectMake(1, 2, 3, 4));
    EXPECT_EQ(f.ctx->shaderType(), 1);
}

// Before any delegate is set, a setter simply stores the value.
TEST(VideoModuleParaCtx, WithoutALiveDelegateOnlyStores) {
    auto ctx = TRVVideoModuleParaCtx::defaultVideoParaCtx();
    ctx->setVideoFps(12);
    EXPECT_EQ(ctx->videoFps(), 12u);

    // The delegate is held weakly: once its owner drops it, setters only store.
    auto delegate = std::make_shared<RecordingDelegate>();
    ctx->setDelegate(delegate);
    // watch proves the context kept no strong reference. Once the local shared_ptr is reset the
    // delegate is gone, and later setters, including the on-change orientation, still store
    // without calling anything.
    std::weak_ptr<RecordingDelegate> watch = delegate;
    delegate.reset();
    EXPECT_TRUE(watch.expired());
    ctx->setVideoStreamingQuality(2);
    ctx->setVideoCameraOrientation(1);
    EXPECT_EQ(ctx->videoStreamingQuality(), 2);
    EXPECT_EQ(ctx->videoCameraOrientation(), 1);
}

// The field is stored before the forward, so the delegate reads 5 rather than the old High. A
// setter called from inside the forward also completes instead of blocking on the writer, and its
// value sticks after the outer setter returns.
TEST(VideoModuleParaCtx, DelegateSeesTheNewValueAndMaySetFieldsWhileApplyingIt) {
    ContextWithDelegate f;
    int64_t seenQuality = -1;
    f.delegate->onCall = [&](const std::string& name) {
        if (name != "setVideoStreamingQuality") return;
        seenQuality = f.ctx->videoStreamingQuality();
        f.ctx->setEncodeWidth(1280); // a module reloading its values from inside the forward
    };
    f.ctx->setVideoStreamingQuality(5);
    EXPECT_EQ(seenQuality, 5);
    EXPECT_EQ(f.ctx->EncodeWidth(), 1280.0f);
}

// Each forward increments inside and decrements it on the way out. Seeing a non-zero count on
// entry means another forward was running at the same moment, and that sets overlapped.
TEST(VideoModuleParaCtx, WritersFromSeveralThreadsAreSerialised) {
    // Two writers race on an on-change field; each change is forwarded exactly once and the
    // forwards never overlap.
    ContextWithDelegate f;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    f.delegate->onCall = [&](const std::string&) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        inside.fetch_sub(1);
    };
    // Writer 0 sends 0,1,2,3,0,… and writer 1 sends 1,2,3,0,…. Each writer changes the value on
    // every step, and at the same step the two writers always send different values, so the
    // on-change decision is contested constantly over 2000 rounds each.
    constexpr int kRounds = 2000;
    auto group = dispatch_group_create();
    auto queue = dispatch_get_global_queue();
    for (int writer = 0; writer < 2; ++writer) {
        dispatch_group_async(group, queue, [&, writer] {
            for (int i = 0; i < kRounds; ++i) f.ctx->setVideoCameraOrientation((i + writer) % 4);
        });
    }
    // Waits up to 20 seconds; a non-zero result means timeout. The blocks capture f by reference,
    // so the test must not read results or leave scope while they may still be running.
    ASSERT_EQ(dispatch_group_wait(group, dispatch_time(DISPATCH_TIME_NOW, 20 * int64_t(NSEC_PER_SEC))), 0);
    EXPECT_FALSE(overlapped);
    // Consecutive forwarded values always differ (on-change, decided under the writer lock).
    const auto calls = f.delegate->calls();
    // If the "has it changed" check and the forward were not serialised with the store, two
    // writers could both forward the same new value back to back. That would show up here as two
    // equal neighbours.
    for (size_t i = 1; i < calls.size(); ++i) EXPECT_NE(calls[i].second, calls[i - 1].second) << i;
    ASSERT_FALSE(calls.empty());
    // The last forward matches the final stored value, so forwards reach the delegate in the same
    // order as the stores.
    EXPECT_EQ(calls.back().second, f.ctx->videoCameraOrientation());
}

// ---- module quality tables ----

TEST(VideoModuleUtil, QualitySizesAndPixelCounts) {
    // Input quality and orientation, the size expected for them, and the pixel count expected for
    // the quality alone.
    struct Row {
        int64_t quality, orientation;
        CGSize size;
        int64_t pixels;
    };
    // Orientation decides which side comes first: quality 3 gives 640x480 at orientation 2 but
    // 480x640 at orientation 0, and quality 4 at -4 gives 960x540. Qualities -1, 0, 7 and 9 all
    // give the 192x144 entry. Pixels are width times height regardless of orientation, for example
    // 1280*720 = 921600.
    const std::vector<Row> rows = {
        {3, 2, {640, 480}, 307200},    {3, 0, {480, 640}, 307200},  {0, 3, {192, 144}, 27648},
        {9, 3, {192, 144}, 27648},     {-1, 0, {144, 192}, 27648},  {1, 1, {288, 352}, 101376},
        {2, 2, {480, 360}, 172800},    {4, -4, {960, 540}, 518400}, {5, 3, {1280, 720}, 921600},
        {6, 0, {1080, 1920}, 2073600}, {7, 2, {192, 144}, 27648},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(TRVVideoModuleUtil::videoStreamingQualityConvertSize(r.quality, r.orientation), r.size)
            << r.quality << "/" << r.orientation;
        EXPECT_EQ(TRVVideoModuleUtil::videoSize(r.quality), r.pixels) << r.quality;
    }
}

// The rows pin the boundaries. In landscape, 1280x720 matches quality 5's size exactly and gives
// 5, while one more column (1281) gives 6. Requests larger than every size (4000x3000), or as
// large as INT64_MAX, give 0. In portrait, 640x360 and 360x640 both give 3, and a null context is
// accepted (640x480 gives 3).
TEST(VideoModuleUtil, SmallestCoveringQuality) {
    auto portrait = TRVVideoModuleParaCtx::defaultVideoParaCtx();
    auto landscape = TRVVideoModuleParaCtx::defaultVideoParaCtx();
    landscape->setVideoCameraOrientation(2);
    struct Row {
        int64_t w, h;
        const TRVVideoModuleParaCtx* ctx;
        int64_t level;
    };
    // Negative or overflowing sizes give a level, never a crash (a negative side covers nothing).
    const std::vector<Row> rows = {
        {640, 360, portrait.get(), 3},  {360, 640, portrait.get(), 3},   {100, 100, portrait.get(), 0},
        {4000, 3000, portrait.get(), 0}, {1920, 1080, landscape.get(), 6}, {1280, 720, landscape.get(), 5},
        {1281, 720, landscape.get(), 6}, {640, 480, nullptr, 3},           {-640, 480, portrait.get(), 2},
        {-5, -5, portrait.get(), 0},     {INT64_MAX, INT64_MAX, landscape.get(), 0},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(TRVVideoModuleUtil::resetVideoStreamingQuality(r.w, r.h, r.ctx), r.level) << r.w << "x" << r.h;
    }
}

} // namespace
