/*
 * Holds the current processing parameters and the static and dynamic watermark state, in GL and
 * Metal forms. Public watermark calls queue their changes on the private serial mpQueue_. Image
 * loads finish through callbacks that hop back onto that queue, and a generation counter discards
 * loads begun for marks that have been replaced. Placement, drawability and frame-by-frame advance
 * of the dynamic mark are read on that queue too. GL textures are released through deleteTextures,
 * which needs a current GL context.
 */
#include "Video/TRVVideoMProcessor/Base/TRVConfigurationManager.h"

#include "Platform/CoreFoundation/Immortal.h"

#include <algorithm>

#include "Video/TRVVideoBasic/Base/OpenGL/TRVOpenGLDevice.h"
#include "Video/TRVVideoMProcessor/Base/TRVMPUtil.h"
#include "Video/TRVVideoMProcessor/Base/TRVTextureLoader.h"

std::shared_ptr<TRVConfigurationManager> TRVConfigurationManager::sharedConfigurationManager() {
    // Never destroyed: its processing queue may still run blocks while the process exits.
    static const Immortal<std::shared_ptr<TRVConfigurationManager>> instance(std::make_shared<TRVConfigurationManager>(Key{}));
    // Every caller shares this one instance; the Immortal wrapper keeps it from being destroyed at
    // exit.
    return *instance;
}

TRVConfigurationManager::TRVConfigurationManager(Key)
    : mpQueue_(dispatch_queue_create("com.zembrix.TRVVideoMProcessor.mpQueue")),
      sWaterMarkConfiguration_(std::make_shared<TRVSWaterMarkConfiguration>()),
      dWaterMarkConfiguration_(std::make_shared<TRVDWaterMarkConfiguration>()) {}

TRVConfigurationManager::~TRVConfigurationManager() = default;

void TRVConfigurationManager::createParam(std::shared_ptr<TRVVideoMProcessorParam> param) {
    {
        std::lock_guard<std::mutex> lock(paramMutex_);
        // param_ is swapped under paramMutex_ and can be read from any thread; the watermark reset
        // below is queued behind changes already on mpQueue_.
        param_ = std::move(param);
    }
    dispatch_async(mpQueue_, [self = shared_from_this()] {
        self->videoFrameSize_ = CGSizeZero;
        // Made with the first mark: a push that draws nothing never sets the GPU up.
        self->glkTextureLoader_.reset();
        self->sWaterMarkConfiguration_ = std::make_shared<TRVSWaterMarkConfiguration>();
        self->dWaterMarkConfiguration_ = std::make_shared<TRVDWaterMarkConfiguration>();
        // Loads still under way belong to the marks of the previous module.
        ++self->sLoadGeneration_;
        ++self->dLoadGeneration_;
        std::vector<GLuint> pending;
        for (auto& [index, info] : self->dPendingTextures_) pending.push_back(info->name);
        self->dPendingTextures_.clear();
        self->dMTLPendingTextures_.clear();
        // Textures already loaded but not yet moved into the ordered list are freed here;
        // dMTLPendingTextures_ is only cleared.
        deleteTextures(pending);
    });
}

std::shared_ptr<TRVVideoMProcessorParam> TRVConfigurationManager::param() const {
    std::lock_guard<std::mutex> lock(paramMutex_);
    return param_;
}

void TRVConfigurationManager::switchPreviewMirrored(bool on) {
    // A null param makes the switches no-ops and the getters answer false.
    if (auto p = param()) p->setPreviewMirrored(on);
}

void TRVConfigurationManager::switchEncodeMirrored(bool on) {
    if (auto p = param()) p->setEncodeMirrored(on);
}

bool TRVConfigurationManager::getPreviewMirrored() const {
    auto p = param();
    return p && p->previewMirrored();
}

bool TRVConfigurationManager::getEncodeMirrored() const {
    auto p = param();
    return p && p->encodeMirrored();
}

// ---- watermark changes ----

void TRVConfigurationManager::addWaterMark(std::shared_ptr<TRVMPVideoSWaterMark> waterMark) {
    dispatch_async(mpQueue_, [self = shared_from_this(), waterMark = std::move(waterMark)] {
        auto& state = *self->sWaterMarkConfiguration_;
        // Only a mark with an image turns watermarking on. A mark without one is still stored
        // while the mark is already on; otherwise it is ignored.
        if (waterMark && waterMark->image) state.openWaterMark = true;
        if (state.openWaterMark) {
            state.sWaterMark = waterMark;
            state.sWaterMarkLoad = false;
            state.closePreviewWaterMark = false;
        }
        // A stored mark resets the loaded flag, so each accepted mark starts one load; with
        // watermarking off, a second call reloads nothing.
        if (!state.sWaterMarkLoad) {
            state.sWaterMarkLoad = true;
            self->loadWaterMark(state.sWaterMark);
        }
    });
}

