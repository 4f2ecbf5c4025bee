/*
 * Breaks H.264 streams into NAL units and checks them with libavcodec. The splitters accept Annex
 * B start codes or 4-byte big-endian length prefixes and record each unit's type from the low five
 * bits of its first byte. ToAnnexB joins units back together with 4-byte start codes.
 * H264TestDecoder sends each Annex B buffer as one packet, drains every frame it yields, and
 * counts frames and errors along with the last frame's size.
 */
#include "tests/support/h264/H264TestDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace trv::test {

std::vector<NalUnit> SplitAnnexB(const std::vector<uint8_t>& data) {
    std::vector<NalUnit> units;
    const size_t n = data.size();
    size_t i = 0;
    auto startCodeAt = [&](size_t p) -> size_t {
        // A 3-byte code is tried first; at 00 00 00 01 that check fails on the third byte, and the
        // 4-byte check matches.
        if (p + 3 <= n && data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1) return 3;
        if (p + 4 <= n && data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 0 && data[p + 3] == 1) return 4;
        return 0;
    };
    while (i < n && !startCodeAt(i)) ++i;
    while (i < n) {
        i += startCodeAt(i);
        size_t end = i;
        while (end < n && !startCodeAt(end)) ++end;
        // Bytes before the first start code are skipped, and empty units between adjacent codes
        // are dropped. Input without any start code yields no units. A header byte of 0x67 gives
        // type 7 (SPS).
        if (end > i) units.push_back(NalUnit{data[i] & 0x1f, std::vector<uint8_t>(data.begin() + i, data.begin() + end)});
        i = end;
    }
    return units;
}

std::vector<NalUnit> SplitLengthPrefixed(const uint8_t* data, size_t size) {
    std::vector<NalUnit> units;
    size_t i = 0;
    while (i < size) {
        if (size - i < 4) return {};
        // Big-endian length: 00 00 00 02 followed by 67 42 gives one 2-byte unit of type 7.
        const size_t len = (size_t(data[i]) << 24) | (size_t(data[i + 1]) << 16) | (size_t(data[i + 2]) << 8) | data[i + 3];
        i += 4;
        // A truncated prefix, a zero length or a length past the end discards the whole result,
        // not only the bad unit.
        if (len == 0 || len > size - i) return {};
        units.push_back(NalUnit{data[i] & 0x1f, std::vector<uint8_t>(data + i, data + i + len)});
        i += len;
    }
    return units;
}

std::vector<uint8_t> ToAnnexB(const std::vector<NalUnit>& units) {
    std::vector<uint8_t> out;
    for (const auto& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.bytes.begin(), u.bytes.end());
    }
    return out;
}

int SpsProfile(const std::vector<NalUnit>& units) {
    for (const auto& u : units)
        if (u.type == 7 && u.bytes.size() > 1) return u.bytes[1];
    return -1;
}

struct H264TestDecoder::Impl {
    AVCodecContext* ctx = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
};

H264TestDecoder::H264TestDecoder() : impl_(std::make_unique<Impl>()) {
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    impl_->ctx = avcodec_alloc_context3(codec);
    impl_->ctx->thread_count = 1;
    // Single-threaded, and AV_EF_EXPLODE makes the decoder fail on bitstream errors instead of
    // concealing them.
    impl_->ctx->err_recognition = AV_EF_EXPLODE;
    avcodec_open2(impl_->ctx, codec, nullptr);
    impl_->packet = av_packet_alloc();
    impl_->frame = av_frame_alloc();
}

H264TestDecoder::~H264TestDecoder() {
    av_frame_free(&impl_->frame);
    av_packet_free(&impl_->packet);
    avcodec_free_context(&impl_->ctx);
}

bool H264TestDecoder::decode(const std::vector<uint8_t>& annexB) {
    if (av_new_packet(impl_->packet, static_cast<int>(annexB.size())) < 0) return false;
    std::copy(annexB.begin(), annexB.end(), impl_->packet->data);
    const int r = avcodec_send_packet(impl_->ctx, impl_->packet);
    // The packet's data is freed after each send, so the one packet is reused on every call.
    av_packet_unref(impl_->packet);
    if (r < 0) {
        ++errors_;
        return false;
    }
    receive();
    return true;
}

void H264TestDecoder::flush() {
    // A null packet puts the decoder into draining, so receive gets the frames still held until
    // AVERROR_EOF.
    avcodec_send_packet(impl_->ctx, nullptr);
    receive();
}

void H264TestDecoder::receive() {
    for (;;) {
        const int r = avcodec_receive_frame(impl_->ctx, impl_->frame);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
        if (r < 0) {
            ++errors_;
            return;
        }
        // A frame flagged with decode errors counts both as an error and as a frame.
        if (impl_->frame->decode_error_flags) ++errors_;
        ++frames_;
        width_ = impl_->frame->width;
        height_ = impl_->frame->height;
        av_frame_unref(impl_->frame);
    }
}

} // namespace trv::test
