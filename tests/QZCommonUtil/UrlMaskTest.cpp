/*
 * Checks the push-URL masking function against a table of inputs and their expected masked forms.
 */
#include <gtest/gtest.h>

#include "QZCommon/BaseUtil/QZUrlMask.h"

namespace {

// Each pair is an input and its masked form. The stream name after the application path, the
// query, the fragment and user credentials become ***, while scheme, host, port and application
// stay. Malformed and empty inputs follow the same rules. The last input is 17 bytes with an
// embedded NUL, which std::string keeps.
TEST(UrlMask, MasksStreamNameQueryAndCredentialsOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"rtmp://h:1935/live/abc?token=x", "rtmp://h:1935/live/***?***"},
        {"rtmp://push.example.com/live/stream-key", "rtmp://push.example.com/live/***"},
        {"rtmp://h/app/instance/key?a=1&b=2", "rtmp://h/app/instance/***?***"},
        {"rtmp://h/live/abc/", "rtmp://h/live/***/"},
        {"rtmp://user:pass@h:1935/live/abc", "rtmp://***@h:1935/live/***"},
        {"rtmp://[::1]:1935/live/abc", "rtmp://[::1]:1935/live/***"},
        {"rtmp://h/live/abc#frag", "rtmp://h/live/***#***"},
        {"rtmp://h/live/abc?", "rtmp://h/live/***?"},
        {"rtmp://h/live", "rtmp://h/live"},  // an application without stream name
        {"rtmp://h:1935", "rtmp://h:1935"},
        {"rtmp://h:1935/", "rtmp://h:1935/"},
        {"rtmp://h?secret", "rtmp://h?***"},
        {"rtmp://", "rtmp://"},
        {"", ""},
        {"garbage", "garbage"},
        {"live/abc", "live/***"},
        {"?x", "?***"},
        {"///", "///"},
        {"://@/?#", "://***@/?***"},
        {std::string("rtmp://h/live/a\0b", 17), "rtmp://h/live/***"},
    };
    // Streaming the input into the message names the failing case.
    for (const auto& [in, want] : cases) EXPECT_EQ(QZMaskPushUrl(in), want) << in;
}

}  // namespace
