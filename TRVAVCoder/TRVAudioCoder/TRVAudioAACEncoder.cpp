/*
 * Wraps libavcodec's AAC encoder. The slicer cuts incoming PCM into frameSize-byte slices, and
 * encodeBuffer turns each slice of interleaved 16-bit samples into one planar-float frame. Each
 * packet the codec returns goes through emit to the delegate as a TRVAudioFrame. The codec
 * context, frame and packet are made in aacEncodeInit and released together, so while any is
 * missing, encodeBuffer only counts a failure.
 */
#include "TRVAVCoder/TRVAudioCoder/TRVAudioAACEncoder.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "TRVBasicModuleFramework/TRVLogger.h"

namespace {
constexpr int64_t kMaxChannels = 6;
}  // namespace


std::shared_ptr<TRVAudioAACEncoder> TRVAudioAACEncoder::initWithAudioParaCtx(std::shared_ptr<TRVAudioEncodeParam> param) {
    if (!param) return nullptr;
    std::shared_ptr<TRVAudioAACEncoder> encoder(new TRVAudioAACEncoder(std::move(param)));
    // A failed setup is tried once more through resetCompressionSession; the encoder is returned
    // whether or not that second attempt succeeds.
    if (!encoder->aacEncodeInit()) encoder->resetCompressionSession();
    return encoder;
}

TRVAudioAACEncoder::TRVAudioAACEncoder(std::shared_ptr<TRVAudioEncodeParam> param)
    : TRVAudioOriginEncoder(param), slicer_(param->frameSize > 0 ? static_cast<size_t>(param->frameSize) : 0) {}

TRVAudioAACEncoder::~TRVAudioAACEncoder() { aacEncodeUnInit(); }

bool TRVAudioAACEncoder::aacEncodeInit() {
    const auto param = audioParam();
    auto fail = [this] {
        m_handle.reset();
        frame_.reset();
        packet_.reset();
        logOut("aacEncoder init failed");
        return false;
    };
    // The channel count must be 1 to 6 and the sample rate must fit in an int, since both are cast
    // to int for libavcodec below.
    if (!param || param->numOfChannels < 1 || param->numOfChannels > kMaxChannels || param->samplerate <= 0 ||
        param->samplerate > INT32_MAX || param->bitrate < 0)
        return fail();
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return fail();
    m_handle.reset(avcodec_alloc_context3(codec));
    if (!m_handle) return fail();
    m_handle->sample_fmt = AV_SAMPLE_FMT_FLTP;
    m_handle->sample_rate = static_cast<int>(param->samplerate);
    m_handle->profile = FF_PROFILE_AAC_LOW;
    m_handle->bit_rate = param->bitrate;
    av_channel_layout_default(&m_handle->ch_layout, static_cast<int>(param->numOfChannels));
    if (avcodec_open2(m_handle.get(), codec, nullptr) < 0) return fail();
    // The codec fixes the frame length (samples per channel) when it is opened, and the frame
    // buffer below is sized from it.
    frameLength_ = static_cast<uint32_t>(m_handle->frame_size);

    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!frame_ || !packet_) return fail();
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->nb_samples = m_handle->frame_size;
    frame_->sample_rate = m_handle->sample_rate;
    if (av_channel_layout_copy(&frame_->ch_layout, &m_handle->ch_layout) < 0 || av_frame_get_buffer(frame_.get(), 0) < 0)
        return fail();
    logOut("aacEncoder init success");
    return true;
}

void TRVAudioAACEncoder::aacEncodeUnInit() {
    // Resetting the failure count here is what makes resetCompressionSession start counting again
    // from 0.
    setFailedCount(0);
    frame_.reset();
    packet_.reset();
    m_handle.reset();
    logOut("aacEncoder unInit");
}

bool TRVAudioAACEncoder::resetCompressionSession() {
    aacEncodeUnInit();
    return aacEncodeInit();
}

void TRVAudioAACEncoder::encodeAudioBuffer(const std::vector<uint8_t>& pcm, uint64_t timeStamp) {
    slicer_.cut(pcm.data(), pcm.size(), [this, timeStamp](const uint8_t* slice) { encodeBuffer(slice, timeStamp); });
}

void TRVAudioAACEncoder::encodeBuffer(const uint8_t* slice, uint64_t timeStamp) {
    auto fail = [this] {
        audioEncodeError();
        logOut("aacEncoder encode failed : " + std::to_string(failedCount()));
    };
    // av_frame_make_writable is needed because the codec may still hold a reference to the buffer
    // of the frame sent before.
    if (!m_handle || !frame_ || !packet_ || !slice || av_frame_make_writable(frame_.get()) < 0) return fail();

    // One AAC frame per call: a slice longer than a frame gives its first frame, a shorter one is
    // completed with silence (the codec never reads past the slice).
    const auto channels = static_cast<size_t>(m_handle->ch_layout.nb_channels);
    const size_t frameSamples = frameLength_;
    // Example: stereo with a frameSize of 2048 bytes gives 2048 ÷ 4 = 512 sample frames, so with a
    // 1024-sample AAC frame 512 samples per plane are copied and the other 512 are set to 0.
    const size_t sliceFrames = slicer_.frameSize() / (2 * channels);
    const size_t taken = std::min(frameSamples, sliceFrames);
    frame_->nb_samples = static_cast<int>(frameSamples);
    for (size_t c = 0; c < channels; ++c) {
        auto* plane = reinterpret_cast<float*>(frame_->extended_data[c]);
        for (size_t i = 0; i < taken; ++i) {
            int16_t sample = 0;
            // The input is interleaved native-endian 16-bit PCM; dividing by 32768 maps it into
            // the range −1 up to just under 1.
            std::memcpy(&sample, slice + 2 * (i * channels + c), sizeof sample);
            plane[i] = static_cast<float>(sample) / 32768.0f;
        }
        std::fill(plane + taken, plane + frameSamples, 0.0f);
    }
    if (avcodec_send_frame(m_handle.get(), frame_.get()) < 0) return fail();

    bool delivered = false;
    for (;;) {
        const int result = avcodec_receive_packet(m_handle.get(), packet_.get());
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) break;
        if (result < 0) return fail();
        emit(packet_->data, static_cast<size_t>(packet_->size), timeStamp);
        // emit copies the packet data, so the packet can be unreferenced and reused on the next
        // receive.
        av_packet_unref(packet_.get());
        delivered = true;
    }
    // The codec keeps its first frame back: that call yields an empty access unit.
    if (!delivered) emit(nullptr, 0, timeStamp);
}

void TRVAudioAACEncoder::emit(const uint8_t* data, size_t size, uint64_t timeStamp) {
    auto frame = std::make_shared<TRVAudioFrame>();
    frame->timestamp = timeStamp;
    if (size) frame->data.assign(data, data + size);
    if (auto receiver = delegate()) receiver->audioEncodeFrame(frame);
}

void TRVAudioAACEncoder::logOut(const std::string& line) const {
    if (auto receiver = logDelegate()) receiver->externalDDLog(line);
}
