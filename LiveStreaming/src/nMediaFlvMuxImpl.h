#pragma once
// Writes the push's audio and video as an FLV file with the same tag bodies the RTMP sender sends.
// Not used on the push road.

#include "LiveStreaming/src/nMediaCommon.h"
#include "LiveStreaming/src/nMediaTypes.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

class FlvMuxerImpl {
public:
    FlvMuxerImpl();
    ~FlvMuxerImpl();
    FlvMuxerImpl(const FlvMuxerImpl&) = delete;
    FlvMuxerImpl& operator=(const FlvMuxerImpl&) = delete;

    // Opens the file ("wb"); a failed open leaves no file and every later write is skipped.
    int InitFlvMuxer(const char* path, QZOutputStreamType streamType);
    // FLV header and the metadata tag.
    int StartFlvMuxer(const SVideoParamContext* video, const SAudioParamContext* audio);
    // One H.264 access unit in Annex B form with 4-byte start codes.
    int FlvMuxerVideoFrame(const uint8_t* data, uint32_t length, uint64_t timestamp, int encodeWidth, int encodeHeight,
                           int bitrate, int64_t cts, bool sei, const char* timestampText, const char* customText);
    // An ADTS-framed AAC frame as the engine builds it (length field = payload length); length is the
    // payload length, the buffer holds 7 + length bytes. A frame whose length field runs past the
    // buffer ends the walk unwritten.
    int FlvMuxerAudioFrame(const uint8_t* data, uint32_t length, uint64_t timestamp);
    int flv_sender_metadata(uint32_t timestamp, int width, int height);
    // A script-data tag holding one AMF0 string.
    int flv_sender_scriptdata(uint32_t timestamp, const char* text);
    int StopFlvMuxer();
    void ReleaseFlvMuxer();

private:
    struct FileCloser {
        void operator()(FILE* file) const;
    };
    // buffer holds [11-byte tag header][body][4-byte previous-tag size]; writes it once.
    void writeTag(std::vector<uint8_t>& buffer, uint8_t type, size_t bodySize, uint32_t timestamp);

    std::mutex mutex_;
    std::unique_ptr<FILE, FileCloser> file_;
    bool hasVideo_ = false;
    bool hasAudio_ = false;
    uint32_t audioSequenceHeaderWritten_ = 0;
    uint32_t videoSequenceHeaderWritten_ = 0;
    std::vector<uint8_t> videoTag_;
    std::vector<uint8_t> audioTag_;
    std::vector<uint8_t> seiBuffer_;
    AudioSpecificConfig aacConfig_;
    int32_t encodeWidth_ = 0;
    int32_t encodeHeight_ = 0;
    int32_t videoBitrate_ = 0;
    int32_t audioBitrate_ = 0;
    int32_t sampleRate_ = 0;
    int32_t sampleFormat_ = 0;
    int32_t channels_ = 0;
    std::vector<uint8_t> lastSps_;
    bool hasLastSps_ = false;
};
