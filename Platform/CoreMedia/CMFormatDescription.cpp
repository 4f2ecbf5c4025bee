/*
 * Builds video and audio format descriptions and answers queries on them. Video descriptions come
 * from explicit dimensions, from an image buffer (its pixel format becomes the subtype and its
 * propagating attachments the extensions) or from H.264 parameter sets, where the first SPS is
 * read with BitReader to find the cropped picture size. Audio descriptions keep the stream
 * description and a copy of the magic cookie. Each creator clears *out first and answers
 * kCMFormatDescriptionError_InvalidParameter on bad input; the query functions accept null
 * descriptions.
 */
#include "Platform/CoreMedia/CMFormatDescription.h"

#include <cmath>
#include <cstring>

namespace {

// NAL unit types as found in the low five bits of the header byte.
constexpr int kNalTypeSps = 7;
constexpr int kNalTypePps = 8;
constexpr int kNalTypeSpsExtension = 13;

// Reads the bits of a NAL unit's payload with the emulation-prevention bytes taken out.
class BitReader {
public:
    // After two zero bytes a 03 is dropped and the zero count restarts, so 00 00 03 01 reads as 00
    // 00 01.
    BitReader(const uint8_t* data, size_t size) {
        rbsp_.reserve(size);
        int zeros = 0;
        for (size_t i = 0; i < size; ++i) {
            if (zeros >= 2 && data[i] == 3) {  // 00 00 03: the 03 is padding
                zeros = 0;
                continue;
            }
            zeros = data[i] == 0 ? zeros + 1 : 0;
            rbsp_.push_back(data[i]);
        }
    }

