#pragma once
// The bus table of one mixer: slot index = mixer bus; an emptied slot is reused by the next input.

#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "Audio/TRVAudioModule/TRVAudioMixerInput.h"

class TRVAudioMixerInputs {
public:
    static constexpr uint64_t kNotFound = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    static bool isNotFound(uint64_t index) { return (index & 0xffffffffu) == 0xffffffffu; }

    uint64_t addInput(const TRVAudioMixerInputPtr& input);
    uint64_t removeInput(const TRVAudioMixerInputPtr& input);
    uint64_t inputIndex(const TRVAudioMixerInputPtr& input) const;
    uint64_t freeIndex() const;
    uint32_t inputsCount() const;
    TRVAudioMixerInputPtr inputOfIndex(uint64_t index) const;
    // One past the highest occupied slot (0 when none).
    uint32_t busSpan() const;
    std::vector<TRVAudioMixerInputPtr> snapshot() const;

private:
    uint64_t freeIndexLocked() const;
    mutable std::mutex mutex_;
    std::vector<TRVAudioMixerInputPtr> inputs_;  // null = the empty placeholder
};
