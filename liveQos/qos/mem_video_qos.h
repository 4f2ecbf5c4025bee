#pragma once
// Video QoS controller: after every video write the push engine hands it the RTMP socket, the
// frame size and the write time; it samples the connection, decides whether the bitrate must go
// down or may go up, and asks the parameter chooser for the matching picture size and frame
// rate. It also answers a pacing delay for large frames, a quality level for the statistics,
// and an encode-skip detector that thins the input down to the chosen frame rate.
//
// Contexts are opaque shared handles with their own lock. Closing a context marks it closed
// and frees its state; any holder that still uses it afterwards (another thread racing the
// close) gets the neutral answer: no change, delay 0, level 4, keep the frame.

#include <cstdint>
#include <memory>

struct MemVideoQosCtx;
struct MemVideoDetectCtx;
using MemVideoQosHandle = std::shared_ptr<MemVideoQosCtx>;
using MemVideoDetectHandle = std::shared_ptr<MemVideoDetectCtx>;

// encoderType: 1 software, 2 hardware; encodeMode: 1 fluency scene, 2 other.
MemVideoQosHandle Mem_VideoQosOpen(unsigned int width, unsigned int height, unsigned int fps, unsigned int bitrate,
                                   unsigned int encoderType, unsigned int reserved, unsigned int encodeMode);

// 1 when a change is decided, else 0. The outputs are read only on 1; width and height are both
// 0 when the picture size stays. 0 (and no sample) when the socket's figures cannot be read.
int Mem_VideoQoSNeedChangeX(const MemVideoQosHandle& ctx, int sock, unsigned int frameBytes, unsigned int writeTimeMs,
                            unsigned int* outWidth, unsigned int* outHeight, unsigned int* outFps,
                            unsigned int* outBitrate);

// Pacing delay in ms for a frame of that size: 0 or 20.
unsigned int Mem_VideoQosGetDelayTime(const MemVideoQosHandle& ctx, unsigned int frameBytes);

// 1, 2 or 3 by how far bitrate and size are below their start; 4 without (or with a closed) context.
unsigned int Mem_VideoQosGetLvl(const MemVideoQosHandle& ctx);

// Frees the chooser and the context's state and drops the caller's handle; nothing for null.
void Mem_VideoQosClose(MemVideoQosHandle& ctx);

// Current width, height, frame rate and bitrate (bit/s); zeros for a null or closed context.
void Mem_VideoGetQosChangeParam(const MemVideoQosHandle& ctx, unsigned int* width, unsigned int* height,
                                unsigned int* fps, unsigned int* bitrate);

MemVideoDetectHandle Mem_VideoDetectOpen();
// 1 to drop the frame, 0 to keep it (0 without detector).
int Mem_VideoDetectNeedSkip(const MemVideoDetectHandle& det, unsigned int targetFps);
void Mem_VideoDetectClose(MemVideoDetectHandle& det);

// ---- The connection figures and the deterministic entry points beneath the calls above ----

// One reading of the connection: times in ms, windows and counters in bytes.
struct MemVideoQosSockInfo {
    uint32_t rtt = 0;
    uint32_t rto = 0;
    uint64_t retransmittedBytes = 0;
    uint32_t cwnd = 0;
    uint32_t ssthresh = 0;
    uint64_t sentBytes = 0;
};

// Reads the TCP connection information of a socket; false when it cannot be read.
bool Mem_VideoQosReadSockInfo(int sock, MemVideoQosSockInfo* info);

// Mem_VideoQoSNeedChangeX with the connection figures and the tick given.
int Mem_VideoQoSNeedChangeSample(const MemVideoQosHandle& ctx, const MemVideoQosSockInfo& info,
                                 unsigned int frameBytes, unsigned int writeTimeMs, uint32_t nowTick,
                                 unsigned int* outWidth, unsigned int* outHeight, unsigned int* outFps,
                                 unsigned int* outBitrate);

// Mem_VideoDetectNeedSkip with the tick given.
int Mem_VideoDetectNeedSkipAt(const MemVideoDetectHandle& det, unsigned int targetFps, uint32_t nowTick);
