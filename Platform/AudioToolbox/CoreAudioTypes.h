#pragma once
// Core audio data types: stream descriptions, packet descriptions, time stamps, audio buffers
// and buffer lists.
//
// AudioBufferList is an owning C++ type: a list made by AudioBufferList::allocate owns zeroed
// data blocks that live as long as the list; a list built from AudioBuffer records (the
// constructor) only points at the caller's memory. In both cases mBuffers is public so that a
// render or converter callback can point mData at memory of its own, as on the platform; the
// blocks the list owns stay alive regardless.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <vector>

#include "Platform/CoreFoundation/CFBase.h"

// Parameter error of the platform's audio calls.
inline constexpr OSStatus kAudio_ParamError = -50;

using AudioFormatID = UInt32;
using AudioFormatFlags = UInt32;

// Format identifiers.
inline constexpr AudioFormatID kAudioFormatLinearPCM = FourCC("lpcm");
inline constexpr AudioFormatID kAudioFormatMPEG4AAC = FourCC("aac ");
inline constexpr AudioFormatID kAudioFormatMPEGLayer3 = FourCC(".mp3");

// Format flags.
inline constexpr AudioFormatFlags kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr AudioFormatFlags kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr AudioFormatFlags kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr AudioFormatFlags kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr AudioFormatFlags kAudioFormatFlagIsAlignedHigh = 1u << 4;
inline constexpr AudioFormatFlags kAudioFormatFlagIsNonInterleaved = 1u << 5;
inline constexpr AudioFormatFlags kAudioFormatFlagIsNonMixable = 1u << 6;
inline constexpr AudioFormatFlags kAudioFormatFlagsAreAllClear = 0x80000000u;
inline constexpr AudioFormatFlags kAudioFormatFlagsNativeEndian = 0;  // little-endian hosts only
inline constexpr AudioFormatFlags kAudioFormatFlagsNativeFloatPacked =
    kAudioFormatFlagIsFloat | kAudioFormatFlagsNativeEndian | kAudioFormatFlagIsPacked;

inline constexpr AudioFormatFlags kLinearPCMFormatFlagIsFloat = kAudioFormatFlagIsFloat;
inline constexpr AudioFormatFlags kLinearPCMFormatFlagIsBigEndian = kAudioFormatFlagIsBigEndian;
inline constexpr AudioFormatFlags kLinearPCMFormatFlagIsSignedInteger = kAudioFormatFlagIsSignedInteger;
inline constexpr AudioFormatFlags kLinearPCMFormatFlagIsPacked = kAudioFormatFlagIsPacked;
inline constexpr AudioFormatFlags kLinearPCMFormatFlagIsAlignedHigh = kAudioFormatFlagIsAlignedHigh;
inline constexpr AudioFormatFlags kLinearPCMFormatFlagIsNonInterleaved = kAudioFormatFlagIsNonInterleaved;
inline constexpr AudioFormatFlags kLinearPCMFormatFlagIsNonMixable = kAudioFormatFlagIsNonMixable;

// MPEG-4 audio object type carried in mFormatFlags of an AAC description.
inline constexpr AudioFormatFlags kMPEG4Object_AAC_LC = 2;

// Description of one audio stream. For linear PCM every field is meaningful; for compressed
// formats the byte sizes are 0 and mFramesPerPacket gives the frames of one packet (1024 for AAC).
struct AudioStreamBasicDescription {
    Float64 mSampleRate = 0;
    AudioFormatID mFormatID = 0;
    AudioFormatFlags mFormatFlags = 0;
    UInt32 mBytesPerPacket = 0;
    UInt32 mFramesPerPacket = 0;
    UInt32 mBytesPerFrame = 0;
    UInt32 mChannelsPerFrame = 0;
    UInt32 mBitsPerChannel = 0;
    UInt32 mReserved = 0;

    bool operator==(const AudioStreamBasicDescription&) const = default;
};

// Where one packet of a compressed stream lies in a data block.
struct AudioStreamPacketDescription {
    SInt64 mStartOffset = 0;
    UInt32 mVariableFramesInPacket = 0;
    UInt32 mDataByteSize = 0;
};

// Time stamp of a render cycle; mFlags says which fields are valid.
enum : UInt32 {
    kAudioTimeStampNothingValid = 0,
    kAudioTimeStampSampleTimeValid = 1u << 0,
    kAudioTimeStampHostTimeValid = 1u << 1,
    kAudioTimeStampRateScalarValid = 1u << 2,
    kAudioTimeStampWordClockTimeValid = 1u << 3,
    kAudioTimeStampSampleHostTimeValid = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid,
};

struct AudioTimeStamp {
    Float64 mSampleTime = 0;
    UInt64 mHostTime = 0;
    Float64 mRateScalar = 0;
    UInt64 mWordClockTime = 0;
    UInt32 mFlags = kAudioTimeStampNothingValid;
};

// One block of audio: channels interleaved in it, its size in bytes and its data.
struct AudioBuffer {
    UInt32 mNumberChannels = 0;
    UInt32 mDataByteSize = 0;
    void* mData = nullptr;
};

class AudioBufferList {
public:
    // The buffer records; mBuffers.size() is the buffer count (numberBuffers()).
    std::vector<AudioBuffer> mBuffers;

    AudioBufferList() = default;
    // A list over the caller's memory: the list owns nothing, the memory must outlive its use.
    explicit AudioBufferList(std::vector<AudioBuffer> buffers) : mBuffers(std::move(buffers)) {}
    AudioBufferList(std::initializer_list<AudioBuffer> buffers) : mBuffers(buffers) {}

    AudioBufferList(AudioBufferList&&) noexcept = default;
    AudioBufferList& operator=(AudioBufferList&&) noexcept = default;
    AudioBufferList(const AudioBufferList&) = delete;             // use deepCopy()
    AudioBufferList& operator=(const AudioBufferList&) = delete;

    // numberBuffers buffers of bytesPerBuffer zero bytes each, mNumberChannels = channelsPerBuffer,
    // owned by the list. bytesPerBuffer 0 leaves every mData null. Null when memory cannot be had.
    static std::unique_ptr<AudioBufferList> allocate(UInt32 numberBuffers, UInt32 channelsPerBuffer,
                                                     UInt32 bytesPerBuffer);

    // A list of the same shape whose data blocks are owned copies of this list's current data
    // (mData as it points now; a null mData stays null). Null when memory cannot be had.
    std::unique_ptr<AudioBufferList> deepCopy() const;

    UInt32 numberBuffers() const { return static_cast<UInt32>(mBuffers.size()); }

private:
    std::vector<std::vector<uint8_t>> storage_;  // owned blocks; moving a block keeps its bytes in place
};
