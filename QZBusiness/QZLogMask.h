#pragma once
// Log text must not carry stream keys or tokens: every push address found in a text (an answer
// body, an object's description) is masked with QZMaskPushUrl.

#include <string>

// The text with each "rtmp://", "rtmps://" and "rtmpt://" address masked; the rest unchanged.
std::string QZMaskPushUrlsInText(const std::string& text);
