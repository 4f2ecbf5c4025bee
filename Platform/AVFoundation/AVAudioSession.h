/*
 * Declares the session's value types and the session class. String constants name the categories,
 * modes, ports, notifications and keys, and plain integer enums give the option bits and
 * notification values. Port, data-source and route descriptions are passed as shared pointers to
 * const, so a description already handed out never changes; the session swaps in new objects
 * instead. Each failable setter has a matching AVAudioSessionOperation that failNext can arm.
 */
#pragma once
// The application's audio session: category, options, mode, activation, preferred rate and I/O
// buffer duration, inputs, routes of ports and data sources, and its notifications on the
// default notification centre.
//
// There is no system audio policy on Linux: the session stores what it is told, and its route is
// the built-in microphone and speaker until a test changes it. Tests post each notification with
// the post* hooks and make any setter fail once with failNext.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/NSError.h"

using AVAudioSessionCategory = std::string;
using AVAudioSessionMode = std::string;
using AVAudioSessionPort = std::string;

inline const AVAudioSessionCategory AVAudioSessionCategoryAmbient = "AVAudioSessionCategoryAmbient";
inline const AVAudioSessionCategory AVAudioSessionCategorySoloAmbient = "AVAudioSessionCategorySoloAmbient";
inline const AVAudioSessionCategory AVAudioSessionCategoryPlayback = "AVAudioSessionCategoryPlayback";
inline const AVAudioSessionCategory AVAudioSessionCategoryRecord = "AVAudioSessionCategoryRecord";
inline const AVAudioSessionCategory AVAudioSessionCategoryPlayAndRecord = "AVAudioSessionCategoryPlayAndRecord";
inline const AVAudioSessionMode AVAudioSessionModeDefault = "AVAudioSessionModeDefault";
inline const AVAudioSessionMode AVAudioSessionModeVoiceChat = "AVAudioSessionModeVoiceChat";
inline const AVAudioSessionMode AVAudioSessionModeVideoRecording = "AVAudioSessionModeVideoRecording";

// Bit flags combined with |; for example, MixWithOthers | DefaultToSpeaker gives 9. The session
// stores the combined value as given and does not check it.
enum : uint64_t {
    AVAudioSessionCategoryOptionMixWithOthers = 1,
    AVAudioSessionCategoryOptionDuckOthers = 2,
    AVAudioSessionCategoryOptionAllowBluetooth = 4,
    AVAudioSessionCategoryOptionDefaultToSpeaker = 8,
    AVAudioSessionCategoryOptionAllowBluetoothA2DP = 32,
};
// The session accepts this option in setActive but does not store it or act on it.
enum : uint64_t { AVAudioSessionSetActiveOptionNotifyOthersOnDeactivation = 1 };

inline const AVAudioSessionPort AVAudioSessionPortBuiltInMic = "MicrophoneBuiltIn";
inline const AVAudioSessionPort AVAudioSessionPortHeadsetMic = "MicrophoneWired";
inline const AVAudioSessionPort AVAudioSessionPortBuiltInSpeaker = "Speaker";
inline const AVAudioSessionPort AVAudioSessionPortBuiltInReceiver = "Receiver";
inline const AVAudioSessionPort AVAudioSessionPortHeadphones = "Headphones";
inline const AVAudioSessionPort AVAudioSessionPortBluetoothA2DP = "BluetoothA2DPOutput";
inline const AVAudioSessionPort AVAudioSessionPortBluetoothLE = "BluetoothLE";
inline const AVAudioSessionPort AVAudioSessionPortBluetoothHFP = "BluetoothHFP";

// Notifications and their user-information keys (values: uint64_t, or the previous route).
inline const std::string AVAudioSessionInterruptionNotification = "AVAudioSessionInterruptionNotification";
inline const std::string AVAudioSessionRouteChangeNotification = "AVAudioSessionRouteChangeNotification";
inline const std::string AVAudioSessionMediaServicesWereLostNotification = "AVAudioSessionMediaServicesWereLostNotification";
inline const std::string AVAudioSessionMediaServicesWereResetNotification =
    "AVAudioSessionMediaServicesWereResetNotification";
inline const std::string AVAudioSessionSilenceSecondaryAudioHintNotification =
    "AVAudioSessionSilenceSecondaryAudioHintNotification";
