#pragma once
// Text helpers shared by the dispatch and report requests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/NSError.h"

namespace QZServiceText {

// A JSON body as the services expect it: pretty-printed UTF-8, slashes unescaped. Invalid
// UTF-8 in a text is replaced rather than failing the whole report.
std::string prettyJSON(const nlohmann::json& object);
std::vector<uint8_t> prettyJSONData(const nlohmann::json& object);

// True when the text holds a control character (below 0x20, or 0x7f); such text must never
// become part of an HTTP header.
bool hasControlCharacters(const std::string& text);

// The authority of "scheme://[user@]host[:port]/..." without the user part: "host[:port]".
std::optional<std::string> authority(const std::string& url);
// The host alone, without port and IPv6 brackets.
std::optional<std::string> host(const std::string& url);

// The value as the platform's integerValue reads it: numbers truncated, booleans 0 or 1, texts
// by their leading decimal integer, anything else 0.
int64_t integerValue(const nlohmann::json& value);

// A non-empty text value, or nullopt for anything else.
std::optional<std::string> nonEmptyString(const nlohmann::json& object, const char* key);

bool isValidUTF8(const std::vector<uint8_t>& bytes);

// True when arrays and objects in the JSON text nest deeper than `limit` (brackets inside texts do
// not count). Printing and copying a parsed document recurse once per level, so a server's answer
// is checked before it is parsed.
bool jsonNestsDeeperThan(std::string_view text, size_t limit);
// Nesting an answer from a server may have: the real ones stay within a handful of levels.
inline constexpr size_t kMaxAnswerNesting = 64;

// Trims spaces, tabs and line breaks from both ends.
std::string trimWhitespaceAndNewlines(const std::string& text);

// The text with every byte that may not appear in a URL written %XX (space, controls, non-ASCII,
// and " % < > \ ^ ` { | }); reserved characters such as : / ? & = # stay as they are.
std::string addingPercentEscapes(const std::string& text);

// An error as log text: "(null)" for none.
std::string describe(const NSErrorPtr& error);

// Milliseconds since 1970 as decimal text.
std::string millisecondsSince1970Text();

}  // namespace QZServiceText
