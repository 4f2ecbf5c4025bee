/*
 * Checks QZUtil's MD5 and URL coding. MD5 answers a lowercase hex digest, or nullopt for empty
 * input. URLEncode percent-encodes every byte outside letters, digits and -_.~, and URLDecode
 * reverses it, rejecting malformed escapes and byte sequences that are not UTF-8.
 */
#include <gtest/gtest.h>

#include "QZCommon/BaseUtil/NSString+QZUtil.h"

namespace {

TEST(StringUtil, MD5AnswersLowercaseHexDigests) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"", std::nullopt},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"UploadLog", "d6df2f170f0d5656c9119897523ec625"},
        {"中文", "a7bac2239fcdcb3a067903d8077c4a07"},
        {std::string("ab\0cd", 5), "187ef4436122d1cc2f40dc2b92f0eba0"},  // stops at the first NUL
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(QZUtil::MD5(in), want) << in;
}

TEST(StringUtil, URLEncodeEscapesEverythingButUnreservedAndDecodeReverses) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"AZaz09-_.~", "AZaz09-_.~"},
        {"rtmp://h:1935/live/a b?x=1&y=2", "rtmp%3A%2F%2Fh%3A1935%2Flive%2Fa%20b%3Fx%3D1%26y%3D2"},
        {"=,!$&'()*+;@?\n\"<>#\t :/", "%3D%2C%21%24%26%27%28%29%2A%2B%3B%40%3F%0A%22%3C%3E%23%09%20%3A%2F"},
        {"100%", "100%25"},
        {"中\xEF\xBF\xBC", "%E4%B8%AD%EF%BF%BC"},  // U+FFFC too
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(QZUtil::URLEncode(in), want) << in;
        EXPECT_EQ(QZUtil::URLDecode(want), in) << want;
    }
    // '+' stays a literal plus rather than a space, and lowercase hex such as %2b decodes too.
    EXPECT_EQ(QZUtil::URLDecode("a+b%2b"), "a+b+");
    // A lone or short escape, non-hex digits, bytes that are never UTF-8 and a cut-off multibyte
    // sequence all give nullopt.
    for (const char* bad : {"%", "%4", "%zz", "%FF%FE", "ok%C3"}) EXPECT_EQ(QZUtil::URLDecode(bad), std::nullopt) << bad;
}

}  // namespace
