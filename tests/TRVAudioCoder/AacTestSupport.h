#pragma once
// Helpers of the AAC tests: a PCM tone, the AAC configuration bytes the push engine announces in
// its sequence header, and a libavcodec decode of raw access units with those bytes.

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "LiveStreaming/src/FlvTagBuilder.h"
#include "LiveStreaming/src/nMediaCommon.h"

namespace trv::test {

// Mono 16-bit PCM: a sine of `hz` at half scale, `samples` long, starting at sample `offset`.
inline std::vector<uint8_t> sinePCM(size_t samples, double hz = 440.0, size_t offset = 0, double rate = 44100.0) {
    std::vector<uint8_t> pcm(samples * 2);
    for (size_t i = 0; i < samples; ++i) {
        const auto v = static_cast<int16_t>(std::lround(16383.0 * std::sin(2.0 * M_PI * hz * double(i + offset) / rate)));
        pcm[2 * i] = static_cast<uint8_t>(v & 0xFF);
        pcm[2 * i + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
    }
    return pcm;
}

inline int16_t sampleAt(const std::vector<uint8_t>& pcm, size_t i) {
    return static_cast<int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
}

// The two AudioSpecificConfig bytes of the engine's AAC sequence header, derived the way the engine
// derives them: from the ADTS header it puts in front of every raw access unit.
inline std::vector<uint8_t> engineAacConfig() {
    uint8_t adts[7 + 8] = {};
    addADTStoPacket(adts, 8);
    const AudioSpecificConfig config = gen_config(adts);
    uint8_t body[4] = {};
    FlvTagBuilder::aacSequenceHeader(body, gen_audio_tag_header(config), config.profile, config.sampling_index,
                                     config.channel);
    return {body[2], body[3]};
}

struct DecodeResult {
    bool opened = false;
    int errors = 0;                 // access units the decoder refused
    int channels = 0;
    int sampleRate = 0;
    std::string profile;
    std::vector<float> samples;     // first channel
};

// Decodes raw access units (no ADTS) with the given AudioSpecificConfig.
inline DecodeResult decodeAAC(const std::vector<std::vector<uint8_t>>& units, const std::vector<uint8_t>& config) {
    DecodeResult result;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(config.begin(), config.end(), context->extradata);
    context->extradata_size = static_cast<int>(config.size());
    if (avcodec_open2(context, codec, nullptr) < 0) {
        avcodec_free_context(&context);
        return result;
    }
    result.opened = true;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (const auto& unit : units) {
        if (unit.empty()) continue;
        av_new_packet(packet, static_cast<int>(unit.size()));
        std::copy(unit.begin(), unit.end(), packet->data);
        if (avcodec_send_packet(context, packet) < 0) ++result.errors;
        av_packet_unref(packet);
        while (avcodec_receive_frame(context, frame) == 0) {
            result.channels = frame->ch_layout.nb_channels;
            result.sampleRate = frame->sample_rate;
            const auto* data = reinterpret_cast<const float*>(frame->extended_data[0]);
            result.samples.insert(result.samples.end(), data, data + frame->nb_samples);
            av_frame_unref(frame);
        }
    }
    const char* name = avcodec_profile_name(AV_CODEC_ID_AAC, context->profile);
    result.profile = name ? name : "";
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return result;
}

// Signal-to-noise ratio (dB) of `decoded` against `pcm` delayed by `delay` samples, over
// [from, to) of the input.
inline double snrDb(const std::vector<float>& decoded, const std::vector<uint8_t>& pcm, size_t delay, size_t from,
                    size_t to) {
    double signal = 0;
    double noise = 0;
    for (size_t i = from; i < to && i + delay < decoded.size(); ++i) {
        const double reference = sampleAt(pcm, i) / 32768.0;
        const double error = decoded[i + delay] - reference;
        signal += reference * reference;
        noise += error * error;
    }
    return 10.0 * std::log10(signal / std::max(noise, 1e-12));
}

}  // namespace trv::test
