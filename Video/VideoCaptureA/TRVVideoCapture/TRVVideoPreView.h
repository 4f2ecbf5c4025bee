#pragma once
// A view that shows the camera session through a capture preview layer, with pinch to zoom and
// tap to focus (an animated focus frame). Touches become a zoom factor and a point in the
// camera's coordinates, handed to two blocks. Which recognisers exist is decided once, from the
// context's flags at construction.
//
// The recognisers' actions are the methods below; the host (or a test) calls them on the main
// thread as its touch system would. The "screen" is the root of the view's superview chain.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/AVFoundation/AVCaptureVideoPreviewLayer.h"
#include "Platform/UIKit/UIView.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoParaCtx.h"

class TRVVideoPreView : public UIView {
public:
    using ZoomBlock = std::function<void(double scale)>;
    using FocusBlock = std::function<void(CGPoint point)>;

    // The focus frame, a plain bordered layer over the picture.
    struct FocusLayer {
        CGRect frame = CGRectMake(0, 0, 120, 120);
        CGPoint position{0, 0};
        double borderWidth = 1.0;
        bool hidden = true;
    };

    static std::shared_ptr<TRVVideoPreView> initWithVideoParaCtx(std::shared_ptr<TRVVideoParaCtx> ctx);
    explicit TRVVideoPreView(std::shared_ptr<TRVVideoParaCtx> ctx);

    const std::shared_ptr<AVCaptureVideoPreviewLayer>& previewLayer() const { return layer_; }
    AVCaptureSessionPtr session() const { return layer_->session(); }
    void setSession(AVCaptureSessionPtr session) { layer_->setSession(std::move(session)); }
    const std::shared_ptr<TRVVideoParaCtx>& videoParam() const { return videoParam_; }

    bool hasPinchGesture() const { return pinchGesture_; }
    bool hasTapGesture() const { return tap_; }
    std::optional<FocusLayer> foucsLayer() const;
    bool isFoucs() const;
    double effectiveScale() const;
    double beginGestureScale() const;

    void setTRVVideoPreViewZoomScaleValueBlock(ZoomBlock block);
    void setTRVVideoPreViewManualFocusBlock(FocusBlock block);

    // A recogniser is about to begin (the pinch one when `pinch`); always answers true.
    bool gestureRecognizerShouldBegin(bool pinch);
    // One action of the pinch recogniser: its scale and its touches in the view.
    void handlePinchGestureToZoomVideo(double scale, const std::vector<CGPoint>& touches);
    // One action of the tap recogniser at a location in the view.
    void tapAction(CGPoint location, int numberOfTapsRequired = 1);
    // The focus frame's scale: the view's size over the screen's (1 where the screen is empty).
    CGSize manualFocusFrame() const;

    void layoutSubviews() override;

private:
    void runFocusAnimation(CGPoint location);

    const std::shared_ptr<TRVVideoParaCtx> videoParam_;
    const std::shared_ptr<AVCaptureVideoPreviewLayer> layer_ = std::make_shared<AVCaptureVideoPreviewLayer>();
    const bool pinchGesture_;
    const bool tap_;
    mutable std::mutex mutex_;  // guards the fields below
    double beginGestureScale_ = 0;
    double effectiveScale_ = 0;
    std::optional<FocusLayer> foucsLayer_;
    bool isFoucs_ = false;
    ZoomBlock zoomBlock_;
    FocusBlock focusBlock_;
};
