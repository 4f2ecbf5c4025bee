#pragma once
// The push engine's interface: one engine per push turns H.264 access units and raw AAC frames
// into an RTMP publish session. Created by CreateMediaLiveStream, destroyed by DestroyMediaLiveStream.
//
// Results: 0 success, 1 failure, 19 stream initialisation failed, 20 QZ_ERR_HEADER_WAITING
// (recorded, another stream of the push is still missing, or no output is open), 21 the sender gave
// up after more than 50 consecutive failed writes.

#include "LiveStreaming/src/nMediaTypes.h"
#include "Platform/Foundation/NSError.h"

#include <cstdint>
#include <memory>
#include <string>

class IMediaLiveStream {
public:
    virtual ~IMediaLiveStream() = default;

    // Opens the output; for RTMP connects (handshake and connect command) and stores the numeric
    // address of the server in *peerAddress when given.
    virtual uint32_t InitOutMedia(const char* url, QZOutputFormatType format, QZOutputStreamType streamType,
                                  QosControlMessage qos, std::string* peerAddress) = 0;
    virtual uint32_t InitVideoStream(const SVideoParamContext* ctx) = 0;
    virtual uint32_t InitAudioStream(const SAudioParamContext* ctx) = 0;
    virtual void GetDefaultVideoParamCtx(SVideoParamContext* ctx) = 0;
    virtual void GetDefaultAudioParamCtx(SAudioParamContext* ctx) = 0;
    virtual void SetVideoParamCtx(const SVideoParamContext* ctx) = 0;
    // One H.264 access unit in Annex B form with 4-byte start codes.
    virtual uint32_t VideoAvcStreaming(const uint8_t* data, int length, int64_t timestamp, int64_t cts, bool sei,
                                       const char* timestampText, const char* customText) = 0;
    // One raw AAC-LC access unit (no ADTS header).
    virtual uint32_t AudioAvcStreaming(const uint8_t* data, int length, int64_t timestamp) = 0;
    virtual uint32_t ReleaseVideoStream() = 0;
    virtual uint32_t ReleaseAudioStream() = 0;
    virtual uint32_t UnitOutMedia() = 0;
    virtual void SetAudioRelease() = 0;
    virtual void SetVideoRelease() = 0;
    virtual bool GetOutMediaHeaderWritten() = 0;
    virtual void GetVideoRate(unsigned int& bitrate, unsigned int& frameRate) = 0;
    virtual bool VideoDetectNeedSkip() = 0;
    virtual void VideoEncodeTime(unsigned long long milliseconds) = 0;
    virtual void AudioEncodeTime(unsigned long long milliseconds) = 0;
    virtual unsigned int GetNetworkSleepTime() = 0;
    virtual unsigned int GetLastSendTime() = 0;
    virtual uint32_t SetOption(QZMediaOption key, void* value, bool flag) = 0;
    virtual uint32_t GetOption(QZMediaOption key, void* out) = 0;
    // Cuts a network write that blocks short (the connection is shut down), so that a stop on a
    // dead link does not wait for it. Any thread.
    virtual void InterruptOutMedia() {}
    // The cause beneath the output's last failure (connect, publish or write): an errno in
    // NSPOSIXErrorDomain or the server's status code in TRVPeerErrorDomain; null when unknown.
    virtual std::shared_ptr<const NSError> GetLastErrorCause() { return nullptr; }
};

// Builds an engine into out; answers 0.
uint32_t CreateMediaLiveStream(std::unique_ptr<IMediaLiveStream>& out, MediaLiveStreamLogBlock logBlock,
                               MediaLiveStreamQosBlock qosBlock);
// Destroys the engine (nothing for an empty pointer).
void DestroyMediaLiveStream(std::unique_ptr<IMediaLiveStream>& stream);
