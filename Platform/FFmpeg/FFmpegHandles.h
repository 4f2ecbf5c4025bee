#pragma once
// Owning handles for the FFmpeg objects the stand-ins, the recorder and the encoders keep: each
// is freed by the call FFmpeg pairs with its allocation. The FFmpeg headers stay out of the
// headers that hold these handles.

#include <memory>

struct AVAudioFifo;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;
struct SwsContext;

struct AVCodecContextDeleter {
    void operator()(AVCodecContext* context) const;
};
struct AVFrameDeleter {
    void operator()(AVFrame* frame) const;
};
struct AVPacketDeleter {
    void operator()(AVPacket* packet) const;
};
struct SwrContextDeleter {
    void operator()(SwrContext* context) const;
};
struct SwsContextDeleter {
    void operator()(SwsContext* context) const;
};
struct AVAudioFifoDeleter {
    void operator()(AVAudioFifo* fifo) const;
};
// An input opened with avformat_open_input. Output contexts close their own I/O first and keep
// their own deleters.
struct AVFormatInputDeleter {
    void operator()(AVFormatContext* context) const;
};

using AVCodecContextPtr = std::unique_ptr<AVCodecContext, AVCodecContextDeleter>;
using AVFramePtr = std::unique_ptr<AVFrame, AVFrameDeleter>;
using AVPacketPtr = std::unique_ptr<AVPacket, AVPacketDeleter>;
using SwrContextPtr = std::unique_ptr<SwrContext, SwrContextDeleter>;
using SwsContextPtr = std::unique_ptr<SwsContext, SwsContextDeleter>;
using AVAudioFifoPtr = std::unique_ptr<AVAudioFifo, AVAudioFifoDeleter>;
using AVFormatInputPtr = std::unique_ptr<AVFormatContext, AVFormatInputDeleter>;
