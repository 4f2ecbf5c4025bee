#pragma once
// The sample application's own media: a moving, detailed test picture (QZPushTestPattern) and a
// 440 Hz tone, handed to the capture object as external video and
// PCM at the pace of a real camera and microphone: the source wakes when the next picture or
// audio block is due (not on a fixed tick) and draws each picture into a buffer from a pool.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "apps/qzpush/QZPushTestPattern.h"
#include "Platform/CoreMedia/CMFormatDescription.h"
#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "Platform/CoreVideo/CVPixelBufferPool.h"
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
    // Monotonic time at which the next audio block or picture is due.
    uint64_t nextDueNs() const;
    void sendFrame(const std::shared_ptr<QZMediaCapture>& capture, int64_t number);
    void sendAudio(const std::shared_ptr<QZMediaCapture>& capture);
    CMSampleBufferRef makePicture(int64_t number);

    const std::weak_ptr<QZMediaCapture> capture_;
    const bool video_;
    const bool audio_;
    const int width_;
    const int height_;
    const int fps_;
    const int sampleRate_;
    const dispatch_queue_t queue_;
    dispatch_source_t timer_;
    uint64_t startNs_ = 0;
    // Queue only.
    int64_t frames_ = 0;
    int64_t blocks_ = 0;
    int64_t toneSample_ = 0;
    CVPixelBufferPoolRef pool_;
    CMVideoFormatDescriptionRef format_;
    std::vector<int16_t> samples_;
    QZPushTestPattern pattern_;
};
