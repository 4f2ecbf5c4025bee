#pragma once
// Audio units and processing graphs: the remote I/O and voice-processing I/O units (driven by the
// current AudioDevice), the format converter, the multichannel mixer and the generic output unit,
// connected in an AUGraph and rendered by pulling. The voice-processing unit's microphone side
// cancels the echo of what voice-processing speakers play and, with its AGC property, applies gain
// control (VoiceProcessor.h); the remote I/O unit delivers the microphone as it comes.
//
// Stand-in limits: every unit works on 16-bit signed packed interleaved PCM (the module's
// formats); the converter changes rate and channel count on libswresample. A unit's output format
// that was never set is that of the input it feeds, and a mixer's or generic output unit's input
// format that was never set is its output format.
//
// Threads: units in one graph share the graph's lock. Changes (properties, parameters,
// connections, nodes) take it; a render only tries it and renders silence when a change holds
// it, so a pull never waits and never runs into a half-made change or a removed node.
// AudioOutputUnitStop returns only once no device callback of the unit is in flight.

#include <cstdint>
#include <memory>

#include "Platform/AudioToolbox/CoreAudioTypes.h"
#include "Platform/CoreFoundation/CFBase.h"

class OpaqueAudioUnit;
using AudioUnit = OpaqueAudioUnit*;
using AudioComponentInstance = AudioUnit;
struct OpaqueAudioComponent;
using AudioComponent = const OpaqueAudioComponent*;

using AudioUnitPropertyID = UInt32;
using AudioUnitScope = UInt32;
using AudioUnitElement = UInt32;
using AudioUnitParameterID = UInt32;
using AudioUnitParameterValue = Float32;
using AudioUnitRenderActionFlags = UInt32;
using Boolean = bool;

struct AudioComponentDescription {
    OSType componentType = 0;
    OSType componentSubType = 0;
    OSType componentManufacturer = 0;
    UInt32 componentFlags = 0;
    UInt32 componentFlagsMask = 0;
};

inline constexpr OSType kAudioUnitType_Output = FourCC("auou");
inline constexpr OSType kAudioUnitType_Mixer = FourCC("aumx");
inline constexpr OSType kAudioUnitType_FormatConverter = FourCC("aufc");
inline constexpr OSType kAudioUnitSubType_RemoteIO = FourCC("rioc");
inline constexpr OSType kAudioUnitSubType_VoiceProcessingIO = FourCC("vpio");
inline constexpr OSType kAudioUnitSubType_GenericOutput = FourCC("genr");
inline constexpr OSType kAudioUnitSubType_MultiChannelMixer = FourCC("mcmx");
inline constexpr OSType kAudioUnitSubType_AUConverter = FourCC("conv");
inline constexpr OSType kAudioUnitManufacturer_Apple = FourCC("appl");

inline constexpr AudioUnitScope kAudioUnitScope_Global = 0;
inline constexpr AudioUnitScope kAudioUnitScope_Input = 1;
inline constexpr AudioUnitScope kAudioUnitScope_Output = 2;

inline constexpr AudioUnitPropertyID kAudioUnitProperty_ElementCount = 11;
inline constexpr AudioUnitPropertyID kAudioUnitProperty_MaximumFramesPerSlice = 14;
inline constexpr AudioUnitPropertyID kAudioUnitProperty_SetRenderCallback = 23;
inline constexpr AudioUnitPropertyID kAudioUnitProperty_StreamFormat = 8;
inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_EnableIO = 2003;
inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_SetInputCallback = 2005;
inline constexpr AudioUnitPropertyID kAUVoiceIOProperty_VoiceProcessingEnableAGC = 2101;

inline constexpr AudioUnitParameterID kMultiChannelMixerParam_Volume = 0;
inline constexpr AudioUnitParameterID kMultiChannelMixerParam_Enable = 1;
inline constexpr AudioUnitParameterID kMultiChannelMixerParam_Pan = 2;

inline constexpr AudioUnitRenderActionFlags kAudioUnitRenderAction_PreRender = 1u << 2;
inline constexpr AudioUnitRenderActionFlags kAudioUnitRenderAction_PostRender = 1u << 3;
inline constexpr AudioUnitRenderActionFlags kAudioUnitRenderAction_OutputIsSilence = 1u << 4;

