/*
 * Keeps one process-wide application object whose state moves among active, inactive and
 * background. Each public change runs its block on the main queue through onMainQueue, checks the
 * current state and calls setState once per step, so a jump from active to background posts two
 * notifications in order. setState stores the state under mutex_ and posts afterwards.
 */
#include "Platform/UIKit/UIApplication.h"

#include <vector>

#include "Platform/CoreFoundation/Immortal.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/NSNotificationCenter.h"

std::shared_ptr<UIApplication> UIApplication::sharedApplication() {
    // Never destroyed: queues still running while the process exits may ask for the state.
    static const Immortal<std::shared_ptr<UIApplication>> app(std::make_shared<UIApplication>());
    return *app;
}

UIApplicationState UIApplication::applicationState() const {
    std::lock_guard lock(mutex_);
    return state_;
}

namespace {

// Runs the block on the main queue and waits for it (inline when already there).
void onMainQueue(const dispatch_block_t& block) {
    // Running inline when already on the main queue keeps a dispatch_sync onto that same queue
    // from waiting for itself.
    auto main = dispatch_get_main_queue();
    if (main->isCurrent())
        block();
    else
        dispatch_sync(main, block);
}

}  // namespace

void UIApplication::setState(UIApplicationState state, const char* notification) {
    {
        std::lock_guard lock(mutex_);
        state_ = state;
    }
    // The post comes after the lock is released, so an observer that calls applicationState() does
    // not block on mutex_ and sees the new state.
    NSNotificationCenter::defaultCenter()->post(notification, NSNotificationObject(sharedApplication()));
}

void UIApplication::resignActive() {
    onMainQueue([this] {
        if (applicationState() == UIApplicationStateActive)
            setState(UIApplicationStateInactive, UIApplicationWillResignActiveNotification);
    });
}

void UIApplication::enterBackground() {
    onMainQueue([this] {
        // Already in the background posts nothing; from inactive only did-enter-background is
        // posted.
        if (applicationState() == UIApplicationStateBackground) return;
        if (applicationState() == UIApplicationStateActive)
            setState(UIApplicationStateInactive, UIApplicationWillResignActiveNotification);
        setState(UIApplicationStateBackground, UIApplicationDidEnterBackgroundNotification);
    });
}

void UIApplication::enterForeground() {
    onMainQueue([this] {
        if (applicationState() == UIApplicationStateBackground)
            setState(UIApplicationStateInactive, UIApplicationWillEnterForegroundNotification);
    });
}

void UIApplication::becomeActive() {
    onMainQueue([this] {
        if (applicationState() == UIApplicationStateActive) return;
        if (applicationState() == UIApplicationStateBackground)
            setState(UIApplicationStateInactive, UIApplicationWillEnterForegroundNotification);
        setState(UIApplicationStateActive, UIApplicationDidBecomeActiveNotification);
    });
}
