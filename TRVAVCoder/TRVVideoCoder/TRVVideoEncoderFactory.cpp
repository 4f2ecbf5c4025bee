/*
 * Builds the standard factory, in which each maker wraps one concrete encoder's constructor and
 * returns it as a shared TRVVideoOriginEncoder. The version reader parses the device's system
 * version string as a number.
 */
#include "TRVAVCoder/TRVVideoCoder/TRVVideoEncoderFactory.h"

#include <cstdlib>

#include "Platform/UIKit/UIDevice.h"
#include "TRVAVCoder/TRVVideoCoder/TRVExternalH264Encoder.h"
#include "TRVAVCoder/TRVVideoCoder/TRVVideoH264Encoder.h"
#include "TRVAVCoder/TRVVideoCoder/TRVVideoHWEncoder.h"

TRVVideoEncoderFactory TRVVideoEncoderFactory::standard() {
    TRVVideoEncoderFactory factory;
    factory.makeInternalEncoder = [](const std::shared_ptr<TRVVideoEncodeParam>& param) {
        // The software encoder is made deferred, so its OpenH264 session opens only when the
        // encoder first becomes active.
        return std::shared_ptr<TRVVideoOriginEncoder>(TRVVideoH264Encoder::deferredWithVideoParaCtx(param));
    };
    factory.makeExternalEncoder = [](const std::shared_ptr<TRVVideoEncodeParam>& param) {
        return std::shared_ptr<TRVVideoOriginEncoder>(TRVExternalH264Encoder::initWithVideoParaCtx(param));
    };
    factory.makeHardwareEncoder = [](const std::shared_ptr<TRVVideoEncodeParam>& param) {
        return std::shared_ptr<TRVVideoOriginEncoder>(TRVVideoHWEncoder::initWithVideoParaCtx(param));
    };
    // strtod reads only the leading number: "9.3.5" gives 9.3, and a string with no number gives
    // 0.
    factory.systemVersion = [] { return std::strtod(UIDevice::currentDevice()->systemVersion().c_str(), nullptr); };
    return factory;
}
