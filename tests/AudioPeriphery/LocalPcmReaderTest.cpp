// The raw-PCM music reader: length and duration from the file size, blocks to the end, loops and
// completion, seeking, the sent copy of the played blocks, and files it refuses.
#include <gtest/gtest.h>

#include <fstream>

#include "Audio/TRVAudioModule/TRVAudioLocalPcmFileReaderInput.h"
#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"
#include "tests/AudioModule/AudioTestSupport.h"

using namespace trv::audiotest;

namespace {

const AudioStreamBasicDescription kMono44 = TRVAudioModuleUtil::commonOutputAudioFormat(44100);

class Events : public TRVAudioFileReaderInputDelegate {
public:
    void onAudioFileReaderInputTaskComplete(uint64_t index) override {
        ++completions;
        lastIndex = index;
    }
    // lastPlayTime stays -1 until the reader reports a play time.
    void onAudioFileReaderInputCurrentPlayTime(int64_t milliseconds, uint64_t) override { lastPlayTime = milliseconds; }
    int completions = 0;
    uint64_t lastIndex = 0;
    int64_t lastPlayTime = -1;
};

class LocalPcmReader : public ::testing::Test {
protected:
    void SetUp() override {
        // 882,000 bytes: 10 s of 44100 Hz mono 16-bit, samples counting up.
        samples_.resize(441000);
        // Values 0 to 30010 fit int16 and rise sample by sample, so a shifted or repeated block
        // fails the comparison.
        for (size_t i = 0; i < samples_.size(); ++i) samples_[i] = static_cast<int16_t>(i % 30011);
        path_ = (dir_.path() / "music.pcm").string();
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples_.data()), static_cast<std::streamsize>(samples_.size() * 2));
    }
    std::shared_ptr<TRVAudioLocalPcmFileReaderInput> open(int64_t loops, bool send, NSErrorPtr* error = nullptr,
                                                          const std::string& url = {}) {
        // An empty url means the file written in SetUp.
        TRVAudioFileMixerTask task(url.empty() ? "file://" + path_ : url);
        task.numberOfLoops = loops;
        task.playbackVolume = task.sendVolume = 1.0f;
        task.isNeedSend = send;
        // 7 is the task index, and it comes back in the completion callback.
        return TRVAudioLocalPcmFileReaderInput::initWithTask(task, kMono44, events_, 7, error);
    }
    std::vector<int16_t> pull(TRVAudioLocalPcmFileReaderInput& reader) {
        // Filled with 99 so a read that leaves samples untouched shows up.
        std::vector<int16_t> block(1024, 99);
        // One channel and 2048 bytes: exactly the 1024 frames asked for.
        AudioBufferList list{AudioBuffer{1, 2048, block.data()}};
        EXPECT_EQ(reader.read(list, 1024), 1024u);
        return block;
    }
    TempDir dir_;
    std::string path_;
    std::vector<int16_t> samples_;
    std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

TEST_F(LocalPcmReader, PlaysTheFileInBlocksThenCompletes) {
    auto reader = open(0, false);
    ASSERT_TRUE(reader);
    // 882000 bytes / 2 bytes per frame = 441000 frames. 441000 / 44100 Hz gives the 10000 ms
    // duration.
    EXPECT_EQ(reader->fileLengthFrames(), 441000);
    EXPECT_EQ(reader->readerInfo()->duration, 10000);
    EXPECT_FALSE(reader->senderInput());
    EXPECT_EQ(TRVAudioLocalPcmFileReaderInput::supportedAudioFileTypes(), std::vector<std::string>{"pcm"});
    reader->start();
    // 430 blocks cover 440320 frames. The 680 frames left make the short last block.
    for (int i = 0; i < 430; ++i) {
        const auto block = pull(*reader);
        ASSERT_EQ(block, std::vector<int16_t>(samples_.begin() + i * 1024, samples_.begin() + (i + 1) * 1024)) << i;
    }
    // Integer play time after 430 blocks: 440320 × 1000 / 44100 = 9984 ms.
    EXPECT_EQ(events_->lastPlayTime, 430 * 1024 * 1000 / 44100);
    // The short last block (1,360 bytes) plays as silence, then the end completes the task.
    EXPECT_EQ(pull(*reader), std::vector<int16_t>(1024, 0));
    // The short block itself does not complete the task. The next pull meets the end.
    EXPECT_EQ(events_->completions, 0);
    EXPECT_EQ(pull(*reader), std::vector<int16_t>(1024, 0));
    EXPECT_EQ(events_->completions, 1);
    EXPECT_EQ(events_->lastIndex, 7u);
    EXPECT_FALSE(reader->isPlaying());
    // Completion drops the task and stops playing.
    EXPECT_FALSE(reader->task());
    // Resumed after the end it completes again at once rather than looping.
    reader->resume();
    EXPECT_EQ(pull(*reader), std::vector<int16_t>(1024, 0));
    EXPECT_EQ(events_->completions, 2);
}

