/*
 * Holds the plug-in maker in the shared registry instance, with every read and write under the
 * mutex.
 */
#include "TRVAVCoder/TRVVideoCoder/TRVPlginManager.h"
#include "Platform/Dispatch/DispatchSingleton.h"

#include "Platform/Dispatch/Dispatch.h"


std::shared_ptr<TRVPlginManager> TRVPlginManager::sharedManager() {
    return DispatchSingleton<TRVPlginManager>::shared([] { return std::shared_ptr<TRVPlginManager>(new TRVPlginManager()); });
}

void TRVPlginManager::destoryInstance() {
    DispatchSingleton<TRVPlginManager>::reset();
}

void TRVPlginManager::registerH264EncodePlgin(TRVH264EncodePlginClass pluginClass) {
    std::lock_guard lock(mutex_);
    pluginClass_ = std::move(pluginClass);
}

TRVH264EncodePlginClass TRVPlginManager::getH264EncodePluginClass() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers invoke the maker outside the lock.
    return pluginClass_;
}
