/*
 * Base consumer that owns a table of its sources keyed by input index, capped by a maximum input
 * count. Adding, setting and removing sources are forwarded to the TRVSourceContainer, which
 * enforces the cap.
 */
#include "Video/TRVVideoMProcessor/Base/Operation/TRVImageConsumer.h"

#include "Video/TRVVideoMProcessor/Base/Operation/TRVSourceContainer.h"

// Starts with an empty table; since maximumInputs_ defaults to 0, addSource and setSource answer
// -1 until setMaximumInputs raises the cap.
TRVImageConsumer::TRVImageConsumer() : sourceContainer_(std::make_shared<TRVSourceContainer>()) {}

TRVImageConsumer::~TRVImageConsumer() = default;

void TRVImageConsumer::newTextureAvailable(const TRVTexture& /*texture*/, int64_t /*fromSourceIndex*/) {}

int64_t TRVImageConsumer::addSource(const std::shared_ptr<TRVImageSource>& source) {
    // The current cap is passed on each call, so lowering it does not evict sources already stored
    // above it.
    return sourceContainer_->append(source, maximumInputs_);
}

int64_t TRVImageConsumer::setSource(const std::shared_ptr<TRVImageSource>& source, int64_t index) {
    return sourceContainer_->insert(source, index, maximumInputs_);
}

void TRVImageConsumer::removeSourceAtIndex(int64_t index) { sourceContainer_->removeAtIndex(index); }
