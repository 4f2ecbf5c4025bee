#pragma once
// Process-wide registry of the application's H.264 encoder plug-in, which replaces the built-in
// software encoder. The registered "class" is a maker of fresh plug-in instances.

#include <functional>
#include <memory>
#include <mutex>

#include "TRVAVCoder/TRVVideoCoder/TRVEncoderPlginDelegate.h"

using TRVH264EncodePlginClass = std::function<std::shared_ptr<TRVEncoderPlginDelegate>()>;

class TRVPlginManager {
public:
    static std::shared_ptr<TRVPlginManager> sharedManager();
    // Drops the registry; the next sharedManager() is an empty one.
    static void destoryInstance();

    TRVPlginManager(const TRVPlginManager&) = delete;
    TRVPlginManager& operator=(const TRVPlginManager&) = delete;

    // Stores the plug-in class, replacing any earlier one; an empty maker clears the registration.
    void registerH264EncodePlgin(TRVH264EncodePlginClass pluginClass);
    // The stored class, empty when none is registered.
    TRVH264EncodePlginClass getH264EncodePluginClass() const;

private:
    TRVPlginManager() = default;

    mutable std::mutex mutex_;
    TRVH264EncodePlginClass pluginClass_;
};
