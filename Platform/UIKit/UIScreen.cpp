#include "Platform/UIKit/UIScreen.h"

std::shared_ptr<UIScreen> UIScreen::mainScreen() {
    // Process-wide and never destroyed: views may ask for it at exit.
    static auto* const screen = new std::shared_ptr<UIScreen>(std::make_shared<UIScreen>());
    return *screen;
}

CGRect UIScreen::bounds() const {
    std::lock_guard lock(mutex_);
    return bounds_;
}

void UIScreen::setBounds(const CGRect& bounds) {
    std::lock_guard lock(mutex_);
    bounds_ = bounds;
}