TEST_F(LocalPcmReader, LoopsStartAgainAndEndlessNeverCompletes) {
    for (const int64_t loops : {1, -1}) {
        events_ = std::make_shared<Events>();
        auto reader = open(loops, false);
        ASSERT_TRUE(reader);
        reader->start();
        // 430 full blocks, the short one, and the pull that meets the end.
        for (int i = 0; i < 432; ++i) pull(*reader);  // the whole file and its end
        // With a loop left, the end rewinds to frame 0 instead of completing.
        EXPECT_EQ(reader->readerInfo()->frameIndex.load(), 0);
        EXPECT_EQ(pull(*reader), std::vector<int16_t>(samples_.begin(), samples_.begin() + 1024)) << loops;
        for (int i = 0; i < 432; ++i) pull(*reader);
        // One loop completes after the second play. -1 loops forever and never completes.
        EXPECT_EQ(events_->completions, loops < 0 ? 0 : 1) << loops;
    }
}

TEST_F(LocalPcmReader, SeekToTimeMovesTheFileAndClearsTheSentBlocks) {
    auto reader = open(0, true);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->senderInput());
    reader->start();
    const auto played = pull(*reader);
    std::vector<int16_t> sent(1024);
    // The send side reads bytes: 2048 bytes are the 1024 frames just played.
    EXPECT_EQ(reader->read(reinterpret_cast<uint8_t*>(sent.data()), 2048), 2048u);
    EXPECT_EQ(sent, played);
    pull(*reader);
    reader->seekToTime(5000);
    // 5000 ms × 44100 / 1000 = 220500 frames.
    EXPECT_EQ(reader->frameIndex(), 220500);
    EXPECT_EQ(reader->currentPlayTime(), 5000);
    EXPECT_EQ(reader->read(reinterpret_cast<uint8_t*>(sent.data()), 2048), 0u) << "the ring was cleared";
    EXPECT_EQ(pull(*reader), std::vector<int16_t>(samples_.begin() + 220500, samples_.begin() + 220500 + 1024));
}

TEST_F(LocalPcmReader, PausedOrUnknownPullsGiveSilence) {
    auto reader = open(0, true);
    ASSERT_TRUE(reader);
    std::vector<int16_t> block(1024, 5);
    AudioBufferList list{AudioBuffer{1, 2048, block.data()}};
    // Before start, even a pull naming the reader's own player gets silence in place of the 5s.
    reader->onRequire(list, 1024, 0, reader->playerInput()->uuid());
    EXPECT_EQ(block, std::vector<int16_t>(1024, 0)) << "not started";
    reader->start();
    std::fill(block.begin(), block.end(), 5);
    // A request naming another uuid is not served, even while playing.
    reader->onRequire(list, 1024, 0, "someone else");
    EXPECT_EQ(block, std::vector<int16_t>(1024, 0));
    reader->onRequire(list, 1024, 0, reader->playerInput()->uuid());
    EXPECT_EQ(block, std::vector<int16_t>(samples_.begin(), samples_.begin() + 1024));
    reader->pause();
    reader->onRequire(list, 1024, 0, reader->playerInput()->uuid());
    EXPECT_EQ(block, std::vector<int16_t>(1024, 0));
    reader->stop();
}

TEST_F(LocalPcmReader, RefusesWhatIsNotALocalRegularFile) {
    const std::vector<std::string> urls{"file://" + (dir_.path() / "missing.pcm").string(), "file://" + dir_.path().string(),
                                        "http://127.0.0.1/music.pcm", "file:///dev/zero"};
    for (const auto& url : urls) {
        NSErrorPtr error;
        // A missing file, a directory, an http URL and a device file are each refused with the
        // reader domain and code -1.
        EXPECT_FALSE(open(0, false, &error, url)) << url;
        ASSERT_TRUE(error) << url;
        EXPECT_EQ(error->domain, TRVAudioFileReaderInputDomain);
        EXPECT_EQ(error->code, -1);
    }
    auto log = std::make_shared<UtilLog>();
    // The log delegate captures what the reader logs for the task without a URL. It is unset at
    // the end so later tests do not log into it.
    TRVAudioModuleUtil::sharedInstance()->setLogDelegate(log);
    TRVAudioFileMixerTask empty;
    NSErrorPtr error;
    EXPECT_FALSE(TRVAudioLocalPcmFileReaderInput::initWithTask(empty, kMono44, events_, 0, &error));
    EXPECT_TRUE(error);
    EXPECT_TRUE(log->contains("openAudioFile cannot be created without a nil url!"));
    TRVAudioModuleUtil::sharedInstance()->setLogDelegate({});
}

}  // namespace
