/*
 * Records a call by buffering two streams for a mixer: while recording, onRequireRecordInput and
 * onRequirePlaybackInput copy the first buffer of each list into the record and playback rings,
 * and the mixer inputs pull the bytes back out through onRequire, told apart by reference 3 and 2.
 * onWriter hands each buffer it receives to the file writer. writerMutex_ guards the writer's
 * creation and removal, while isRecording_ gates the ring feeds and the writes.
 */
#include "Audio/TRVAudioModule/TRVAudioCallRecord.h"

std::shared_ptr<TRVAudioCallRecord> TRVAudioCallRecord::initWithOutputASBD(const AudioStreamBasicDescription& output,
                                                                           const AudioStreamBasicDescription& record,
                                                                           const AudioStreamBasicDescription& playback,
                                                                           TRVAudioMixerManagerPtr recordMixer) {
    // make_shared comes first because weak_from_this in the next steps is empty until a shared_ptr
    // owns the recorder; each input keeps only a weak pointer back to it.
    auto recorder = std::make_shared<TRVAudioCallRecord>();
    recorder->outputASBD_ = output;
    recorder->recordInput_ = std::make_shared<TRVAudioMixerInput>(record, recorder->weak_from_this());
    // The IDs 3 and 2 must match the references onRequire tests: 3 reads the record ring, 2 the
    // playback ring.
    recorder->recordInput_->setRefID(3);
    // With a null mixer the inputs are still made, but nothing is set to pull from them.
    if (recordMixer) recordMixer->addInput(recorder->recordInput_);
    recorder->playbackInput_ = std::make_shared<TRVAudioMixerInput>(playback, recorder->weak_from_this());
    recorder->playbackInput_->setRefID(2);
    if (recordMixer) recordMixer->addInput(recorder->playbackInput_);
    return recorder;
}

TRVAudioCallRecord::TRVAudioCallRecord() {
    // Each ring holds kRingBytes, 64000 bytes.
    TRVRingBufferInit(&recordCircularBuffer_, kRingBytes, sizeof(TRVRingBuffer));
    TRVRingBufferInit(&playbackCircularBuffer_, kRingBytes, sizeof(TRVRingBuffer));
}

TRVAudioCallRecord::~TRVAudioCallRecord() {
    // The file is finished before the rings are cleaned up.
    stopRecord();
    TRVRingBufferCleanup(&recordCircularBuffer_);
    TRVRingBufferCleanup(&playbackCircularBuffer_);
}

bool TRVAudioCallRecord::startRecordFilePath(const std::string& path) {
    std::lock_guard lock(writerMutex_);
    // Only the first call creates a writer; a call while recording ignores its path and returns
    // true. If the writer cannot be created, the flag stays false and false is returned.
    if (!recordWriter_) {
        recordWriter_ = TRVAudioFileWriter::initWithFilePath(path, outputASBD_, 0);
        if (recordWriter_) isRecording_.store(true);
    }
    return isRecording_.load();
}

void TRVAudioCallRecord::stopRecord() {
    std::shared_ptr<TRVAudioFileWriter> writer;
    {
        std::lock_guard lock(writerMutex_);
        if (!recordWriter_) return;
        // The flag drops before the writer is moved out, so the ring feeds and onWriter stop
        // taking data.
        isRecording_.store(false);
        writer = std::move(recordWriter_);
    }
    // A write in flight holds its own reference and the writer's lock; the finish waits for it.
    writer->finishWrite();
}

std::optional<std::string> TRVAudioCallRecord::recordingFilePath() {
    std::lock_guard lock(writerMutex_);
    if (!recordWriter_) return std::nullopt;
    return recordWriter_->filePath();
}

void TRVAudioCallRecord::onRequireRecordInput(const AudioBufferList& list, uint32_t) {
    // Stores only the first buffer of the list, and only while recording; an empty list is
    // ignored.
    if (!isRecording_.load() || list.mBuffers.empty()) return;
    TRVRingBufferStoreAll(&recordCircularBuffer_, list.mBuffers[0].mData, list.mBuffers[0].mDataByteSize);
}

void TRVAudioCallRecord::onRequirePlaybackInput(const AudioBufferList& list, uint32_t) {
    if (!isRecording_.load() || list.mBuffers.empty()) return;
    TRVRingBufferStoreAll(&playbackCircularBuffer_, list.mBuffers[0].mData, list.mBuffers[0].mDataByteSize);
}

void TRVAudioCallRecord::onWriter(const AudioBufferList& list, uint32_t frames) {
    std::shared_ptr<TRVAudioFileWriter> writer;
    {
        // try_to_lock keeps the caller from waiting on start or stop; while either holds the lock
        // the buffer is dropped.
        std::unique_lock lock(writerMutex_, std::try_to_lock);
        if (!lock.owns_lock() || !isRecording_.load()) return;
        writer = recordWriter_;
    }
    // The copied pointer keeps the writer alive for this write even if stopRecord moves it out
    // meanwhile.
    if (writer) writer->write(list, frames);
}

void TRVAudioCallRecord::onRequire(AudioBufferList& list, uint32_t, int64_t reference, const std::string&) {
    if (list.mBuffers.empty()) return;
    AudioBuffer& first = list.mBuffers[0];
    // Only the first buffer is filled; any reference other than 2 or 3 leaves the list untouched.
    if (reference == 2) {
        TRVRingBufferTakeExact(&playbackCircularBuffer_, first.mData, first.mDataByteSize);
    } else if (reference == 3) {
        TRVRingBufferTakeExact(&recordCircularBuffer_, first.mData, first.mDataByteSize);
    }
}
