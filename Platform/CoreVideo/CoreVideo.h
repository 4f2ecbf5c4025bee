#pragma once
// Umbrella header of the Core Video stand-in.
#include "Platform/CoreVideo/CVBase.h"
#include "Platform/CoreVideo/CVPixelBuffer.h"
#include "Platform/CoreVideo/CVPixelBufferPool.h"
