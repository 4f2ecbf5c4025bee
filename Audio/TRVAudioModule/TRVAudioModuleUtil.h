#pragma once
// The audio module's toolbox: the common PCM format every component hands audio in, buffer
// lists, the one status check of platform calls, log routing to the module manager, saving and
// restoring the application's session settings, and the texts the module logs.

#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Platform/AVFoundation/AVAudioSession.h"
#include "Platform/AudioToolbox/CoreAudioTypes.h"
#include "Platform/Foundation/NSError.h"

class TRVAudioModuleParamContext;
class TRVAudioiOSDevice;

class TRVAudioModuleUtilLogDelegate {
public:
    virtual ~TRVAudioModuleUtilLogDelegate() = default;
    virtual void didOutputAudioModuleUtilLog(const std::string& log, uint32_t level) = 0;
};

// A list of zeroed blocks for `frames` frames of `format`: one buffer per channel when the format
// is non-interleaved, else one; null when memory runs out.
std::unique_ptr<AudioBufferList> TRVAudioBufferListCreateWithFormat(uint32_t frames,
                                                                    const AudioStreamBasicDescription& format);
void TRVAudioBufferListFree(std::unique_ptr<AudioBufferList> list);
std::unique_ptr<AudioBufferList> TRVAudioBufferListCopy(const AudioBufferList& list);

// printf-style text.
std::string TRVAudioFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

class TRVAudioModuleUtil {
public:
    static std::shared_ptr<TRVAudioModuleUtil> sharedInstance();

    // 16-bit signed packed interleaved mono PCM at the rate.
    static AudioStreamBasicDescription commonOutputAudioFormat(float sampleRate);
    static AudioStreamBasicDescription audioCaptureFormat(float sampleRate, int64_t channels);
    static bool isSameAudioFormat(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b);
    static std::string fourCCDescription(uint32_t code);
    static std::string uuid();
    // true when the call succeeded (status 0, no error); else logs the context at level 0.
    static bool audioStatus(int32_t status, std::string_view errorStr, const NSErrorPtr& error = nullptr);
    static void saveAudioSessionConfiguration(TRVAudioModuleParamContext& param);
    static void resumeAudioSessionConfiguration(TRVAudioModuleParamContext& param);
    // Asks the session for the device's port as the preferred input and then for its data source;
    // a refusal is logged.
    static void preferInputDevice(const TRVAudioiOSDevice& device);
    // Activates the session after a media-services event, or deactivates it telling the other
    // applications; a failure is logged.
    static void updateAudioSessionAfterEvent(bool active);
    static std::string stringForAudioStreamBasicDescription(const AudioStreamBasicDescription& d);
    static std::map<std::string, std::string> logAudioSessionInfo();
    static std::string dictionaryDescription(const std::map<std::string, std::string>& dictionary);
    static std::string getRouteDesc(const AVAudioSessionRoutePtr& route);
    static std::string getRouteInputDesc(const AVAudioSessionRoutePtr& route, bool isInput);

    void logOutput(const std::string& log, uint32_t level);
    void printCurrentAudioInputsAndOutputs();
    void printAudioParam(const TRVAudioModuleParamContext& param);
    std::shared_ptr<TRVAudioModuleUtilLogDelegate> logDelegate() const;
    void setLogDelegate(std::weak_ptr<TRVAudioModuleUtilLogDelegate> delegate);

private:
    mutable std::mutex mutex_;
    std::weak_ptr<TRVAudioModuleUtilLogDelegate> logDelegate_;
};

// Logs through the shared instance.
void TRVAudioLog(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Milliseconds of the media clock.
uint64_t TRVAudioMediaTimeMs();
