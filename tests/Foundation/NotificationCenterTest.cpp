/*
 * Exercises a notification center whose observers filter by name, by sender or by both. Plain
 * observers are delivered synchronously on the posting thread in registration order, and queue
 * observers are delivered on their dispatch queue. The tests also cover typed reads of the posted
 * object and userInfo, removal, adding and posting from inside a callback, and the process-wide
 * default center still working inside exit handlers. Each observer is undone through the token its
 * add call returned.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/NSBundle.h"
#include "Platform/Foundation/NSNotificationCenter.h"

namespace {

// Posted as a notification's object; observers print -1 in place of value when no Sender came with
// the post.
struct Sender {
    int value = 7;
};

TEST(NotificationCenter, DeliversOnPostingThreadWithObjectAndUserInfoAndFilters) {
    NSNotificationCenter center;
    auto sender = std::make_shared<Sender>();
    auto other = std::make_shared<Sender>();

    std::vector<std::string> seen;
    std::thread::id deliveredOn;
    auto any = center.addObserver("Changed", [&](const NSNotification& n) {
        deliveredOn = std::this_thread::get_id();
        auto s = n.object.as<Sender>();
        // The lookup answers null for a missing key or one stored with another type, so -1 stands
        // for both.
        const int* reason = n.userInfo.empty() ? nullptr : n.userInfoValue<int>("reason");
        seen.push_back("any:" + std::to_string(s ? s->value : -1) + ":" + std::to_string(reason ? *reason : -1));
    });
    // With a sender given, this observer ignores posts of the same name from other objects and
    // posts with no object.
    auto fromSender = center.addObserver("Changed", sender.get(), nullptr,
                                         [&](const NSNotification& n) { seen.push_back("sender"); });
    // An empty name matches every name, but only for posts from this sender.
    auto everyName = center.addObserver("", sender.get(), nullptr,
                                         [&](const NSNotification& n) { seen.push_back("every:" + n.name); });

    // Post 1 reaches all three observers in registration order: "any:7:2", "sender",
    // "every:Changed". Post 2 comes from other, which also holds 7, so only "any:7:-1" appears.
    // Post 3 has another name and reaches only the every-name observer. Post 4 has no object and
    // gives "any:-1:-1".
    center.post("Changed", sender, {{"reason", 2}});
    center.post("Changed", other);
    center.post("Other", sender);
    center.post("Changed");

    EXPECT_EQ(deliveredOn, std::this_thread::get_id());
    EXPECT_EQ(seen, (std::vector<std::string>{"any:7:2", "sender", "every:Changed", "any:7:-1", "every:Other",
                                              "any:-1:-1"}));
    // The object reads back only with the type it was posted with.
    NSNotification n{"x", sender, {{"reason", std::string("text")}}};
    // Reading the object as int fails because it was posted as a Sender.
    EXPECT_EQ(n.object.as<int>(), nullptr);
    EXPECT_EQ(n.userInfoValue<int>("reason"), nullptr);
    ASSERT_NE(n.userInfoValue<std::string>("reason"), nullptr);
    for (auto t : {any, fromSender, everyName}) center.removeObserver(t);
}

TEST(NotificationCenter, RemovalInsideCallbackStopsPendingDeliveries) {
    NSNotificationCenter center;
    int first = 0, second = 0, third = 0;
    NSNotificationObserverToken t1, t2, t3;
    // The first observer removes itself and the second one while the post is under way.
    t1 = center.addObserver("N", [&](const NSNotification&) {
        ++first;
        // t2 is removed before the post reaches it, so even the first post skips it.
        center.removeObserver(t1);
        center.removeObserver(t2);
    });
    t2 = center.addObserver("N", [&](const NSNotification&) { ++second; });
    t3 = center.addObserver("N", [&](const NSNotification&) {
        ++third;
        center.removeObserver(t3);
        center.removeObserver(t3);  // twice is harmless
    });
    // The second post finds no observers left, because the first and third removed themselves
    // during the first post.
    center.post("N");
    center.post("N");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(third, 1);
    // A default-constructed token matches no observer, and removing it is accepted.
    center.removeObserver(NSNotificationObserverToken{});
}

TEST(NotificationCenter, AddingAndPostingFromInsideCallbackDoNotDeadlock) {
    NSNotificationCenter center;
    int inner = 0;
    NSNotificationObserverToken late;
    auto outer = center.addObserver("Outer", [&](const NSNotification&) {
        // The inner observer is added only on the first outer call, while a delivery is under way;
        // the token tests false until it is set.
        if (!late) late = center.addObserver("Inner", [&](const NSNotification&) { ++inner; });
        // The nested post runs the inner observer synchronously, and two outer posts give inner ==
        // 2.
        center.post("Inner");
    });
    center.post("Outer");
    center.post("Outer");
    EXPECT_EQ(inner, 2);
    center.removeObserver(outer);
    center.removeObserver(late);
}

TEST(NotificationCenter, QueueObserverRunsOnItsQueueAndRemovalCancelsQueuedDelivery) {
    NSNotificationCenter center;
    auto queue = dispatch_queue_create("com.zembrix.test.observer");

    std::promise<std::string> label;
    // A queue makes delivery asynchronous on that queue, so the result comes back through a
    // promise that the test waits on for up to five seconds.
    auto token = center.addObserver("OnQueue", nullptr, queue, [&](const NSNotification& n) {
        label.set_value(dispatch_current_queue_label() + "/" + *n.userInfoValue<std::string>("k"));
    });
    center.post("OnQueue", nullptr, {{"k", std::string("v")}});
    auto f = label.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get(), "com.zembrix.test.observer/v");
    center.removeObserver(token);

    // Hold the queue, post, remove the observer, release the queue: the queued delivery is dropped.
    std::atomic<int> calls{0};
    auto gate = dispatch_semaphore_create(0);
    auto token2 = center.addObserver("Held", nullptr, queue, [&](const NSNotification&) { ++calls; });
    // Parks the queue on the semaphore, so the delivery from the next post waits behind this
    // block.
    dispatch_async(queue, [gate] { dispatch_semaphore_wait(gate, DISPATCH_TIME_FOREVER); });
    center.post("Held");
    center.removeObserver(token2);
    dispatch_semaphore_signal(gate);
    // An empty sync block runs after the held delivery, so by this point that delivery has either
    // run or been dropped.
    dispatch_sync(queue, [] {});
    EXPECT_EQ(calls.load(), 0);
}

TEST(NotificationCenterDeathTest, DefaultCenterAndMainBundleOutliveTheExitHandlers) {
    // What runs after the exit handlers began (a queue dropping the last reference to an
    // observer's owner, or localising an error text) still finds the process-wide objects: a
    // handler registered before they were made runs after their own clean-up would.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static NSNotificationObserverToken token;
            std::atexit([] {
                auto center = NSNotificationCenter::defaultCenter();
                center->removeObserver(token);
                bool delivered = false;
                auto late = center->addObserver("Late", [&](const NSNotification&) { delivered = true; });
                center->post("Late");
                center->removeObserver(late);
                // With no entry and an empty fallback, the key itself comes back, so "late text"
                // is printed.
                const std::string text = NSBundle::mainBundle()->localizedStringForKey("late text", "", "");
                std::fprintf(stderr, "%s, %s\n", delivered ? "late delivery" : "no delivery", text.c_str());
            });
            token = NSNotificationCenter::defaultCenter()->addObserver("Changed", [](const NSNotification&) {});
            NSBundle::mainBundle()->localizedStringForKey("early text", "", "");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "late delivery, late text");
}

TEST(NotificationCenter, DefaultCenterIsOneInstance) {
    EXPECT_EQ(NSNotificationCenter::defaultCenter(), NSNotificationCenter::defaultCenter());
    int calls = 0;
    auto t = NSNotificationCenter::defaultCenter()->addObserver("com.zembrix.test.default",
                                                                [&](const NSNotification&) { ++calls; });
    // The first post reaches the observer, and the post after removal does not, so calls ends at
    // 1.
    NSNotificationCenter::defaultCenter()->post("com.zembrix.test.default");
    NSNotificationCenter::defaultCenter()->removeObserver(t);
    NSNotificationCenter::defaultCenter()->post("com.zembrix.test.default");
    EXPECT_EQ(calls, 1);
}

}  // namespace