void TRVConfigurationManager::closePreviewWaterMark(bool close) {
    dispatch_async(mpQueue_, [self = shared_from_this(), close] {
        // Only hides the mark on preview; staticWaterMarkDrawable still answers true for the
        // non-preview output.
        self->sWaterMarkConfiguration_->closePreviewWaterMark = close;
    });
}

void TRVConfigurationManager::addDynamicWaterMarks(std::shared_ptr<TRVMPVideoDWaterMark> waterMarks) {
    dispatch_async(mpQueue_, [self = shared_from_this(), waterMarks = std::move(waterMarks)] {
        auto& state = *self->dWaterMarkConfiguration_;
        // Same gate as the static mark: an empty image array cannot turn dynamic marks on.
        if (waterMarks && !waterMarks->imageArray.empty()) state.openDynamicWaterMark = true;
        if (state.openDynamicWaterMark) {
            state.dWaterMark = waterMarks;
            state.dWaterMarkLoad = false;
            // The previous mark's loaded frames are freed and the animation restarts at the first
            // image before the new set loads.
            std::vector<GLuint> old;
            for (const auto& info : self->dWaterMarkTextureArray_) old.push_back(info->name);
            self->dWaterMarkTextureArray_.clear();
            self->dMTLWaterMarkTextureArray_.clear();
            deleteTextures(old);
            state.currentIndex = 0;
            state.loopCount = 0;
            state.loopComplete = false;
            state.closePreviewDynamicWaterMark = false;
        }
        if (!state.dWaterMarkLoad) {
            state.dWaterMarkLoad = true;
            self->loadDWaterMark(state.dWaterMark);
        }
    });
}

void TRVConfigurationManager::closePreviewDynamicWaterMark(bool close) {
    dispatch_async(mpQueue_, [self = shared_from_this(), close] {
        self->dWaterMarkConfiguration_->closePreviewDynamicWaterMark = close;
    });
}

void TRVConfigurationManager::cleanWaterMark() {
    dispatch_async(mpQueue_, [self = shared_from_this()] {
        // Only the open flags are cleared; loaded textures and the stored marks are kept.
        self->sWaterMarkConfiguration_->openWaterMark = false;
        self->dWaterMarkConfiguration_->openDynamicWaterMark = false;
    });
}

// ---- loads (processing queue) ----

const std::shared_ptr<GLKTextureLoader>& TRVConfigurationManager::textureLoader() {
    // Created lazily on the shared GL context's sharegroup; with no context it stays null and the
    // GL load paths return early.
    if (!glkTextureLoader_) {
        const auto& context = TRVOpenGLDevice::sharedOpenGLDevice().context();
        if (context) glkTextureLoader_ = GLKTextureLoader::create(context->sharegroup());
    }
    return glkTextureLoader_;
}

void TRVConfigurationManager::loadWaterMark(const std::shared_ptr<TRVMPVideoSWaterMark>& waterMark) {
    // The Metal path passes a fresh generation to loadMetalWaterMark and skips the GL loader
    // entirely.
    if (metalProcess()) {
        if (waterMark && waterMark->image) loadMetalWaterMark(waterMark, ++sLoadGeneration_);
        return;
    }
    if (!waterMark || !waterMark->image || !textureLoader()) return;
    // Captured by the callback so staticTextureArrived can tell whether this load is still the
    // latest.
    const uint64_t generation = ++sLoadGeneration_;
    std::weak_ptr<TRVConfigurationManager> weakSelf = weak_from_this();
    TRVTextureLoader::sharedTextureLoader().glkTextureLoader(
        glkTextureLoader_, waterMark->image, [weakSelf, generation](GLKTextureInfoPtr info) {
            auto self = weakSelf.lock();
            if (!self) return;
            dispatch_async(self->mpQueue_, [weakSelf, generation, info = std::move(info)] {
                if (auto strong = weakSelf.lock()) strong->staticTextureArrived(generation, info);
            });
        });
}

