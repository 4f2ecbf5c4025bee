// Background music from local files and the audio file writer, on files made and read back by
// ffmpeg/ffprobe.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>

#include "Audio/TRVAudioModule/TRVAudioCallRecord.h"
#include "Audio/TRVAudioModule/TRVAudioFileReaderInput.h"
#include "Audio/TRVAudioModule/TRVAudioFileWriter.h"
#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"
#include "tests/AudioModule/AudioTestSupport.h"

using namespace trv::audiotest;

namespace {

// Every reader and writer here uses this 44100 Hz format, so the half-second file plays as 22050
// frames.
const AudioStreamBasicDescription kCommon = TRVAudioModuleUtil::commonOutputAudioFormat(44100);

// Records how often the reader reports completion and with which index.
class Completion : public TRVAudioFileReaderInputDelegate {
public:
    void onAudioFileReaderInputTaskComplete(uint64_t index) override {
        ++completions;
        lastIndex = index;
    }
    int completions = 0;
    uint64_t lastIndex = 0;
};

class MusicFile : public ::testing::Test {
protected:
    void SetUp() override {
        // A half-second tone: readerInfo reports a duration of 500, and one play yields 22050
        // frames.
        path_ = MakeToneFile(dir_.path(), "tone.wav", 1000, 0.5);
        ASSERT_FALSE(path_.empty());
    }
    std::shared_ptr<TRVAudioLocalFileReaderInput> open(int64_t loops, bool send = false) {
        TRVAudioFileMixerTask task(path_);
        task.numberOfLoops = loops;
        task.playbackVolume = task.sendVolume = 1.0f;
        task.isNeedSend = send;
        // Index 1 is the value the completion callback is expected to echo; no error out-parameter
        // is passed.
        return TRVAudioLocalFileReaderInput::initWithTask(task, kCommon, delegate_, 1, nullptr);
    }
    // Pulls 1024-frame blocks until the task completes (or the limit); the frames it played.
    int64_t playOut(TRVAudioLocalFileReaderInput& reader, int maxPulls) {
        std::vector<int16_t> block(1024);
        int64_t frames = 0;
        // Stops at the first completion, so the count is exactly the frames played up to it;
        // maxPulls bounds a task that never completes.
        for (int i = 0; i < maxPulls && delegate_->completions == 0; ++i) {
            // One mono buffer of 2048 bytes, which holds the 1024 int16 frames asked for.
            AudioBufferList list{AudioBuffer{1, 2048, block.data()}};
            frames += reader.read(list, 1024);
        }
        return frames;
    }
    TempDir dir_;
    std::string path_;
    std::shared_ptr<Completion> delegate_ = std::make_shared<Completion>();
};

// For a finite count, expectedFrames is (loops + 1) × 22050.
struct LoopCase {
    int64_t loops;
    int64_t expectedFrames;  // -1: never completes
};

class MusicLoops : public MusicFile, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(MusicLoops, PlaysTheFileLoopsPlusOneTimes) {
    const LoopCase c = GetParam();
    auto reader = open(c.loops);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->readerInfo()->duration, 500);
    reader->start();  // no module: the mixers are absent, the reader still plays
    // 400 pulls allow up to 409600 frames; the endless case must pass ten plays (220500 frames)
    // with no completion.
    const int64_t frames = playOut(*reader, 400);
    if (c.expectedFrames < 0) {
        EXPECT_EQ(delegate_->completions, 0);
        EXPECT_GT(frames, 22050 * 10);
    } else {
        EXPECT_EQ(delegate_->completions, 1);
        // The completion carries the index given to initWithTask.
        EXPECT_EQ(delegate_->lastIndex, 1u);
        EXPECT_EQ(frames, c.expectedFrames);
        EXPECT_FALSE(reader->isPlaying());
    }
}

// 0 loops play once, 2 loops play three times and -1 never ends; the cases are named loops0,
// loops2 and endless.
INSTANTIATE_TEST_SUITE_P(Music, MusicLoops,
                         ::testing::Values(LoopCase{0, 22050}, LoopCase{2, 3 * 22050}, LoopCase{-1, -1}),
                         [](const auto& info) {
                             return info.param.loops < 0 ? std::string("endless") : "loops" + std::to_string(info.param.loops);
                         });

// A finished task that is resumed completes again at once instead of looping forever.
TEST_F(MusicFile, ResumeAfterTheEndDoesNotLoop) {
    auto reader = open(0);
    ASSERT_TRUE(reader);
    reader->start();
    EXPECT_EQ(playOut(*reader, 100), 22050);
    EXPECT_EQ(reader->currentLoops(), 0);
    // Clears the count so the next check sees only the completion that resume causes.
    delegate_->completions = 0;
    reader->resume();
    // Resume yields no frames and completes at once, and the loop counter stays 0.
    EXPECT_EQ(playOut(*reader, 100), 0);
    EXPECT_EQ(delegate_->completions, 1);
    EXPECT_EQ(reader->currentLoops(), 0);
}

