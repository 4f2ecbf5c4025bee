#pragma once
// A flat dictionary an application hands the library: text keys, each value a text, a whole
// number, a real number or a boolean (the platform's dictionary of texts and numbers).
// {{"room", "42"}, {"viewers", 7}, {"ratio", 0.5}, {"vip", true}} holds one of each.

#include <cstdint>
#include <map>
#include <string>
#include <variant>

using NSDictionaryValue = std::variant<std::string, int64_t, double, bool>;
using NSDictionary = std::map<std::string, NSDictionaryValue>;