void TRVConfigurationManager::loadDWaterMark(const std::shared_ptr<TRVMPVideoDWaterMark>& waterMarks) {
    if (metalProcess()) {
        if (waterMarks && !waterMarks->imageArray.empty()) {
            dMTLPendingTextures_.clear();
            loadMetalDWaterMark(waterMarks, ++dLoadGeneration_);
        }
        return;
    }
    if (!waterMarks || waterMarks->imageArray.empty() || !textureLoader()) return;
    const uint64_t generation = ++dLoadGeneration_;
    // Frames of an earlier round still waiting for their predecessors are deleted before the new
    // round starts.
    std::vector<GLuint> stale;
    for (auto& [index, info] : dPendingTextures_) stale.push_back(info->name);
    dPendingTextures_.clear();
    deleteTextures(stale);
    std::weak_ptr<TRVConfigurationManager> weakSelf = weak_from_this();
    // One load per image, all with the same generation. Callbacks may arrive in any order, so each
    // carries its image index.
    for (size_t index = 0; index < waterMarks->imageArray.size(); ++index) {
        TRVTextureLoader::sharedTextureLoader().glkTextureLoader(
            glkTextureLoader_, waterMarks->imageArray[index], [weakSelf, generation, index](GLKTextureInfoPtr info) {
                auto self = weakSelf.lock();
                if (!self) return;
                dispatch_async(self->mpQueue_, [weakSelf, generation, index, info = std::move(info)] {
                    if (auto strong = weakSelf.lock()) strong->dynamicTextureArrived(generation, index, info);
                });
            });
    }
}

void TRVConfigurationManager::staticTextureArrived(uint64_t generation, GLKTextureInfoPtr info) {
    // A stale arrival still owns a GL texture, which is freed here.
    if (generation != sLoadGeneration_) {
        deleteTextures({info->name});
        return;
    }
    const GLuint old = sGLWaterMarkTexture_;
    sGLWaterMarkTexture_ = info->name;
    sTextureGeneration_ = generation;
    sGLWaterMarkTextureSize_ = CGSizeMake(info->width, info->height);
    // The previous texture is freed only after the new name is installed, and never when the
    // loader returned the same name.
    if (old != 0 && old != info->name) deleteTextures({old});
    updateWaterMarkViewPort();
}

void TRVConfigurationManager::dynamicTextureArrived(uint64_t generation, size_t index, GLKTextureInfoPtr info) {
    if (generation != dLoadGeneration_) {
        deleteTextures({info->name});
        return;
    }
    // Arrivals wait in the map until every lower index has landed. Example with three images
    // arriving 2, 0, 1: after 2 the list stays empty; after 0 it holds 0; after 1 both 1 and 2
    // move across.
    dPendingTextures_[index] = std::move(info);
    const bool wasEmpty = dWaterMarkTextureArray_.empty();
    // Keep the list a leading run of the images, in their order.
    for (auto it = dPendingTextures_.find(dWaterMarkTextureArray_.size()); it != dPendingTextures_.end();
         it = dPendingTextures_.find(dWaterMarkTextureArray_.size())) {
        dWaterMarkTextureArray_.push_back(std::move(it->second));
        dPendingTextures_.erase(it);
    }
    // The size and viewport are set from the first frame once, when the list first becomes
    // non-empty.
    if (wasEmpty && !dWaterMarkTextureArray_.empty()) {
        const auto& first = dWaterMarkTextureArray_.front();
        dGLWaterMarkTextureSize_ = CGSizeMake(first->width, first->height);
        updateDWaterMarkViewPort();
    }
}

// ---- placement (processing queue) ----

void TRVConfigurationManager::updateVideoFrameSize(CGSize size) {
    // Repeated frames of the same size return here, so placement is recomputed only when the frame
    // size changes.
    if (size == videoFrameSize_) return;
    videoFrameSize_ = size;
    if (sWaterMarkConfiguration_->openWaterMark) updateWaterMarkViewPort();
    if (dWaterMarkConfiguration_->openDynamicWaterMark) updateDWaterMarkViewPort();
}

void TRVConfigurationManager::updateWaterMarkViewPort() {
    if (metalProcess()) {
        const auto& model = sWaterMarkConfiguration_->sWaterMark;
        if (!sWaterMarkTexture_ || !model) return;
        // For a location other than 0, the rect size is replaced by the texture's pixel size;
        // location 0 keeps the mark's own rect size. The placement itself comes from
        // TRVMPUtil::videoWaterMarkLocation.
        if (model->location != 0) {
            model->rect.size = CGSizeMake(static_cast<double>(sWaterMarkTexture_->width()),
                                          static_cast<double>(sWaterMarkTexture_->height()));
        }
        const CGRect r = TRVMPUtil::videoWaterMarkLocation(model->location, model->rect, videoFrameSize_);
        sWaterMarkViewPort_ = MTLViewport{r.origin.x, r.origin.y, r.size.width, r.size.height, 0.0, 1.0};
        return;
    }
    if (sGLWaterMarkTexture_ == 0) return;
    const auto& model = sWaterMarkConfiguration_->sWaterMark;
    if (!model) return;
    if (model->location != 0) model->rect.size = sGLWaterMarkTextureSize_;
    sGLWaterMarkViewPort_ = TRVMPUtil::videoWaterMarkLocation(model->location, model->rect, videoFrameSize_);
}

