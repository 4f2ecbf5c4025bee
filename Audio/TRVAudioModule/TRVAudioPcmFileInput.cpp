/*
 * Reads a raw PCM file on a repeating timer and passes it on in fixed blocks, paced by the media
 * clock and not by the timer's own count. startCaptureWithFilePath claims the started state and
 * hands the checks and file opening to setUp on a global queue. setUp then creates the timer,
 * whose ticks call readNextBuffer. A generation counter under mutex_ makes a setUp or timer left
 * over from an earlier start do nothing once stopCapture or a newer start has run.
 * TRVAudioPCMInput is the delegate: it starts a reader with a task's sample rate and forwards each
 * block to its custom input.
 */
#include "Audio/TRVAudioModule/TRVAudioPcmFileInput.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"

namespace {
// A stall of the timer's queue is caught up by at most this many blocks in one tick.
constexpr uint64_t kMaxCatchUpBlocks = 25;
}  // namespace

TRVAudioPcmFileInput::TRVAudioPcmFileInput(const TRVAudioPcmFileInputParam& param,
                                           std::weak_ptr<TRVReadPcmAudioFileManagerDelegate> delegate)
    : param_(param), delegate_(std::move(delegate)) {}

// Stopping here invalidates the timer, so no tick runs on a destroyed reader.
TRVAudioPcmFileInput::~TRVAudioPcmFileInput() { stopCapture(); }

// The text is stored under the NSUnderlyingError key of the error's userInfo.
NSErrorPtr TRVAudioPcmFileInput::makeError(long code, const std::string& text) {
    auto error = NSError::make(TRVAudioPcmFileInputErrorDomain, code);
    error->userInfo[TRVUnderlyingErrorKey] = text;
    return error;
}

// A FIFO or device file passes this check; setUp's open is what rejects it.
bool TRVAudioPcmFileInput::fileExistWithFilePath(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string TRVAudioPcmFileInput::fileURL() {
    std::lock_guard lock(mutex_);
    return fileURL_;
}

// At 16000 Hz: 1024 * 1000 / 16000 = 64 ms per tick; a rate of zero or less gives 0.
double TRVAudioPcmFileInput::tickIntervalMs() const {
    return param_.samplate > 0 ? kBlockFrames * 1000.0 / static_cast<double>(param_.samplate) : 0;
}

// Only one caller can win the exchange to kStarted, so a second concurrent start gets error 1000.
// A stopped reader can be started again, because kStopped is not kStarted.
void TRVAudioPcmFileInput::startCaptureWithFilePath(const std::string& path, Completion completion) {
    int64_t expected = status_.load();
    do {
        if (expected == kStarted) {
            if (completion) completion(makeError(1000, "Capturer has been started."));
            return;
        }
    } while (!status_.compare_exchange_weak(expected, kStarted));
    uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        generation = ++generation_;
    }
    std::weak_ptr<TRVAudioPcmFileInput> weak = weak_from_this();
    // The lambda holds a weak pointer, so if the reader is destroyed first the work is dropped and
    // the completion is never called.
    dispatch_async(dispatch_get_global_queue(), [weak, generation, path, completion = std::move(completion)] {
        if (const auto self = weak.lock()) self->setUp(generation, path, completion);
    });
}

