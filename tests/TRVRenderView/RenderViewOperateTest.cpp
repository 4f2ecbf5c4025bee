/*
 * Tests the render view's gesture handler, which adds a pinch recogniser when zoom is on, and a
 * tap recogniser with an optional focus-frame layer when manual focus is on. The context flags are
 * read once, when the handler is created, and changing them later alters nothing. Gestures are fed
 * through the recognisers' simulate methods on the main queue. The zoom and focus blocks installed
 * by the tests receive the results: effective scales for pinches, and points divided into 0–1
 * fractions for taps. Tests wait for the focus frame's animation with eventually, which drains the
 * main queue between checks.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/UIKit/UIScreen.h"
#include "Video/VideoModule/TRVVideoModule/TRVRenderView/TRVVideoRenderViewOperate.h"

namespace {

// Builds a fresh context with the three flags the handler reads at construction: zoom gesture,
// manual focus and the manual-focus frame.
std::shared_ptr<TRVVideoModuleParaCtx> context(bool zoom, bool focus, bool frame) {
    auto ctx = std::make_shared<TRVVideoModuleParaCtx>();
    ctx->setIsZoomGestureOn(zoom);
    ctx->setIsSupportedManualFocus(focus);
    ctx->setIsSupportedManualFocusFrame(frame);
    return ctx;
}

// Runs a block on the main queue, as every gesture arrives there, and waits for it.
void onMain(const std::function<void()>& block) { dispatch_sync(dispatch_get_main_queue(), block); }

// Waits (bounded) until the condition holds, letting the main queue run.
bool eventually(const std::function<bool()>& condition) {
    // Gives up after ten seconds and returns false, so a stuck animation fails the assertion
    // instead of blocking the run; the condition is checked after each drain, about every 20 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        dispatch_main_queue_drain();
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

TEST(TRVVideoRenderViewOperate, RecognisersFollowTheContextAtConstructionOnly) {
    auto view = std::make_shared<UIView>(CGRectMake(0, 0, 400, 600));
    auto ctx = context(false, false, false);
    auto handler = TRVVideoRenderViewOperate::create(view, ctx);
    EXPECT_FALSE(handler->pinchGesture());
    EXPECT_FALSE(handler->tap());
    // With every flag off neither recogniser exists and nothing is attached to the view.
    EXPECT_TRUE(view->gestureRecognizers().empty());
    ctx->setIsZoomGestureOn(true);
    ctx->setIsSupportedManualFocus(true);
    EXPECT_TRUE(view->gestureRecognizers().empty()) << "turning the flags on later adds nothing";

    // The first handler is still alive on the same view, so a count of two shows that it added
    // nothing and that this one added both the pinch and the tap.
    auto full = TRVVideoRenderViewOperate::create(view, context(true, true, true));
    EXPECT_EQ(view->gestureRecognizers().size(), 2u);
    EXPECT_DOUBLE_EQ(full->effectiveScale(), 1.0);
    ASSERT_TRUE(full->foucsLayer());
    EXPECT_TRUE(full->foucsLayer()->isHidden());
    EXPECT_EQ(full->foucsLayer()->superlayer(), view->layer());
    EXPECT_EQ(full->foucsLayer()->frame().size, CGSizeMake(120, 120));
    EXPECT_TRUE(view->layer()->masksToBounds());
    full.reset();
    EXPECT_TRUE(view->gestureRecognizers().empty()) << "the recognisers leave with the handler";
}

TEST(TRVVideoRenderViewOperate, PinchTable) {
    auto view = std::make_shared<UIView>(CGRectMake(0, 0, 400, 600));
    auto handler = TRVVideoRenderViewOperate::create(view, context(true, false, false));
    auto& pinch = *handler->pinchGesture();
    const CGPoint a{100, 100}, b{300, 500}, outside{450, 100};
    std::vector<double> reported;

    // Before the zoom block is set only the handler's scale moves.
    onMain([&] {
        pinch.simulatePinch(UIGestureRecognizerStateBegan, 1.5, a, b);
        pinch.simulatePinch(UIGestureRecognizerStateEnded, 1.5, a, b);
    });
    // Began and Ended at 1.5, starting from a scale of 1, leave the effective scale at 1.5 even
    // though no block is set to receive it.
    EXPECT_DOUBLE_EQ(handler->effectiveScale(), 1.5);
    handler->setTRVVideoPreViewZoomScaleValueBlock([&](double s) { reported.push_back(s); });

    struct Step {
        UIGestureRecognizerState state;
        double scale;
        CGPoint second;
        double effective;  // after the step
    };
    // Each effective value is the scale at the pinch's start times the gesture's scale: 1.5 × 2.0
    // = 3.0, then 1.5 × 0.1 = 0.15 at the end; the following pinch starts from 1, so 1 × 2.0 =
    // 2.0.
    const std::vector<Step> steps = {
        {UIGestureRecognizerStateBegan, 2.0, b, 3.0},       // starts from 1.5
        {UIGestureRecognizerStateChanged, 2.0, outside, 3.0},  // a finger outside: ignored
        {UIGestureRecognizerStateEnded, 0.1, b, 0.15},      // below 1 is reported as it is
        {UIGestureRecognizerStateBegan, 2.0, b, 2.0},       // the next pinch starts from 1, not 0.15
        {UIGestureRecognizerStateChanged, 10.0, b, 10.0},   // no upper bound here
        {UIGestureRecognizerStateEnded, 10.0, b, 10.0},
    };
    for (const auto& s : steps) {
        // Each step runs in its own main-queue call, so the scale is read only after the handler
        // has dealt with that state.
        onMain([&] { pinch.simulatePinch(s.state, s.scale, a, s.second); });
        EXPECT_NEAR(handler->effectiveScale(), s.effective, 1e-9) << "state " << s.state << " scale " << s.scale;
    }
    // The Changed step with a finger outside the view reports nothing, so six steps give five
    // reported values, in step order.
    const std::vector<double> want = {3.0, 0.15, 2.0, 10.0, 10.0};
    ASSERT_EQ(reported.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(reported[i], want[i], 1e-9) << i;
    // After the last pinch ends, the start scale is back to 1.
    EXPECT_DOUBLE_EQ(handler->beginGestureScale(), 1.0);
}

TEST(TRVVideoRenderViewOperate, TapAtTheCentreReportsTheMiddleAndTheFrameGrowsThenShrinks) {
    // Screen and view are both 400 × 600, so the expected fractions hold whichever of the two the
    // tap point is divided by: 200 / 400 = 0.5 and 300 / 600 = 0.5.
    UIScreen::mainScreen()->setBounds(CGRectMake(0, 0, 400, 600));
    auto view = std::make_shared<UIView>(CGRectMake(0, 0, 400, 600));
    auto handler = TRVVideoRenderViewOperate::create(view, context(false, true, true));
    std::vector<CGPoint> focus;
    handler->setTRVVideoPreViewManualFocusBlock([&](CGPoint p) { focus.push_back(p); });
    onMain([&] { handler->tap()->simulateTap(CGPointMake(200, 300)); });
    ASSERT_EQ(focus.size(), 1u);
    EXPECT_DOUBLE_EQ(focus[0].x, 0.5);
    EXPECT_DOUBLE_EQ(focus[0].y, 0.5);
    // Right after the tap, the frame is shown at its 120 × 120 starting size and the animation is
    // flagged as running.
    EXPECT_TRUE(handler->isFoucs());
    EXPECT_FALSE(handler->foucsLayer()->isHidden());
    EXPECT_EQ(handler->foucsLayer()->frame().size, CGSizeMake(120, 120));

    // A second tap during the animation reports its point and does not restart it.
    onMain([&] { handler->tap()->simulateTap(CGPointMake(100, 150)); });
    ASSERT_EQ(focus.size(), 2u);
    // 100 / 400 = 0.25 and 150 / 600 = 0.25.
    EXPECT_DOUBLE_EQ(focus[1].x, 0.25);
    EXPECT_DOUBLE_EQ(focus[1].y, 0.25);

    ASSERT_TRUE(eventually([&] { return !handler->isFoucs(); }));
    // Once the animation ends, the frame has shrunk to 80 × 80 and stays visible.
    EXPECT_EQ(handler->foucsLayer()->frame().size, CGSizeMake(80, 80));
    EXPECT_EQ(handler->foucsLayer()->position(), CGPointMake(200, 300)) << "the frame stays at the first tap";
    EXPECT_FALSE(handler->foucsLayer()->isHidden());
    // Resets the shared main-screen bounds so later tests do not inherit 400 × 600.
    UIScreen::mainScreen()->setBounds(CGRectMake(0, 0, 375, 667));
}

TEST(TRVVideoRenderViewOperate, WithoutTheFrameAtConstructionTapsOnlyReport) {
    auto view = std::make_shared<UIView>(CGRectMake(0, 0, 200, 100));
    auto ctx = context(false, true, false);
    auto handler = TRVVideoRenderViewOperate::create(view, ctx);
    // Turning the frame flag on after construction comes too late: the handler has already been
    // built without a focus layer.
    ctx->setIsSupportedManualFocusFrame(true);
    std::vector<CGPoint> focus;
    handler->setTRVVideoPreViewManualFocusBlock([&](CGPoint p) { focus.push_back(p); });
    onMain([&] { handler->tap()->simulateTap(CGPointMake(50, 25)); });
    ASSERT_EQ(focus.size(), 1u);
    // 50 / 200 = 0.25; the checks below show that the tap is reported without creating a frame or
    // adding any sublayer.
    EXPECT_DOUBLE_EQ(focus[0].x, 0.25);
    EXPECT_FALSE(handler->foucsLayer());
    EXPECT_FALSE(handler->isFoucs());
    EXPECT_TRUE(view->layer()->sublayers().empty());
}
