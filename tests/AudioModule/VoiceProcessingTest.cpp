// The voice-processing I/O unit against the plain remote I/O unit on the virtual device, whose
// speaker is looped back into its microphone at a fixed delay and gain (a room's echo): the
// voice-processing unit takes the echo out of what it captures and keeps the near-end voice; its
// gain control raises a quiet microphone; the remote I/O unit captures the microphone unchanged.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <deque>

#include "Platform/AudioToolbox/AudioDevice.h"
#include "Platform/AudioToolbox/AudioUnit.h"
#include "tests/AudioModule/AudioTestSupport.h"

using namespace trv::audiotest;

namespace {

constexpr double kRate = 44100;
constexpr double kEchoHz = 440;  // what the speaker plays
constexpr double kNearHz = 1000;  // the near-end talker
constexpr int16_t kSpeakerAmplitude = 16384;
constexpr float kEchoGain = 0.5f;
constexpr size_t kEchoDelay = 4410;  // 100 ms, beyond one device slice
constexpr int16_t kNearAmplitude = 3277;
constexpr size_t kNearStart = 3 * 44100;

AudioStreamBasicDescription monoFormat() {
    AudioStreamBasicDescription f{};
    f.mSampleRate = kRate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    f.mBytesPerPacket = 2;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 2;
    f.mChannelsPerFrame = 1;
    f.mBitsPerChannel = 16;
    return f;
}

// Level of one frequency in a stretch of samples, in dB relative to full scale (a full-scale
// sine is 0 dB).
double ToneDb(const std::vector<int16_t>& s, size_t from, size_t to, double hz) {
    double re = 0, im = 0;
    for (size_t i = from; i < to; ++i) {
        re += s[i] * std::cos(2 * M_PI * hz * static_cast<double>(i) / kRate);
        im += s[i] * std::sin(2 * M_PI * hz * static_cast<double>(i) / kRate);
    }
    const double amplitude = 2 * std::hypot(re, im) / static_cast<double>(to - from);
    return 20 * std::log10(amplitude / 32768.0 + 1e-12);
}

// RMS level in dB relative to a full-scale sine's RMS.
double RmsDb(const std::vector<int16_t>& s, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += static_cast<double>(s[i]) * s[i];
    return 10 * std::log10(sum / static_cast<double>(to - from) / (32768.0 * 32768.0 / 2) + 1e-12);
}

// The room: what the speaker plays comes back into the microphone through a delay line, with
// what the test adds as the near end.
struct Room {
    using NearEnd = std::function<int16_t(size_t at)>;
    std::mutex mutex;
    std::deque<int16_t> line = std::deque<int16_t>(kEchoDelay, 0);
    NearEnd nearEnd;
    std::vector<int16_t> microphone;  // what the microphone heard, from the first captured sample
    std::vector<int16_t> captured;    // what the capture unit delivered

    void play(const int16_t* s, UInt32 frames) {
        std::lock_guard lock(mutex);
        line.insert(line.end(), s, s + frames);
    }
    void hear(int16_t* s, UInt32 frames) {
        std::lock_guard lock(mutex);
        for (UInt32 i = 0; i < frames; ++i) {
            float v = 0;
            if (!line.empty()) {
                v = kEchoGain * line.front();
                line.pop_front();
            }
            if (nearEnd) v += nearEnd(microphone.size());
            s[i] = static_cast<int16_t>(std::clamp(std::nearbyint(v), -32768.0f, 32767.0f));
            microphone.push_back(s[i]);
        }
    }
    size_t capturedFrames() {
        std::lock_guard lock(mutex);
        return captured.size();
    }
};

// One I/O unit of the given kind with its microphone or its speaker side on.
class IOUnit {
public:
    IOUnit(OSType subType, bool capture, UInt32 agc, Room& room) : room_(room) {
        const AudioComponentDescription d{kAudioUnitType_Output, subType, kAudioUnitManufacturer_Apple, 0, 0};
        EXPECT_EQ(AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &d), &unit_), noErr);
        const UInt32 on = 1, off = 0;
        const auto format = monoFormat();
        if (capture) {
            AudioUnitSetProperty(unit_, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &on, sizeof on);
            AudioUnitSetProperty(unit_, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, &off, sizeof off);
            if (subType == kAudioUnitSubType_VoiceProcessingIO) {
                EXPECT_EQ(AudioUnitSetProperty(unit_, kAUVoiceIOProperty_VoiceProcessingEnableAGC, kAudioUnitScope_Global, 0,
                                               &agc, sizeof agc),
                          noErr);
            }
            AudioUnitSetProperty(unit_, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &format, sizeof format);
            const AURenderCallbackStruct cb{&IOUnit::onCapture, this};
            AudioUnitSetProperty(unit_, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 1, &cb, sizeof cb);
        } else {
            AudioUnitSetProperty(unit_, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &format, sizeof format);
            const AURenderCallbackStruct cb{&IOUnit::onRender, this};
            AudioUnitSetProperty(unit_, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &cb, sizeof cb);
        }
        EXPECT_EQ(AudioUnitInitialize(unit_), noErr);
        EXPECT_EQ(AudioOutputUnitStart(unit_), noErr);
    }
    ~IOUnit() {
        AudioOutputUnitStop(unit_);
        AudioComponentInstanceDispose(unit_);
    }