void TRVConfigurationManager::updateDWaterMarkViewPort() {
    const auto& state = *dWaterMarkConfiguration_;
    if (metalProcess()) {
        const auto& model = state.dWaterMark;
        // The Metal dynamic placement is sized from the frame at currentIndex and does nothing
        // until that frame has loaded.
        if (state.currentIndex < 0 || static_cast<size_t>(state.currentIndex) >= dMTLWaterMarkTextureArray_.size() ||
            !model) {
            return;
        }
        const auto& texture = dMTLWaterMarkTextureArray_[static_cast<size_t>(state.currentIndex)];
        if (model->location != 0) {
            model->rect.size = CGSizeMake(static_cast<double>(texture->width()), static_cast<double>(texture->height()));
        }
        const CGRect r = TRVMPUtil::videoWaterMarkLocation(model->location, model->rect, videoFrameSize_);
        dWaterMarkViewPort_ = MTLViewport{r.origin.x, r.origin.y, r.size.width, r.size.height, 0.0, 1.0};
        return;
    }
    // In GL mode every frame uses the first frame's size stored by dynamicTextureArrived.
    if (state.currentIndex < 0 || static_cast<size_t>(state.currentIndex) >= dWaterMarkTextureArray_.size()) return;
    const auto& model = state.dWaterMark;
    if (!model) return;
    if (model->location != 0) model->rect.size = dGLWaterMarkTextureSize_;
    dGLWaterMarkViewPort_ = TRVMPUtil::videoWaterMarkLocation(model->location, model->rect, videoFrameSize_);
}

// ---- drawing state (processing queue) ----

bool TRVConfigurationManager::staticWaterMarkDrawable(bool preview) const {
    const auto& state = *sWaterMarkConfiguration_;
    const bool hasTexture = metalProcess() ? sWaterMarkTexture_ != nullptr : sGLWaterMarkTexture_ != 0;
    // Requires the mark to be on, not hidden on preview for preview output, and its texture loaded
    // for the active backend.
    return state.openWaterMark && !(preview && state.closePreviewWaterMark) && hasTexture;
}

bool TRVConfigurationManager::dynamicWaterMarkDrawable(bool preview) const {
    const auto& state = *dWaterMarkConfiguration_;
    return state.openDynamicWaterMark && !(preview && state.closePreviewDynamicWaterMark) && state.currentIndex >= 0 &&
           static_cast<size_t>(state.currentIndex) < dynamicWaterMarkTextureCount() && !state.loopComplete;
}

GLuint TRVConfigurationManager::currentDynamicGLTexture() const {
    const auto index = dWaterMarkConfiguration_->currentIndex;
    // Answers 0 while the frame at currentIndex has not loaded yet.
    if (index < 0 || static_cast<size_t>(index) >= dWaterMarkTextureArray_.size()) return 0;
    return dWaterMarkTextureArray_[static_cast<size_t>(index)]->name;
}

void TRVConfigurationManager::advanceDynamicWaterMark() {
    auto& state = *dWaterMarkConfiguration_;
    if (!state.dWaterMark) return;
    // A count of 0 shows each image once.
    const int64_t count = std::max<int64_t>(state.dWaterMark->count, 1);
    ++state.loopCount;
    if (state.loopCount < count) return;
    state.loopCount = 0;
    ++state.currentIndex;
    if (state.currentIndex >= static_cast<int64_t>(state.dWaterMark->imageArray.size())) {
        state.currentIndex = 0;
        // An unlooped mark stops after one pass, because loopComplete makes
        // dynamicWaterMarkDrawable answer false.
        if (!state.dWaterMark->looped) state.loopComplete = true;
    }
}

void TRVConfigurationManager::deleteTextures(const std::vector<GLuint>& names) {
    std::vector<GLuint> live;
    for (GLuint name : names) {
        // Name 0 is skipped, so callers can pass empty slots unchecked.
        if (name != 0) live.push_back(name);
    }
    if (live.empty()) return;
    // Without a current GL context, the names are not deleted.
    if (!TRVOpenGLDevice::sharedOpenGLDevice().ensureGLContext()) return;
    glDeleteTextures(static_cast<GLsizei>(live.size()), live.data());
}
