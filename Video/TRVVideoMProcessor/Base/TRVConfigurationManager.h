#pragma once
// Process-wide settings of the processing module: the parameter object (mirror switches and the
// back-end flag), the processing queue on which every frame and every watermark change runs, and
// the state of the two watermarks (models, switches, GL textures, viewports, animation counters).
//
// The watermark calls (add, close-preview, clean) may come from any thread: they queue their work
// on the processing queue in call order. Everything under "processing queue only" is read and
// written there; the watermark steps call it while drawing a frame. Texture loads finish on
// platform threads and hop to the processing queue.

#include <GLES3/gl3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/GLKit/GLKTextureLoader.h"
#include "Platform/Metal/Metal.h"
#include "Video/TRVVideoMProcessor/Base/TRVDWaterMarkConfiguration.h"
#include "Video/TRVVideoMProcessor/Base/TRVMPVideoDWaterMark.h"
#include "Video/TRVVideoMProcessor/Base/TRVMPVideoSWaterMark.h"
#include "Video/TRVVideoMProcessor/Base/TRVSWaterMarkConfiguration.h"
#include "Video/TRVVideoMProcessor/Base/TRVVideoMProcessorParam.h"

class TRVConfigurationManager : public std::enable_shared_from_this<TRVConfigurationManager> {
public:
    static std::shared_ptr<TRVConfigurationManager> sharedConfigurationManager();
    ~TRVConfigurationManager();
    TRVConfigurationManager(const TRVConfigurationManager&) = delete;
    TRVConfigurationManager& operator=(const TRVConfigurationManager&) = delete;

    // "com.zembrix.TRVVideoMProcessor.mpQueue".
    const dispatch_queue_t& mpQueue() const { return mpQueue_; }

    // Called by every new processing module before it builds its head: keeps the parameter object
    // and, on the processing queue, starts both marks afresh (off, counters at 0) with a new GL
    // texture loader in the processing context's share group. Textures and viewports stay.
    void createParam(std::shared_ptr<TRVVideoMProcessorParam> param);
    std::shared_ptr<TRVVideoMProcessorParam> param() const;

    void switchPreviewMirrored(bool on);
    void switchEncodeMirrored(bool on);
    bool getPreviewMirrored() const;
    bool getEncodeMirrored() const;

    // Watermark changes, queued on the processing queue.
    void addWaterMark(std::shared_ptr<TRVMPVideoSWaterMark> waterMark);
    void closePreviewWaterMark(bool close);
    void addDynamicWaterMarks(std::shared_ptr<TRVMPVideoDWaterMark> waterMarks);
    void closePreviewDynamicWaterMark(bool close);
    void cleanWaterMark();

    // ---- processing queue only ----
    // The size of the picture the watermark steps draw into; a change moves the marks.
    void updateVideoFrameSize(CGSize size);
    CGSize videoFrameSize() const { return videoFrameSize_; }
    const std::shared_ptr<TRVSWaterMarkConfiguration>& getSWaterMarkConfiguration() const {
        return sWaterMarkConfiguration_;
    }
    const std::shared_ptr<TRVDWaterMarkConfiguration>& getDWaterMarkConfiguration() const {
        return dWaterMarkConfiguration_;
    }
    GLuint getSGLWaterMarkTexture() const { return sGLWaterMarkTexture_; }
    CGSize sGLWaterMarkTextureSize() const { return sGLWaterMarkTextureSize_; }
    // Whether the static texture in place (of the running back end) comes from the image of the
    // latest load.
    bool isSWaterMarkTextureCurrent() const {
        return (metalProcess() ? sWaterMarkTexture_ != nullptr : sGLWaterMarkTexture_ != 0) &&
               sTextureGeneration_ == sLoadGeneration_;
    }
    // Metal back end: the static texture and where it is drawn; the animated textures and theirs.
    const std::shared_ptr<MTLTexture>& getSWaterMarkTexture() const { return sWaterMarkTexture_; }
    MTLViewport getSWaterMarkViewport() const { return sWaterMarkViewPort_; }
    const std::vector<std::shared_ptr<MTLTexture>>& getDWaterMarkMTLTextureArray() const {
        return dMTLWaterMarkTextureArray_;
    }
    MTLViewport getDWaterMarkViewport() const { return dWaterMarkViewPort_; }
    // The Metal texture of the current animated image (null when there is none).
    std::shared_ptr<MTLTexture> currentDynamicMTLTexture() const;
    // Textures of the animated mark in place for the running back end.
    size_t dynamicWaterMarkTextureCount() const;
    CGRect getSGLWaterMarkViewport() const { return sGLWaterMarkViewPort_; }
    // The animated mark's textures, in the order of its images (a leading run of them).
    const std::vector<GLKTextureInfoPtr>& getDWaterMarkTextureArray() const { return dWaterMarkTextureArray_; }
    CGRect getDGLWaterMarkViewport() const { return dGLWaterMarkViewPort_; }
    CGSize dGLWaterMarkTextureSize() const { return dGLWaterMarkTextureSize_; }
    const std::shared_ptr<GLKTextureLoader>& glkTextureLoader() const { return glkTextureLoader_; }

