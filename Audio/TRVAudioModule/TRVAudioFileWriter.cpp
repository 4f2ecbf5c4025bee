/*
 * Records PCM client buffers into an ADTS AAC or WAV file through the platform's extended audio
 * file API. initWithFilePath checks for the software AAC encoder and picks the container. It then
 * creates the file owner-only, opens it for the platform and issues one empty asynchronous write.
 * write feeds blocks from the audio thread, and finishWrite, also run by the destructor, closes
 * the file. The mutex shared by write and finishWrite keeps the handle from being disposed during
 * a write.
 */
#include "Audio/TRVAudioModule/TRVAudioFileWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"
#include "Platform/AudioToolbox/AudioConverter.h"

namespace {

// Creates (or empties) the file with owner-only access before the platform writes it.
bool createPrivate(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link at the path. Mode 0600 applies only to a newly created
    // file, hence the fchmod for one that already existed.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    fchmod(fd, 0600);
    ::close(fd);
    return true;
}

}  // namespace

bool TRVAudioFileWriter::AACEncodingAvailable() {
    const AudioFormatID format = kAudioFormatMPEG4AAC;
    UInt32 size = 0;
    // This first call only gets the byte size of the AAC encoder list; the division below turns
    // that size into a count of descriptions.
    OSStatus status = AudioFormatGetPropertyInfo(kAudioFormatProperty_Encoders, sizeof format, &format, &size);
    if (status != noErr) {
        TRVAudioLog(0, "AudioFormatGetPropertyInfo(kAudioFormatProperty_Encoders, code %d", status);
        return false;
    }
    std::vector<AudioClassDescription> encoders(size / sizeof(AudioClassDescription));
    status = AudioFormatGetProperty(kAudioFormatProperty_Encoders, sizeof format, &format, &size, encoders.data());
    if (status != noErr) {
        TRVAudioLog(0, "AudioFormatGetProperty(kAudioFormatProperty_Encoders, code %d", status);
        return false;
    }
    for (const auto& e : encoders) {
        // Only the software AAC encoder from the platform's own manufacturer counts; an encoder
        // from any other manufacturer leaves the result false.
        if (e.mSubType == kAudioFormatMPEG4AAC && e.mManufacturer == kAppleSoftwareAudioCodecManufacturer) return true;
    }
    return false;
}

std::shared_ptr<TRVAudioFileWriter> TRVAudioFileWriter::initWithFilePath(const std::string& path,
                                                                         const AudioStreamBasicDescription& format,
                                                                         uint64_t preferType) {
    auto writer = std::make_shared<TRVAudioFileWriter>();
    // Without the encoder the preference is overridden to 2, WAV. A preferType other than 0, 1 or
    // 2 matches no branch and returns a writer with no file, so each of its writes returns -1.
    const uint64_t type = AACEncodingAvailable() ? preferType : 2;
    if (type == 0 || type == 1) {
        writer->filePath_ = path + ".aac";
        AudioStreamBasicDescription aac;
        // The AAC file is fixed at 44.1 kHz mono AAC-LC with 1024 frames per packet, whatever the
        // client format; the client data format set below is what callers write in.
        aac.mSampleRate = 44100.0;
        aac.mFormatID = kAudioFormatMPEG4AAC;
        aac.mFormatFlags = kMPEG4Object_AAC_LC;
        aac.mFramesPerPacket = 1024;
        aac.mChannelsPerFrame = 1;
        ExtAudioFileRef file = nullptr;
        // The file must exist with 0600 permissions before the platform opens and erases it. If it
        // cannot be created, the permissions error takes the same logging path.
        OSStatus status = createPrivate(writer->filePath_) ? noErr : kAudioFilePermissionsError;
        if (status == noErr)
            status = ExtAudioFileCreateWithURL(writer->filePath_, kAudioFileAAC_ADTSType, &aac, nullptr,
                                               kAudioFileFlags_EraseFile, &file);
        if (status != noErr) {
            TRVAudioLog(0, "Error init audio write file, code %d", status);
            return nullptr;
        }
        ExtAudioFileSetProperty(file, kExtAudioFileProperty_ClientDataFormat, sizeof format, &format);
        writer->audioFile_ = file;
    } else if (type == 2) {
        TRVAudioLog(0, "Using wav writer for audio recording, status %d", 0);
        writer->filePath_ = path + ".wav";
        ExtAudioFileRef file = nullptr;
        OSStatus status = createPrivate(writer->filePath_) ? noErr : kAudioFilePermissionsError;
        if (status == noErr)
            status = ExtAudioFileCreateWithURL(writer->filePath_, kAudioFileWAVEType, &format, nullptr,
                                               kAudioFileFlags_EraseFile, &file);
        if (status != noErr) {
            TRVAudioLog(0, "Error init audio write file, code %d", status);
            return nullptr;
        }
        status = ExtAudioFileSetProperty(file, kExtAudioFileProperty_ClientDataFormat, sizeof format, &format);
        if (status != noErr) {
            ExtAudioFileDispose(file);
            TRVAudioLog(0, "Error set audio write file src format, code %d", status);
            return nullptr;
        }
        writer->audioFile_ = file;
    }
    // A write of zero frames and no data is issued once here, before any call to write from the
    // audio thread.
    if (writer->audioFile_) ExtAudioFileWriteAsync(writer->audioFile_, 0, nullptr);
    return writer;
}

TRVAudioFileWriter::~TRVAudioFileWriter() { finishWrite(); }

int32_t TRVAudioFileWriter::write(const AudioBufferList& list, uint32_t samples) {
    // try_to_lock means a block arriving while finishWrite holds the lock is dropped with -1
    // rather than stalling the caller.
    std::unique_lock lock(outputAudioFileLock_, std::try_to_lock);
    if (!lock.owns_lock() || !audioFile_) return -1;
    return ExtAudioFileWriteAsync(audioFile_, samples, &list);
}

void TRVAudioFileWriter::finishWrite() {
    std::lock_guard lock(outputAudioFileLock_);
    if (!audioFile_) return;
    // Clearing the handle makes a second call, such as the destructor after an explicit
    // finishWrite, return at once.
    ExtAudioFileDispose(audioFile_);
    audioFile_ = nullptr;
}
