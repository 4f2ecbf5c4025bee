#pragma once
// The push library's umbrella header: everything an application uses. The capture object, its
// configuration, parameter check, statistics and custom-data classes, the audio delegate, the
// exported notification names, and the platform types the capture object takes and hands back
// (sample and pixel buffers, audio buffer lists, images, views, errors, dictionaries), and the
// platform calls an application makes around it: the notification centre that posts the names,
// the data folder, the message translations and the device's system version.

#include "Platform/CoreVideo/CVPixelBufferPool.h"
#include "Platform/Foundation/NSBundle.h"
#include "Platform/Foundation/NSNotificationCenter.h"
#include "Platform/Foundation/NSPathUtilities.h"
#include "Platform/UIKit/UIDevice.h"
#include "QZMediaCapture/QZAudioCaptureDelegate.h"
#include "QZCommon/QZAudioParaCtxConfiguration.h"
#include "QZCommon/QZCustomDataObject.h"
#include "QZCommon/QZLiveStreamingParaCtxConfiguration.h"
#include "QZCommon/QZSwitchClassify.h"
#include "QZMediaCapture/QZMediaCapture.h"
#include "QZMediaCapture/QZMediaCaptureDefine.h"
#include "QZMediaCapture/QZStatisticsObject.h"
#include "QZCommon/QZVideoParaCtxConfiguration.h"
#include "QZMacro/TRVLiveStreamingVersion.h"

// The framework's version number, and the package's version (the one pkg-config and the CMake
// package report).
inline constexpr double TRVLiveStreamingVersionNumber = 1.0;
inline constexpr const char* TRVLiveStreamingVersionString = TRV_LIVESTREAMING_VERSION;
