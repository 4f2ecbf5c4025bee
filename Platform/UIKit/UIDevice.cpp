/*
 * Keeps one process-wide device whose model, system version and orientation are read and written
 * under mutex_, with a fixed system name. Only setOrientation notifies: it stores the new value,
 * then posts on the main queue, running inline there or waiting with dispatch_sync from anywhere
 * else.
 */
#include "Platform/UIKit/UIDevice.h"

#include "Platform/CoreFoundation/Immortal.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/NSNotificationCenter.h"

std::shared_ptr<UIDevice> UIDevice::currentDevice() {
    // Never destroyed: queues still running while the process exits may ask for the device.
    static const Immortal<std::shared_ptr<UIDevice>> device(std::make_shared<UIDevice>());
    return *device;
}

std::string UIDevice::model() const {
    std::lock_guard lock(mutex_);
    return model_;
}

void UIDevice::setModel(std::string model) {
    std::lock_guard lock(mutex_);
    model_ = std::move(model);
}

std::string UIDevice::systemName() const { return "iOS"; }

std::string UIDevice::systemVersion() const {
    std::lock_guard lock(mutex_);
    return systemVersion_;
}

void UIDevice::setSystemVersion(std::string version) {
    std::lock_guard lock(mutex_);
    systemVersion_ = std::move(version);
}

UIDeviceOrientation UIDevice::orientation() const {
    std::lock_guard lock(mutex_);
    return orientation_;
}

void UIDevice::setOrientation(UIDeviceOrientation orientation) {
    {
        std::lock_guard lock(mutex_);
        // Setting the orientation the device already has posts nothing.
        if (orientation_ == orientation) return;
        orientation_ = orientation;
    }
    // The post runs after the value is stored and the lock released, so an observer calling
    // orientation() gets the new value without blocking.
    auto post = [] {
        NSNotificationCenter::defaultCenter()->post(UIDeviceOrientationDidChangeNotification,
                                                    NSNotificationObject(currentDevice()));
    };
    auto main = dispatch_get_main_queue();
    if (main->isCurrent())
        post();
    else
        dispatch_sync(main, post);
}
