#pragma once
// Settings of one local MP4 recording: the video size, bit rate and key-frame interval, and the
// audio format the AAC track is encoded in.

#include <cstdint>

class TRVMp4RecorderParam {
public:
    static constexpr int32_t kDefaultAudioSampleRate = 44100;
    static constexpr int32_t kDefaultAudioChannels = 1;
    static constexpr int32_t kDefaultAudioBitrate = 64000;

    void setVideoDimens(int32_t width, int32_t height) {
        videoWidth_ = width;
        videoHeight_ = height;
    }
    int32_t videoWidth() const { return videoWidth_; }
    int32_t videoHeight() const { return videoHeight_; }
    // Bits per second.
    void setVideoBitrate(int32_t bitrate) { videoBitrate_ = bitrate; }
    int32_t videoBitrate() const { return videoBitrate_; }
    // Frames from one key frame to the next.
    void setVideoFrameInterval(int32_t interval) { videoFrameInterval_ = interval; }
    int32_t videoFrameInterval() const { return videoFrameInterval_; }
    // Kept for the caller; the recording does not depend on it.
    void setMode(int32_t mode) { mode_ = mode; }
    int32_t mode() const { return mode_; }

    void setAudioSampleRate(int32_t rate) { audioSampleRate_ = rate; }
    int32_t audioSampleRate() const { return audioSampleRate_; }
    void setAudioChannels(int32_t channels) { audioChannels_ = channels; }
    int32_t audioChannels() const { return audioChannels_; }
    void setAudioBitrate(int32_t bitrate) { audioBitrate_ = bitrate; }
    int32_t audioBitrate() const { return audioBitrate_; }

private:
    int32_t videoWidth_ = 0;
    int32_t videoHeight_ = 0;
    int32_t videoBitrate_ = 0;
    int32_t videoFrameInterval_ = 15;
    int32_t mode_ = 0;
    int32_t audioSampleRate_ = kDefaultAudioSampleRate;
    int32_t audioChannels_ = kDefaultAudioChannels;
    int32_t audioBitrate_ = kDefaultAudioBitrate;
};
