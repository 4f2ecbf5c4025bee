/*
 * Exercises the UIKit-like pieces. These are UIView autoresizing and subview bookkeeping,
 * UIApplication state notifications, and UIDevice settings and orientation notifications. They
 * also include CADisplayLink firing under manual ticks, under the real clock and on a blocked
 * queue. A final test checks that the shared application and current device stay usable from exit
 * handlers. Notifications are observed through the default NSNotificationCenter, and each test
 * removes its observer tokens before it ends. Display-link counts are read only after
 * dispatch_main_queue_drain or dispatch_sync has run the queued work.
 */
#include "Platform/Foundation/NSNotificationCenter.h"
#include "Platform/QuartzCore/CADisplayLink.h"
#include "Platform/UIKit/UIKit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

TEST(UIView, AutoresizingSharesTheChangeAmongFlexibleParts) {
    struct Case {
        UIViewAutoresizing mask;
        CGRect expected;
    };
    // Child at (10, 20, 30, 40) in a 100 x 100 parent that grows to 200 x 150.
    const Case cases[] = {
        {UIViewAutoresizingNone, CGRectMake(10, 20, 30, 40)},
        {UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight, CGRectMake(10, 20, 130, 90)},
        {UIViewAutoresizingFlexibleLeftMargin, CGRectMake(110, 20, 30, 40)},
        {UIViewAutoresizingFlexibleRightMargin | UIViewAutoresizingFlexibleBottomMargin, CGRectMake(10, 20, 30, 40)},
        // Left margin 10 and width 30 share 100 as 1:3.
        {UIViewAutoresizingFlexibleLeftMargin | UIViewAutoresizingFlexibleWidth, CGRectMake(35, 20, 105, 40)},
        // All six: every part grows in proportion.
        {0x3f, CGRectMake(20, 30, 60, 60)},
    };
    // The parent grows by 100 in width and 50 in height, and each mask decides which parts absorb
    // that change. For example, with flexible width and height the child becomes 30 + 100 = 130
    // wide and 40 + 50 = 90 high. With only the left margin flexible, x moves to 10 + 100 = 110.
    for (const auto& c : cases) {
        auto parent = std::make_shared<UIView>(CGRectMake(0, 0, 100, 100));
        auto child = std::make_shared<UIView>(CGRectMake(10, 20, 30, 40));
        child->setAutoresizingMask(c.mask);
        parent->addSubview(child);
        parent->setFrame(CGRectMake(5, 5, 200, 150));
        // With every flag set, the horizontal parts 10, 30 and 60 sum to 100 and double to fill
        // 200, giving x 20 and width 60. The vertical parts 20, 40 and 40 scale by 1.5, giving y
        // 30 and height 60.
        EXPECT_EQ(child->frame(), c.expected) << "mask " << c.mask;
        // The parent's bounds keep origin (0, 0) even though its frame was moved to (5, 5).
        EXPECT_EQ(parent->bounds(), CGRectMake(0, 0, 200, 150));
    }
}

TEST(UIView, SubviewsAndLayout) {
    struct Counting : UIView {
        using UIView::UIView;
        std::atomic<int> layouts{0};
        void layoutSubviews() override { ++layouts; }
    };
    auto a = std::make_shared<Counting>(CGRectMake(0, 0, 10, 10));
    auto b = std::make_shared<UIView>();
    auto child = std::make_shared<UIView>();
    a->addSubview(child);
    EXPECT_EQ(child->superview(), a);
    // addSubview first detaches the child from its current superview, so a view has at most one
    // parent.
    b->addSubview(child);  // moves
    EXPECT_TRUE(a->subviews().empty());
    EXPECT_EQ(b->subviews().size(), 1u);
    child->removeFromSuperview();
    EXPECT_TRUE(b->subviews().empty());
    EXPECT_EQ(child->superview(), nullptr);

    a->setFrame(CGRectMake(3, 3, 10, 10));  // same size: no layout
    EXPECT_EQ(a->layouts.load(), 0);
    // Only a change of size triggers layoutSubviews, and it runs once per change.
    a->setFrame(CGRectMake(3, 3, 20, 10));
    EXPECT_EQ(a->layouts.load(), 1);
}

