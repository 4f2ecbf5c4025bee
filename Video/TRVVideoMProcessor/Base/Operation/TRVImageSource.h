#pragma once
// A step that hands each picture to its targets, in order of attachment, synchronously on the
// caller's thread; each target does its work (and its own deliveries) before the next one is
// served. Targets are held weakly: one that is gone is skipped.

#include <cstdint>
#include <memory>

#include "Video/TRVVideoMProcessor/Base/Operation/TRVTargetContainer.h"
#include "Video/TRVVideoMProcessor/Base/Operation/TRVTexture.h"

class TRVImageConsumer;

class TRVImageSource {
public:
    TRVImageSource();
    virtual ~TRVImageSource();
    TRVImageSource(const TRVImageSource&) = delete;
    TRVImageSource& operator=(const TRVImageSource&) = delete;

    const std::shared_ptr<TRVTargetContainer>& targetContainer() const { return targetContainer_; }
    void setTargetContainer(std::shared_ptr<TRVTargetContainer> container) { targetContainer_ = std::move(container); }

    // Attaches the target at its input index (-1 attaches nothing), then offers it the last
    // picture (transmitPreviousImage).
    void addTarget(const std::shared_ptr<TRVImageConsumer>& target, int64_t atTargetIndex);
    void removeAllTargets();
    // Hands the texture to every target with the target's own input index.
    void updateTargetsWithTexture(const TRVTexture& texture);
    // Steps that keep a picture hand it to a new target; the base keeps none.
    virtual void transmitPreviousImage(const std::shared_ptr<TRVImageConsumer>& target, int64_t atIndex);

private:
    std::shared_ptr<TRVTargetContainer> targetContainer_;
};
