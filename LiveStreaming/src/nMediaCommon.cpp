/*
 * Helpers for H.264 and AAC data: wall-clock milliseconds, walking an Annex B buffer by four-byte
 * start codes, walking ADTS frames, reading ADTS headers into the FLV audio tag byte, and writing
 * a fixed ADTS header. get_nal and get_adts share a cursor protocol. The caller starts *cursor at
 * data and calls repeatedly; each call returns one unit and moves *cursor past it, and a null
 * return with *length 0 ends the walk.
 */
#include "LiveStreaming/src/nMediaCommon.h"

#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <ctime>

// Wall-clock milliseconds since the epoch; the value jumps when the system clock is set.
uint64_t GetCurrentTime()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

namespace {

// First offset i in [from, size - 4] where 00 00 00 01 begins, or size when there is none.
uint32_t findStartCode4(const uint8_t* data, uint32_t from, uint32_t size)
{
    if (size < 4)
        return size;
    uint32_t i = from;
    // memchr finds a 01 at i+3 or later, then the three bytes before it are checked. After a miss,
    // the next search starts one past that 01. Example: 00 00 00 01 searched from 0 finds the 01
    // at 3 and returns 0.
    while (i + 3 < size) {
        const void* one = std::memchr(data + i + 3, 0x01, size - (i + 3));
        if (!one)
            return size;
        const auto pos = static_cast<uint32_t>(static_cast<const uint8_t*>(one) - data);
        if (data[pos - 1] == 0 && data[pos - 2] == 0 && data[pos - 3] == 0)
            return pos - 3;
        i = pos - 2;
    }
    return size;
}

} // namespace

const uint8_t* get_nal(uint32_t* length, const uint8_t** cursor, const uint8_t* data, uint32_t size)
{
    if (length)
        *length = 0;
    if (!length || !cursor || !data || !*cursor || *cursor < data)
        return nullptr;
    const auto from = static_cast<uint64_t>(*cursor - data);
    if (from >= size)
        return nullptr;
    // Three-byte start codes are not recognised, so their bytes stay inside the unit. Example: 00
    // 00 00 01 67 AA 00 00 00 01 68 with size 11 gives start 0, unit 4 and next 6, so *length is 2
    // and *cursor moves to offset 6. The last unit runs to size.
    const uint32_t start = findStartCode4(data, static_cast<uint32_t>(from), size);
    if (start >= size)
        return nullptr;
    const uint32_t unit = start + 4;
    const uint32_t next = findStartCode4(data, unit, size);
    *length = next - unit;
    *cursor = data + next;
    return data + unit;
}

const uint8_t* get_adts(uint32_t* length, const uint8_t** cursor, const uint8_t* data, int size)
{
    if (length)
        *length = 0;
    if (!length || !cursor || !data || !*cursor || size <= 0 || *cursor < data)
        return nullptr;
    const uint8_t* p = *cursor;
    if (p - data >= size)
        return nullptr;
    if (p[0] != 0xFF || p[1] < 0xF0)
        return nullptr;
    // The 13-bit ADTS frame length, header included, is built from the low 2 bits of byte 3, all
    // of byte 4 and the top 3 bits of byte 5; the cursor moves forward by it. Example: bytes 3 to
    // 5 of 80 20 00 give 256.
    const uint32_t field = (static_cast<uint32_t>(p[3] & 0x03) << 11) | (static_cast<uint32_t>(p[4]) << 3) |
                           (static_cast<uint32_t>(p[5]) >> 5);
    if (field == 0)
        return nullptr;
    *length = field;
    *cursor = p + field;
    return p;
}

AudioSpecificConfig gen_config(const uint8_t* adtsHeader)
{
    AudioSpecificConfig config;
    if (!adtsHeader)
        return config;
    // The profile is the top two bits of byte 2 and the sampling-frequency index the next four;
    // the channel is the top two bits of byte 3.
    config.profile = static_cast<uint8_t>(adtsHeader[2] >> 6);
    config.sampling_index = static_cast<uint8_t>((adtsHeader[2] >> 2) & 0x0F);
    config.channel = static_cast<uint8_t>(adtsHeader[3] >> 6);
    return config;
}

uint8_t gen_audio_tag_header(const AudioSpecificConfig& config)
{
    // FLV audio tag byte: high nibble A means AAC, bits 3-2 give the rate and bit 1 the sample
    // size, for AAC sampling indexes 4 (44.1 kHz), 7 (22.05 kHz) and 10 (11.025 kHz). Any other
    // index yields 0.
    switch (config.sampling_index) {
    case 4:
        return static_cast<uint8_t>(0xAE | config.channel);
    case 7:
        return static_cast<uint8_t>(0xAA | config.channel);
    case 10:
        return static_cast<uint8_t>(0xA6 | config.channel);
    default:
        return 0x00;
    }
}

bool addADTStoPacket(uint8_t* packet, uint32_t payloadLength)
{
    if (!packet || payloadLength == 0 || payloadLength > kMaxAdtsPayload)
        return false;
    // Writes seven header bytes, so packet needs room for seven; payloadLength goes into the
    // frame-length field as given. Example: 263 gives bytes 3 to 5 of 40 20 FF.
    packet[0] = 0xFF;
    packet[1] = 0xF9;
    packet[2] = 0x50;
    packet[3] = static_cast<uint8_t>(0x40 + (payloadLength >> 11));
    packet[4] = static_cast<uint8_t>((payloadLength >> 3) & 0xFF);
    packet[5] = static_cast<uint8_t>(((payloadLength & 7) << 5) | 0x1F);
    packet[6] = 0xFC;
    return true;
}

void SleepMs(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    timespec ts{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    // On EINTR, nanosleep leaves the time still to sleep in ts, so the loop sleeps only the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool find_start_code(const uint8_t* buf, int zeros)
{
    if (!buf || zeros < 0)
        return false;
    // Reads zeros + 1 bytes: zeros bytes of 0 followed by 01.
    for (int i = 0; i < zeros; ++i)
        if (buf[i] != 0)
            return false;
    return buf[zeros] == 0x01;
}

bool checkVideoBIFrame(const uint8_t* data, uint32_t size)
{
    uint32_t length = 0;
    const uint8_t* cursor = data;
    const uint8_t* nal = get_nal(&length, &cursor, data, size);
    // True when the first NAL unit's header byte is 0x67, which is an H.264 sequence parameter set
    // (type 7) with nal_ref_idc 3.
    return nal && length > 0 && nal[0] == 0x67;
}

void checkDelayTime()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
}
