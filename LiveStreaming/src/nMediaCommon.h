#pragma once
// Small helpers of the push engine: wall clock, NAL-unit and ADTS scanners, AAC configuration.

#include <cstdint>

// Wall-clock milliseconds (seconds * 1000 + microseconds / 1000 of the time of day).
uint64_t GetCurrentTime();

// Finds the next NAL unit behind a 4-byte start code (00 00 00 01) at or after *cursor.
// Returns the unit's first byte and its length (up to the next 4-byte start code or the end of the
// data) and leaves *cursor on that next start code; null with *length 0 when there is none.
const uint8_t* get_nal(uint32_t* length, const uint8_t** cursor, const uint8_t* data, uint32_t size);

// Reads the ADTS frame at *cursor when the cursor lies less than size bytes into data and a sync word
// is there: returns the frame start, its 13-bit length field in *length and advances *cursor by that
// field. The engine's frames carry the payload length (not payload + 7) in the field. A zero field is
// refused so that a walk always advances. The 7 header bytes must be readable at the cursor.
const uint8_t* get_adts(uint32_t* length, const uint8_t** cursor, const uint8_t* data, int size);

struct AudioSpecificConfig {
    uint8_t profile = 0;
    uint8_t sampling_index = 0;
    uint8_t channel = 0;
};

// The AAC configuration announced by an ADTS header (zeros for null).
AudioSpecificConfig gen_config(const uint8_t* adtsHeader);

// First byte of an FLV audio tag body for the configuration (0xAE, 0xAA, 0xA6 | channels, else 0).
uint8_t gen_audio_tag_header(const AudioSpecificConfig& config);

// Largest payload the 13-bit ADTS length field can carry.
inline constexpr uint32_t kMaxAdtsPayload = 8191;

// Writes the engine's 7-byte ADTS header (AAC-LC, 44100 Hz, mono, field = payload length) for a
// payload of 1..8191 bytes. Returns false, writing nothing, for any other length.
bool addADTStoPacket(uint8_t* packet, uint32_t payloadLength);

void SleepMs(int milliseconds);

// True when buf begins with `zeros` zero bytes followed by 01.
bool find_start_code(const uint8_t* buf, int zeros);

// True when the first NAL unit of the buffer begins with 0x67 (an SPS).
bool checkVideoBIFrame(const uint8_t* data, uint32_t size);

// Time-of-day probe kept for diagnostics; it has no effect.
void checkDelayTime();
