#pragma once
// Push addresses for log lines: the stream name and the query often carry keys and tokens.

#include <string>

// Keeps scheme, host, port and the application path, masks the stream name (the last path
// segment after the application), the whole query and fragment, and any user:password.
// "rtmp://h:1935/live/abc?token=x" → "rtmp://h:1935/live/***?***". Any input is accepted.
std::string QZMaskPushUrl(const std::string& url);
