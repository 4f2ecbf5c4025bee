#pragma once
// String helpers: MD5 digest text and percent-escaping.

#include <optional>
#include <string>

namespace QZUtil {

// MD5 of the text's bytes (up to the first NUL) as 32 lowercase hexadecimal digits;
// nullopt for an empty text.
std::optional<std::string> MD5(const std::string& text);

// Every byte but letters, digits and "-_.~" written as %XX (UTF-8 in, ASCII out).
std::string URLEncode(const std::string& text);

// Replaces %XX escapes; nullopt when an escape is malformed or the result is not UTF-8.
std::optional<std::string> URLDecode(const std::string& text);

}  // namespace QZUtil
