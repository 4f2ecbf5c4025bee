/*
 * Keeps the mixer inputs in a vector of slots. Removal empties a slot instead of shifting later
 * ones, so every other input keeps its index. Adding fills the lowest empty slot first. Each
 * public call takes the mutex, and freeIndexLocked expects the caller to hold it.
 */
#include "Audio/TRVAudioModule/TRVAudioMixerInputs.h"

uint64_t TRVAudioMixerInputs::freeIndexLocked() const {
    for (size_t i = 0; i < inputs_.size(); ++i) {
        if (!inputs_[i]) return i;
    }
    return kNotFound;
}

uint64_t TRVAudioMixerInputs::addInput(const TRVAudioMixerInputPtr& input) {
    std::lock_guard lock(mutex_);
    const uint64_t free = freeIndexLocked();
    if (!isNotFound(free)) {
        // Reusing a hole keeps the vector no longer than the highest index ever needed.
        inputs_[free] = input;
        return free;
    }
    inputs_.push_back(input);
    return inputs_.size() - 1;
}

uint64_t TRVAudioMixerInputs::removeInput(const TRVAudioMixerInputPtr& input) {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < inputs_.size(); ++i) {
        // A null input never matches. Only the first slot that holds the input is cleared.
        if (input && inputs_[i] == input) {
            inputs_[i] = nullptr;
            return i;
        }
    }
    return kNotFound;
}

uint64_t TRVAudioMixerInputs::inputIndex(const TRVAudioMixerInputPtr& input) const {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < inputs_.size(); ++i) {
        if (input && inputs_[i] == input) return i;
    }
    return kNotFound;
}

uint64_t TRVAudioMixerInputs::freeIndex() const {
    std::lock_guard lock(mutex_);
    return freeIndexLocked();
}

uint32_t TRVAudioMixerInputs::inputsCount() const {
    std::lock_guard lock(mutex_);
    uint32_t n = 0;
    for (const auto& i : inputs_) n += i ? 1 : 0;
    return n;
}

TRVAudioMixerInputPtr TRVAudioMixerInputs::inputOfIndex(uint64_t index) const {
    std::lock_guard lock(mutex_);
    return index < inputs_.size() ? inputs_[index] : nullptr;
}

// This returns one past the highest occupied slot. For slots [A, empty, B, empty], it gives 3,
// while inputsCount gives 2.
uint32_t TRVAudioMixerInputs::busSpan() const {
    std::lock_guard lock(mutex_);
    for (size_t i = inputs_.size(); i > 0; --i) {
        if (inputs_[i - 1]) return static_cast<uint32_t>(i);
    }
    return 0;
}

// This returns a copy, so callers can walk the inputs without holding the mutex.
std::vector<TRVAudioMixerInputPtr> TRVAudioMixerInputs::snapshot() const {
    std::lock_guard lock(mutex_);
    return inputs_;
}
