#pragma once
// The sample application's own media: a moving picture (colour bars sliding sideways with a
// frame counter strip) and a 440 Hz tone, handed to the capture object as external video and
// PCM at the pace of a real camera and microphone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "Platform/Dispatch/Dispatch.h"

class QZMediaCapture;

class QZPushTestSource {
public:
    // width x height at fps when video is wanted; 1024-sample blocks of 16-bit mono PCM at
    // sampleRate when audio is wanted.
    QZPushTestSource(std::weak_ptr<QZMediaCapture> capture, bool video, bool audio, int width, int height, int fps,
                     int sampleRate);
    ~QZPushTestSource();
    QZPushTestSource(const QZPushTestSource&) = delete;
    QZPushTestSource& operator=(const QZPushTestSource&) = delete;

    void start();
    // Returns once no frame is being handed over.
    void stop();

private:
    void tick();
    void sendFrame(const std::shared_ptr<QZMediaCapture>& capture, int64_t number);
    void sendAudio(const std::shared_ptr<QZMediaCapture>& capture);

    const std::weak_ptr<QZMediaCapture> capture_;
    const bool video_;
    const bool audio_;
    const int width_;
    const int height_;
    const int fps_;
    const int sampleRate_;
    const dispatch_queue_t queue_;
    dispatch_source_t timer_;
    std::chrono::steady_clock::time_point start_;
    // Queue only.
    int64_t frames_ = 0;
    int64_t blocks_ = 0;
    int64_t toneSample_ = 0;
};
