#pragma once
// The pictures of one camera at one size and rate, read through libavdevice: a V4L2 camera, or
// lavfi's moving test source ("testsrc2") built at the size and rate asked for, paced to the
// wall clock as a camera would be. Internal to the capture stand-in; one reader at a time.

#include <chrono>
#include <cstdint>
#include <memory>

#include "Platform/AVFoundation/AVCaptureDeviceSource.h"
#include "Platform/Foundation/NSError.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

class AVCaptureFrameSource {
    struct Passkey {};

public:
    // Opened and ready to read; null with *error set when the camera cannot be opened.
    static std::unique_ptr<AVCaptureFrameSource> open(const AVCaptureDeviceSource& source, int width, int height,
                                                      double fps, NSErrorPtr* error);
    explicit AVCaptureFrameSource(Passkey) {}
    ~AVCaptureFrameSource();
    AVCaptureFrameSource(const AVCaptureFrameSource&) = delete;
    AVCaptureFrameSource& operator=(const AVCaptureFrameSource&) = delete;

    // The next picture, owned by the source and valid until the next read; null with *error set
    // when the camera fails.
    const AVFrame* read(NSErrorPtr* error);

    int width() const { return width_; }
    int height() const { return height_; }
    double fps() const { return fps_; }
    const AVCaptureDeviceSource& source() const { return source_; }

private:
    AVCaptureDeviceSource source_;
    int width_ = 0;
    int height_ = 0;
    double fps_ = 0;
    bool paced_ = false;  // the test source runs as fast as it is read: pace it
    int64_t frameIndex_ = 0;
    std::chrono::steady_clock::time_point start_;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* decoder_ = nullptr;
    int streamIndex_ = -1;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
};