private:
    static OSStatus onCapture(void* self, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32 bus,
                              UInt32 frames, AudioBufferList*) {
        auto& me = *static_cast<IOUnit*>(self);
        std::vector<int16_t> block(frames);
        AudioBufferList list{AudioBuffer{1, frames * 2, block.data()}};
        const OSStatus status = AudioUnitRender(me.unit_, flags, time, bus, frames, &list);
        if (status == noErr) {
            std::lock_guard lock(me.room_.mutex);
            me.room_.captured.insert(me.room_.captured.end(), block.begin(), block.end());
        }
        return status;
    }
    static OSStatus onRender(void* self, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
                             AudioBufferList* io) {
        auto& me = *static_cast<IOUnit*>(self);
        auto* s = static_cast<int16_t*>(io->mBuffers[0].mData);
        for (UInt32 i = 0; i < frames; ++i, ++me.played_) {
            s[i] = static_cast<int16_t>(
                std::lrint(kSpeakerAmplitude * std::sin(2 * M_PI * kEchoHz * static_cast<double>(me.played_) / kRate)));
        }
        return noErr;
    }

    Room& room_;
    AudioUnit unit_ = nullptr;
    size_t played_ = 0;  // playback thread only
};

class VoiceProcessingOnVirtualDevice : public ::testing::Test {
protected:
    void SetUp() override {
        device_->setSink([room = room_](const int16_t* s, UInt32 frames, UInt32, Float64) { room->play(s, frames); });
        device_->setSource([room = room_](int16_t* s, UInt32 frames, UInt32, Float64) { room->hear(s, frames); });
        AudioDevice::setCurrentDevice(device_);
    }
    void TearDown() override { AudioDevice::setCurrentDevice(nullptr); }
    // Runs the units until `seconds` of capture came back; then the room holds what was heard
    // and what was captured.
    void capture(double seconds) {
        ASSERT_TRUE(WaitUntil([&] { return room_->capturedFrames() >= static_cast<size_t>(seconds * kRate); }, 60s));
    }
    std::shared_ptr<VirtualAudioDevice> device_ = VirtualAudioDevice::make();
    std::shared_ptr<Room> room_ = std::make_shared<Room>();
};

