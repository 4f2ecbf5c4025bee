#include "TRVBasicModuleFramework/TRVLocationManager.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/NSNotificationCenter.h"

namespace {
std::mutex gInstanceMutex;
dispatch_once_t gOnce;
std::shared_ptr<TRVLocationManager> gInstance;
}  // namespace

std::shared_ptr<TRVLocationManager> TRVLocationManager::shareInstance() {
    dispatch_once(gOnce, [] {
        std::lock_guard<std::mutex> lock(gInstanceMutex);
        gInstance = std::make_shared<TRVLocationManager>();
    });
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    return gInstance;
}

void TRVLocationManager::destoryInstance() {
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    gInstance.reset();
    gOnce.reset();
}

void TRVLocationManager::needUseLocation() {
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
