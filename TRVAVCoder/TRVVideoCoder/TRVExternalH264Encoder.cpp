/*
 * Adapts a registered H.264 plug-in to the video encoder interface. Creation makes one plug-in
 * instance, sets the adapter as its output delegate and passes it the parameters. Each sample
 * buffer is first checked for a size change, which updates the scale under mutex_. It is then
 * converted to I420 at that scale and handed to the plug-in with any pending key-frame request.
 * Encoded frames come back through videoEncodeFrame.
 */
#include "TRVAVCoder/TRVVideoCoder/TRVExternalH264Encoder.h"

#include "TRVAVCoder/TRVVideoCoder/TRVPlginManager.h"
#include "TRVAVCoder/TRVVideoCoder/TRVYUVConverter.h"
#include "TRVBasicModuleFramework/TRVLogger.h"

TRVExternalH264Encoder::TRVExternalH264Encoder(std::shared_ptr<TRVVideoEncodeParam> param)
    : TRVVideoOriginEncoder(std::move(param)) {}

bool TRVExternalH264Encoder::isExist() {
    return static_cast<bool>(TRVPlginManager::sharedManager()->getH264EncodePluginClass());
}

std::shared_ptr<TRVExternalH264Encoder> TRVExternalH264Encoder::initWithVideoParaCtx(
    std::shared_ptr<TRVVideoEncodeParam> param) {
    // Constructed with new because the constructor is private; owning the object in a shared_ptr
    // before calling weak_from_this is what makes that weak pointer non-empty.
    std::shared_ptr<TRVExternalH264Encoder> encoder(new TRVExternalH264Encoder(param));
    if (param) {
        // Seeding the size from the parameters means the first frame finds no change and keeps
        // scale 1.
        encoder->encodeWidth_ = param->width;
        encoder->encodeHeight_ = param->height;
    }
    if (auto pluginClass = TRVPlginManager::sharedManager()->getH264EncodePluginClass()) {
        encoder->externalEncoder_ = pluginClass();
        if (encoder->externalEncoder_) {
            encoder->externalEncoder_->setDelegate(encoder->weak_from_this());
            const int32_t result = encoder->externalEncoder_->setupVideoParaCtx(param);
            encoder->logOut("setup external h264 Encoder result is " + std::to_string(result));
        }
    }
    return encoder;
}

float TRVExternalH264Encoder::scale() const {
    std::lock_guard lock(mutex_);
    return scale_;
}

void TRVExternalH264Encoder::encodeSampleBuffer(const CMSampleBufferRef& sampleBuffer, uint64_t timeStamp) {
    if (!externalEncoder_) return;
    checkResetEncodersWithSampleBuffer(sampleBuffer);
    auto picture = TRVYUVConverter::pixelBufferToI420(sampleBuffer, 0.0f, scale(), 0);
    // The request flag is read for each frame and cleared once the plug-in has the picture.
    externalEncoder_->encodeFrame(picture, timeStamp, forceKeyFrame_.load());
    forceKeyFrame_.store(false);
}

void TRVExternalH264Encoder::checkResetEncodersWithSampleBuffer(const CMSampleBufferRef& sampleBuffer) {
    const auto param = videoEncodeParam();
    if (!param) return;
    // Held only for the comparison and update; scale() takes it again after this returns, and
    // std::mutex is not recursive.
    std::lock_guard lock(mutex_);
    if (param->width == encodeWidth_ && param->height == encodeHeight_) return;
    encodeWidth_ = param->width;
    encodeHeight_ = param->height;
    CVImageBufferRef image = CMSampleBufferGetImageBuffer(sampleBuffer);
    const size_t pictureWidth =
        CVPixelBufferIsPlanar(image) ? CVPixelBufferGetWidthOfPlane(image, 0) : CVPixelBufferGetWidth(image);
    // No picture to measure: keep the last scale rather than divide by zero.
    if (pictureWidth > 0) scale_ = static_cast<float>(encodeWidth_) / static_cast<float>(pictureWidth);
}

void TRVExternalH264Encoder::nextFrameForceIFrame() { forceKeyFrame_.store(true); }

void TRVExternalH264Encoder::setVideoRate(uint32_t bitrate, uint32_t framerate) {
    if (externalEncoder_) externalEncoder_->setVideoRate(bitrate, framerate);
}

bool TRVExternalH264Encoder::resetCompressionSession() {
    return externalEncoder_ ? externalEncoder_->resetCompressionSession() : true;
}

void TRVExternalH264Encoder::setVideoEncodeParam(std::shared_ptr<TRVVideoEncodeParam> param) {
    // The base keeps the parameters that checkResetEncodersWithSampleBuffer compares against; the
    // plug-in gets the same object.
    TRVVideoOriginEncoder::setVideoEncodeParam(param);
    if (externalEncoder_) externalEncoder_->setVideoEncodeParam(param);
}

void TRVExternalH264Encoder::videoEncodeFrame(const std::shared_ptr<TRVVideoFrame>& frame) {
    if (auto receiver = delegate()) receiver->videoEncodeFrame(frame);
}

void TRVExternalH264Encoder::logOut(const std::string& line) {
    // The set-up line comes before the encode manager has become the log delegate.
    if (auto receiver = logDelegate()) {
        receiver->videoDDLog(line);
    } else {
        QZLogInfo("%s", line.c_str());
    }
}
