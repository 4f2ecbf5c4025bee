/*
 * Distinct negative OSStatus codes that the compression session calls return. Callers compare a
 * returned status against these constants to tell a failed property, parameter, session,
 * allocation, pixel format or encoder apart.
 */
#pragma once
// Status codes of the compression session stand-in.

#include "Platform/CoreFoundation/CFBase.h"

inline constexpr OSStatus kVTPropertyNotSupportedErr = -12900;
inline constexpr OSStatus kVTPropertyReadOnlyErr = -12901;
inline constexpr OSStatus kVTParameterErr = -12902;
inline constexpr OSStatus kVTInvalidSessionErr = -12903;
inline constexpr OSStatus kVTAllocationFailedErr = -12904;
inline constexpr OSStatus kVTPixelTransferNotSupportedErr = -12905;
inline constexpr OSStatus kVTCouldNotFindVideoEncoderErr = -12908;
inline constexpr OSStatus kVTVideoEncoderMalfunctionErr = -12912;
