#pragma once
// Extended audio files on libavformat/libavcodec/libswresample: reading any local media file
// with an audio stream in a client PCM format (converted and resampled, exact seeks), and writing
// ADTS AAC or WAV from client PCM. Also the audio-format query for the available encoders.
//
// Stand-in limits: URLs are local file paths or "file://" URLs (anything else is refused, and the
// file is opened only through libavformat's file protocol); client formats are 16-bit signed
// interleaved PCM; writes are performed at once (ExtAudioFileWriteAsync does not defer).

#include <map>
#include <string>

#include "Platform/AudioToolbox/CoreAudioTypes.h"
#include "Platform/CoreFoundation/CFBase.h"

class OpaqueExtAudioFile;
using ExtAudioFileRef = OpaqueExtAudioFile*;
// The file beneath an extended audio file (the same object here).
using AudioFileID = OpaqueExtAudioFile*;
using ExtAudioFilePropertyID = UInt32;
using AudioFilePropertyID = UInt32;
using AudioFileTypeID = UInt32;
using AudioFormatPropertyID = UInt32;

inline constexpr AudioFileTypeID kAudioFileAAC_ADTSType = FourCC("adts");
inline constexpr AudioFileTypeID kAudioFileWAVEType = FourCC("WAVE");
inline constexpr UInt32 kAudioFileFlags_EraseFile = 1;

inline constexpr ExtAudioFilePropertyID kExtAudioFileProperty_FileDataFormat = FourCC("ffmt");
inline constexpr ExtAudioFilePropertyID kExtAudioFileProperty_ClientDataFormat = FourCC("cfmt");
inline constexpr ExtAudioFilePropertyID kExtAudioFileProperty_FileLengthFrames = FourCC("#frm");
inline constexpr ExtAudioFilePropertyID kExtAudioFileProperty_AudioFile = FourCC("afil");
inline constexpr AudioFilePropertyID kAudioFilePropertyInfoDictionary = FourCC("info");
inline constexpr AudioFormatPropertyID kAudioFormatProperty_Encoders = FourCC("aven");

inline constexpr OSStatus kAudioFileUnspecifiedError = static_cast<OSStatus>(FourCC("wht?"));
inline constexpr OSStatus kAudioFileUnsupportedFileTypeError = static_cast<OSStatus>(FourCC("typ?"));
inline constexpr OSStatus kAudioFileInvalidFileError = static_cast<OSStatus>(FourCC("dta?"));
inline constexpr OSStatus kAudioFileNotOpenError = -38;
inline constexpr OSStatus kAudioFilePermissionsError = -54;
inline constexpr OSStatus kAudioFileBadPropertySizeError = static_cast<OSStatus>(FourCC("!siz"));
inline constexpr OSStatus kAudioFileUnsupportedPropertyError = static_cast<OSStatus>(FourCC("pty?"));
inline constexpr OSStatus kExtAudioFileError_InvalidSeek = -66568;
inline constexpr OSStatus kExtAudioFileError_NonPCMClientFormat = -66563;
inline constexpr OSStatus kAudioFormatUnsupportedPropertyError = static_cast<OSStatus>(FourCC("prop"));

// The file's information dictionary (tag name to text).
using AudioFileInfoDictionary = std::map<std::string, std::string>;

OSStatus ExtAudioFileOpenURL(const std::string& inURL, ExtAudioFileRef* outExtAudioFile);
OSStatus ExtAudioFileCreateWithURL(const std::string& inURL, AudioFileTypeID inFileType,
                                   const AudioStreamBasicDescription* inStreamDesc, const void* inChannelLayout,
                                   UInt32 inFlags, ExtAudioFileRef* outExtAudioFile);
OSStatus ExtAudioFileDispose(ExtAudioFileRef inExtAudioFile);
OSStatus ExtAudioFileGetProperty(ExtAudioFileRef inExtAudioFile, ExtAudioFilePropertyID inPropertyID,
                                 UInt32* ioPropertyDataSize, void* outPropertyData);
OSStatus ExtAudioFileSetProperty(ExtAudioFileRef inExtAudioFile, ExtAudioFilePropertyID inPropertyID,
                                 UInt32 inPropertyDataSize, const void* inPropertyData);
// Reads up to *ioNumberFrames client frames into the first buffer; *ioNumberFrames and the
// buffer's size become what was read (0 at the end of the file).
OSStatus ExtAudioFileRead(ExtAudioFileRef inExtAudioFile, UInt32* ioNumberFrames, AudioBufferList* ioData);
// Seek and tell in frames at the file's rate.
OSStatus ExtAudioFileSeek(ExtAudioFileRef inExtAudioFile, SInt64 inFrameOffset);
OSStatus ExtAudioFileTell(ExtAudioFileRef inExtAudioFile, SInt64* outFrameOffset);
OSStatus ExtAudioFileWrite(ExtAudioFileRef inExtAudioFile, UInt32 inNumberFrames, const AudioBufferList* ioData);
// Zero frames with no data only primes the writer.
OSStatus ExtAudioFileWriteAsync(ExtAudioFileRef inExtAudioFile, UInt32 inNumberFrames, const AudioBufferList* ioData);

// kAudioFilePropertyInfoDictionary: the size is that of one AudioFileInfoDictionary.
OSStatus AudioFileGetPropertyInfo(AudioFileID inAudioFile, AudioFilePropertyID inPropertyID, UInt32* outDataSize,
                                  UInt32* isWritable);
OSStatus AudioFileGetProperty(AudioFileID inAudioFile, AudioFilePropertyID inPropertyID, UInt32* ioDataSize,
                              void* outPropertyData);

// kAudioFormatProperty_Encoders with a format identifier as specifier: the AudioClassDescription
// records of the encoders of that format (AAC: libavcodec's encoder, listed under "appl").
OSStatus AudioFormatGetPropertyInfo(AudioFormatPropertyID inPropertyID, UInt32 inSpecifierSize,
                                    const void* inSpecifier, UInt32* outPropertyDataSize);
OSStatus AudioFormatGetProperty(AudioFormatPropertyID inPropertyID, UInt32 inSpecifierSize, const void* inSpecifier,
                                UInt32* ioPropertyDataSize, void* outPropertyData);
