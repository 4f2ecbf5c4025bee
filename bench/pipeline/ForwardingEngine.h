/*
 * Wraps an IMediaLiveStream by owning an inner engine and passing each interface call straight to
 * it, with the same arguments and the inner result returned unchanged. A derived class overrides
 * one call, calls the base version to reach the inner engine and adds its own work around that.
 * Every method dereferences engine_ without a check, so the wrapper needs a non-null engine
 * whenever it is called.
 */
#pragma once
// A push engine that hands every call to the engine it wraps; the benchmarks derive from it and
// override only the sends they measure.

#include <memory>
#include <string>

#include "LiveStreaming/src/nMediaLiveStreaming.h"

class ForwardingEngine : public IMediaLiveStream {
public:
    // Takes ownership of the engine, leaving the argument empty.
    explicit ForwardingEngine(std::unique_ptr<IMediaLiveStream> engine) : engine_(std::move(engine)) {}
    // Returns the owning pointer itself rather than the raw engine, so a function taking
    // std::unique_ptr<IMediaLiveStream>&, such as DestroyMediaLiveStream, can act on the wrapped
    // engine. Later forwarded calls reach whatever that function leaves in the pointer.
    std::unique_ptr<IMediaLiveStream>& inner() { return engine_; }

    uint32_t InitOutMedia(const char* url, QZOutputFormatType format, QZOutputStreamType type, QosControlMessage qos,
                          std::string* peer) override {
        return engine_->InitOutMedia(url, format, type, qos, peer);
    }
    uint32_t InitVideoStream(const SVideoParamContext* ctx) override { return engine_->InitVideoStream(ctx); }
    uint32_t InitAudioStream(const SAudioParamContext* ctx) override { return engine_->InitAudioStream(ctx); }
    void GetDefaultVideoParamCtx(SVideoParamContext* ctx) override { engine_->GetDefaultVideoParamCtx(ctx); }
    void GetDefaultAudioParamCtx(SAudioParamContext* ctx) override { engine_->GetDefaultAudioParamCtx(ctx); }
    void SetVideoParamCtx(const SVideoParamContext* ctx) override { engine_->SetVideoParamCtx(ctx); }
    uint32_t VideoAvcStreaming(const uint8_t* data, int length, int64_t timestamp, int64_t cts, bool sei,
                               const char* timestampText, const char* customText) override {
        return engine_->VideoAvcStreaming(data, length, timestamp, cts, sei, timestampText, customText);
    }
    uint32_t AudioAvcStreaming(const uint8_t* data, int length, int64_t timestamp) override {
        return engine_->AudioAvcStreaming(data, length, timestamp);
    }
    uint32_t ReleaseVideoStream() override { return engine_->ReleaseVideoStream(); }
    uint32_t ReleaseAudioStream() override { return engine_->ReleaseAudioStream(); }
    uint32_t UnitOutMedia() override { return engine_->UnitOutMedia(); }
    void SetAudioRelease() override { engine_->SetAudioRelease(); }
    void SetVideoRelease() override { engine_->SetVideoRelease(); }
    bool GetOutMediaHeaderWritten() override { return engine_->GetOutMediaHeaderWritten(); }
    void GetVideoRate(unsigned int& bitrate, unsigned int& frameRate) override { engine_->GetVideoRate(bitrate, frameRate); }
    bool VideoDetectNeedSkip() override { return engine_->VideoDetectNeedSkip(); }
    void VideoEncodeTime(unsigned long long ms) override { engine_->VideoEncodeTime(ms); }
    void AudioEncodeTime(unsigned long long ms) override { engine_->AudioEncodeTime(ms); }
    unsigned int GetNetworkSleepTime() override { return engine_->GetNetworkSleepTime(); }
    unsigned int GetLastSendTime() override { return engine_->GetLastSendTime(); }
    uint32_t SetOption(QZMediaOption key, void* value, bool flag) override { return engine_->SetOption(key, value, flag); }
    uint32_t GetOption(QZMediaOption key, void* out) override { return engine_->GetOption(key, out); }

private:
    // Sole owner of the inner engine, which is destroyed with the wrapper unless it was released
    // earlier through inner().
    std::unique_ptr<IMediaLiveStream> engine_;
};
