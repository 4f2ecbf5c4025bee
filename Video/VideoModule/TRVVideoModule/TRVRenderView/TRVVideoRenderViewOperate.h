#pragma once
// The preview's touch controls: pinch to zoom and tap to focus with an animated focus frame.
// Touches become numbers handed to two blocks; which recognisers exist is decided once, from the
// module context, when the handler is built. Everything runs on the main thread.

#include <functional>
#include <memory>
#include <mutex>

#include "Platform/QuartzCore/CALayer.h"
#include "Platform/UIKit/UIGestureRecognizer.h"
#include "Platform/UIKit/UIView.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleParaCtx.h"

class TRVVideoRenderViewOperate : public UIGestureRecognizerDelegate,
                                  public std::enable_shared_from_this<TRVVideoRenderViewOperate> {
    struct PrivateTag {};

public:
    static std::shared_ptr<TRVVideoRenderViewOperate> create(const std::shared_ptr<UIView>& view,
                                                             const std::shared_ptr<TRVVideoModuleParaCtx>& ctx);
    TRVVideoRenderViewOperate(PrivateTag, std::shared_ptr<UIView> view, std::shared_ptr<TRVVideoModuleParaCtx> ctx);
    ~TRVVideoRenderViewOperate() override;

    void tapAction(UIGestureRecognizer& recognizer);
    void handlePinchGestureToZoomVideo(UIGestureRecognizer& recognizer);
    bool gestureRecognizerShouldBegin(UIGestureRecognizer& recognizer) override;
    // The focus frame's scale: the view's size over the main screen's.
    CGSize manualFocusFrame() const;

    void setTRVVideoPreViewZoomScaleValueBlock(std::function<void(double)> block);
    void setTRVVideoPreViewManualFocusBlock(std::function<void(CGPoint)> block);

    const std::shared_ptr<TRVVideoModuleParaCtx>& videoParam() const { return videoParam_; }
    const std::shared_ptr<UIView>& renderView() const { return renderView_; }
    const std::shared_ptr<UIPinchGestureRecognizer>& pinchGesture() const { return pinchGesture_; }
    const std::shared_ptr<UITapGestureRecognizer>& tap() const { return tap_; }
    const std::shared_ptr<CALayer>& foucsLayer() const { return foucsLayer_; }
    double beginGestureScale() const;
    double effectiveScale() const;
    bool isFoucs() const;

private:
    void build();
    void runFocusAnimation(CGPoint point);

    std::shared_ptr<TRVVideoModuleParaCtx> videoParam_;
    std::shared_ptr<UIView> renderView_;
    std::shared_ptr<UIPinchGestureRecognizer> pinchGesture_;
    std::shared_ptr<UITapGestureRecognizer> tap_;
    std::shared_ptr<CALayer> foucsLayer_;
    mutable std::mutex mutex_;
    double beginGestureScale_ = 0;
    double effectiveScale_ = 0;
    bool isFoucs_ = false;
    std::function<void(double)> zoomBlock_;
    std::function<void(CGPoint)> focusBlock_;
};
