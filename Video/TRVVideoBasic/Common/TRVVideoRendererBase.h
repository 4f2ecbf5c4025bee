#pragma once
// The state every display view and pipeline head keeps alike: the four display settings (set
// from any thread, read on the draw) and the delegate it reports to.

#include <atomic>
#include <cstdint>
#include <memory>

#include "Video/TRVVideoBasic/Common/TRVVideoRenderer.h"
#include "Video/TRVVideoBasic/Common/TRVVideoViewDelegate.h"
#include "Video/TRVVideoBasic/Common/TRVWeakDelegate.h"

class TRVVideoRendererBase : public TRVVideoRenderer {
public:
    int64_t flipMode() const override { return flipMode_.load(); }
    void setFlipMode(int64_t flipMode) override { flipMode_.store(flipMode); }
    int64_t fillMode() const override { return fillMode_.load(); }
    void setFillMode(int64_t fillMode) override { fillMode_.store(fillMode); }
    int64_t rotation() const override { return rotation_.load(); }
    void setRotation(int64_t rotation) override { rotation_.store(rotation); }
    int64_t shaderType() const override { return shaderType_.load(); }
    void setShaderType(int64_t shaderType) override { shaderType_.store(shaderType); }

    // Null once the delegate has gone.
    std::shared_ptr<TRVVideoViewDelegate> delegate() const { return delegate_.get(); }
    void setDelegate(std::weak_ptr<TRVVideoViewDelegate> delegate) { delegate_.set(std::move(delegate)); }

private:
    std::atomic<int64_t> flipMode_{0};
    std::atomic<int64_t> fillMode_{0};
    std::atomic<int64_t> rotation_{0};
    std::atomic<int64_t> shaderType_{0};
    TRVWeakDelegate<TRVVideoViewDelegate> delegate_;
};
