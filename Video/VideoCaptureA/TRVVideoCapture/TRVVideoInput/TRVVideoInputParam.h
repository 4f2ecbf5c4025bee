#pragma once
// The input mix manager's parameters: the capture context handed to every input it creates and
// the input type (TRVVideoInputType; any value not listed counts as the camera).

#include <atomic>
#include <cstdint>
#include <memory>

#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoParaCtx.h"

class TRVVideoInputParam {
public:
    TRVVideoInputParam() = default;
    TRVVideoInputParam(std::shared_ptr<TRVVideoParaCtx> param, int64_t type) : param_(std::move(param)), type_(type) {}
    TRVVideoInputParam(const TRVVideoInputParam&) = delete;
    TRVVideoInputParam& operator=(const TRVVideoInputParam&) = delete;

    // Set before the parameter object is shared.
    const std::shared_ptr<TRVVideoParaCtx>& param() const { return param_; }
    void setParam(std::shared_ptr<TRVVideoParaCtx> param) { param_ = std::move(param); }
    int64_t type() const { return type_.load(); }
    void setType(int64_t type) { type_.store(type); }

private:
    std::shared_ptr<TRVVideoParaCtx> param_;
    std::atomic<int64_t> type_{0};
};
