/*
 * Base source that keeps its consumers in a TRVTargetContainer and pushes each texture to all of
 * them. Attachments are queued on the container, while deliveries read a snapshot taken after
 * every queued change.
 */
#include "Video/TRVVideoMProcessor/Base/Operation/TRVImageSource.h"

#include "Video/TRVVideoMProcessor/Base/Operation/TRVImageConsumer.h"

TRVImageSource::TRVImageSource() : targetContainer_(std::make_shared<TRVTargetContainer>()) {}

TRVImageSource::~TRVImageSource() = default;

void TRVImageSource::addTarget(const std::shared_ptr<TRVImageConsumer>& target, int64_t atTargetIndex) {
    // -1 is the failure answer of addSource/setSource on the consumer side, so a failed source
    // registration attaches nothing.
    if (atTargetIndex == -1) return;
    targetContainer_->append(target, atTargetIndex);
    // Runs right after the append is queued, on the caller's thread, not after the append has
    // landed.
    transmitPreviousImage(target, atTargetIndex);
}

void TRVImageSource::removeAllTargets() { targetContainer_->removeAll(); }

void TRVImageSource::updateTargetsWithTexture(const TRVTexture& texture) {
    // The snapshot is immutable, so targets added or removed by consumers during this loop do not
    // affect this delivery.
    const auto targets = targetContainer_->targets();
    for (const auto& record : *targets) {
        if (auto consumer = record.value()) consumer->newTextureAvailable(texture, record.indexAtTarget());
    }
}

void TRVImageSource::transmitPreviousImage(const std::shared_ptr<TRVImageConsumer>& /*target*/, int64_t /*atIndex*/) {}
