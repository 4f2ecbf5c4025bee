#pragma once
// Base64 with the standard alphabet, "=" padding and no line breaks.

// Writes the text and a terminating NUL into out (4 × ⌈length ÷ 3⌉ + 1 bytes); answers the
// number of characters, NUL not counted. 0 for null buffers or a length below 1.
int base64Encode(unsigned char* out, unsigned char* in, int length);

// Accepts only a length that is a multiple of 4 and at least 4; strict refuses any character
// outside the alphabet (padding aside). Answers the decoded length (length × 3 ÷ 4 less one
// per trailing "="), 0 when refused.
int base64Decode(unsigned char* out, unsigned char* in, int length, int strict);

// Characters base64Encode writes for length input bytes, NUL not counted.
constexpr int base64EncodedLength(int length) { return length < 1 ? 0 : (length + 2) / 3 * 4; }
