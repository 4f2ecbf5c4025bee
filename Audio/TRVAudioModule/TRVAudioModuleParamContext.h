#pragma once
// Parameters from which the audio module is built. It only stores: each audio component reads a
// field when it uses it, so a change after set-up reaches only the reads that come later.
// Numbers and switches are atomic (the audio threads read them without waiting); the texts are
// guarded by a mutex and read only outside the audio threads.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

class TRVAudioModuleParamContext {
public:
    TRVAudioModuleParamContext() = default;
    TRVAudioModuleParamContext(const TRVAudioModuleParamContext&) = delete;
    TRVAudioModuleParamContext& operator=(const TRVAudioModuleParamContext&) = delete;

    // Captured samples are zeroed.
    bool isMuted() const { return isMuted_.load(); }
    void setIsMuted(bool on) { isMuted_.store(on); }
    // Voice-processing I/O unit instead of the plain one.
    bool isUseAudioPreProcess() const { return isUseAudioPreProcess_.load(); }
    void setIsUseAudioPreProcess(bool on) { isUseAudioPreProcess_.store(on); }
    // Create the capture unit at set-up.
    bool audioCaptureOpen() const { return audioCaptureOpen_.load(); }
    void setAudioCaptureOpen(bool on) { audioCaptureOpen_.store(on); }
    // Start the capture unit as soon as it is created.
    bool isStartAudioCapture() const { return isStartAudioCapture_.load(); }
    void setIsStartAudioCapture(bool on) { isStartAudioCapture_.store(on); }
    // Leave the session active when the module tears down.
    bool disableDeactivateAudioSession() const { return disableDeactivateAudioSession_.load(); }
    void setDisableDeactivateAudioSession(bool on) { disableDeactivateAudioSession_.store(on); }
    // Automatic gain control of the voice-processing unit.
    bool enableAgc() const { return enableAgc_.load(); }
    void setEnableAgc(bool on) { enableAgc_.store(on); }
    // The module never configures the audio session.
    bool disEnableAudioSessionConfigration() const { return disEnableAudioSessionConfigration_.load(); }
    void setDisEnableAudioSessionConfigration(bool on) { disEnableAudioSessionConfigration_.store(on); }
    bool dumpFileOpen() const { return dumpFileOpen_.load(); }
    void setDumpFileOpen(bool on) { dumpFileOpen_.store(on); }
    bool audioLoopMonitorOpen() const { return audioLoopMonitorOpen_.load(); }
    void setAudioLoopMonitorOpen(bool on) { audioLoopMonitorOpen_.store(on); }
    bool audioVolumeMonitorOpen() const { return audioVolumeMonitorOpen_.load(); }
    void setAudioVolumeMonitorOpen(bool on) { audioVolumeMonitorOpen_.store(on); }
    bool moduleNotRunning() const { return moduleNotRunning_.load(); }
    void setModuleNotRunning(bool on) { moduleNotRunning_.store(on); }

    int64_t captureSampleRate() const { return captureSampleRate_.load(); }
    void setCaptureSampleRate(int64_t rate) { captureSampleRate_.store(rate); }
    // 0 is replaced by the capture rate at set-up.
    int64_t playbackSampleRate() const { return playbackSampleRate_.load(); }
    void setPlaybackSampleRate(int64_t rate) { playbackSampleRate_.store(rate); }
    int64_t audioCaptureChannel() const { return audioCaptureChannel_.load(); }
    void setAudioCaptureChannel(int64_t channels) { audioCaptureChannel_.store(channels); }

    // Session category, options and mode that the module applies.
    std::optional<std::string> category() const;
    void setCategory(std::optional<std::string> category);
    uint64_t options() const { return options_.load(); }
    void setOptions(uint64_t options) { options_.store(options); }
    std::optional<std::string> mode() const;
    void setMode(std::optional<std::string> mode);

    // The application's own session settings, saved at set-up.
    std::optional<std::string> originalCategory() const;
    void setOriginalCategory(std::optional<std::string> category);
    uint64_t originalOptions() const { return originalOptions_.load(); }
    void setOriginalOptions(uint64_t options) { originalOptions_.store(options); }
    std::optional<std::string> originalMode() const;
    void setOriginalMode(std::optional<std::string> mode);

private:
    std::atomic<bool> isMuted_{false};
    std::atomic<bool> isUseAudioPreProcess_{false};
    std::atomic<bool> audioCaptureOpen_{true};
    std::atomic<bool> isStartAudioCapture_{true};
    std::atomic<bool> disableDeactivateAudioSession_{false};
    std::atomic<bool> enableAgc_{false};
    std::atomic<bool> disEnableAudioSessionConfigration_{false};
    std::atomic<bool> dumpFileOpen_{false};
    std::atomic<bool> audioLoopMonitorOpen_{false};
    std::atomic<bool> audioVolumeMonitorOpen_{false};
    std::atomic<bool> moduleNotRunning_{false};
    std::atomic<int64_t> captureSampleRate_{44100};
    std::atomic<int64_t> playbackSampleRate_{44100};
    std::atomic<int64_t> audioCaptureChannel_{1};
    std::atomic<uint64_t> options_{0};
    std::atomic<uint64_t> originalOptions_{0};

    mutable std::mutex textMutex_;
    std::optional<std::string> category_;
    std::optional<std::string> mode_;
    std::optional<std::string> originalCategory_;
    std::optional<std::string> originalMode_;
};
