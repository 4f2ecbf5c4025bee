#pragma once
// The fan-out of the Metal graph: copies the head's picture (a blit in the frame's command
// buffer) into a texture of its own and sends the copy to its index-0 target (the preview
// branch) and the head's own picture to every other target (the encode branch). A branch that
// is switched off gets nothing (and no copy is made for a preview branch that is off).

#include <cstdint>
#include <memory>

#include "Video/TRVVideoMProcessor/Base/Operation/TRVImageConsumer.h"
#include "Video/TRVVideoMProcessor/Base/Operation/TRVImageSource.h"
#include "Video/TRVVideoMProcessor/Metal/Operation/TRVMetalTextureSet.h"

class TRVByPassFlowOperation : public TRVImageSource, public TRVImageConsumer {
public:
    void newTextureAvailable(const TRVTexture& texture, int64_t fromSourceIndex) override;

    // Which branches the next pictures go to (both by default); processing queue.
    void setBranches(bool preview, bool encode) {
        previewOn_ = preview;
        encodeOn_ = encode;
    }

    int64_t width() const { return width_; }
    int64_t height() const { return height_; }
    const std::shared_ptr<MTLTexture>& outputTexture() const { return outputTexture_; }

private:
    bool previewOn_ = true;
    bool encodeOn_ = true;
    int64_t width_ = 0;
    int64_t height_ = 0;
    std::shared_ptr<MTLTexture> outputTexture_;
    TRVMetalTextureSet textures_;
};