    // Reads n bits with the most significant first; at the end of the data it answers false and
    // leaves *out unchanged.
    bool bits(int n, uint32_t* out) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            if (pos_ >= rbsp_.size() * 8) return false;
            v = (v << 1) | ((rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
            ++pos_;
        }
        *out = v;
        return true;
    }
    bool flag(bool* out) {
        uint32_t v = 0;
        if (!bits(1, &v)) return false;
        *out = v != 0;
        return true;
    }
    // Unsigned exp-Golomb code.
    bool ue(uint32_t* out) {
        // Counts zeros before the first 1 and then reads that many bits: 00111 has two zeros and
        // rest 3, giving 2^2 - 1 + 3 = 6. More than 31 zeros is rejected so the result stays
        // within 32 bits.
        int leadingZeros = 0;
        uint32_t bit = 0;
        while (true) {
            if (!bits(1, &bit)) return false;
            if (bit) break;
            if (++leadingZeros > 31) return false;
        }
        uint32_t rest = 0;
        if (leadingZeros > 0 && !bits(leadingZeros, &rest)) return false;
        *out = static_cast<uint32_t>((uint64_t{1} << leadingZeros) - 1 + rest);
        return true;
    }
    // Signed exp-Golomb code.
    bool se(int32_t* out) {
        uint32_t k = 0;
        if (!ue(&k)) return false;
        *out = (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
        return true;
    }

private:
    std::vector<uint8_t> rbsp_;
    size_t pos_ = 0;
};

// The scale values are only read to move past them; nothing is kept.
bool skipScalingList(BitReader& r, int size) {
    int32_t lastScale = 8, nextScale = 8;
    for (int j = 0; j < size; ++j) {
        if (nextScale != 0) {
            int32_t delta = 0;
            if (!r.se(&delta)) return false;
            // 64-bit: a broken SPS may carry a delta near the 32-bit limits.
            nextScale = static_cast<int32_t>((int64_t{lastScale} + delta + 256) % 256);
        }
        // Once nextScale reaches 0 no more deltas are read and the remaining entries repeat
        // lastScale.
        lastScale = nextScale == 0 ? lastScale : nextScale;
    }
    return true;
}

// Picture size of an SPS NAL unit (header byte included), cropping applied.
bool parseSpsDimensions(const uint8_t* nal, size_t size, CMVideoDimensions* out) {
    // Accepts only SPS units (type 7 in the header byte) of at least 4 bytes; the header byte is
    // skipped for the bit reader.
    if (size < 4 || (nal[0] & 0x1f) != kNalTypeSps) return false;
    BitReader r(nal + 1, size - 1);
    uint32_t profile = 0, skipped = 0, v = 0;
    // profile_idc, then 16 bits of constraint flags and level, then the SPS id.
    if (!r.bits(8, &profile) || !r.bits(16, &skipped) || !r.ue(&v)) return false;  // constraints, level, id

    // Profiles outside the list below carry no chroma_format_idc, so 4:2:0 is assumed.
    uint32_t chromaFormat = 1;
    bool separateColourPlane = false;
    switch (profile) {
        // These profiles add chroma format, bit depths, a bypass flag and optional scaling
        // matrices before the common fields.
        case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
        case 134: case 135: {
            if (!r.ue(&chromaFormat) || chromaFormat > 3) return false;
            if (chromaFormat == 3 && !r.flag(&separateColourPlane)) return false;
            bool bypass = false, scalingMatrix = false;
            // The two ue values are the luma and chroma bit depths, read and discarded.
            if (!r.ue(&v) || !r.ue(&v) || !r.flag(&bypass) || !r.flag(&scalingMatrix)) return false;
            if (scalingMatrix) {
                // 4:4:4 has 12 lists instead of 8; the first six hold 16 entries and the rest 64.
                const int lists = chromaFormat != 3 ? 8 : 12;
                for (int i = 0; i < lists; ++i) {
                    bool present = false;
                    if (!r.flag(&present)) return false;
                    if (present && !skipScalingList(r, i < 6 ? 16 : 64)) return false;
                }
            }
            break;
        }
        default:
            break;
    }
    uint32_t pocType = 0;
    if (!r.ue(&v) || !r.ue(&pocType)) return false;  // log2_max_frame_num_minus4, pic_order_cnt_type
    if (pocType == 0) {
        // pic_order_cnt_type 0 carries one more field, the picture-order-count LSB size.
        if (!r.ue(&v)) return false;
    } else if (pocType == 1) {
        bool alwaysZero = false;
        int32_t s = 0;
        uint32_t cycle = 0;
        // Up to 255 cycle offsets are accepted; each is read and dropped.
        if (!r.flag(&alwaysZero) || !r.se(&s) || !r.se(&s) || !r.ue(&cycle) || cycle > 255) return false;
        for (uint32_t i = 0; i < cycle; ++i)
            if (!r.se(&s)) return false;
    } else if (pocType != 2) {
        return false;
    }
    uint32_t widthMbs = 0, heightMapUnits = 0;
    bool gaps = false, frameMbsOnly = false, flag = false, cropping = false;
    // max_num_ref_frames, the gaps flag, then width in macroblocks and height in map units, both
    // minus one.
    if (!r.ue(&v) || !r.flag(&gaps) || !r.ue(&widthMbs) || !r.ue(&heightMapUnits) || !r.flag(&frameMbsOnly))
        return false;
    if (!frameMbsOnly && !r.flag(&flag)) return false;  // mb_adaptive_frame_field_flag
    if (!r.flag(&flag) || !r.flag(&cropping)) return false;  // direct_8x8_inference_flag, frame_cropping_flag
    uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (cropping && (!r.ue(&cropLeft) || !r.ue(&cropRight) || !r.ue(&cropTop) || !r.ue(&cropBottom))) return false;

    // Without frame_mbs_only each map unit is a pair of fields, so heights and vertical crop units
    // double.
    const int64_t frameHeightFactor = frameMbsOnly ? 1 : 2;
    int64_t width = (int64_t{widthMbs} + 1) * 16;
    int64_t height = (int64_t{heightMapUnits} + 1) * 16 * frameHeightFactor;
    const uint32_t chromaArrayType = separateColourPlane ? 0 : chromaFormat;
    const int64_t cropUnitX = (chromaArrayType == 1 || chromaArrayType == 2) ? 2 : 1;
    const int64_t cropUnitY = (chromaArrayType == 1 ? 2 : 1) * frameHeightFactor;
    // E.g. 1920 x 1080 at 4:2:0: 120 macroblocks give 1920, 68 map units give 1088, and a bottom
    // crop of 4 times unit 2 leaves 1080.
    width -= (int64_t{cropLeft} + cropRight) * cropUnitX;
    height -= (int64_t{cropTop} + cropBottom) * cropUnitY;
    // 64-bit arithmetic lets huge exp-Golomb values be caught here instead of wrapping.
    if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) return false;
    *out = {static_cast<int32_t>(width), static_cast<int32_t>(height)};
    return true;
}

}  // namespace

