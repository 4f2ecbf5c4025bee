#pragma once
// Basic platform scalar types, status codes and the property values used for attachments
// and format-description extensions.
//
// Attachment dictionaries hold a small closed set of value kinds (flags, integers, reals and
// text); keys and text values are the platform constant names defined next to the functions
// that use them (for example kCVImageBufferYCbCrMatrixKey, kCMSampleAttachmentKey_NotSync).

#include <cstdint>
#include <map>
#include <string>
#include <variant>

using UInt8 = uint8_t;
using SInt8 = int8_t;
using UInt16 = uint16_t;
using SInt16 = int16_t;
using UInt32 = uint32_t;
using SInt32 = int32_t;
using UInt64 = uint64_t;
using SInt64 = int64_t;
using Float32 = float;
using Float64 = double;

// Result of a platform call: 0 (noErr) on success, a negative code otherwise.
using OSStatus = int32_t;
using OSType = uint32_t;
using FourCharCode = uint32_t;

inline constexpr OSStatus noErr = 0;

// Four-character code from its text, most significant byte first: FourCC("420v").
consteval FourCharCode FourCC(const char (&code)[5]) {
    return (static_cast<FourCharCode>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<FourCharCode>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<FourCharCode>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<FourCharCode>(static_cast<unsigned char>(code[3]));
}

// One attachment or extension value. Text keeps the platform's constant strings
// (CFPropertyValue(kCVImageBufferYCbCrMatrix_ITU_R_601_4) compares equal to the stored text).
using CFPropertyValue = std::variant<bool, int64_t, double, std::string>;

// String-keyed dictionary of values; lookups accept const char* keys without a copy.
using CFPropertyDictionary = std::map<std::string, CFPropertyValue, std::less<>>;
