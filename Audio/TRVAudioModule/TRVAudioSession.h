/*
 * Declares the delegate interface fed by session notifications, and TRVAudioiOSDevice, which pairs
 * a port with a data source and enumerates such pairs. It also declares TRVAudioSession, one
 * shared object whose instance methods forward to the platform session and whose static helpers
 * change category, mode, route and activation. The notification state (flag, delegate, tokens) is
 * kept under one mutex.
 */
#pragma once
// The audio module's one door to the application's audio session: its settings, route helpers,
// and its notifications turned into calls of one delegate (the capture-playback manager).

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/AVFoundation/AVAudioSession.h"
#include "Platform/Foundation/NSNotificationCenter.h"

// Implemented by whatever object is passed to addObserverNotify.
class TRVAudioSessionNotifyDelegate {
public:
    virtual ~TRVAudioSessionNotifyDelegate() = default;
    // true: began; false: ended with resume allowed.
    virtual void TRVAudioSessionNotifyInterruptionisBegan(bool began) = 0;
    // false when the reason is a new device available or an old one gone.
    virtual void TRVAudioSessionNotifyRouteChangeNewDeviceAvailableOrOldDeviceUnavailable(bool other,
                                                                                         const NSNotification& notify) = 0;
    // Called with no arguments whenever the matching notification arrives.
    virtual void TRVAudioSessionNotifyMediaServicesWereLost() = 0;
    virtual void TRVAudioSessionNotifyMediaServicesWereReset() = 0;
    // true for began and for any hint type other than end.
    virtual void TRVAudioSessionNotifySilenceSecondaryAudioHintIsBagan(bool began) = 0;
};

// One input or output: a port with one of its data sources (or none).
class TRVAudioiOSDevice {
public:
    // Either pointer may be null; name, description and isEqual each handle a missing port or
    // source.
    TRVAudioiOSDevice(AVAudioSessionPortPtr port, AVAudioSessionDataSourcePtr dataSource)
        : port_(std::move(port)), dataSource_(std::move(dataSource)) {}
    const AVAudioSessionPortPtr& port() const { return port_; }
    const AVAudioSessionDataSourcePtr& dataSource() const { return dataSource_; }
    std::string name() const;
    std::string description() const;
    // Same port UID and same data-source identifier (a missing data source counts as 0).
    bool isEqual(const TRVAudioiOSDevice& other) const;

    // null when the route has no input; the data source is the session's current one.
    static std::shared_ptr<TRVAudioiOSDevice> currentInputDevice();
    static std::shared_ptr<TRVAudioiOSDevice> currentOutputDevice();
    // Snapshots taken through enumeration; empty when the session has no inputs.
    static std::vector<std::shared_ptr<TRVAudioiOSDevice>> inputDevices();
    static std::vector<std::shared_ptr<TRVAudioiOSDevice>> outputDevices();
    // block is called once per port and source pair, before the call returns.
    static void enumerateInputDevicesUsingBlock(const std::function<void(std::shared_ptr<TRVAudioiOSDevice>)>& block);
    static void enumerateOutputDevicesUsingBlock(const std::function<void(std::shared_ptr<TRVAudioiOSDevice>)>& block);

private:
    AVAudioSessionPortPtr port_;
    AVAudioSessionDataSourcePtr dataSource_;
};
using TRVAudioiOSDevicePtr = std::shared_ptr<TRVAudioiOSDevice>;

// Some static helpers go through sharedInstance, others straight to the platform session.
class TRVAudioSession {
public:
    // One instance for the process, created on first use.
    static std::shared_ptr<TRVAudioSession> sharedInstance();
    TRVAudioSession();

