#pragma once
// Contract of an application's H.264 encoder plug-in. The application registers a maker of its
// class with TRVPlginManager; the plug-in adapter creates one instance per software encoder,
// hands it I420 pictures and receives encoded frames through TRVVideoEncoderPlginDelegate.

#include <cstdint>
#include <memory>

#include "TRVAVCoder/TRVVideoCoder/TRVI420Frame.h"
#include "TRVAVCoder/TRVVideoCoder/TRVVideoEncodeParam.h"
#include "TRVAVCoder/TRVVideoCoder/TRVVideoFrame.h"

// Plug-in to adapter: one call per encoded access unit, on any thread.
class TRVVideoEncoderPlginDelegate {
public:
    virtual ~TRVVideoEncoderPlginDelegate() = default;
    virtual void videoEncodeFrame(const std::shared_ptr<TRVVideoFrame>& frame) = 0;
};

class TRVEncoderPlginDelegate {
public:
    virtual ~TRVEncoderPlginDelegate() = default;
    virtual void setDelegate(std::weak_ptr<TRVVideoEncoderPlginDelegate> delegate) = 0;
    // The result is only logged.
    virtual int32_t setupVideoParaCtx(const std::shared_ptr<TRVVideoEncodeParam>& param) = 0;
    virtual void encodeFrame(const std::shared_ptr<TRVI420Frame>& frame, uint64_t timeStamp, bool keyFrame) = 0;
    virtual void setVideoRate(uint32_t bitrate, uint32_t framerate) = 0;
    virtual bool resetCompressionSession() = 0;
    virtual void setVideoEncodeParam(const std::shared_ptr<TRVVideoEncodeParam>& param) = 0;
};
