#pragma once
// A frame source that draws a view's layer tree into a texture: every update renders the layer
// as it is at that moment (BGRA, premultiplied) and announces it to the targets at the given time.

#include <memory>
#include <mutex>
#include <vector>

#include "ImageGraph/IGOutput.h"
#include "Platform/UIKit/UIView.h"

class TRVGPUImageUIElement : public IGOutput {
public:
    TRVGPUImageUIElement() = default;
    explicit TRVGPUImageUIElement(const UIViewPtr& view);
    explicit TRVGPUImageUIElement(const CALayerPtr& layer);

    // Keeps the view and its layer, then updates.
    void setWaterMarkView(const UIViewPtr& view);
    UIViewPtr view() const;
    CALayerPtr layer() const;

    // The layer's bounds size times its contentsScale.
    CGSize layerSizeInPixels() const;
    // An update at an indefinite time (a still picture for the targets).
    void update();
    // An update at the wall-clock time since the first such call (timescale 600).
    void updateUsingCurrentTime();
    void updateWithTimestamp(CMTime frameTime);

private:
    mutable std::mutex mutex_;  // view_, layer_, time_, actualTimeOfLastUpdate_
    UIViewPtr view_;
    CALayerPtr layer_;
    CMTime time_ = kCMTimeInvalid;
    double actualTimeOfLastUpdate_ = 0;
    CGSize previousLayerSizeInPixels_{};  // processing queue only
    std::vector<uint8_t> pixels_;         // processing queue only
};
using TRVGPUImageUIElementPtr = std::shared_ptr<TRVGPUImageUIElement>;
