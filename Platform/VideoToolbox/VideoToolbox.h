#pragma once
// Umbrella header of the VideoToolbox stand-in.
#include "Platform/VideoToolbox/VTCompressionProperties.h"
#include "Platform/VideoToolbox/VTCompressionSession.h"
#include "Platform/VideoToolbox/VTErrors.h"
