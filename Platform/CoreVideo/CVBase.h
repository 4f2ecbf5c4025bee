#pragma once
// Core Video status codes, pixel format types, attachment modes and the image-buffer
// attachment keys and values.

#include "Platform/CoreFoundation/CFBase.h"

using CVReturn = int32_t;

inline constexpr CVReturn kCVReturnSuccess = 0;
inline constexpr CVReturn kCVReturnError = -6660;
inline constexpr CVReturn kCVReturnInvalidArgument = -6661;
inline constexpr CVReturn kCVReturnAllocationFailed = -6662;
inline constexpr CVReturn kCVReturnUnsupported = -6663;
inline constexpr CVReturn kCVReturnInvalidPixelFormat = -6680;
inline constexpr CVReturn kCVReturnInvalidSize = -6681;
inline constexpr CVReturn kCVReturnInvalidPixelBufferAttributes = -6682;
inline constexpr CVReturn kCVReturnPixelBufferNotOpenGLCompatible = -6683;
inline constexpr CVReturn kCVReturnPixelBufferNotMetalCompatible = -6684;
inline constexpr CVReturn kCVReturnWouldExceedAllocationThreshold = -6689;
inline constexpr CVReturn kCVReturnPoolAllocationFailed = -6690;
inline constexpr CVReturn kCVReturnInvalidPoolAttributes = -6691;

// Pixel formats this stand-in can hold.
// Bi-planar 4:2:0: plane 0 Y (w x h), plane 1 interleaved CbCr (ceil(w/2) x ceil(h/2), 2 bytes each).
inline constexpr OSType kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange = FourCC("420v");
inline constexpr OSType kCVPixelFormatType_420YpCbCr8BiPlanarFullRange = FourCC("420f");
// Tri-planar 4:2:0 (I420): plane 0 Y, plane 1 Cb, plane 2 Cr (chroma ceil(w/2) x ceil(h/2)).
inline constexpr OSType kCVPixelFormatType_420YpCbCr8Planar = FourCC("y420");
// One plane, 4 bytes per pixel, in memory order B, G, R, A.
inline constexpr OSType kCVPixelFormatType_32BGRA = FourCC("BGRA");
// One plane, 4 bytes per pixel, in memory order A, R, G, B (the platform's value 32).
inline constexpr OSType kCVPixelFormatType_32ARGB = 0x00000020;

// Whether an attachment is carried over when a buffer's attachments are propagated
// (CVBufferPropagateAttachments, format descriptions made for an image buffer).
enum CVAttachmentMode : uint32_t {
    kCVAttachmentMode_ShouldNotPropagate = 0,
    kCVAttachmentMode_ShouldPropagate = 1,
};

// Image-buffer attachment keys and their text values.
inline constexpr const char* kCVImageBufferYCbCrMatrixKey = "CVImageBufferYCbCrMatrix";
inline constexpr const char* kCVImageBufferYCbCrMatrix_ITU_R_709_2 = "ITU_R_709_2";
inline constexpr const char* kCVImageBufferYCbCrMatrix_ITU_R_601_4 = "ITU_R_601_4";
inline constexpr const char* kCVImageBufferYCbCrMatrix_SMPTE_240M_1995 = "SMPTE_240M_1995";
inline constexpr const char* kCVImageBufferYCbCrMatrix_ITU_R_2020 = "ITU_R_2020";

inline constexpr const char* kCVImageBufferColorPrimariesKey = "CVImageBufferColorPrimaries";
inline constexpr const char* kCVImageBufferColorPrimaries_ITU_R_709_2 = "ITU_R_709_2";
inline constexpr const char* kCVImageBufferColorPrimaries_EBU_3213 = "EBU_3213";
inline constexpr const char* kCVImageBufferColorPrimaries_SMPTE_C = "SMPTE_C";
inline constexpr const char* kCVImageBufferColorPrimaries_ITU_R_2020 = "ITU_R_2020";

inline constexpr const char* kCVImageBufferTransferFunctionKey = "CVImageBufferTransferFunction";
inline constexpr const char* kCVImageBufferTransferFunction_ITU_R_709_2 = "ITU_R_709_2";
inline constexpr const char* kCVImageBufferTransferFunction_SMPTE_240M_1995 = "SMPTE_240M_1995";
inline constexpr const char* kCVImageBufferTransferFunction_ITU_R_2020 = "ITU_R_2020";