inline constexpr OSStatus kAudioUnitErr_InvalidProperty = -10879;
inline constexpr OSStatus kAudioUnitErr_InvalidParameter = -10878;
inline constexpr OSStatus kAudioUnitErr_InvalidElement = -10877;
inline constexpr OSStatus kAudioUnitErr_NoConnection = -10876;
inline constexpr OSStatus kAudioUnitErr_FailedInitialization = -10875;
inline constexpr OSStatus kAudioUnitErr_TooManyFramesToProcess = -10874;
inline constexpr OSStatus kAudioUnitErr_FormatNotSupported = -10868;
inline constexpr OSStatus kAudioUnitErr_Uninitialized = -10867;
inline constexpr OSStatus kAudioUnitErr_InvalidScope = -10866;
inline constexpr OSStatus kAudioUnitErr_CannotDoInCurrentContext = -10863;
inline constexpr OSStatus kAudioUnitErr_InvalidPropertyValue = -10851;
inline constexpr OSStatus kAUGraphErr_NodeNotFound = -10860;
inline constexpr OSStatus kAUGraphErr_InvalidConnection = -10861;
inline constexpr OSStatus kAUGraphErr_OutputNodeErr = -10862;
inline constexpr OSStatus kAudioUnitErr_NoDevice = -66681;  // no device stream could be opened

using AURenderCallback = OSStatus (*)(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                      const AudioTimeStamp* inTimeStamp, UInt32 inBusNumber, UInt32 inNumberFrames,
                                      AudioBufferList* ioData);

struct AURenderCallbackStruct {
    AURenderCallback inputProc = nullptr;
    void* inputProcRefCon = nullptr;
};

AudioComponent AudioComponentFindNext(AudioComponent inComponent, const AudioComponentDescription* inDesc);
OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance);
OSStatus AudioComponentInstanceDispose(AudioComponentInstance inInstance);

OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData, UInt32 inDataSize);
OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void* outData, UInt32* ioDataSize);
OSStatus AudioUnitSetParameter(AudioUnit inUnit, AudioUnitParameterID inID, AudioUnitScope inScope,
                               AudioUnitElement inElement, AudioUnitParameterValue inValue, UInt32 inBufferOffsetInFrames);
OSStatus AudioUnitGetParameter(AudioUnit inUnit, AudioUnitParameterID inID, AudioUnitScope inScope,
                               AudioUnitElement inElement, AudioUnitParameterValue* outValue);
OSStatus AudioUnitInitialize(AudioUnit inUnit);
OSStatus AudioUnitUninitialize(AudioUnit inUnit);
OSStatus AudioOutputUnitStart(AudioUnit ci);
OSStatus AudioOutputUnitStop(AudioUnit ci);
// An I/O unit renders its microphone element (1); other units render their output bus. A buffer
// with null mData is pointed at the unit's own memory.
OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* inTimeStamp,
                         UInt32 inOutputBusNumber, UInt32 inNumberFrames, AudioBufferList* ioData);
OSStatus AudioUnitAddRenderNotify(AudioUnit inUnit, AURenderCallback inProc, void* inProcUserData);

// ---- graphs ----
class OpaqueAUGraph;
using AUGraph = OpaqueAUGraph*;
using AUNode = SInt32;

OSStatus NewAUGraph(AUGraph* outGraph);
OSStatus DisposeAUGraph(AUGraph inGraph);
OSStatus AUGraphAddNode(AUGraph inGraph, const AudioComponentDescription* inDescription, AUNode* outNode);
OSStatus AUGraphRemoveNode(AUGraph inGraph, AUNode inNode);
OSStatus AUGraphOpen(AUGraph inGraph);
OSStatus AUGraphClose(AUGraph inGraph);
OSStatus AUGraphNodeInfo(AUGraph inGraph, AUNode inNode, AudioComponentDescription* outDescription,
                         AudioUnit* outAudioUnit);
OSStatus AUGraphConnectNodeInput(AUGraph inGraph, AUNode inSourceNode, UInt32 inSourceOutputNumber, AUNode inDestNode,
                                 UInt32 inDestInputNumber);
OSStatus AUGraphDisconnectNodeInput(AUGraph inGraph, AUNode inDestNode, UInt32 inDestInputNumber);
OSStatus AUGraphSetNodeInputCallback(AUGraph inGraph, AUNode inDestNode, UInt32 inDestInputNumber,
                                     const AURenderCallbackStruct* inInputCallback);
OSStatus AUGraphInitialize(AUGraph inGraph);
OSStatus AUGraphUninitialize(AUGraph inGraph);
OSStatus AUGraphStart(AUGraph inGraph);
OSStatus AUGraphStop(AUGraph inGraph);
OSStatus AUGraphIsRunning(AUGraph inGraph, Boolean* outIsRunning);
// Changes take effect when made; the update only confirms them.
OSStatus AUGraphUpdate(AUGraph inGraph, Boolean* outIsUpdated);
// Writes a description of the graph (nodes and connections) to the standard output when the
// environment variable TRV_CASHOW is set.
void CAShow(void* inObject);

// ---- test hooks: platform failures on demand ----
// The next `count` AudioUnitInitialize calls on I/O units answer `status`.
void AudioUnitTestingFailInitializations(int count, OSStatus status = kAudioUnitErr_FailedInitialization);
