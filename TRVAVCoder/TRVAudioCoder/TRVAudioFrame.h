#pragma once
// One block of audio in the pipeline: before encoding a copy of captured PCM (16-bit signed,
// interleaved), after encoding one raw AAC-LC access unit without ADTS header (possibly empty).

#include <cstdint>
#include <vector>

struct TRVAudioFrame {
    uint64_t timestamp = 0;  // ms on the pipeline clock
    std::vector<uint8_t> data;
};
