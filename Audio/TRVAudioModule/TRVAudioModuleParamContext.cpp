/*
 * Getters and setters for the four session texts, each under the one text mutex so a reader never
 * sees a string half-written by another thread. Getters return a copy taken under the lock;
 * setters move the new value in, and an empty optional clears the field.
 */
#include "Audio/TRVAudioModule/TRVAudioModuleParamContext.h"

std::optional<std::string> TRVAudioModuleParamContext::category() const {
    std::lock_guard lock(textMutex_);
    return category_;
}

void TRVAudioModuleParamContext::setCategory(std::optional<std::string> category) {
    std::lock_guard lock(textMutex_);
    category_ = std::move(category);
}

std::optional<std::string> TRVAudioModuleParamContext::mode() const {
    std::lock_guard lock(textMutex_);
    return mode_;
}

void TRVAudioModuleParamContext::setMode(std::optional<std::string> mode) {
    std::lock_guard lock(textMutex_);
    mode_ = std::move(mode);
}

std::optional<std::string> TRVAudioModuleParamContext::originalCategory() const {
    std::lock_guard lock(textMutex_);
    return originalCategory_;
}

// Holds the application's own category as saved at set-up, kept apart from the category the module
// applies.
void TRVAudioModuleParamContext::setOriginalCategory(std::optional<std::string> category) {
    std::lock_guard lock(textMutex_);
    originalCategory_ = std::move(category);
}

std::optional<std::string> TRVAudioModuleParamContext::originalMode() const {
    std::lock_guard lock(textMutex_);
    return originalMode_;
}

void TRVAudioModuleParamContext::setOriginalMode(std::optional<std::string> mode) {
    std::lock_guard lock(textMutex_);
    originalMode_ = std::move(mode);
}