void TRVAudioPcmFileInput::setUp(uint64_t generation, const std::string& path, const Completion& completion) {
    auto fail = [&](long code, const std::string& text) {
        if (completion) completion(makeError(code, text));
    };
    // The checks run in this order: existence, name, rate, open. fileURL_ is set before the name
    // check, so a rejected name is still reported by fileURL().
    if (!fileExistWithFilePath(path)) return fail(1001, "File " + path + " not found");
    {
        std::lock_guard lock(mutex_);
        fileURL_ = path;
    }
    // "/a/b/x.pcm" gives "x.pcm"; with no slash, npos + 1 wraps to 0 and the whole path is the
    // name.
    const std::string name = path.substr(path.find_last_of('/') + 1);
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".pcm") != 0)
        return fail(1002, "The file naming format is not support");
    if (param_.samplate <= 0) return fail(1001, "File " + path + " not found");
    // A file that exists but cannot be read (or is a FIFO or device) is reported, never announced as started.
    NSErrorPtr openError;
    auto opened = NSRegularFile::open(path, {}, &openError);
    NSFileStream file = opened ? std::move(*opened).intoStream() : nullptr;
    if (!file) return fail(1001, "File " + path + " not read: " + (openError ? openError->localizedDescription() : "fdopen failed"));
    {
        std::lock_guard lock(mutex_);
        // A stop (or a newer start) came in meanwhile: this start is void.
        if (generation != generation_ || status_.load() != kStarted) return;
        pcmFile_ = std::move(file);
        // The pace counts from here: the first tick finds one block due and reads it at once.
        startNs_ = dispatch_monotonic_now_ns();
        publishedBlocks_ = 0;
    }
    // The completion runs before the timer exists; a stop that arrives in between is handled by
    // the stale check below.
    if (completion) completion(nullptr);
    std::weak_ptr<TRVAudioPcmFileInput> weak = weak_from_this();
    auto timer = TRVAudioTimer::repeatingTimerWithTimeInterval(tickIntervalMs(), [weak] {
        if (const auto self = weak.lock()) self->readNextBuffer();
    });
    // If a stop or a newer start ran while the timer was being created, the new timer belongs to a
    // void start and is invalidated outside the lock.
    std::shared_ptr<TRVAudioTimer> stale;
    {
        std::lock_guard lock(mutex_);
        if (generation == generation_ && status_.load() == kStarted) {
            timer_ = timer;
        } else {
            stale = timer;
        }
    }
    if (stale) stale->invalidate();
}

void TRVAudioPcmFileInput::stopCapture() {
    std::shared_ptr<TRVAudioTimer> timer;
    {
        std::lock_guard lock(mutex_);
        // Storing the status under the lock makes it visible to setUp's locked checks. Bumping the
        // generation voids a setUp that is still pending.
        status_.store(kStopped);
        ++generation_;
        timer = std::move(timer_);
        pcmFile_.reset();
    }
    // Waits for a tick in progress, so nothing is published after the stop.
    if (timer) timer->invalidate();
}

// The block is zeroed first, so a short read ends in silence. When neither readCycle nor
// readCompleteStop is set, the end of the file yields silent blocks for as long as the timer runs.
TRVAudioPcmFileInput::BlockResult TRVAudioPcmFileInput::readBlock(std::vector<uint8_t>& block) {
    std::fill(block.begin(), block.end(), 0);
    size_t got = pcmFile_ ? std::fread(block.data(), 1, kBlockBytes, pcmFile_.get()) : 0;
    if (got > 0) return BlockResult::kPublish;  // a short block is padded with silence
    if (param_.readCycle && pcmFile_) {
        // Start again and read within the same block; an empty file plays silence.
        std::rewind(pcmFile_.get());
        std::fread(block.data(), 1, kBlockBytes, pcmFile_.get());
        return BlockResult::kPublish;
    }
    if (param_.readCompleteStop) return BlockResult::kStop;
    return BlockResult::kPublish;
}

