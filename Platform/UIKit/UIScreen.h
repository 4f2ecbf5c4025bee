#pragma once
// The main screen: its bounds in points are a setting (a phone-sized 375x667 unless set).

#include <memory>
#include <mutex>

#include "Platform/CoreGraphics/CGGeometry.h"

class UIScreen {
public:
    static std::shared_ptr<UIScreen> mainScreen();
    CGRect bounds() const;
    // The frame an application's window may use: the whole screen (there is no status bar here).
    CGRect applicationFrame() const { return bounds(); }
    void setBounds(const CGRect& bounds);

private:
    mutable std::mutex mutex_;
    CGRect bounds_ = CGRectMake(0, 0, 375, 667);
};
