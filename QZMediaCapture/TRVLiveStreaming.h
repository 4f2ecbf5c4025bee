#pragma once
// The push library's umbrella header: the capture object, its configuration, statistics and
// custom-data classes, the audio delegate and the exported notification names.

#include "QZMediaCapture/QZAudioCaptureDelegate.h"
#include "QZCommon/QZAudioParaCtxConfiguration.h"
#include "QZCommon/QZCustomDataObject.h"
#include "QZCommon/QZLiveStreamingParaCtxConfiguration.h"
#include "QZMediaCapture/QZMediaCapture.h"
#include "QZMediaCapture/QZMediaCaptureDefine.h"
#include "QZMediaCapture/QZStatisticsObject.h"
#include "QZCommon/QZVideoParaCtxConfiguration.h"
#include "QZMacro/TRVLiveStreamingVersion.h"

// The framework's version number, and the package's version (the one pkg-config and the CMake
// package report).
inline constexpr double TRVLiveStreamingVersionNumber = 1.0;
inline constexpr const char* TRVLiveStreamingVersionString = TRV_LIVESTREAMING_VERSION;
