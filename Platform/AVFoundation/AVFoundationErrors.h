#pragma once
// The media type strings and error codes that the asset and capture stand-ins share. Free of the
// platform's AVMediaType name, which libavutil's headers take.

#include <string>

inline const std::string AVMediaTypeVideo = "vide";
inline const std::string AVMediaTypeAudio = "soun";

inline constexpr const char* AVFoundationErrorDomain = "AVFoundationErrorDomain";
inline constexpr long AVErrorUnknown = -11800;
inline constexpr long AVErrorNoDataCaptured = -11805;
inline constexpr long AVErrorDeviceNotConnected = -11814;
inline constexpr long AVErrorMediaServicesWereReset = -11819;
inline constexpr long AVErrorDecodeFailed = -11821;
inline constexpr long AVErrorFileFormatNotRecognized = -11828;
inline constexpr long AVErrorFileNotFound = -11829;  // stand-in code for a missing or irregular file
inline constexpr long AVErrorApplicationIsNotAuthorizedToUseDevice = -11852;
