#pragma once
// The application object: its state and the state notifications, posted through the default
// notification centre on the main queue, in the platform's order. The host (or a test) moves
// the application between states; by default it is active.

#include <cstdint>
#include <memory>
#include <mutex>

enum UIApplicationState : int64_t {
    UIApplicationStateActive = 0,
    UIApplicationStateInactive = 1,
    UIApplicationStateBackground = 2,
};

inline constexpr const char* UIApplicationWillResignActiveNotification = "UIApplicationWillResignActiveNotification";
inline constexpr const char* UIApplicationDidBecomeActiveNotification = "UIApplicationDidBecomeActiveNotification";
inline constexpr const char* UIApplicationDidEnterBackgroundNotification = "UIApplicationDidEnterBackgroundNotification";
inline constexpr const char* UIApplicationWillEnterForegroundNotification =
    "UIApplicationWillEnterForegroundNotification";

class UIApplication {
public:
    static std::shared_ptr<UIApplication> sharedApplication();

    UIApplicationState applicationState() const;

    // State changes. Each runs on the main queue (waiting for it unless already there), sets the
    // new state and posts the notifications of the way there:
    //   active → inactive: will-resign-active;
    //   inactive → background: did-enter-background (from active, will-resign-active first);
    //   background → inactive: will-enter-foreground;
    //   inactive → active: did-become-active (from background, will-enter-foreground first).
    // A change to the current state posts nothing.
    void resignActive();
    void enterBackground();
    void enterForeground();
    void becomeActive();

    UIApplication() = default;
    UIApplication(const UIApplication&) = delete;
    UIApplication& operator=(const UIApplication&) = delete;

private:
    void setState(UIApplicationState state, const char* notification);

    mutable std::mutex mutex_;
    UIApplicationState state_ = UIApplicationStateActive;
};