OSStatus CMFormatDescription::createVideo(CMVideoCodecType codecType, int32_t width, int32_t height,
                                          CFPropertyDictionary extensions, CMFormatDescriptionRef* out) {
    if (!out) return kCMFormatDescriptionError_InvalidParameter;
    *out = nullptr;
    if (width <= 0 || height <= 0) return kCMFormatDescriptionError_InvalidParameter;
    auto d = std::make_shared<CMFormatDescription>(PrivateTag{});
    d->mediaType_ = kCMMediaType_Video;
    d->mediaSubType_ = codecType;
    d->dimensions_ = {width, height};
    d->extensions_ = std::move(extensions);
    *out = std::move(d);
    return noErr;
}

OSStatus CMFormatDescription::createForImageBuffer(const CVImageBufferRef& imageBuffer, CMFormatDescriptionRef* out) {
    if (!out) return kCMFormatDescriptionError_InvalidParameter;
    *out = nullptr;
    if (!imageBuffer) return kCMFormatDescriptionError_InvalidParameter;
    CFPropertyDictionary extensions = CVBufferCopyAttachments(imageBuffer, kCVAttachmentMode_ShouldPropagate);
    // The bi-planar full-range format gets FullRangeVideo set to true on top of any copied
    // attachments.
    if (imageBuffer->pixelFormatType() == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange)
        extensions.insert_or_assign(kCMFormatDescriptionExtension_FullRangeVideo, true);
    return createVideo(imageBuffer->pixelFormatType(), static_cast<int32_t>(imageBuffer->width()),
                       static_cast<int32_t>(imageBuffer->height()), std::move(extensions), out);
}

OSStatus CMFormatDescription::createFromH264ParameterSets(size_t parameterSetCount,
                                                          const uint8_t* const parameterSetPointers[],
                                                          const size_t parameterSetSizes[], int nalUnitHeaderLength,
                                                          CMFormatDescriptionRef* out) {
    if (!out) return kCMFormatDescriptionError_InvalidParameter;
    *out = nullptr;
    // At least an SPS and a PPS are needed.
    if (parameterSetCount < 2 || !parameterSetPointers || !parameterSetSizes) return kCMFormatDescriptionError_InvalidParameter;
    if (nalUnitHeaderLength != 1 && nalUnitHeaderLength != 2 && nalUnitHeaderLength != 4)
        return kCMFormatDescriptionError_InvalidParameter;
    std::vector<std::vector<uint8_t>> sets;
    bool hasPps = false;
    for (size_t i = 0; i < parameterSetCount; ++i) {
        const uint8_t* p = parameterSetPointers[i];
        const size_t n = parameterSetSizes[i];
        if (!p || n == 0) return kCMFormatDescriptionError_InvalidParameter;
        const int type = p[0] & 0x1f;
        // The first set must be an SPS because only it is parsed; the rest may be SPS, PPS or SPS
        // extensions in any order, with at least one PPS.
        if (i == 0 && type != kNalTypeSps) return kCMFormatDescriptionError_InvalidParameter;
        if (type != kNalTypeSps && type != kNalTypePps && type != kNalTypeSpsExtension)
            return kCMFormatDescriptionError_InvalidParameter;
        hasPps = hasPps || type == kNalTypePps;
        // The sets are copied, so the caller's buffers need not outlive the description.
        sets.emplace_back(p, p + n);
    }
    if (!hasPps) return kCMFormatDescriptionError_InvalidParameter;
    CMVideoDimensions dims;
    // Only the first SPS decides the dimensions.
    if (!parseSpsDimensions(sets[0].data(), sets[0].size(), &dims)) return kCMFormatDescriptionError_InvalidParameter;

    auto d = std::make_shared<CMFormatDescription>(PrivateTag{});
    d->mediaType_ = kCMMediaType_Video;
    d->mediaSubType_ = kCMVideoCodecType_H264;
    d->dimensions_ = dims;
    d->parameterSets_ = std::move(sets);
    d->nalUnitHeaderLength_ = nalUnitHeaderLength;
    *out = std::move(d);
    return noErr;
}

