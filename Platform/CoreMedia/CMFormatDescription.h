#pragma once
// Format descriptions: what the samples of a sample buffer are. Immutable once made and shared
// as std::shared_ptr<const CMFormatDescription>.
//
// Video: a codec type (the pixel format for raw image buffers, kCMVideoCodecType_H264 for
// H.264), the dimensions and, for H.264, the parameter sets (SPS first, then PPS) with the size
// of the NAL-unit length field of the samples. Audio: the stream basic description and an
// optional magic cookie. Both may carry string-keyed extensions.
//
// Functions accept a null description and then answer an error, 0 or nullptr; nothing throws.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "Platform/AudioToolbox/CoreAudioTypes.h"
#include "Platform/CoreFoundation/CFBase.h"
#include "Platform/CoreVideo/CVPixelBuffer.h"

class CMFormatDescription;
using CMFormatDescriptionRef = std::shared_ptr<const CMFormatDescription>;
using CMVideoFormatDescriptionRef = CMFormatDescriptionRef;
using CMAudioFormatDescriptionRef = CMFormatDescriptionRef;

using CMMediaType = FourCharCode;
inline constexpr CMMediaType kCMMediaType_Video = FourCC("vide");
inline constexpr CMMediaType kCMMediaType_Audio = FourCC("soun");

using CMVideoCodecType = FourCharCode;
inline constexpr CMVideoCodecType kCMVideoCodecType_H264 = FourCC("avc1");

inline constexpr OSStatus kCMFormatDescriptionError_InvalidParameter = -12710;
inline constexpr OSStatus kCMFormatDescriptionError_AllocationFailed = -12711;
inline constexpr OSStatus kCMFormatDescriptionError_ValueNotAvailable = -12718;

struct CMVideoDimensions {
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const CMVideoDimensions&) const = default;
};

// Extension keys.
inline constexpr const char* kCMFormatDescriptionExtension_FormatName = "FormatName";
inline constexpr const char* kCMFormatDescriptionExtension_FullRangeVideo = "FullRangeVideo";
// Image-buffer attachments carried into a description keep their own keys
// (kCVImageBufferYCbCrMatrixKey and the like).

class CMFormatDescription {
    struct PrivateTag {};

public:
    explicit CMFormatDescription(PrivateTag) {}
    CMMediaType mediaType() const { return mediaType_; }
    FourCharCode mediaSubType() const { return mediaSubType_; }
    const CFPropertyDictionary& extensions() const { return extensions_; }
    CMVideoDimensions dimensions() const { return dimensions_; }
    const std::vector<std::vector<uint8_t>>& parameterSets() const { return parameterSets_; }
    int nalUnitHeaderLength() const { return nalUnitHeaderLength_; }
    const AudioStreamBasicDescription& streamBasicDescription() const { return asbd_; }
    const std::vector<uint8_t>& magicCookie() const { return magicCookie_; }

    static OSStatus createVideo(CMVideoCodecType codecType, int32_t width, int32_t height,
                                CFPropertyDictionary extensions, CMFormatDescriptionRef* out);
    static OSStatus createForImageBuffer(const CVImageBufferRef& imageBuffer, CMFormatDescriptionRef* out);
    static OSStatus createFromH264ParameterSets(size_t parameterSetCount, const uint8_t* const parameterSetPointers[],
                                                const size_t parameterSetSizes[], int nalUnitHeaderLength,
                                                CMFormatDescriptionRef* out);
    static OSStatus createAudio(const AudioStreamBasicDescription& asbd, size_t magicCookieSize,
                                const void* magicCookie, CFPropertyDictionary extensions, CMFormatDescriptionRef* out);

private:
    CMMediaType mediaType_ = 0;
    FourCharCode mediaSubType_ = 0;
    CFPropertyDictionary extensions_;
    CMVideoDimensions dimensions_;
    std::vector<std::vector<uint8_t>> parameterSets_;
    int nalUnitHeaderLength_ = 0;
    AudioStreamBasicDescription asbd_;
    std::vector<uint8_t> magicCookie_;
};

// ---- any description ----

inline CMMediaType CMFormatDescriptionGetMediaType(const CMFormatDescriptionRef& d) { return d ? d->mediaType() : 0; }
inline FourCharCode CMFormatDescriptionGetMediaSubType(const CMFormatDescriptionRef& d) {
    return d ? d->mediaSubType() : 0;
}
inline CFPropertyDictionary CMFormatDescriptionGetExtensions(const CMFormatDescriptionRef& d) {
    return d ? d->extensions() : CFPropertyDictionary{};
}
std::optional<CFPropertyValue> CMFormatDescriptionGetExtension(const CMFormatDescriptionRef& d,
                                                               std::string_view extensionKey);

