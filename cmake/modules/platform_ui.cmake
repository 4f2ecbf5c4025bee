# UIKit (views, image views, layers and their drawing, gesture recognisers, screen), display
# link and GLKView stand-ins.
trv_module(platform_ui
  FILES
    Platform/UIKit/UIView.cpp
    Platform/UIKit/UIImageView.cpp
    Platform/UIKit/UIGestureRecognizer.cpp
    Platform/UIKit/UIScreen.cpp
    Platform/QuartzCore/CALayer.cpp
    Platform/UIKit/UIApplication.cpp
    Platform/UIKit/UIDevice.cpp
    Platform/QuartzCore/CADisplayLink.cpp
    Platform/GLKit/GLKView.cpp
  DEPS trv_platform_dispatch trv_foundation trv_platform_opengles trv_platform_gpu)
