// The PulseAudio backend against a daemon of the test's own with a null sink: what is played is
// captured back through the sink's monitor source.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <fstream>

#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"
#include "Platform/AudioToolbox/AudioDevice.h"
#include "tests/AudioModule/AudioTestSupport.h"
#include "tests/support/rtmp/ProcessRunner.h"

using namespace trv::audiotest;

namespace {

// Each test gets its own pulseaudio daemon whose runtime files live in a temporary directory.
class PulseDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        // Pointing XDG_RUNTIME_DIR and HOME at the temporary directory puts the daemon's socket
        // and pid file under dir_/pulse. -D daemonises, -n skips the default script, an idle exit
        // time of -1 keeps the daemon alive, and only the null sink and the native Unix-socket
        // protocol are loaded.
        const auto started = trv::test::RunProcess(
            {"env", "XDG_RUNTIME_DIR=" + dir_.path().string(), "HOME=" + dir_.path().string(), "pulseaudio", "-D", "-n",
             "--exit-idle-time=-1", "--load=module-null-sink", "--load=module-native-protocol-unix"},
            20s);
        ASSERT_EQ(started.exitCode, 0) << started.err;
        // The address of the daemon's native socket, in the form the PulseAudio client accepts.
        server_ = "unix:" + (dir_.path() / "pulse" / "native").string();
        // The daemonising command can return before the server accepts clients, so the fixture
        // polls for up to 10 s.
        ASSERT_TRUE(WaitUntil([&] { return PulseAudioServerReachable(server_.c_str()); }, 10s));
    }
    void TearDown() override {
        // The daemon wrote its pid to the pid file; kill with signal 0 fails once the process is
        // gone, which ends the wait.
        std::ifstream pidFile(dir_.path() / "pulse" / "pid");
        pid_t pid = 0;
        if (pidFile >> pid && pid > 0) {
            kill(pid, SIGTERM);
            WaitUntil([&] { return kill(pid, 0) != 0; }, 10s);
        }
    }
    TempDir dir_;
    std::string server_;
};

TEST_F(PulseDaemon, PlayedToneIsCapturedBackFromTheMonitor) {
    auto device = MakePulseAudioDevice(server_.c_str());
    ASSERT_TRUE(device);
    EXPECT_EQ(device->name(), "pulseaudio");
    const auto format = TRVAudioModuleUtil::commonOutputAudioFormat(44100);
    // The phase sits in a shared_ptr captured by value, so the callback owns it and the sine
    // continues smoothly from one block to the next.
    auto phase = std::make_shared<double>(0);
    auto playback = device->openPlayback(format, 1024, [phase](AudioBuffer& block, UInt32 frames, const AudioTimeStamp&) {
        auto* s = static_cast<int16_t*>(block.mData);
        for (UInt32 i = 0; i < frames; ++i) {
            // Amplitude 12000 at 440 Hz: the phase advances 2π·440/44100, about 0.0627 radians,
            // per frame.
            s[i] = static_cast<int16_t>(12000 * std::sin(*phase));
            *phase += 2 * M_PI * 440 / 44100;
        }
    });
    ASSERT_TRUE(playback);
    std::mutex mutex;
    std::vector<int16_t> captured;
    // The callback captures the local vector and mutex by reference, so the capture stream must be
    // released before they go out of scope.
    auto capture = device->openCapture(format, 1024, [&](const AudioBuffer& block, UInt32 frames, const AudioTimeStamp&) {
        const auto* s = static_cast<const int16_t*>(block.mData);
        std::lock_guard lock(mutex);
        captured.insert(captured.end(), s, s + frames);
    });
    ASSERT_TRUE(capture);
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::lock_guard lock(mutex);
            // 44100 · 2 samples is two seconds of mono capture.
            return captured.size() >= 44100 * 2;
        },
        15s));
    // Both streams are released before the analysis reads captured without the lock.
    capture.reset();
    playback.reset();
    // Windows of the capture that carry sound are the tone (a loaded machine may leave gaps).
    int toneWindows = 0;
    // Each window holds 4096 samples; two seconds gives 21 full windows, and at least 5 of them
    // must be mostly the 440 Hz tone.
    for (size_t at = 0; at + 4096 <= captured.size(); at += 4096) {
        const std::vector<int16_t> window(captured.begin() + at, captured.begin() + at + 4096);
        toneWindows += ToneShare(window, 440, 44100) > 0.8 ? 1 : 0;
    }
    EXPECT_GE(toneWindows, 5);
}

TEST_F(PulseDaemon, IsTheCurrentDeviceWhenReachable) {
    // PULSE_SERVER selects the daemon; an unreachable server makes the current device fall back to
    // the one named virtual.
    setenv("PULSE_SERVER", server_.c_str(), 1);
    EXPECT_EQ(AudioDevice::currentDevice()->name(), "pulseaudio");
    unsetenv("PULSE_SERVER");
    setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
    EXPECT_EQ(AudioDevice::currentDevice()->name(), "virtual");
    unsetenv("PULSE_SERVER");
}

} // namespace
