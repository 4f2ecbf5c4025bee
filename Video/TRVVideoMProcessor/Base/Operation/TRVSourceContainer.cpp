/*
 * Stores sources in an ordered map keyed by input index, bounded by the caller's maximum input
 * count.
 */
#include "Video/TRVVideoMProcessor/Base/Operation/TRVSourceContainer.h"

int64_t TRVSourceContainer::append(const std::shared_ptr<TRVImageSource>& source, int64_t maximumInputs) {
    // Linear search for the lowest gap: with 0 and 2 taken and a cap of 3, the source lands at 1.
    for (int64_t index = 0; index < maximumInputs; ++index) {
        if (sources_.find(index) == sources_.end()) {
            sources_[index] = source;
            return index;
        }
    }
    return -1;
}

int64_t TRVSourceContainer::insert(const std::shared_ptr<TRVImageSource>& source, int64_t index,
                                   int64_t maximumInputs) {
    if (index < 0 || index >= maximumInputs) return -1;
    // An existing source at the index is replaced, not shifted.
    sources_[index] = source;
    return index;
}

// Erasing an absent index does nothing.
void TRVSourceContainer::removeAtIndex(int64_t index) { sources_.erase(index); }
