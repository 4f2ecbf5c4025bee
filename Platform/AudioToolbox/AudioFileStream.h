#pragma once
// Audio file stream parser: bytes of a compressed audio file are pushed in pieces of any size as
// they arrive from the network, and come out as whole packets with their descriptions, after the
// properties of the stream (format, data offset, counts, bit rate) have been announced.
//
// Formats: MP3 (ID3v2 tags skipped; a Xing/Info frame gives the packet count and, with a LAME
// tag, the priming and remainder frames, and is not passed on as audio), ADTS AAC (packets are the
// raw access units, the headers stripped) and WAV (16-bit PCM; constant-size packets without
// descriptions). The content decides the format; the type hint only breaks a tie. Whatever the
// network says about a size is checked against fixed limits before it sizes a buffer.

#include <cstdint>

#include "Platform/AudioToolbox/CoreAudioTypes.h"
#include "Platform/CoreFoundation/CFBase.h"

class OpaqueAudioFileStream;
using AudioFileStreamID = OpaqueAudioFileStream*;
using AudioFileStreamPropertyID = UInt32;

// File type hints.
inline constexpr UInt32 kAudioFileMP3Type = FourCC("MPG3");
inline constexpr UInt32 kAudioFileWAVEFileType = FourCC("WAVE");
inline constexpr UInt32 kAudioFileAIFCType = FourCC("AIFC");
inline constexpr UInt32 kAudioFileAIFFType = FourCC("AIFF");
inline constexpr UInt32 kAudioFileM4AType = FourCC("m4af");
inline constexpr UInt32 kAudioFileMPEG4Type = FourCC("mp4f");
inline constexpr UInt32 kAudioFileCAFType = FourCC("caff");
inline constexpr UInt32 kAudioFileAAC_ADTSFileType = FourCC("adts");

inline constexpr AudioFileStreamPropertyID kAudioFileStreamProperty_ReadyToProducePackets = FourCC("redy");
inline constexpr AudioFileStreamPropertyID kAudioFileStreamProperty_FileFormat = FourCC("ffmt");
inline constexpr AudioFileStreamPropertyID kAudioFileStreamProperty_DataFormat = FourCC("dfmt");
inline constexpr AudioFileStreamPropertyID kAudioFileStreamProperty_FormatList = FourCC("flst");
inline constexpr AudioFileStreamPropertyID kAudioFileStreamProperty_MagicCookieData = FourCC("mgic");
inline constexpr AudioFileStreamPropertyID kAudioFileStreamProperty_AudioDataByteCount = FourCC("bcnt");
inline constexpr AudioFileStreamPropertyID kAudioFileStreamProperty_AudioDataPacketCount = FourCC("pcnt");
inline constexpr AudioFileStreamPropertyID kAudioFileStreamProperty_DataOffset = FourCC("doff");
inline constexpr AudioFileStreamPropertyID kAudioFileStreamProperty_BitRate = FourCC("brat");
inline constexpr AudioFileStreamPropertyID kAudioFileStreamProperty_PacketTableInfo = FourCC("pnfo");

inline constexpr OSStatus kAudioFileStreamError_UnsupportedFileType = static_cast<OSStatus>(FourCC("typ?"));
inline constexpr OSStatus kAudioFileStreamError_UnsupportedDataFormat = static_cast<OSStatus>(FourCC("fmt?"));
inline constexpr OSStatus kAudioFileStreamError_UnsupportedProperty = static_cast<OSStatus>(FourCC("pty?"));
inline constexpr OSStatus kAudioFileStreamError_BadPropertySize = static_cast<OSStatus>(FourCC("!siz"));
inline constexpr OSStatus kAudioFileStreamError_NotOptimized = static_cast<OSStatus>(FourCC("optm"));
inline constexpr OSStatus kAudioFileStreamError_InvalidPacketOffset = static_cast<OSStatus>(FourCC("pck?"));
inline constexpr OSStatus kAudioFileStreamError_InvalidFile = static_cast<OSStatus>(FourCC("dta?"));
inline constexpr OSStatus kAudioFileStreamError_ValuesUnknown = static_cast<OSStatus>(FourCC("unk?"));
inline constexpr OSStatus kAudioFileStreamError_DataUnavailable = static_cast<OSStatus>(FourCC("more"));

// The next bytes do not follow the previous ones (after a seek): partial data is dropped.
inline constexpr UInt32 kAudioFileStreamParseFlag_Discontinuity = 1;
inline constexpr UInt32 kAudioFileStreamSeekFlag_OffsetIsEstimated = 1;
inline constexpr UInt32 kAudioFileStreamPropertyFlag_PropertyIsCached = 1;

struct AudioFormatListItem {
    AudioStreamBasicDescription mASBD;
    UInt32 mChannelLayoutTag = 0;
};

struct AudioFilePacketTableInfo {
    SInt64 mNumberValidFrames = 0;
    SInt32 mPrimingFrames = 0;
    SInt32 mRemainderFrames = 0;
};

using AudioFileStream_PropertyListenerProc = void (*)(void* inClientData, AudioFileStreamID inAudioFileStream,
                                                      AudioFileStreamPropertyID inPropertyID, UInt32* ioFlags);
// Descriptions are null for constant-size packets.
using AudioFileStream_PacketsProc = void (*)(void* inClientData, UInt32 inNumberBytes, UInt32 inNumberPackets,
                                             const void* inInputData, AudioStreamPacketDescription* inPacketDescriptions);

OSStatus AudioFileStreamOpen(void* inClientData, AudioFileStream_PropertyListenerProc inPropertyListenerProc,
                             AudioFileStream_PacketsProc inPacketsProc, UInt32 inFileTypeHint,
                             AudioFileStreamID* outAudioFileStream);
// Calls the listener and packet procedures before it returns; they must not close the parser.
OSStatus AudioFileStreamParseBytes(AudioFileStreamID inAudioFileStream, UInt32 inDataByteSize, const void* inData,
                                   UInt32 inFlags);
// The byte offset of a packet counted from the data offset; estimated unless the packets have a
// constant size.
OSStatus AudioFileStreamSeek(AudioFileStreamID inAudioFileStream, SInt64 inPacketOffset, SInt64* outDataByteOffset,
                             UInt32* ioFlags);
OSStatus AudioFileStreamGetPropertyInfo(AudioFileStreamID inAudioFileStream, AudioFileStreamPropertyID inPropertyID,
                                        UInt32* outPropertyDataSize, UInt32* outWritable);
OSStatus AudioFileStreamGetProperty(AudioFileStreamID inAudioFileStream, AudioFileStreamPropertyID inPropertyID,
                                    UInt32* ioPropertyDataSize, void* outPropertyData);
OSStatus AudioFileStreamClose(AudioFileStreamID inAudioFileStream);
