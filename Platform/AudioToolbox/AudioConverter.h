#pragma once
// Audio converter: linear PCM (16-bit signed, packed, interleaved) to another rate or channel count
// (libswresample), or to raw MPEG-4 AAC-LC access units, on libavcodec's AAC encoder; and MP3 or
// AAC packets to such PCM on libavcodec's decoders (see AudioPacketDecoder.h for that input model).
//
// Input procedure model: AudioConverterFillComplexBuffer pulls PCM through the caller's input
// procedure, asking each time for exactly the frames it still needs to complete the next AAC
// packet (1024 frames per packet). The procedure answers with at most that many frames, sets
// *ioNumberDataPackets to what it gave, and may answer a non-zero status to say it has nothing
// more for now: the fill then ends with that status and whatever packets it completed. Frames
// pulled but not yet encoded stay in the converter for the next fill. An answer of 0 frames with
// noErr means end of stream: the codec is drained.
//
// The codec holds one frame back at its start: the first packet of a stream (and of every
// AudioConverterReset) is reported as one packet of 0 bytes.

#include <memory>

#include "Platform/AudioToolbox/CoreAudioTypes.h"
#include "Platform/CoreFoundation/CFBase.h"

class OpaqueAudioConverter;
using AudioConverterRef = OpaqueAudioConverter*;
using AudioConverterPropertyID = UInt32;

inline constexpr OSStatus kAudioConverterErr_FormatNotSupported = static_cast<OSStatus>(FourCC("fmt?"));
inline constexpr OSStatus kAudioConverterErr_OperationNotSupported = static_cast<OSStatus>(0x6F703F3F);  // 'op??'
inline constexpr OSStatus kAudioConverterErr_PropertyNotSupported = static_cast<OSStatus>(FourCC("prop"));
inline constexpr OSStatus kAudioConverterErr_InvalidInputSize = static_cast<OSStatus>(FourCC("insz"));
inline constexpr OSStatus kAudioConverterErr_InvalidOutputSize = static_cast<OSStatus>(FourCC("otsz"));
inline constexpr OSStatus kAudioConverterErr_UnspecifiedError = static_cast<OSStatus>(FourCC("what"));
inline constexpr OSStatus kAudioConverterErr_BadPropertySizeError = static_cast<OSStatus>(FourCC("!siz"));

// Properties.
inline constexpr AudioConverterPropertyID kAudioConverterEncodeBitRate = FourCC("brat");  // UInt32 bit/s

// Codec class descriptions for AudioConverterNewSpecific.
inline constexpr OSType kAudioEncoderComponentType = FourCC("aenc");
inline constexpr OSType kAppleSoftwareAudioCodecManufacturer = FourCC("appl");
inline constexpr OSType kAppleHardwareAudioCodecManufacturer = FourCC("aphw");

struct AudioClassDescription {
    OSType mType = 0;
    OSType mSubType = 0;
    OSType mManufacturer = 0;
};

// Supplies input: at most *ioNumberDataPackets frames into ioData (pointing its buffers at the
// caller's memory), setting *ioNumberDataPackets to the frames given.
using AudioConverterComplexInputDataProc = OSStatus (*)(AudioConverterRef inAudioConverter,
                                                        UInt32* ioNumberDataPackets, AudioBufferList* ioData,
                                                        AudioStreamPacketDescription** outDataPacketDescription,
                                                        void* inUserData);

// A converter from the source to the destination description. Supported: linear PCM, 16-bit
// signed integer, packed, interleaved, 1 to 8 channels, to such PCM or to MPEG-4 AAC (LC) with the
// same rate and channel count and 1024 (or 0) frames per packet; MP3 or AAC to such PCM.
OSStatus AudioConverterNew(const AudioStreamBasicDescription* inSourceFormat,
                           const AudioStreamBasicDescription* inDestinationFormat, AudioConverterRef* outAudioConverter);
// As AudioConverterNew, choosing the first described codec that is an AAC encoder (software or
// hardware manufacturer: both are served by the same encoder here).
OSStatus AudioConverterNewSpecific(const AudioStreamBasicDescription* inSourceFormat,
                                   const AudioStreamBasicDescription* inDestinationFormat, UInt32 inNumberClassDescriptions,
                                   const AudioClassDescription* inClassDescriptions,
                                   AudioConverterRef* outAudioConverter);
OSStatus AudioConverterDispose(AudioConverterRef inAudioConverter);
// Forgets buffered input and starts the codec afresh.
OSStatus AudioConverterReset(AudioConverterRef inAudioConverter);

// kAudioConverterEncodeBitRate can be set until the first fill (afterwards: OperationNotSupported).
OSStatus AudioConverterSetProperty(AudioConverterRef inAudioConverter, AudioConverterPropertyID inPropertyID,
                                   UInt32 inPropertyDataSize, const void* inPropertyData);
OSStatus AudioConverterGetProperty(AudioConverterRef inAudioConverter, AudioConverterPropertyID inPropertyID,
                                   UInt32* ioPropertyDataSize, void* outPropertyData);

// Fills up to *ioOutputDataPacketSize AAC packets into the first buffer of outOutputData, back to
// back; on return *ioOutputDataPacketSize is the packets written, the buffer's mDataByteSize the
// bytes written, and outPacketDescription (when given, one entry per packet) where each lies.
OSStatus AudioConverterFillComplexBuffer(AudioConverterRef inAudioConverter,
                                         AudioConverterComplexInputDataProc inInputDataProc, void* inInputDataProcUserData,
                                         UInt32* ioOutputDataPacketSize, AudioBufferList* outOutputData,
                                         AudioStreamPacketDescription* outPacketDescription);