inline const std::string AVAudioSessionInterruptionTypeKey = "AVAudioSessionInterruptionTypeKey";
inline const std::string AVAudioSessionInterruptionOptionKey = "AVAudioSessionInterruptionOptionKey";
inline const std::string AVAudioSessionRouteChangeReasonKey = "AVAudioSessionRouteChangeReasonKey";
inline const std::string AVAudioSessionRouteChangePreviousRouteKey = "AVAudioSessionRouteChangePreviousRouteKey";
inline const std::string AVAudioSessionSilenceSecondaryAudioHintTypeKey = "AVAudioSessionSilenceSecondaryAudioHintTypeKey";

// Posted as uint64_t values under AVAudioSessionInterruptionTypeKey; postInterruption passes
// whatever type it is given.
enum : uint64_t { AVAudioSessionInterruptionTypeEnded = 0, AVAudioSessionInterruptionTypeBegan = 1 };
enum : uint64_t { AVAudioSessionInterruptionOptionShouldResume = 1 };
// postRouteChange forwards the reason unchecked, so any value, listed here or not, reaches
// observers.
enum : uint64_t {
    AVAudioSessionRouteChangeReasonUnknown = 0,
    AVAudioSessionRouteChangeReasonNewDeviceAvailable = 1,
    AVAudioSessionRouteChangeReasonOldDeviceUnavailable = 2,
    AVAudioSessionRouteChangeReasonCategoryChange = 3,
    AVAudioSessionRouteChangeReasonOverride = 4,
    AVAudioSessionRouteChangeReasonWakeFromSleep = 6,
    AVAudioSessionRouteChangeReasonNoSuitableRouteForCategory = 7,
    AVAudioSessionRouteChangeReasonRouteConfigurationChange = 8,
};
enum : uint64_t { AVAudioSessionSilenceSecondaryAudioHintTypeEnd = 0, AVAudioSessionSilenceSecondaryAudioHintTypeBegin = 1 };

// Only dataSourceName is always present; the other fields are optional and may be left empty.
struct AVAudioSessionDataSourceDescription {
    std::optional<int64_t> dataSourceID;
    std::string dataSourceName;
    std::optional<std::string> location;
    std::optional<std::string> orientation;
    std::optional<std::string> selectedPolarPattern;
};
using AVAudioSessionDataSourcePtr = std::shared_ptr<const AVAudioSessionDataSourceDescription>;

struct AVAudioSessionPortDescription {
    AVAudioSessionPort portType;
    std::string portName;
    std::string UID;
    std::vector<AVAudioSessionDataSourcePtr> dataSources;
    // setRoute reads this from the route's first input to set the session's current input data
    // source.
    AVAudioSessionDataSourcePtr selectedDataSource;
};
using AVAudioSessionPortPtr = std::shared_ptr<const AVAudioSessionPortDescription>;

struct AVAudioSessionRouteDescription {
    // setPreferredInput replaces this list with the one preferred port and leaves outputs as they
    // were.
    std::vector<AVAudioSessionPortPtr> inputs;
    std::vector<AVAudioSessionPortPtr> outputs;
};
using AVAudioSessionRoutePtr = std::shared_ptr<const AVAudioSessionRouteDescription>;

// The setters tests can make fail.
enum class AVAudioSessionOperation {
    SetActive,
    // SetCategory and SetCategoryWithOptions are separate keys, one for each setCategory overload.
    SetCategory,
    SetCategoryWithOptions,
    SetMode,
    SetPreferredSampleRate,
    SetPreferredIOBufferDuration,
    SetPreferredInput,
    // Also the key that setPreferredDataSource fails on, because it delegates to
    // setInputDataSource.
    SetInputDataSource,
    SetOutputDataSource,
    OverrideOutputAudioPort,
};

// Normally reached through sharedInstance. Every failable setter returns false with *error set
// only when failNext armed its operation.
class AVAudioSession {
public:
    static std::shared_ptr<AVAudioSession> sharedInstance();

    AVAudioSessionCategory category() const;
    uint64_t categoryOptions() const;
    AVAudioSessionMode mode() const;
    bool isActive() const;
    AVAudioSessionRoutePtr currentRoute() const;
    // Both hints are constant false; nothing in the session changes them.
    bool isOtherAudioPlaying() const { return false; }
    bool secondaryAudioShouldBeSilencedHint() const { return false; }
    std::vector<AVAudioSessionPortPtr> availableInputs() const;
    AVAudioSessionDataSourcePtr inputDataSource() const;
    AVAudioSessionDataSourcePtr outputDataSource() const;
    AVAudioSessionPortPtr preferredInput() const;
    // sampleRate and IOBufferDuration are constants and do not follow their preferred
    // counterparts.
    double sampleRate() const;
    double preferredSampleRate() const;
    double IOBufferDuration() const;
    double preferredIOBufferDuration() const;

