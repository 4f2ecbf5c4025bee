#pragma once
// A media file as the sample application's source: its video and audio are decoded with
// libavcodec, the picture scaled to the push size (NV12), the sound resampled to 16-bit mono PCM
// at the push's sample rate, and both handed to the capture object at the pace of their
// presentation times, from the start again at the end of the file. A picture of another aspect
// ratio is cut to the push's (aspect fill, as the video module's default scale mode), not squashed.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Dispatch/Dispatch.h"

class QZMediaCapture;

class QZPushFileSource {
    struct Passkey {};

public:
    // Null, with a reason in *error, when the path is not a regular file or the file holds no
    // decodable stream of the wanted media.
    static std::unique_ptr<QZPushFileSource> open(const std::string& path, bool wantVideo, bool wantAudio, int width,
                                                  int height, int sampleRate, std::string* error);
    explicit QZPushFileSource(Passkey);
    ~QZPushFileSource();
    QZPushFileSource(const QZPushFileSource&) = delete;
    QZPushFileSource& operator=(const QZPushFileSource&) = delete;

    bool hasVideo() const;
    bool hasAudio() const;
    void start(std::weak_ptr<QZMediaCapture> capture);
    void stop();

    struct Decoder;

private:
    static void keepDecodableStreams(Decoder& decoder);
    void run(std::weak_ptr<QZMediaCapture> capture);

    std::unique_ptr<Decoder> decoder_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool started_ = false;
    dispatch_queue_t queue_ = dispatch_queue_create("com.zembrix.qzpush.fileSource");
};
