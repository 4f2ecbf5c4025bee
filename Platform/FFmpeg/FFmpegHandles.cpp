/*
 * Defines the deleters behind the owning FFmpeg handles; each passes the pointer to the FFmpeg
 * call that frees that kind of object, so the handle releases it when it goes out of scope.
 */
#include "Platform/FFmpeg/FFmpegHandles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

void AVCodecContextDeleter::operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
void AVFrameDeleter::operator()(AVFrame* frame) const { av_frame_free(&frame); }
void AVPacketDeleter::operator()(AVPacket* packet) const { av_packet_free(&packet); }
void SwrContextDeleter::operator()(SwrContext* context) const { swr_free(&context); }
// sws_freeContext and av_audio_fifo_free take the pointer itself, not its address.
void SwsContextDeleter::operator()(SwsContext* context) const { sws_freeContext(context); }
void AVAudioFifoDeleter::operator()(AVAudioFifo* fifo) const { av_audio_fifo_free(fifo); }
void AVFormatInputDeleter::operator()(AVFormatContext* context) const { avformat_close_input(&context); }
