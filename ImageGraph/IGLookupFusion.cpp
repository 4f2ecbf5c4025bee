#include "ImageGraph/IGLookupFusion.h"

#include <tuple>

#include "ImageGraph/IGFilterGroup.h"

// Starts from the source's sole reader and follows it forward. A filter group is entered through
// its initial filter at the same index. A filter that hands frames on unchanged is passed through
// to its own sole reader. The first look-up filter reached is returned only at input 0, with a
// table, and when it takes looked-up frames; anything else ends the walk with null.
std::shared_ptr<IGLookupFilter> IGLookupFilterReachedFrom(const IGOutput& source) {
    auto [reader, index] = source.soleReader();
    // Bounded: a graph linked into a loop is not followed round.
    for (int hop = 0; reader && hop < 64; ++hop) {
        if (const auto group = std::dynamic_pointer_cast<IGFilterGroup>(reader)) {
            std::tie(reader, index) = group->soleInitialFilter(index);
            continue;
        }
        if (auto lookup = std::dynamic_pointer_cast<IGLookupFilter>(reader)) {
            if (index != 0 || !lookup->table() || !lookup->takesLookedUpFrames()) return nullptr;
            return lookup;
        }
        const auto filter = std::dynamic_pointer_cast<IGFilter>(reader);
        if (!filter || !filter->handsNextFrameOnUnchanged()) return nullptr;
        std::tie(reader, index) = filter->soleReader();
    }
    return nullptr;
}
