#pragma once
// Gzip compression of report bodies and uploaded files.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

// The data compressed into one gzip member. Empty input, and input that already starts
// with the gzip magic bytes 1f 8b, come back unchanged; a compression failure gives no data.
std::vector<uint8_t> QZGzipCompress(std::span<const uint8_t> data);
std::vector<uint8_t> QZGzipCompress(std::string_view text);