void TRVAudioPcmFileInput::readNextBuffer() {
    std::vector<std::vector<uint8_t>> blocks;
    bool complete = false;
    {
        std::lock_guard lock(mutex_);
        if (status_.load() != kStarted) {
            pcmFile_.reset();
            return;
        }
        // Blocks due by the media clock: the first at once, then one per block time. Counting
        // from the start keeps the pace exact whatever the timer's rounding and jitter.
        const uint64_t elapsedNs = dispatch_monotonic_now_ns() - startNs_;
        // At 16000 Hz, 200 ms after the start gives 0.2 * 16000 / 1024 = 3.125, truncated to 3,
        // plus 1: four blocks are due.
        const auto due = static_cast<uint64_t>(static_cast<double>(elapsedNs) * 1e-9 * param_.samplate / kBlockFrames) + 1;
        uint64_t count = due > publishedBlocks_ ? due - publishedBlocks_ : 0;
        // With 100 blocks due and 10 published, only 25 are read and the count jumps to 75. The
        // stalled time is dropped rather than read from the file.
        if (count > kMaxCatchUpBlocks) {
            publishedBlocks_ = due - kMaxCatchUpBlocks;
            count = kMaxCatchUpBlocks;
        }
        for (uint64_t i = 0; i < count; ++i) {
            std::vector<uint8_t> block(kBlockBytes);
            if (readBlock(block) == BlockResult::kStop) {
                complete = true;
                break;
            }
            blocks.push_back(std::move(block));
            ++publishedBlocks_;
        }
    }
    // Blocks are published outside the lock, in file order, so delegate code never runs while
    // mutex_ is held.
    for (auto& block : blocks) {
        AudioBufferList list{AudioBuffer{1, kBlockBytes, block.data()}};
        publishBufferList(list);
    }
    if (complete) {
        // The delegate is told of completion only after the stop, so no block follows the notice.
        stopCapture();
        if (const auto delegate = delegate_.lock()) delegate->didReadAudioFileComplete();
    }
}

void TRVAudioPcmFileInput::publishBufferList(AudioBufferList& list) {
    if (list.mBuffers.empty()) return;
    // The frame count is bytes / 2 for 16-bit mono: 2048 bytes give 1024 frames.
    if (const auto delegate = delegate_.lock()) delegate->didReadAudioBufferList(list, list.mBuffers[0].mDataByteSize / 2);
}

void TRVAudioPCMInput::startAudioPCMInputTask(const TRVAudioCustomInputTask& task) {
    // A running custom input is stopped first, so only one reader feeds this object at a time.
    if (customInput()) stopAudioPCMInput();
    TRVAudioPcmFileInputParam param;
    // A task's file plays once and stops at its end; the block pace comes from the task's sample
    // rate.
    param.readCompleteStop = true;
    param.readCycle = false;
    param.samplate = static_cast<float>(task.audioDescription.mSampleRate);
    auto reader = std::make_shared<TRVAudioPcmFileInput>(param, weak_from_this());
    {
        std::lock_guard lock(mutex_);
        task_ = task;
        pcmFileInput_ = reader;
    }
    std::weak_ptr<TRVAudioPCMInput> weak = weak_from_this();
    reader->startCaptureWithFilePath(task.pcmFilePath, [weak](const NSErrorPtr& error) {
        // This runs on the global queue, and isWorking_ becomes true only when the file opened
        // without error.
        if (const auto self = weak.lock(); self && !error) self->isWorking_.store(true);
    });
    // The custom input is made after the reader starts, so early blocks may be dropped by
    // didReadAudioBufferList.
    auto input = TRVAudioCustomInput::initWithTask(task);
    std::lock_guard lock(mutex_);
    customInput_ = std::move(input);
}

void TRVAudioPCMInput::stopAudioPCMInput() {
    std::shared_ptr<TRVAudioPcmFileInput> reader;
    std::shared_ptr<TRVAudioCustomInput> input;
    {
        std::lock_guard lock(mutex_);
        // Both objects are taken out under the lock and stopped outside it, since the reader's
        // stop may wait for a tick that calls back into this object.
        reader = std::move(pcmFileInput_);
        input = std::move(customInput_);
    }
    if (reader) reader->stopCapture();
    if (input) {
        // isWorking_ is cleared only when a custom input existed.
        isWorking_.store(false);
        input->stopCustomInput();
    }
}

std::shared_ptr<TRVAudioCustomInput> TRVAudioPCMInput::customInput() {
    std::lock_guard lock(mutex_);
    return customInput_;
}

void TRVAudioPCMInput::didReadAudioBufferList(AudioBufferList& list, uint32_t) {
    // Blocks read before the custom input exists are dropped.
    const auto input = customInput();
    if (input && !list.mBuffers.empty())
        input->inputAudioData(list.mBuffers[0].mData, static_cast<int32_t>(list.mBuffers[0].mDataByteSize));
}