    std::string getCategory() const;
    uint64_t getCategoryOptions() const;
    std::string getMode() const;
    AVAudioSessionRoutePtr getCurrentRoute() const;
    bool getIsOtherAudioPlaying() const;
    bool getSecondaryAudioShouldBeSilencedHint() const;
    std::vector<AVAudioSessionPortPtr> getAvailableInputs() const;
    AVAudioSessionDataSourcePtr getInputDataSource() const;
    AVAudioSessionDataSourcePtr getOutputDataSource() const;
    AVAudioSessionPortPtr getPreferredInput() const;
    double getSampleRate() const;
    double getPreferredSampleRate() const;
    double getIOBufferDuration() const;
    double getPreferredIOBufferDuration() const;

    // Each setter returns the result of the platform call.
    bool setActive(bool active, NSErrorPtr* error);
    bool setActive(bool active, uint64_t options, NSErrorPtr* error);
    bool setCategory(const std::string& category, NSErrorPtr* error);
    bool setCategory(const std::string& category, uint64_t options, NSErrorPtr* error);
    bool setMode(const std::string& mode, NSErrorPtr* error);
    bool setPreferredSampleRate(double rate, NSErrorPtr* error);
    bool setPreferredIOBufferDuration(double duration, NSErrorPtr* error);
    bool setPreferredInputNumberOfChannels(int64_t count, NSErrorPtr* error);
    bool setPreferredOutputNumberOfChannels(int64_t count, NSErrorPtr* error);
    bool setPreferredInput(const AVAudioSessionPortPtr& port, NSErrorPtr* error);
    bool setInputDataSource(const AVAudioSessionDataSourcePtr& dataSource, NSErrorPtr* error);
    bool setOutputDataSource(const AVAudioSessionDataSourcePtr& dataSource, NSErrorPtr* error);

    // Observes the session's notifications for the delegate; a second call changes nothing.
    void addObserverNotify(std::weak_ptr<TRVAudioSessionNotifyDelegate> delegate);
    // Clears the flag and delegate and removes the observers; does nothing when none are
    // registered.
    void removeObserverNotify();
    // Read under the same mutex as the registration.
    bool isAddNotify() const;

    // Each returns the first available input of the listed types, or null.
    static AVAudioSessionPortPtr bluetoothAudioDevice();
    static AVAudioSessionPortPtr builtinAudioDevice();
    static AVAudioSessionPortPtr speakerAudioDevice();
    static AVAudioSessionPortPtr audioDeviceFromTypes(const std::vector<std::string>& types);
    // Each returns whether the session accepted the change.
    static bool switchBluetooth(bool on);
    static bool switchSpeaker(bool on);
    static bool switchEarphone(bool on);
    // Moves to the first other input device, with its data source when it has one; false when no
    // other device exists.
    static bool switchCurrentRouteMicrophoneLocation();
    static void hasRecordGranted(const std::function<void(bool)>& block);
    static bool isUsingBluetooth() { return false; }
    static bool hasHeadSet() { return false; }
    // Sets play-and-record with the current options adjusted for speaker and keeps the previous
    // mode.
    static bool setDefaultSpeakerMode(bool speaker);
    static bool setAudioCategory(const std::string& category);
    static bool setAudioMode(const std::string& mode);
    static bool setAudioSessionActive(bool active);
    static std::string getCurrentAudioRouteType();
    // With current false, a fixed set chosen by speaker; with current true, the current options
    // adjusted, always allowing bluetooth.
    static uint64_t optionsWithCurrent(bool current, bool speaker);

private:
    void handleInterruption(const NSNotification& n);
    void handleRouteChange(const NSNotification& n);
    // A strong pointer to the delegate, or null once it is gone or removed.
    std::shared_ptr<TRVAudioSessionNotifyDelegate> delegate() const;

    // The platform session, fixed for the object's life.
    const std::shared_ptr<AVAudioSession> session_;
    // Guards isAddNotify_, delegate_ and tokens_; mutable so the const reads can lock it.
    mutable std::mutex mutex_;
    bool isAddNotify_ = false;
    // Weak, so registering does not keep the delegate alive.
    std::weak_ptr<TRVAudioSessionNotifyDelegate> delegate_;
    // One token per observer added, handed back to the center on removal.
    std::vector<NSNotificationObserverToken> tokens_;
};
