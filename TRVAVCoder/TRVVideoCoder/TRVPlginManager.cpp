#include "TRVAVCoder/TRVVideoCoder/TRVPlginManager.h"

#include "Platform/Dispatch/Dispatch.h"

namespace {
std::mutex gInstanceMutex;
dispatch_once_t gOnceToken;
std::shared_ptr<TRVPlginManager> gInstance;
}  // namespace

std::shared_ptr<TRVPlginManager> TRVPlginManager::sharedManager() {
    std::lock_guard lock(gInstanceMutex);
    dispatch_once(gOnceToken, [] { gInstance = std::shared_ptr<TRVPlginManager>(new TRVPlginManager()); });
    return gInstance;
}

void TRVPlginManager::destoryInstance() {
    std::lock_guard lock(gInstanceMutex);
    gInstance.reset();
    gOnceToken.reset();
}

void TRVPlginManager::registerH264EncodePlgin(TRVH264EncodePlginClass pluginClass) {
    std::lock_guard lock(mutex_);
    pluginClass_ = std::move(pluginClass);
}

TRVH264EncodePlginClass TRVPlginManager::getH264EncodePluginClass() const {
    std::lock_guard lock(mutex_);
    return pluginClass_;
}