OSStatus CMFormatDescription::createAudio(const AudioStreamBasicDescription& asbd, size_t magicCookieSize,
                                          const void* magicCookie, CFPropertyDictionary extensions,
                                          CMFormatDescriptionRef* out) {
    if (!out) return kCMFormatDescriptionError_InvalidParameter;
    *out = nullptr;
    // !(rate > 0) also rejects NaN, and isfinite rejects infinity.
    if (!(asbd.mSampleRate > 0) || !std::isfinite(asbd.mSampleRate) || asbd.mFormatID == 0 ||
        asbd.mChannelsPerFrame == 0 || (magicCookieSize > 0 && !magicCookie))
        return kCMFormatDescriptionError_InvalidParameter;
    auto d = std::make_shared<CMFormatDescription>(PrivateTag{});
    d->mediaType_ = kCMMediaType_Audio;
    d->mediaSubType_ = asbd.mFormatID;
    d->asbd_ = asbd;
    if (magicCookieSize > 0) {
        const auto* bytes = static_cast<const uint8_t*>(magicCookie);
        // The cookie is copied; with size 0 the pointer is not read.
        d->magicCookie_.assign(bytes, bytes + magicCookieSize);
    }
    d->extensions_ = std::move(extensions);
    *out = std::move(d);
    return noErr;
}

std::optional<CFPropertyValue> CMFormatDescriptionGetExtension(const CMFormatDescriptionRef& d,
                                                               std::string_view extensionKey) {
    if (!d) return std::nullopt;
    auto it = d->extensions().find(extensionKey);
    if (it == d->extensions().end()) return std::nullopt;
    // Answers a copy of the stored value.
    return it->second;
}

OSStatus CMVideoFormatDescriptionGetH264ParameterSetAtIndex(const CMFormatDescriptionRef& videoDesc,
                                                            size_t parameterSetIndex,
                                                            const uint8_t** parameterSetPointerOut,
                                                            size_t* parameterSetSizeOut, size_t* parameterSetCountOut,
                                                            int* nalUnitHeaderLengthOut) {
    // Only descriptions made from parameter sets have any sets stored.
    if (!videoDesc || videoDesc->mediaSubType() != kCMVideoCodecType_H264 || videoDesc->parameterSets().empty())
        return kCMFormatDescriptionError_InvalidParameter;
    const auto& sets = videoDesc->parameterSets();
    // Count and header length are written before the index check, so an index past the end still
    // reports them while answering an error.
    if (parameterSetCountOut) *parameterSetCountOut = sets.size();
    if (nalUnitHeaderLengthOut) *nalUnitHeaderLengthOut = videoDesc->nalUnitHeaderLength();
    if (parameterSetIndex >= sets.size()) return kCMFormatDescriptionError_InvalidParameter;
    if (parameterSetPointerOut) *parameterSetPointerOut = sets[parameterSetIndex].data();
    if (parameterSetSizeOut) *parameterSetSizeOut = sets[parameterSetIndex].size();
    return noErr;
}

bool CMVideoFormatDescriptionMatchesImageBuffer(const CMFormatDescriptionRef& desc, const CVImageBufferRef& imageBuffer) {
    if (!desc || !imageBuffer || desc->mediaType() != kCMMediaType_Video) return false;
    const CMVideoDimensions dims = desc->dimensions();
    // The subtype has to equal the buffer's pixel format, so an H.264 description matches only a
    // buffer whose pixel format equals the H.264 codec type.
    return desc->mediaSubType() == imageBuffer->pixelFormatType() &&
           static_cast<size_t>(dims.width) == imageBuffer->width() &&
           static_cast<size_t>(dims.height) == imageBuffer->height();
}

const void* CMAudioFormatDescriptionGetMagicCookie(const CMAudioFormatDescriptionRef& d, size_t* sizeOut) {
    // The size is cleared first, so a null answer always comes with size 0.
    if (sizeOut) *sizeOut = 0;
    if (!d || d->mediaType() != kCMMediaType_Audio || d->magicCookie().empty()) return nullptr;
    if (sizeOut) *sizeOut = d->magicCookie().size();
    return d->magicCookie().data();
}