    // Whether a watermark step on the given branch draws the static mark on this frame.
    bool staticWaterMarkDrawable(bool preview) const;
    // Whether it draws the animated mark: on, not hidden on this branch, the texture of the
    // current image present and a non-looping mark not finished.
    bool dynamicWaterMarkDrawable(bool preview) const;
    // The GL texture of the current animated image (0 when not drawable).
    GLuint currentDynamicGLTexture() const;
    // One draw of the current image done: after `count` draws the next image comes; after the
    // last image the first again, and a mark that does not loop is finished.
    void advanceDynamicWaterMark();

    struct Key {
    private:
        friend class TRVConfigurationManager;
        Key() = default;
    };
    explicit TRVConfigurationManager(Key);

private:

    void loadWaterMark(const std::shared_ptr<TRVMPVideoSWaterMark>& waterMark);
    void loadDWaterMark(const std::shared_ptr<TRVMPVideoDWaterMark>& waterMarks);
    void staticTextureArrived(uint64_t generation, GLKTextureInfoPtr info);
    // Metal back end (processing queue).
    bool metalProcess() const;
    void loadMetalWaterMark(const std::shared_ptr<TRVMPVideoSWaterMark>& waterMark, uint64_t generation);
    void loadMetalDWaterMark(const std::shared_ptr<TRVMPVideoDWaterMark>& waterMarks, uint64_t generation);
    void staticMetalTextureArrived(uint64_t generation, std::shared_ptr<MTLTexture> texture);
    void dynamicMetalTextureArrived(uint64_t generation, size_t index, std::shared_ptr<MTLTexture> texture);
    void dynamicTextureArrived(uint64_t generation, size_t index, GLKTextureInfoPtr info);
    void updateWaterMarkViewPort();
    void updateDWaterMarkViewPort();
    // Deletes GL textures in the processing context (processing queue).
    static void deleteTextures(const std::vector<GLuint>& names);

    dispatch_queue_t mpQueue_;

    mutable std::mutex paramMutex_;
    std::shared_ptr<TRVVideoMProcessorParam> param_;

    // Processing queue only.
    CGSize videoFrameSize_{};
    // The loader of the processing context's share group, made with the first mark (processing
    // queue).
    const std::shared_ptr<GLKTextureLoader>& textureLoader();
    std::shared_ptr<GLKTextureLoader> glkTextureLoader_;
    std::shared_ptr<TRVSWaterMarkConfiguration> sWaterMarkConfiguration_;
    GLuint sGLWaterMarkTexture_ = 0;
    CGSize sGLWaterMarkTextureSize_{};
    CGRect sGLWaterMarkViewPort_{};
    std::vector<GLKTextureInfoPtr> dWaterMarkTextureArray_;
    CGRect dGLWaterMarkViewPort_{};
    CGSize dGLWaterMarkTextureSize_{};
    std::shared_ptr<TRVDWaterMarkConfiguration> dWaterMarkConfiguration_;
    // Loads started for an earlier model are discarded when they arrive.
    uint64_t sLoadGeneration_ = 0;
    uint64_t dLoadGeneration_ = 0;
    uint64_t sTextureGeneration_ = 0;  // load that gave the static texture in place
    // Animated textures that arrived before an earlier image's, by image index.
    std::map<size_t, GLKTextureInfoPtr> dPendingTextures_;

    // Metal back end, processing queue only.
    std::shared_ptr<MTLTexture> sWaterMarkTexture_;
    MTLViewport sWaterMarkViewPort_{0, 0, 0, 0, 0, 1};
    std::vector<std::shared_ptr<MTLTexture>> dMTLWaterMarkTextureArray_;
    MTLViewport dWaterMarkViewPort_{0, 0, 0, 0, 0, 1};
    std::map<size_t, std::shared_ptr<MTLTexture>> dMTLPendingTextures_;
};
