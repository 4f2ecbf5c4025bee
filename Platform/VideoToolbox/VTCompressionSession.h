#pragma once
// H.264 compression sessions on libx264.
//
// A session takes image buffers with presentation times and hands each encoded access unit to its
// output callback as a sample buffer: the NAL units with 4-byte big-endian length prefixes, a
// format description holding exactly the SPS and the PPS, presentation and (with frame reordering)
// decode times, and a per-sample attachment kCMSampleAttachmentKey_NotSync on frames that are not
// key frames. The encoder's own informational SEI is not part of the output.
//
// Threads: frames are queued by VTCompressionSessionEncodeFrame and encoded on the session's own
// serial output thread, which also runs the callback. Completing frames or invalidating the
// session from inside the callback is allowed: it then runs inline on that thread and never
// waits for itself. After VTCompressionSessionInvalidate returns (called from any other thread)
// no callback is running or will run.
//
// Sizes: any width and height from 1 up to 8192. H.264 4:2:0 pictures have even sizes (cropping
// works in pairs of pixels), so an odd width or height is coded one larger, repeating the last
// column or row. Source pictures of another size than the session's are scaled to it.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Platform/CoreFoundation/CFBase.h"
#include "Platform/CoreMedia/CMFormatDescription.h"
#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "Platform/CoreMedia/CMTime.h"
#include "Platform/CoreVideo/CVPixelBuffer.h"
#include "Platform/VideoToolbox/VTCompressionProperties.h"
#include "Platform/VideoToolbox/VTErrors.h"

class VTCompressionSession;
using VTCompressionSessionRef = std::shared_ptr<VTCompressionSession>;

using VTEncodeInfoFlags = uint32_t;
inline constexpr VTEncodeInfoFlags kVTEncodeInfo_Asynchronous = 1u << 0;
inline constexpr VTEncodeInfoFlags kVTEncodeInfo_FrameDropped = 1u << 1;

// (outputCallbackRefCon given at creation, sourceFrameRefCon given with the frame, status, info
// flags, the encoded sample buffer or null when the status is an error or the frame was dropped).
using VTCompressionOutputCallback = std::function<void(void* outputCallbackRefCon, void* sourceFrameRefCon,
                                                       OSStatus status, VTEncodeInfoFlags infoFlags,
                                                       CMSampleBufferRef sampleBuffer)>;

// Value of an array property (kVTCompressionPropertyKey_DataRateLimits).
using VTPropertyValueArray = std::vector<CFPropertyValue>;

// Frames queued and not yet taken by the encoder, beyond which EncodeFrame waits (from threads
// other than the session's own), so that a slow encoder holds back its producer instead of
// piling up pictures.
inline constexpr size_t kVTCompressionSessionMaxQueuedFrames = 4;

class VTCompressionSession {
public:
    struct State;
    explicit VTCompressionSession(std::shared_ptr<State> state);
    ~VTCompressionSession();
    VTCompressionSession(const VTCompressionSession&) = delete;
    VTCompressionSession& operator=(const VTCompressionSession&) = delete;

    const std::shared_ptr<State>& state() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

// A session for width x height pictures. codecType must be kCMVideoCodecType_H264
// (kVTCouldNotFindVideoEncoderErr otherwise); sourceImageBufferAttributes (may be null) names the
// pixel format the caller will submit. kVTParameterErr for a size out of range, a missing callback
// or out-pointer; kVTAllocationFailedErr when no thread can be started.
OSStatus VTCompressionSessionCreate(int32_t width, int32_t height, CMVideoCodecType codecType,
                                    const CFPropertyDictionary* encoderSpecification,
                                    const CVPixelBufferAttributes* sourceImageBufferAttributes,
                                    VTCompressionOutputCallback outputCallback, void* outputCallbackRefCon,
                                    VTCompressionSessionRef* compressionSessionOut);

// Sets one property (VTCompressionProperties.h). kVTPropertyNotSupportedErr for an unknown key,
// kVTParameterErr for a value of the wrong kind or range, kVTInvalidSessionErr after
// invalidation. The average bit rate takes effect from the next frame; the other properties
// apply when the encoder next starts (at the first frame, or the first after a completion).
OSStatus VTSessionSetProperty(const VTCompressionSessionRef& session, const char* propertyKey,
                              const CFPropertyValue& propertyValue);
OSStatus VTSessionSetProperty(const VTCompressionSessionRef& session, const char* propertyKey,
                              const VTPropertyValueArray& propertyValue);
// The value last set (kVTPropertyNotSupportedErr when it was never set or is an array).
OSStatus VTSessionCopyProperty(const VTCompressionSessionRef& session, const char* propertyKey,
                               CFPropertyValue* propertyValueOut);

// Queues one picture. imageBuffer is taken over (moved, not copied); its pixel format must be
// NV12 (video or full range), I420, BGRA or 32ARGB (else kVTPixelTransferNotSupportedErr).
// presentationTimeStamp must be numeric (else kVTParameterErr); duration may be invalid.
// frameProperties (may be null) may ask for a key frame (kVTEncodeFrameOptionKey_ForceKeyFrame).
// *infoFlagsOut (may be null) gets kVTEncodeInfo_Asynchronous. kVTInvalidSessionErr after
// invalidation.
OSStatus VTCompressionSessionEncodeFrame(const VTCompressionSessionRef& session, CVImageBufferRef imageBuffer,
                                         CMTime presentationTimeStamp, CMTime duration,
                                         const CFPropertyDictionary* frameProperties, void* sourceFrameRefCon,
                                         VTEncodeInfoFlags* infoFlagsOut);

// Encodes every queued frame and drains the encoder, so that every submitted frame has reached
// the callback when it returns. completeUntilPresentationTimeStamp is accepted for form; every
// frame is completed. The next frame starts a new coded sequence (a key frame with fresh
// parameter sets).
OSStatus VTCompressionSessionCompleteFrames(const VTCompressionSessionRef& session,
                                            CMTime completeUntilPresentationTimeStamp);

// Stops the session: frames still queued are dropped without a callback, the encoder is freed,
// and every later call answers kVTInvalidSessionErr. Harmless when repeated.
void VTCompressionSessionInvalidate(const VTCompressionSessionRef& session);
