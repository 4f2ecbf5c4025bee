#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUVideoEncodeOutPut.h"

#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUVideoUtil.h"

void TRVGPUVideoEncodeOutPut::deliver(const CVPixelBufferRef& buffer, CMTime frameTime) {
    CMSampleBufferRef sample;
    CreateSampleBuffer(buffer, &sample, CMSampleTimingInfo{frameTime, frameTime, kCMTimeInvalid});
    if (!sample) return;
    if (auto receiver = encodeDelegate()) receiver->didOutputGPUImageVideoEncodeSampleBuffer(sample);
}
