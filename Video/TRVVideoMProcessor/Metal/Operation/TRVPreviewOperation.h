#pragma once
// The end of the Metal preview branch: once the frame's command buffer has completed, hands the
// preview texture to the head on the processing queue.

#include <cstdint>
#include <memory>

#include "Video/TRVVideoMProcessor/Base/Operation/TRVImageConsumer.h"
#include "Video/TRVVideoMProcessor/Metal/TRVMPRendererProtocols.h"

class TRVPreviewOperation : public TRVImageConsumer {
public:
    void newTextureAvailable(const TRVTexture& texture, int64_t fromSourceIndex) override;

    std::shared_ptr<TRVPreviewOperationDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<TRVPreviewOperationDelegate> delegate) { delegate_ = std::move(delegate); }

private:
    std::weak_ptr<TRVPreviewOperationDelegate> delegate_;
};
