// The Metal half of the watermark state: loads through the Metal texture loader, Metal
// viewports, and the Metal texture lists.

#include "Video/TRVVideoBasic/Base/Metal/TRVMetalDevice.h"
#include "Video/TRVVideoMProcessor/Base/TRVConfigurationManager.h"
#include "Video/TRVVideoMProcessor/Base/TRVTextureLoader.h"

// Metal is used only when a parameter object exists and asks for it; with no parameters the answer
// is false.
bool TRVConfigurationManager::metalProcess() const {
    auto p = param();
    return p && p->metalProcess();
}

std::shared_ptr<MTLTexture> TRVConfigurationManager::currentDynamicMTLTexture() const {
    // A negative index or one past the loaded run returns null, which drawMark treats as nothing
    // to draw.
    const auto index = dWaterMarkConfiguration_->currentIndex;
    if (index < 0 || static_cast<size_t>(index) >= dMTLWaterMarkTextureArray_.size()) return nullptr;
    return dMTLWaterMarkTextureArray_[static_cast<size_t>(index)];
}

size_t TRVConfigurationManager::dynamicWaterMarkTextureCount() const {
    // Counts the list of the pipeline in use, so while Metal is on only Metal textures already
    // loaded are counted.
    return metalProcess() ? dMTLWaterMarkTextureArray_.size() : dWaterMarkTextureArray_.size();
}

void TRVConfigurationManager::loadMetalWaterMark(const std::shared_ptr<TRVMPVideoSWaterMark>& waterMark,
                                                 uint64_t generation) {
    // A weak self means a load that finishes after the manager is gone does nothing.
    std::weak_ptr<TRVConfigurationManager> weakSelf = weak_from_this();
    TRVTextureLoader::sharedTextureLoader().texture2DWithImage(
        waterMark->image, TRVMetalDevice::sharedMetalDevice().metalDevice()->commandQueue(),
        [weakSelf, generation](std::shared_ptr<MTLTexture> texture) {
            auto self = weakSelf.lock();
            if (!self) return;
            // Leaves the loader's callback thread for mpQueue_, where the texture fields are
            // written. The generation goes along so a stale load can be recognised.
            dispatch_async(self->mpQueue_, [weakSelf, generation, texture = std::move(texture)]() mutable {
                if (auto strong = weakSelf.lock()) strong->staticMetalTextureArrived(generation, std::move(texture));
            });
        });
}

void TRVConfigurationManager::loadMetalDWaterMark(const std::shared_ptr<TRVMPVideoDWaterMark>& waterMarks,
                                                  uint64_t generation) {
    std::weak_ptr<TRVConfigurationManager> weakSelf = weak_from_this();
    const auto& queue = TRVMetalDevice::sharedMetalDevice().metalDevice()->commandQueue();
    for (size_t index = 0; index < waterMarks->imageArray.size(); ++index) {
        TRVTextureLoader::sharedTextureLoader().texture2DWithImage(
            waterMarks->imageArray[index], queue, [weakSelf, generation, index](std::shared_ptr<MTLTexture> texture) {
                auto self = weakSelf.lock();
                if (!self) return;
                dispatch_async(self->mpQueue_, [weakSelf, generation, index, texture = std::move(texture)]() mutable {
                    if (auto strong = weakSelf.lock()) {
                        strong->dynamicMetalTextureArrived(generation, index, std::move(texture));
                    }
                });
            });
    }
}

void TRVConfigurationManager::staticMetalTextureArrived(uint64_t generation, std::shared_ptr<MTLTexture> texture) {
    // A load that a newer one has replaced is ignored, so an older image never overwrites a newer
    // one; the texture of the current load is stored as given.
    if (generation != sLoadGeneration_) return;
    sWaterMarkTexture_ = std::move(texture);
    sTextureGeneration_ = generation;
    // Recomputes the static viewport now that the mark texture is here.
    updateWaterMarkViewPort();
}

void TRVConfigurationManager::dynamicMetalTextureArrived(uint64_t generation, size_t index,
                                                         std::shared_ptr<MTLTexture> texture) {
    // Stale or failed loads are dropped. An image that fails leaves a gap, and the images after it
    // stay pending.
    if (generation != dLoadGeneration_ || !texture) return;
    dMTLPendingTextures_[index] = std::move(texture);
    const bool wasEmpty = dMTLWaterMarkTextureArray_.empty();
    // Keep the list a leading run of the images, in their order.
    for (auto it = dMTLPendingTextures_.find(dMTLWaterMarkTextureArray_.size()); it != dMTLPendingTextures_.end();
         it = dMTLPendingTextures_.find(dMTLWaterMarkTextureArray_.size())) {
        dMTLWaterMarkTextureArray_.push_back(std::move(it->second));
        dMTLPendingTextures_.erase(it);
    }
    // The animated viewport is computed once, when the first texture makes the list non-empty.
    if (wasEmpty && !dMTLWaterMarkTextureArray_.empty()) updateDWaterMarkViewPort();
}
