/*
 * Opens a V4L2 camera or a lavfi source through libavformat and decodes its pictures one at a
 * time. open loads libavdevice on first use, builds the input URL and options, finds the video
 * stream and opens its decoder. read then alternates between taking decoded frames and feeding
 * packets until a picture is ready, and paces lavfi sources to the requested rate.
 * AVCaptureListCameraNodes lists V4L2 devices through the same lazily loaded library.
 */
#include "Platform/AVFoundation/AVCaptureFrameSource.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/macros.h>
}

namespace {

// Builds an error in the capture domain. A negative libav code appends its text after a colon, as
// in "Cannot open camera <url>: <error text>".
NSErrorPtr captureError(long code, const std::string& text, int averror = 0) {
    std::string description = text;
    if (averror < 0) {
        char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(averror, buffer, sizeof(buffer));
        description += std::string(": ") + buffer;
    }
    return NSError::make(AVFoundationErrorDomain, code, description);
}

// libavdevice pulls some seventy libraries in with it: it is loaded when a camera is first listed
// or opened, so that pushes without a camera do not pay for loading and relocating them. It stays
// loaded for the process (its devices are registered with libavformat).
struct AVDeviceLibrary {
    decltype(&avdevice_list_input_sources) listInputSources = nullptr;
    decltype(&avdevice_free_list_devices) freeListDevices = nullptr;
};

const AVDeviceLibrary& avdeviceLibrary() {
    // A function-local static, so the library is loaded once and every later call returns the same
    // result, including that of a failed load.
    static const AVDeviceLibrary library = [] {
        AVDeviceLibrary loaded;
        void* handle = dlopen("libavdevice.so." AV_STRINGIFY(LIBAVDEVICE_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return loaded;  // no device registered: every camera is missing
        auto registerAll = reinterpret_cast<decltype(&avdevice_register_all)>(dlsym(handle, "avdevice_register_all"));
        loaded.listInputSources =
            reinterpret_cast<decltype(&avdevice_list_input_sources)>(dlsym(handle, "avdevice_list_input_sources"));
        loaded.freeListDevices =
            reinterpret_cast<decltype(&avdevice_free_list_devices)>(dlsym(handle, "avdevice_free_list_devices"));
        // Registration makes the devices known to libavformat, which lets av_find_input_format
        // find "video4linux2" and "lavfi".
        if (registerAll) registerAll();
        return loaded;
    }();
    return library;
}

} // namespace

std::vector<AVCaptureCameraNode> AVCaptureListCameraNodes() {
    const AVDeviceLibrary& avdevice = avdeviceLibrary();
    std::vector<AVCaptureCameraNode> nodes;
    // Without the library or either symbol, the list is empty rather than an error.
    if (!avdevice.listInputSources || !avdevice.freeListDevices) return nodes;
    const AVInputFormat* v4l2 = av_find_input_format("video4linux2");
    AVDeviceInfoList* list = nullptr;
    if (v4l2 && avdevice.listInputSources(v4l2, nullptr, nullptr, &list) >= 0 && list) {
        for (int i = 0; i < list->nb_devices; ++i) {
            const AVDeviceInfo& info = *list->devices[i];
            // Null names or descriptions become empty strings.
            nodes.push_back({info.device_name ? info.device_name : "",
                             info.device_description ? info.device_description : ""});
        }
    }
    // Called even when listing failed and list is still null.
    avdevice.freeListDevices(&list);
    return nodes;
}

std::unique_ptr<AVCaptureFrameSource> AVCaptureFrameSource::open(const AVCaptureDeviceSource& source, int width,
                                                                 int height, double fps, NSErrorPtr* error) {
    // Loads and registers libavdevice before av_find_input_format below needs its devices.
    avdeviceLibrary();
    auto self = std::make_unique<AVCaptureFrameSource>(Passkey{});
    self->source_ = source;
    self->width_ = width;
    self->height_ = height;
    // A non-positive rate falls back to 30. The options take a whole rate, so 29.97 asks for 30.
    self->fps_ = fps > 0 ? fps : 30;
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const std::string rate = std::to_string(static_cast<int>(std::lround(self->fps_)));

    const AVInputFormat* input = nullptr;
    std::string url;
    AVDictionary* options = nullptr;
    if (source.format == "v4l2") {
        input = av_find_input_format("video4linux2");
        url = source.url;
        av_dict_set(&options, "video_size", size.c_str(), 0);
        av_dict_set(&options, "framerate", rate.c_str(), 0);
    } else {
        input = av_find_input_format("lavfi");
        // The size and rate go to the chain's first filter, after any options it has.
        const std::string chain = source.url.empty() ? std::string("testsrc2") : source.url;
        // The chain is split at its first comma. For example, "color=c=black,drawbox=..." at
        // 640x480 and 30 fps becomes "color=c=black:size=640x480:rate=30,drawbox=...", and the
        // default becomes "testsrc2=size=640x480:rate=30".
        const size_t comma = std::min(chain.find(','), chain.size());
        std::string head = chain.substr(0, comma);
        head += (head.find('=') == std::string::npos ? "=" : ":") + std::string("size=") + size + ":rate=" + rate;
        url = head + chain.substr(comma);
        // Only lavfi is paced; a V4L2 camera delivers at its own rate.
        self->paced_ = true;
    }
    if (!input) {
        if (error) *error = captureError(AVErrorDeviceNotConnected, "No capture input for " + source.format);
        return nullptr;
    }
    // On failure avformat_open_input frees the context and nulls format_, so the destructor has
    // nothing left to close.
    int status = avformat_open_input(&self->format_, url.c_str(), input, &options);
    av_dict_free(&options);
    if (status < 0) {
        if (error) *error = captureError(AVErrorDeviceNotConnected, "Cannot open camera " + url, status);
        return nullptr;
    }
    status = avformat_find_stream_info(self->format_, nullptr);
    // A non-negative status is the index of the best video stream.
    if (status >= 0) status = av_find_best_stream(self->format_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (status < 0) {
        if (error) *error = captureError(AVErrorUnknown, "No picture from camera " + url, status);
        return nullptr;
    }
    self->streamIndex_ = status;
    const AVCodecParameters* parameters = self->format_->streams[status]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    self->decoder_ = codec ? avcodec_alloc_context3(codec) : nullptr;
    // A missing decoder or context becomes ENOMEM, so the shared error path below reports it.
    status = self->decoder_ ? avcodec_parameters_to_context(self->decoder_, parameters) : AVERROR(ENOMEM);
    if (status >= 0) status = avcodec_open2(self->decoder_, codec, nullptr);
    self->packet_ = av_packet_alloc();
    self->frame_ = av_frame_alloc();
    // Returning here drops self, and its destructor frees whatever was already allocated.
    if (status < 0 || !self->packet_ || !self->frame_) {
        if (error) *error = captureError(AVErrorUnknown, "Cannot decode camera " + url, status);
        return nullptr;
    }
    // The pacing schedule starts when the source opens.
    self->start_ = std::chrono::steady_clock::now();
    return self;
}

AVCaptureFrameSource::~AVCaptureFrameSource() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&decoder_);
    avformat_close_input(&format_);
}

// Tries to take a decoded frame first. EAGAIN means the decoder needs more input, so one packet is
// read and sent, and the loop tries again. Packets of other streams are dropped unsent.
const AVFrame* AVCaptureFrameSource::read(NSErrorPtr* error) {
    for (;;) {
        // The previous picture is released here, which is why a returned frame stays valid only
        // until the next read.
        av_frame_unref(frame_);
        int status = avcodec_receive_frame(decoder_, frame_);
        if (status >= 0) break;
        if (status != AVERROR(EAGAIN)) {
            if (error) *error = captureError(AVErrorUnknown, "Camera decode failed", status);
            return nullptr;
        }
        status = av_read_frame(format_, packet_);
        if (status < 0) {
            if (error) *error = captureError(AVErrorDeviceNotConnected, "Camera read failed", status);
            return nullptr;
        }
        if (packet_->stream_index == streamIndex_) status = avcodec_send_packet(decoder_, packet_);
        av_packet_unref(packet_);
        // EAGAIN from sending is tolerated, and the loop goes back to receiving.
        if (status < 0 && status != AVERROR(EAGAIN)) {
            if (error) *error = captureError(AVErrorUnknown, "Camera decode failed", status);
            return nullptr;
        }
    }
    if (paced_) {
        // A camera delivers each picture when its period has passed.
        const auto due = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(static_cast<double>(frameIndex_) / fps_));
        // Frame n is due n/fps seconds after start: at 30 fps, frame 45 is due 1.5 s in.
        ++frameIndex_;
        const auto now = std::chrono::steady_clock::now();
        if (due > now) {
            std::this_thread::sleep_until(due);
        } else if (now - due > std::chrono::seconds(1)) {
            // A reader that fell far behind starts a new schedule instead of bursting.
            start_ = now;
            // The frame just returned counts as index 0 of the new schedule, so the next one is
            // due one period from now.
            frameIndex_ = 1;
        }
    }
    return frame_;
}