TEST(UIApplication, StateChangesPostOnTheMainQueueInOrder) {
    auto center = NSNotificationCenter::defaultCenter();
    std::mutex m;
    std::vector<std::string> seen;
    bool allOnMain = true;
    std::vector<NSNotificationObserverToken> tokens;
    for (const char* name : {UIApplicationWillResignActiveNotification, UIApplicationDidEnterBackgroundNotification,
                             UIApplicationWillEnterForegroundNotification, UIApplicationDidBecomeActiveNotification}) {
        // Observers take the mutex because the test reads seen and allOnMain from its own thread.
        tokens.push_back(center->addObserver(name, [&](const NSNotification& n) {
            std::lock_guard lock(m);
            seen.push_back(n.name);
            // Records whether every post arrived on the main queue, as the test's name requires.
            allOnMain = allOnMain && dispatch_get_main_queue()->isCurrent();
        }));
    }
    auto app = UIApplication::sharedApplication();
    ASSERT_EQ(app->applicationState(), UIApplicationStateActive);
    // Going from active to background posts two notifications, will-resign-active and then
    // did-enter-background.
    app->enterBackground();
    EXPECT_EQ(app->applicationState(), UIApplicationStateBackground);
    app->enterBackground();  // no change, no post
    // Going from background to active posts will-enter-foreground and then did-become-active.
    // Going from inactive to active at the end posts only did-become-active.
    app->becomeActive();
    EXPECT_EQ(app->applicationState(), UIApplicationStateActive);
    app->resignActive();
    EXPECT_EQ(app->applicationState(), UIApplicationStateInactive);
    app->becomeActive();
    for (auto& t : tokens) center->removeObserver(t);
    // The lock is taken before reading the values the observers wrote under the same mutex.
    std::lock_guard lock(m);
    EXPECT_TRUE(allOnMain);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        UIApplicationWillResignActiveNotification, UIApplicationDidEnterBackgroundNotification,
                        UIApplicationWillEnterForegroundNotification, UIApplicationDidBecomeActiveNotification,
                        UIApplicationWillResignActiveNotification, UIApplicationDidBecomeActiveNotification}));
}

TEST(UIDevice, SettingsAndOrientationNotification) {
    auto device = UIDevice::currentDevice();
    EXPECT_EQ(device->systemVersion(), std::string(kUIDeviceDefaultSystemVersion));
    EXPECT_LT(std::stod(device->systemVersion()), 12.0);  // OpenGL ES road by default
    std::atomic<int> posts{0};
    auto token = NSNotificationCenter::defaultCenter()->addObserver(UIDeviceOrientationDidChangeNotification,
                                                                    [&](const NSNotification&) { ++posts; });
    device->setOrientation(UIDeviceOrientationLandscapeLeft);
    device->setOrientation(UIDeviceOrientationLandscapeLeft);  // unchanged: no post
    EXPECT_EQ(posts.load(), 1);
    EXPECT_EQ(device->orientation(), UIDeviceOrientationLandscapeLeft);
    device->setOrientation(UIDeviceOrientationPortrait);
    EXPECT_EQ(posts.load(), 2);
    NSNotificationCenter::defaultCenter()->removeObserver(token);
}

