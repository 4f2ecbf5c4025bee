#pragma once
// Umbrella header of the Core Media stand-in (with Core Video and the core audio types).
#include "Platform/AudioToolbox/CoreAudioTypes.h"
#include "Platform/CoreMedia/CMBlockBuffer.h"
#include "Platform/CoreMedia/CMFormatDescription.h"
#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "Platform/CoreMedia/CMTime.h"
#include "Platform/CoreVideo/CoreVideo.h"
