#pragma once
// A step that receives textures from sources, each on a numbered input. The base class stores
// its maximum input count and its source table and ignores the textures it gets.

#include <cstdint>
#include <memory>

#include "Video/TRVVideoMProcessor/Base/Operation/TRVTexture.h"

class TRVImageSource;
class TRVSourceContainer;

class TRVImageConsumer {
public:
    TRVImageConsumer();
    virtual ~TRVImageConsumer();
    TRVImageConsumer(const TRVImageConsumer&) = delete;
    TRVImageConsumer& operator=(const TRVImageConsumer&) = delete;

    // The per-frame entry: a texture arriving on input `fromSourceIndex`.
    virtual void newTextureAvailable(const TRVTexture& texture, int64_t fromSourceIndex);

    int64_t maximumInputs() const { return maximumInputs_; }
    void setMaximumInputs(int64_t maximumInputs) { maximumInputs_ = maximumInputs; }
    const std::shared_ptr<TRVSourceContainer>& sourceContainer() const { return sourceContainer_; }
    void setSourceContainer(std::shared_ptr<TRVSourceContainer> container) { sourceContainer_ = std::move(container); }

    // The index at which the source was stored (-1 when none is free).
    int64_t addSource(const std::shared_ptr<TRVImageSource>& source);
    int64_t setSource(const std::shared_ptr<TRVImageSource>& source, int64_t index);
    void removeSourceAtIndex(int64_t index);

private:
    int64_t maximumInputs_ = 0;
    std::shared_ptr<TRVSourceContainer> sourceContainer_;
};