TEST(CADisplayLink, ManualTicksFireEveryFrameIntervalOnTheMainQueue) {
    CADisplayLink::setManualRefresh(true);
    std::atomic<int> fired{0};
    std::atomic<bool> onMain{true};
    auto link = CADisplayLink::displayLinkWithTarget([&](CADisplayLink&) {
        ++fired;
        onMain = onMain && dispatch_get_main_queue()->isCurrent();
    });
    // With an interval of 2, every second tick fires, so the six ticks below give 3 calls.
    link->setFrameInterval(2);
    link->tick();  // not added yet: nothing
    link->addToRunLoop();
    for (int i = 0; i < 6; ++i) {
        link->tick();
        // Draining after each tick runs the callback on the main queue before the count is read.
        dispatch_main_queue_drain();
    }
    EXPECT_EQ(fired.load(), 3);
    link->setPaused(true);
    // While paused, refreshes fire nothing. After unpausing, two refreshes at interval 2 add
    // exactly one call.
    CADisplayLink::refreshAll();
    CADisplayLink::refreshAll();
    dispatch_main_queue_drain();
    EXPECT_EQ(fired.load(), 3);
    link->setPaused(false);
    CADisplayLink::refreshAll();
    CADisplayLink::refreshAll();
    dispatch_main_queue_drain();
    EXPECT_EQ(fired.load(), 4);
    link->invalidate();
    // After invalidate, ticks no longer fire.
    link->tick();
    link->tick();
    dispatch_main_queue_drain();
    EXPECT_EQ(fired.load(), 4);
    EXPECT_TRUE(onMain.load());
}

TEST(CADisplayLink, ClockFiresAtHalfTheScreenRateWhenNotManual) {
    CADisplayLink::setManualRefresh(false);
    std::mutex m;
    std::condition_variable cv;
    int fired = 0;
    auto link = CADisplayLink::displayLinkWithTarget([&](CADisplayLink&) {
        std::lock_guard lock(m);
        ++fired;
        cv.notify_all();
    });
    link->setFrameInterval(2);
    link->addToRunLoop();
    std::unique_lock lock(m);
    // Waits up to 5 s for three calls. fired is guarded by m, and the predicate copes with
    // wake-ups that come early or after the count is already reached.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return fired >= 3; }));
    lock.unlock();
    link->invalidate();
    // Puts manual refresh back so later display-link tests do not depend on the real clock.
    CADisplayLink::setManualRefresh(true);
}

TEST(CADisplayLink, ABusyQueueDoesNotPileUpActions) {
    CADisplayLink::setManualRefresh(true);
    auto queue = dispatch_queue_create("test.busy");
    auto gate = dispatch_semaphore_create(0);
    // Blocks the queue until the gate is signalled, so every tick below arrives while the queue is
    // stuck.
    dispatch_async(queue, [gate] { dispatch_semaphore_wait(gate, DISPATCH_TIME_FOREVER); });
    std::atomic<int> fired{0};
    auto link = CADisplayLink::displayLinkWithTarget([&](CADisplayLink&) { ++fired; });
    link->addToRunLoop(queue);
    for (int i = 0; i < 10; ++i) link->tick();
    dispatch_semaphore_signal(gate);
    // An empty synchronous block waits until everything queued before it has run.
    dispatch_sync(queue, [] {});
    // Ten ticks against a stuck queue yield one call, so ticks arriving while an action is still
    // pending queue no further actions.
    EXPECT_EQ(fired.load(), 1);
    link->invalidate();
}

TEST(UIKitDeathTest, SharedApplicationAndCurrentDeviceOutliveTheExitHandlers) {
    // A queue still running while the process exits may ask for them: a handler registered
    // before they were made runs after their own clean-up would.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit([] {
                // Nothing in the child changes the state from active, and the version set below
                // must still read 12.5 here, which the regex matches.
                const bool active = UIApplication::sharedApplication()->applicationState() == UIApplicationStateActive;
                std::fprintf(stderr, "%s %s\n", active ? "active" : "inactive",
                             UIDevice::currentDevice()->systemVersion().c_str());
            });
            UIApplication::sharedApplication()->applicationState();
            UIDevice::currentDevice()->setSystemVersion("12.5");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "active 12\\.5");
}

}  // namespace