    // Each answers false and sets *error when it fails.
    bool setActive(bool active, NSErrorPtr* error);
    // The options are ignored; only the active flag is stored.
    bool setActive(bool active, uint64_t options, NSErrorPtr* error);
    bool setCategory(const AVAudioSessionCategory& category, NSErrorPtr* error);
    bool setCategory(const AVAudioSessionCategory& category, uint64_t options, NSErrorPtr* error);
    bool setMode(const AVAudioSessionMode& mode, NSErrorPtr* error);
    bool setPreferredSampleRate(double rate, NSErrorPtr* error);
    bool setPreferredIOBufferDuration(double duration, NSErrorPtr* error);
    // Both channel-count setters always return true and store nothing.
    bool setPreferredInputNumberOfChannels(int64_t count, NSErrorPtr* error);
    bool setPreferredOutputNumberOfChannels(int64_t count, NSErrorPtr* error);
    bool setPreferredInput(const AVAudioSessionPortPtr& port, NSErrorPtr* error);
    bool setInputDataSource(const AVAudioSessionDataSourcePtr& dataSource, NSErrorPtr* error);
    bool setOutputDataSource(const AVAudioSessionDataSourcePtr& dataSource, NSErrorPtr* error);
    // The port's preferred data source (selected at once here).
    bool setPreferredDataSource(const AVAudioSessionPortPtr& port, const AVAudioSessionDataSourcePtr& dataSource,
                                NSErrorPtr* error);
    // true: the speaker; false: back to the category's route.
    bool overrideOutputAudioPort(bool speaker, NSErrorPtr* error);
    // The response runs synchronously on the caller's thread with the stored permission, which is
    // true unless setRecordPermission changed it.
    void requestRecordPermission(const std::function<void(bool granted)>& response);

    // ---- test hooks ----
    // The next call of that setter fails with the error (changing nothing).
    void failNext(AVAudioSessionOperation operation, NSErrorPtr error);
    // Affects only later requestRecordPermission calls; reset sets it back to true.
    void setRecordPermission(bool granted);
    // Replaces the route and the available inputs (the current input data source follows).
    void setRoute(AVAudioSessionRoutePtr route, std::vector<AVAudioSessionPortPtr> availableInputs);
    void postInterruption(uint64_t type, uint64_t options = 0);
    // With a null previousRoute, the notification carries the current route.
    void postRouteChange(uint64_t reason, AVAudioSessionRoutePtr previousRoute = nullptr);
    void postMediaServicesWereLost();
    void postMediaServicesWereReset();
    void postSilenceSecondaryAudioHint(uint64_t type);
    // Back to the state of a new process (inactive, solo ambient, built-in route).
    void reset();

    // Public so that make_shared in sharedInstance can call it. A session built directly has its
    // own state, yet its notifications still name the shared instance as sender.
    AVAudioSession();

private:
    // Must be called with mutex_ held. It consumes the armed failure it reports.
    bool failing(AVAudioSessionOperation operation, NSErrorPtr* error);

    // Guards every field below. Getters and setters each take it for the whole of their work.
    mutable std::mutex mutex_;
    AVAudioSessionCategory category_;
    // Cleared to 0 by the two-argument setCategory and by reset.
    uint64_t options_ = 0;
    AVAudioSessionMode mode_;
    bool active_ = false;
    double preferredSampleRate_ = 0;
    double preferredIOBufferDuration_ = 0;
    // Never edited in place; setPreferredInput and setRoute replace the pointer.
    AVAudioSessionRoutePtr route_;
    std::vector<AVAudioSessionPortPtr> availableInputs_;
    AVAudioSessionPortPtr preferredInput_;
    AVAudioSessionDataSourcePtr inputDataSource_;
    AVAudioSessionDataSourcePtr outputDataSource_;
    bool speakerOverride_ = false;
    bool recordPermission_ = true;
    // Holds at most one pending error per operation; each error is erased when it is reported.
    std::map<AVAudioSessionOperation, NSErrorPtr> failures_;
};
