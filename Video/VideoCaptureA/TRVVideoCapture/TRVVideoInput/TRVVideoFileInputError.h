#pragma once
// Errors of the file inputs. The message is in the error's user information under
// NSUnderlyingErrorKey.

#include <string>

#include "Platform/Foundation/NSError.h"

inline constexpr const char* kTRVVideoFileInputCapturerErrorDomain = "com.zembrix.TRVVideoFileInput";
inline constexpr const char* NSUnderlyingErrorKey = "NSUnderlyingError";

enum TRVVideoFileInputErrorCode : long {
    // A start while the input is started.
    TRVVideoFileInputErrorStarted = 1000,
    // The path is empty, missing, a directory or not a regular local file.
    TRVVideoFileInputErrorNotFound = 1001,
    // A raw-YUV file name without width and height parts.
    TRVVideoFileInputErrorNaming = 1002,
    // The capture context's frame rate is below 1, so frames cannot be paced.
    TRVVideoFileInputErrorFrameRate = 1003,
};

inline NSErrorPtr TRVVideoFileInputError(long code, const std::string& message) {
    auto error = NSError::make(kTRVVideoFileInputCapturerErrorDomain, code);
    error->userInfo[NSUnderlyingErrorKey] = message;
    return error;
}