// ---- video ----

// A video description of the codec and size. kCMFormatDescriptionError_InvalidParameter for a
// width or height <= 0.
inline OSStatus CMVideoFormatDescriptionCreate(CMVideoCodecType codecType, int32_t width, int32_t height,
                                               const CFPropertyDictionary* extensions,
                                               CMVideoFormatDescriptionRef* formatDescriptionOut) {
    return CMFormatDescription::createVideo(codecType, width, height, extensions ? *extensions : CFPropertyDictionary{},
                                            formatDescriptionOut);
}

// A description of an image buffer: its pixel format as codec type, its size, and its
// ShouldPropagate attachments as extensions (plus FullRangeVideo for "420f").
// kCMFormatDescriptionError_InvalidParameter for a null buffer.
inline OSStatus CMVideoFormatDescriptionCreateForImageBuffer(const CVImageBufferRef& imageBuffer,
                                                             CMVideoFormatDescriptionRef* formatDescriptionOut) {
    return CMFormatDescription::createForImageBuffer(imageBuffer, formatDescriptionOut);
}

// An H.264 description from its parameter sets (each a NAL unit without start code or length
// prefix): at least one SPS and one PPS, SPS first; the dimensions are read from the first SPS
// (frame cropping applied). nalUnitHeaderLength is the size of the length field that prefixes
// each NAL unit in the samples: 1, 2 or 4. kCMFormatDescriptionError_InvalidParameter for
// anything else, for empty or unreadable sets.
inline OSStatus CMVideoFormatDescriptionCreateFromH264ParameterSets(size_t parameterSetCount,
                                                                    const uint8_t* const parameterSetPointers[],
                                                                    const size_t parameterSetSizes[],
                                                                    int nalUnitHeaderLength,
                                                                    CMFormatDescriptionRef* formatDescriptionOut) {
    return CMFormatDescription::createFromH264ParameterSets(parameterSetCount, parameterSetPointers, parameterSetSizes,
                                                            nalUnitHeaderLength, formatDescriptionOut);
}

// Parameter set `index` of an H.264 description. Each out-pointer may be null; the count and
// the NAL length size are filled even when index is out of range, so index 0 with null set
// pointers asks for the count. kCMFormatDescriptionError_InvalidParameter for an index out of
// range or a description without parameter sets.
OSStatus CMVideoFormatDescriptionGetH264ParameterSetAtIndex(const CMFormatDescriptionRef& videoDesc,
                                                            size_t parameterSetIndex,
                                                            const uint8_t** parameterSetPointerOut,
                                                            size_t* parameterSetSizeOut,
                                                            size_t* parameterSetCountOut,
                                                            int* nalUnitHeaderLengthOut);

// {0, 0} for a null or non-video description.
inline CMVideoDimensions CMVideoFormatDescriptionGetDimensions(const CMFormatDescriptionRef& d) {
    return d && d->mediaType() == kCMMediaType_Video ? d->dimensions() : CMVideoDimensions{};
}

// True when the description would describe this image buffer: video, same pixel format as codec
// type, same size.
bool CMVideoFormatDescriptionMatchesImageBuffer(const CMFormatDescriptionRef& desc, const CVImageBufferRef& imageBuffer);

// ---- audio ----

// An audio description. kCMFormatDescriptionError_InvalidParameter for a sample rate that is
// not positive and finite, no format ID or no channels, or a cookie size without cookie.
inline OSStatus CMAudioFormatDescriptionCreate(const AudioStreamBasicDescription* asbd, size_t magicCookieSize,
                                               const void* magicCookie, const CFPropertyDictionary* extensions,
                                               CMAudioFormatDescriptionRef* formatDescriptionOut) {
    if (!asbd) return kCMFormatDescriptionError_InvalidParameter;
    return CMFormatDescription::createAudio(*asbd, magicCookieSize, magicCookie,
                                            extensions ? *extensions : CFPropertyDictionary{}, formatDescriptionOut);
}

// nullptr for a null or non-audio description.
inline const AudioStreamBasicDescription* CMAudioFormatDescriptionGetStreamBasicDescription(
    const CMAudioFormatDescriptionRef& d) {
    return d && d->mediaType() == kCMMediaType_Audio ? &d->streamBasicDescription() : nullptr;
}

// The cookie bytes (nullptr when none); *sizeOut (may be null) gets its size.
const void* CMAudioFormatDescriptionGetMagicCookie(const CMAudioFormatDescriptionRef& d, size_t* sizeOut);
