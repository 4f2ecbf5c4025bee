/*
 * Converts 16-bit interleaved PCM between two rates or channel counts. make() checks both formats,
 * then either leaves the converter as a plain copy (same rate and channel count) or sets up a
 * libswresample context with the default layouts for the two channel counts. Callers size their
 * input with inputFramesFor() and then call convert(); with a context, output that does not fit
 * stays buffered in the library for the next call.
 */
#include "Platform/AudioToolbox/PcmResampler.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

bool PcmIsInt16Interleaved(const AudioStreamBasicDescription& d) {
    const AudioFormatFlags f = d.mFormatFlags;
    // mBytesPerFrame must be exactly two bytes per channel, so padded frames are refused, and only
    // 1 to 8 channels pass.
    return d.mFormatID == kAudioFormatLinearPCM && d.mSampleRate > 0 && (f & kAudioFormatFlagIsSignedInteger) &&
           !(f & (kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsNonInterleaved)) &&
           d.mBitsPerChannel == 16 && d.mChannelsPerFrame >= 1 && d.mChannelsPerFrame <= 8 &&
           d.mBytesPerFrame == 2 * d.mChannelsPerFrame && d.mFramesPerPacket == 1;
}

std::unique_ptr<PcmResampler> PcmResampler::make(const AudioStreamBasicDescription& in,
                                                 const AudioStreamBasicDescription& out) {
    if (!PcmIsInt16Interleaved(in) || !PcmIsInt16Interleaved(out)) return nullptr;
    std::unique_ptr<PcmResampler> r(new PcmResampler);
    r->inChannels_ = in.mChannelsPerFrame;
    r->outChannels_ = out.mChannelsPerFrame;
    // Set before the pass-through return as well, but only inputFramesFor() reads it, and only
    // when there is a context. For 24000 Hz in and 48000 Hz out it is 2.
    r->ratio_ = out.mSampleRate / in.mSampleRate;
    if (in.mSampleRate == out.mSampleRate && in.mChannelsPerFrame == out.mChannelsPerFrame) return r;
    AVChannelLayout inLayout;
    AVChannelLayout outLayout;
    av_channel_layout_default(&inLayout, static_cast<int>(in.mChannelsPerFrame));
    av_channel_layout_default(&outLayout, static_cast<int>(out.mChannelsPerFrame));
    SwrContext* swr = nullptr;
    const int made = swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_S16, static_cast<int>(out.mSampleRate),
                                         &inLayout, AV_SAMPLE_FMT_S16, static_cast<int>(in.mSampleRate), 0, nullptr);
    // Both layouts are released whether or not the call succeeded, so neither return path leaks
    // them.
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (made < 0 || !swr || swr_init(swr) < 0) {
        swr_free(&swr);
        return nullptr;
    }
    r->swr_ = swr;
    return r;
}

PcmResampler::~PcmResampler() { swr_free(&swr_); }

uint32_t PcmResampler::inputFramesFor(uint32_t outFrames) const {
    if (!swr_) return outFrames;
    // This is the number of output frames the context would yield with no new input. For example,
    // with ratio 2, 480 frames wanted and 80 buffered, the answer is ceil(400 / 2) = 200 input
    // frames; with 480 or more buffered, none are needed.
    const int64_t buffered = swr_get_out_samples(swr_, 0);
    if (buffered >= outFrames) return 0;
    return static_cast<uint32_t>(std::ceil(static_cast<double>(outFrames - buffered) / ratio_));
}

int PcmResampler::convert(const int16_t* in, uint32_t inFrames, int16_t* out, uint32_t outCapacity) {
    if (!swr_) {
        const uint32_t n = inFrames < outCapacity ? inFrames : outCapacity;
        // memmove allows the buffers to overlap. The size uses inChannels_, which equals the
        // output channel count whenever there is no context.
        if (n && in != out) std::memmove(out, in, static_cast<size_t>(n) * inChannels_ * sizeof(int16_t));
        return static_cast<int>(n);
    }
    const uint8_t* inPlanes[1] = {reinterpret_cast<const uint8_t*>(in)};
    uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(out)};
    // A null input would flush the resampler; an empty feed passes a valid pointer with 0 frames.
    static const int16_t kNothing[8] = {};
    if (!in) inPlanes[0] = reinterpret_cast<const uint8_t*>(kNothing);
    return swr_convert(swr_, outPlanes, static_cast<int>(outCapacity), inPlanes, static_cast<int>(inFrames));
}
