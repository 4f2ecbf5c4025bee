/*
 * Keeps the latest location and whether anyone wants it, and posts each location as a main-queue
 * notification once both are true. Asking for locations after one has arrived posts the stored one
 * at once, and a new location that arrives while wanted is posted again.
 */
#include "TRVBasicModuleFramework/TRVLocationManager.h"
#include "Platform/Dispatch/DispatchSingleton.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/NSNotificationCenter.h"


std::shared_ptr<TRVLocationManager> TRVLocationManager::shareInstance() {
    return DispatchSingleton<TRVLocationManager>::shared([] { return std::make_shared<TRVLocationManager>(); });
}

void TRVLocationManager::destoryInstance() {
    DispatchSingleton<TRVLocationManager>::reset();
}

void TRVLocationManager::needUseLocation() {
    // State is copied under the lock and posted only after the lock is released.
    std::optional<TRVLocationResult> known;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wanted_ = true;
        known = location_;
    }
    if (known) post(*known);
}

bool TRVLocationManager::isLocationWanted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return wanted_;
}

void TRVLocationManager::setLocation(const TRVLocationResult& location) {
    bool wanted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        location_ = location;
        wanted = wanted_;
    }
    if (wanted) post(location);
}

std::optional<TRVLocationResult> TRVLocationManager::location() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return location_;
}

void TRVLocationManager::post(const TRVLocationResult& location) {
    // Locations arrive later and on the main queue, never inside the caller's own call.
    dispatch_async(dispatch_get_main_queue(), [location] {
        NSNotificationCenter::defaultCenter()->post(TRVNotifyLocatationManager, {},
                                                    {{TRVNotifyLocatationManagerResult, location}});
    });
}
