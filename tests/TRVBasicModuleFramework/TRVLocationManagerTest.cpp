/*
 * Checks that the shared location manager posts a location notification, carrying a
 * TRVLocationResult in its userInfo, only after needUseLocation has been called. At that call the
 * location already known is posted, and each later setLocation posts again. Destroying the
 * instance makes the next shareInstance call return a new manager with no location.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/NSNotificationCenter.h"
#include "TRVBasicModuleFramework/TRVLocationManager.h"

namespace {

TEST(TRVLocationManagerTest, PostsAKnownLocationOnlyOnceLocationUseWasAskedFor) {
    // Starts from a fresh instance so no earlier test's location or request carries over.
    TRVLocationManager::destoryInstance();
    std::mutex mutex;
    std::vector<TRVLocationResult> received;
    auto center = NSNotificationCenter::defaultCenter();
    // The observer may run apart from the test's own code, so received is guarded by the mutex.
    auto token = center->addObserver(TRVNotifyLocatationManager, [&](const NSNotification& n) {
        auto value = n.userInfoValue<TRVLocationResult>(TRVNotifyLocatationManagerResult);
        ASSERT_NE(value, nullptr);
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(*value);
    });

    auto manager = TRVLocationManager::shareInstance();
    EXPECT_FALSE(manager->location().has_value());
    TRVLocationResult here{TRVLocationStatusLocated, "Zhejiang", "Hangzhou", "Xihu", 30.25, 120.15};
    manager->setLocation(here);
    // Draining the main queue runs any pending posts, so an empty list here means nothing was
    // posted.
    dispatch_main_queue_drain();
    EXPECT_TRUE(received.empty());  // not asked for yet

    // Asking for location use posts the location already set, Hangzhou, which becomes received[0].
    manager->needUseLocation();
    dispatch_main_queue_drain();
    TRVLocationResult moved = here;
    moved.district = "Binjiang";
    manager->setLocation(moved);
    dispatch_main_queue_drain();

    center->removeObserver(token);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].city, "Hangzhou");
    EXPECT_EQ(received[0].status, TRVLocationStatusLocated);
    EXPECT_DOUBLE_EQ(received[0].longitude, 120.15);
    EXPECT_EQ(received[1].district, "Binjiang");

    TRVLocationManager::destoryInstance();
    // After destroyInstance, shareInstance builds a new object instead of returning the old
    // pointer.
    EXPECT_NE(TRVLocationManager::shareInstance(), manager);
    EXPECT_FALSE(TRVLocationManager::shareInstance()->location().has_value());
}

}  // namespace
