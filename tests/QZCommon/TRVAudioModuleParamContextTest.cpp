// Audio module parameter context defaults.

#include <gtest/gtest.h>

#include "Audio/TRVAudioModule/TRVAudioModuleParamContext.h"

namespace {

// A default-built context reports 44100 Hz for both capture and playback and one capture channel.
// Capture is open and started, and every other flag reads false.
TEST(AudioModuleParamContext, DefaultsAreRatesChannelAndCaptureOnEverythingElseOff) {
    TRVAudioModuleParamContext c;
    EXPECT_EQ(c.captureSampleRate(), 44100);
    EXPECT_EQ(c.playbackSampleRate(), 44100);
    EXPECT_EQ(c.audioCaptureChannel(), 1);
    EXPECT_TRUE(c.audioCaptureOpen());
    EXPECT_TRUE(c.isStartAudioCapture());
    EXPECT_FALSE(c.isMuted());
    EXPECT_FALSE(c.isUseAudioPreProcess());
    EXPECT_FALSE(c.disableDeactivateAudioSession());
    EXPECT_FALSE(c.enableAgc());
    EXPECT_FALSE(c.disEnableAudioSessionConfigration());
    EXPECT_FALSE(c.dumpFileOpen());
    EXPECT_FALSE(c.audioLoopMonitorOpen());
    EXPECT_FALSE(c.audioVolumeMonitorOpen());
    EXPECT_FALSE(c.moduleNotRunning());
    // Both option masks start at zero. The category and mode, current and original, are optionals,
    // so "unset" reads as no value rather than as some zero entry.
    EXPECT_EQ(c.options(), 0u);
    EXPECT_EQ(c.originalOptions(), 0u);
    EXPECT_FALSE(c.category().has_value());
    EXPECT_FALSE(c.mode().has_value());
    EXPECT_FALSE(c.originalCategory().has_value());
    EXPECT_FALSE(c.originalMode().has_value());
}

} // namespace