TEST_F(MusicFile, SentMusicIsThePlayedPcm) {
    auto reader = open(0, true);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->senderInput());
    reader->start();
    std::vector<int16_t> played(1024), sent(1024);
    AudioBufferList list{AudioBuffer{1, 2048, played.data()}};
    ASSERT_EQ(reader->read(list, 1024), 1024u);
    // The sender side reads bytes: 2048 bytes equal the 1024 frames just played.
    EXPECT_EQ(reader->read(reinterpret_cast<uint8_t*>(sent.data()), 2048), 2048u);
    EXPECT_EQ(sent, played);
    EXPECT_EQ(reader->read(reinterpret_cast<uint8_t*>(sent.data()), 2048), 0u) << "nothing more played yet";
}

TEST_F(MusicFile, OnlyLocalRegularFilesOpen) {
    NSErrorPtr error;
    auto tryOpen = [&](const std::string& url) {
        TRVAudioFileMixerTask task(url);
        // Cleared before each try so that each assertion sees the error of that attempt alone.
        error.reset();
        return TRVAudioLocalFileReaderInput::initWithTask(task, kCommon, delegate_, 1, &error);
    };
    EXPECT_TRUE(tryOpen("file://" + path_));
    const std::string fifo = (dir_.path() / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Everything but an existing regular local file is refused: a network URL, a FIFO, a device, a
    // directory, a missing file and an empty string.
    for (const std::string& url : {std::string("http://127.0.0.1:1/tone.wav"), fifo, std::string("/dev/zero"),
                                   dir_.path().string(), (dir_.path() / "missing.wav").string(), std::string("")}) {
        EXPECT_FALSE(tryOpen(url)) << url;
        ASSERT_TRUE(error) << url;
        EXPECT_EQ(error->domain, "TRVAudioFileReaderInputDomain");
        EXPECT_EQ(error->code, -1);
    }
}

TEST(AudioFileWriter, WritesAacAndWavOfTheirDuration) {
    TempDir dir;
    ASSERT_TRUE(TRVAudioFileWriter::AACEncodingAvailable());
    std::vector<int16_t> block(1024);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(8000 * std::sin(i * 0.1));
    for (const auto& [type, extension, codec] :
         std::vector<std::tuple<uint64_t, std::string, std::string>>{{0, ".aac", "aac"}, {2, ".wav", "pcm_s16le"}}) {
        const std::string base = (dir.path() / ("call" + std::to_string(type))).string();
        auto writer = TRVAudioFileWriter::initWithFilePath(base, kCommon, type);
        ASSERT_TRUE(writer);
        EXPECT_EQ(writer->filePath(), base + extension);
        for (int i = 0; i < 86; ++i) {  // 86 × 1024 frames ≈ 2 s
            AudioBufferList list{AudioBuffer{1, 2048, block.data()}};
            EXPECT_EQ(writer->write(list, 1024), 0);
        }
        writer->finishWrite();
        AudioBufferList list{AudioBuffer{1, 2048, block.data()}};
        EXPECT_EQ(writer->write(list, 1024), -1) << "no file after the finish";
        struct stat st {};
        ASSERT_EQ(stat(writer->filePath().c_str(), &st), 0);
        // The file is created readable and writable by its owner only.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const auto probe = ProbeAudio(writer->filePath());
        EXPECT_EQ(probe.codec, codec);
        EXPECT_EQ(probe.sampleRate, 44100);
        // 86 × 1024 / 44100 is about 1.997 s, checked within 0.1 s.
        EXPECT_NEAR(probe.duration, 86 * 1024 / 44100.0, 0.1);
    }
}

TEST(CallRecord, RecordsTheMixOfBothSides) {
    TempDir dir;
    auto mixer = TRVAudioMixerManager::initWithOutputFormat(kCommon);
    auto record = TRVAudioCallRecord::initWithOutputASBD(kCommon, kCommon, kCommon, mixer);
    const std::string base = (dir.path() / "call").string();
    ASSERT_TRUE(record->startRecordFilePath(base));
    // A second start still returns true, but it keeps the first path and never creates other.aac.
    EXPECT_TRUE(record->startRecordFilePath((dir.path() / "other").string())) << "a second start keeps the first file";
    EXPECT_EQ(record->recordingFilePath(), base + ".aac");
    std::vector<int16_t> sent(1024, 1000), played(1024, 500), mix(1024);
    // Each round feeds a block of 500 to the playback side and a block of 1000 to the record side.
    // It then pulls one mixed block, whose samples are the sum, 1500, and hands it to the writer.
    for (int i = 0; i < 43; ++i) {
        record->onRequirePlaybackInput(AudioBufferList{AudioBuffer{1, 2048, played.data()}}, 1024);
        AudioBufferList list{AudioBuffer{1, 2048, sent.data()}};
        record->onRequireRecordInput(list, 1024);
        AudioBufferList out{AudioBuffer{1, 2048, mix.data()}};
        ASSERT_TRUE(mixer->pull(out, 1024));
        EXPECT_EQ(mix[0], 1500);
        record->onWriter(out, 1024);
    }
    record->stopRecord();
    // Stopping clears the path; the 43 blocks make about 0.998 s of AAC.
    EXPECT_FALSE(record->recordingFilePath());
    const auto probe = ProbeAudio(base + ".aac");
    EXPECT_EQ(probe.codec, "aac");
    EXPECT_NEAR(probe.duration, 43 * 1024 / 44100.0, 0.1);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "other.aac"));
}

} // namespace
