#pragma once
// The end of the preview branch: hands the last texture drawn on the branch to the head.

#include <memory>

#include "Video/TRVVideoMProcessor/Base/Operation/TRVImageConsumer.h"
#include "Video/TRVVideoMProcessor/OpenGL/Operation/TRVGLOperationDelegates.h"

class TRVGLPreviewOperation : public TRVImageConsumer {
public:
    TRVGLPreviewOperation() = default;

    void newTextureAvailable(const TRVTexture& texture, int64_t fromSourceIndex) override;

    std::shared_ptr<TRVGLPreviewOperationDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<TRVGLPreviewOperationDelegate> delegate) { delegate_ = std::move(delegate); }

private:
    std::weak_ptr<TRVGLPreviewOperationDelegate> delegate_;
};
