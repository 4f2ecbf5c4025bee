#pragma once
// Fusing a look-up into the pass before it. A filter may draw the look-up inside its own program
// when its frame reaches a look-up filter through filters that hand it on undrawn, with no other
// reader of the picture on the way: the picture it would have drawn is then seen by nobody.

#include <memory>

#include "ImageGraph/IGStockFilters.h"

// The look-up filter that the source's next frame reaches that way, its table attached, at
// input 0 (queue only); null when there is none or anything else reads the picture.
std::shared_ptr<IGLookupFilter> IGLookupFilterReachedFrom(const IGOutput& source);

// Marks the look-up's input as already looked up for one announcement of the fused frame.
class IGLookedUpFrame {
public:
    explicit IGLookedUpFrame(std::shared_ptr<IGLookupFilter> lookup) : lookup_(std::move(lookup)) {
        if (lookup_) lookup_->setFrameLookedUp(true);
    }
    ~IGLookedUpFrame() {
        if (lookup_) lookup_->setFrameLookedUp(false);
    }
    IGLookedUpFrame(const IGLookedUpFrame&) = delete;
    IGLookedUpFrame& operator=(const IGLookedUpFrame&) = delete;

private:
    std::shared_ptr<IGLookupFilter> lookup_;
};