TEST_F(VoiceProcessingOnVirtualDevice, EchoOfTheSpeakerIsCancelledAndTheNearEndKept) {
    // With gain control on the echo still falls; the near end is then raised toward the target.
    struct Case {
        OSType unit;
        bool cancels;
        UInt32 agc;
    };
    for (const Case c : {Case{kAudioUnitSubType_RemoteIO, false, 0}, Case{kAudioUnitSubType_VoiceProcessingIO, true, 0},
                         Case{kAudioUnitSubType_VoiceProcessingIO, true, 1}}) {
        SCOPED_TRACE(c.cancels ? (c.agc ? "voice processing with gain control" : "voice processing") : "remote I/O");
        room_ = std::make_shared<Room>();
        SetUp();
        room_->nearEnd = [](size_t at) {
            return at < kNearStart ? 0.0f
                                   : static_cast<float>(std::lrint(
                                         kNearAmplitude * std::sin(2 * M_PI * kNearHz * static_cast<double>(at) / kRate)));
        };
        {
            IOUnit speaker(c.unit, false, 0, *room_);
            IOUnit microphone(c.unit, true, c.agc, *room_);
            capture(6);
        }
        std::lock_guard lock(room_->mutex);
        const auto& heard = room_->microphone;
        const auto& got = room_->captured;
        ASSERT_GE(got.size(), static_cast<size_t>(6 * kRate));
        if (!c.cancels) {
            // Bit-exact: every captured sample is the one the microphone heard.
            ASSERT_LE(got.size(), heard.size());
            EXPECT_TRUE(std::equal(got.begin(), got.end(), heard.begin()));
            continue;
        }
        // Converged (3 s of echo alone), then talking over the echo: the last 2 s.
        const size_t from = 4 * 44100, to = 6 * 44100;
        const double echoIn = ToneDb(heard, from, to, kEchoHz);
        const double echoOut = ToneDb(got, from, to, kEchoHz);
        const double nearIn = ToneDb(heard, from, to, kNearHz);
        const double nearOut = ToneDb(got, from, to, kNearHz);
        std::printf("gain control %u: echo %.1f dB -> %.1f dB (reduction %.1f dB); near end %.1f dB -> %.1f dB (change "
                    "%+.1f dB)\n",
                    c.agc, echoIn, echoOut, echoIn - echoOut, nearIn, nearOut, nearOut - nearIn);
        EXPECT_NEAR(echoIn, 20 * std::log10(kEchoGain * kSpeakerAmplitude / 32768.0), 0.5) << "the room echoes";
        EXPECT_GE(echoIn - echoOut, 20.0);
        if (!c.agc) {
            EXPECT_NEAR(nearOut, nearIn, 3.0);
        }
    }
}

// A talker in syllables of 200 ms with 100 ms pauses: the library's gain control raises a quiet one
// (-40 dB while they sound) most of the way toward its target (-3 dBFS peaks) within five seconds
// and does not raise a loud one (-10 dB); without it the talker stays as it is.
TEST_F(VoiceProcessingOnVirtualDevice, GainControlRaisesAQuietMicrophoneTowardTheTarget) {
    struct Case {
        UInt32 agc;
        double talkerDb;
        double minRise, maxRise;  // dB over the input in the fifth second
    };
    for (const Case c : {Case{0, -40, -1.0, 1.0}, Case{1, -40, 20.0, 37.0}, Case{1, -10, -12.0, 3.0}}) {
        SCOPED_TRACE(testing::Message() << "gain control " << c.agc << ", talker " << c.talkerDb << " dB");
        room_ = std::make_shared<Room>();
        SetUp();
        const double peak = 32768.0 * std::pow(10.0, c.talkerDb / 20.0) * std::sqrt(2.0);
        room_->nearEnd = [peak](size_t at) {
            const double t = static_cast<double>(at) / kRate;
            if (std::fmod(t, 0.3) >= 0.2) return 0.0f;
            const double hz = static_cast<int>(t / 0.3) % 2 ? 1000 : 600;
            return static_cast<float>(std::lrint(peak * std::sin(2 * M_PI * hz * t)));
        };
        {
            IOUnit microphone(kAudioUnitSubType_VoiceProcessingIO, true, c.agc, *room_);
            capture(6);
        }
        std::lock_guard lock(room_->mutex);
        const auto& heard = room_->microphone;
        const auto& got = room_->captured;
        std::printf("gain control %u, talker %.0f dB, rise per second:", c.agc, c.talkerDb);
        for (size_t s = 0; s < 6; ++s) {
            std::printf(" %+.1f", RmsDb(got, s * 44100, (s + 1) * 44100) - RmsDb(heard, s * 44100, (s + 1) * 44100));
        }
        std::printf(" dB\n");
        const double rise = RmsDb(got, 4 * 44100, 5 * 44100) - RmsDb(heard, 4 * 44100, 5 * 44100);
        EXPECT_GE(rise, c.minRise);
        EXPECT_LE(rise, c.maxRise) << "beyond the library's target";
    }
}

}  // namespace
