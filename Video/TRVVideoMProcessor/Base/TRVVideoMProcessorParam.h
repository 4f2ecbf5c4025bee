#pragma once
// Settings of the processing module. One object is shared by the video module that fills it,
// the processing module and the processing configuration, so a mirror switch made through the
// module is seen by the processing queue at the next frame. Every field is written and read
// whole (atomically) from any thread.

#include <atomic>
#include <cstdint>
#include <memory>

class TRVVideoMProcessorParam {
public:
    TRVVideoMProcessorParam() = default;
    TRVVideoMProcessorParam(const TRVVideoMProcessorParam&) = delete;
    TRVVideoMProcessorParam& operator=(const TRVVideoMProcessorParam&) = delete;

    // The module runs the Metal back end (set by the module when it is created).
    bool metalProcess() const { return metalProcess_.load(); }
    void setMetalProcess(bool on) { metalProcess_.store(on); }
    // Mirror the preview / encode branch left to right.
    bool previewMirrored() const { return previewMirrored_.load(); }
    void setPreviewMirrored(bool on) { previewMirrored_.store(on); }
    bool encodeMirrored() const { return encodeMirrored_.load(); }
    void setEncodeMirrored(bool on) { encodeMirrored_.store(on); }
    // Carried to the pipeline head; nothing drawn depends on it.
    int64_t shaderType() const { return shaderType_.load(); }
    void setShaderType(int64_t type) { shaderType_.store(type); }
    // Camera orientation: 0 and 1 portrait, anything else landscape (for the crop).
    int64_t videoProcessOrientation() const { return videoProcessOrientation_.load(); }
    void setVideoProcessOrientation(int64_t orientation) { videoProcessOrientation_.store(orientation); }
    // Crop aspect: 1 16:9, 2 4:3, 3 1:1, anything else the picture's own aspect.
    int64_t scaleMode() const { return scaleMode_.load(); }
    void setScaleMode(int64_t mode) { scaleMode_.store(mode); }
    // Display rotation handed to the head at creation (TRVVideoRotation).
    int64_t rotation() const { return rotation_.load(); }
    void setRotation(int64_t rotation) { rotation_.store(rotation); }

private:
    std::atomic<bool> metalProcess_{false};
    std::atomic<bool> previewMirrored_{false};
    std::atomic<bool> encodeMirrored_{false};
    std::atomic<int64_t> shaderType_{0};
    std::atomic<int64_t> videoProcessOrientation_{0};
    std::atomic<int64_t> scaleMode_{0};
    std::atomic<int64_t> rotation_{0};
};
