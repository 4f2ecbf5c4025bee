#include "Video/TRVVideoMProcessor/Metal/Operation/TRVPreviewOperation.h"

#include "Video/TRVVideoMProcessor/Base/TRVConfigurationManager.h"

void TRVPreviewOperation::newTextureAvailable(const TRVTexture& texture, int64_t) {
    if (!texture.commandBuffer()) return;
    // The handler keeps the token (and so its texture) until the hand-over; it must not keep the
    // command buffer that holds the handler.
    TRVTexture token = texture;
    token.setCommandBuffer(nullptr);
    std::weak_ptr<TRVPreviewOperationDelegate> weakDelegate = delegate_;
    texture.commandBuffer()->addCompletedHandler([token, weakDelegate](MTLCommandBuffer&) {
        dispatch_async(TRVConfigurationManager::sharedConfigurationManager()->mpQueue(), [token, weakDelegate] {
            if (auto receiver = weakDelegate.lock()) receiver->trvPreviewOperation(token, token.frameTime());
        });
    });
}
