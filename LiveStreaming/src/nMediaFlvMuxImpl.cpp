/*
 * Writes an FLV file: InitFlvMuxer chooses the streams and opens the file, StartFlvMuxer writes
 * the 13-byte file header and a metadata tag, and each video or audio call turns one access unit
 * or ADTS buffer into tags through writeTag. Sequence headers come before media: the AVC header
 * when an SPS differs from the stored one or none is written yet, and the AAC header from the
 * first ADTS frame after a start or a resolution change. Tag bodies come from FlvTagBuilder, and
 * mutex_ guards the file and the buffers; flv_sender_metadata takes it itself, so callers must not
 * hold it when they call it.
 */
#include "LiveStreaming/src/nMediaFlvMuxImpl.h"

#include "LiveStreaming/src/FlvTagBuilder.h"

#include <cstring>

namespace {
constexpr uint8_t kTagAudio = 0x08;
constexpr uint8_t kTagVideo = 0x09;
constexpr uint8_t kTagScript = 0x12;
constexpr size_t kHeader = FlvTagBuilder::kTagHeaderSize;
} // namespace

// Deleter for file_: it runs on reset and on destruction, and it skips a null file.
void FlvMuxerImpl::FileCloser::operator()(FILE* file) const
{
    if (file)
        std::fclose(file);
}

// The tag buffers grow to the largest frame written: a short recording never pays for a large one.
FlvMuxerImpl::FlvMuxerImpl() = default;

FlvMuxerImpl::~FlvMuxerImpl() = default;

// A streamType outside QZ_HAVE_AUDIO..QZ_HAVE_AV leaves both flags as they were. Inside that
// range, QZ_HAVE_AUDIO clears video, QZ_HAVE_VIDEO clears audio, and the other values set both.
// The answer is 0 even when the open fails.
int FlvMuxerImpl::InitFlvMuxer(const char* path, QZOutputStreamType streamType)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (streamType >= QZ_HAVE_AUDIO && streamType <= QZ_HAVE_AV) {
        hasVideo_ = streamType != QZ_HAVE_AUDIO;
        hasAudio_ = streamType != QZ_HAVE_VIDEO;
    }
    file_.reset(path ? std::fopen(path, "wb") : nullptr);
    return 0;
}

// Fills the 11-byte header and the trailing previous-tag size around a body the caller already
// placed at offset 11, then writes everything in one fwrite, so the buffer must hold 11 + bodySize
// + 4 bytes. Example: a 6-byte body gives a trailer of 17 and a 21-byte write.
void FlvMuxerImpl::writeTag(std::vector<uint8_t>& buffer, uint8_t type, size_t bodySize, uint32_t timestamp)
{
    if (!file_)
        return;
    FlvTagBuilder::tagHeader(buffer.data(), type, static_cast<uint32_t>(bodySize), timestamp);
    FlvTagBuilder::writeBE32(buffer.data() + kHeader + bodySize, static_cast<uint32_t>(kHeader + bodySize));
    std::fwrite(buffer.data(), 1, kHeader + bodySize + 4, file_.get());
}

int FlvMuxerImpl::StartFlvMuxer(const SVideoParamContext* video, const SAudioParamContext* audio)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Without an open file or at least one stream, nothing is written, not even the metadata
        // tag.
        if (!file_ || (!hasVideo_ && !hasAudio_))
            return 0;
        const uint8_t flags = static_cast<uint8_t>((hasVideo_ ? 0x01 : 0) | (hasAudio_ ? 0x04 : 0));
        // Signature, version 1, flags (0x01 video, 0x04 audio), data offset 9, then the zero
        // previous-tag size that precedes the first tag.
        const uint8_t header[13] = {'F', 'L', 'V', 0x01, flags, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00};
        std::fwrite(header, 1, sizeof(header), file_.get());
        if (hasVideo_) {
            // Cleared so that the first SPS after a start writes a sequence header again.
            videoSequenceHeaderWritten_ = 0;
            if (video)
                videoBitrate_ = video->bitrate;
        }
        if (hasAudio_) {
            audioSequenceHeaderWritten_ = 0;
            if (audio) {
                audioBitrate_ = audio->bitrate;
                sampleRate_ = audio->sample_rate;
                sampleFormat_ = audio->sample_fmt;
                channels_ = audio->channels;
            }
        }
        if (video) {
            encodeWidth_ = video->encodeWidth;
            encodeHeight_ = video->encodeHeight;
        }
    }
    // Called after the lock is released, because flv_sender_metadata locks mutex_ itself and
    // std::mutex is not recursive.
    return flv_sender_metadata(0, encodeWidth_, encodeHeight_);
}

int FlvMuxerImpl::flv_sender_metadata(uint32_t timestamp, int width, int height)
{
    std::lock_guard<std::mutex> lock(mutex_);
    FlvMetadataFields fields;
    fields.hasVideo = hasVideo_;
    fields.hasAudio = hasAudio_;
    fields.width = width;
    fields.height = height;
    fields.videoBitrate = videoBitrate_;
    fields.audioBitrate = audioBitrate_;
    fields.sampleRate = sampleRate_;
    fields.sampleFormat = sampleFormat_;
    fields.channels = channels_;
    std::vector<uint8_t> tag(kHeader + FlvTagBuilder::kMetadataBodyCapacity + 4);
    // A zero body size means the fields did not fit, and then no tag is written.
    const size_t body = FlvTagBuilder::metadataBody(tag.data() + kHeader, FlvTagBuilder::kMetadataBodyCapacity, fields);
    if (body)
        writeTag(tag, kTagScript, body, timestamp);
    return 0;
}

// The body is the AMF0 string marker 0x02, a big-endian 16-bit length and the text. Example: "abc"
// gives 02 00 03 61 62 63, a 6-byte body.
int FlvMuxerImpl::flv_sender_scriptdata(uint32_t timestamp, const char* text)
{
    if (!text)
        return 0;
    const size_t length = std::strlen(text);
    if (length > 0xFFFF)
        return 0;  // an AMF0 string carries at most 65535 bytes
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint8_t> tag(kHeader + 3 + length + 4);
    uint8_t* body = tag.data() + kHeader;
    body[0] = 0x02;
    body[1] = static_cast<uint8_t>(length >> 8);
    body[2] = static_cast<uint8_t>(length);
    std::memcpy(body + 3, text, length);
    writeTag(tag, kTagScript, length + 3, timestamp);
    return 0;
}

int FlvMuxerImpl::FlvMuxerVideoFrame(const uint8_t* data, uint32_t length, uint64_t timestamp, int encodeWidth,
                                     int encodeHeight, int bitrate, int64_t cts, bool sei, const char* timestampText,
                                     const char* customText)
{
    if (!data)
        return 0;
    // A resolution change writes a metadata tag at this frame's stamp before the lock is taken,
    // since flv_sender_metadata takes it. It also clears both sequence-header flags, so the next
    // SPS and the next ADTS frame write fresh headers.
    if (encodeWidth != encodeWidth_ || encodeHeight != encodeHeight_) {
        if (hasVideo_)
            videoBitrate_ = bitrate;
        flv_sender_metadata(static_cast<uint32_t>(timestamp), encodeWidth, encodeHeight);
        encodeWidth_ = encodeWidth;
        encodeHeight_ = encodeHeight;
        videoSequenceHeaderWritten_ = 0;
        audioSequenceHeaderWritten_ = 0;
    }
    const auto ts = static_cast<uint32_t>(timestamp);
    std::lock_guard<std::mutex> lock(mutex_);
    const uint8_t* cursor = data;
    uint32_t nalLength = 0;
    while (const uint8_t* nal = get_nal(&nalLength, &cursor, data, length)) {
        if (nalLength == 0)
            continue;
        // The low five bits are the NAL type: 0x67 gives 7 (SPS), 0x65 gives 5 (IDR slice) and
        // 0x41 gives 1.
        const int type = nal[0] & 0x1F;
        if (type == 7) {
            // An SPS equal to the stored one is skipped only while a header is marked written, so
            // after a reset the same SPS produces the header again.
            const bool same = hasLastSps_ && lastSps_.size() == nalLength &&
                              std::memcmp(lastSps_.data(), nal, nalLength) == 0;
            if (same && videoSequenceHeaderWritten_)
                continue;
            lastSps_.assign(nal, nal + nalLength);
            hasLastSps_ = true;
            uint32_t ppsLength = 0;
            // The unit after the SPS is taken as the PPS whatever its type. With none, the frame
            // is dropped and no tag is written.
            const uint8_t* pps = get_nal(&ppsLength, &cursor, data, length);
            if (!pps) {
                std::printf("get_nal is null");
                return 0;
            }
            const size_t bodySize = FlvTagBuilder::avcSequenceHeaderSize(nalLength, ppsLength);
            if (videoTag_.size() < kHeader + bodySize + 4)
                videoTag_.resize(kHeader + bodySize + 4);
            FlvTagBuilder::avcSequenceHeader(videoTag_.data() + kHeader, nal, nalLength, pps, ppsLength);
            writeTag(videoTag_, kTagVideo, bodySize, ts);
            videoSequenceHeaderWritten_ = 1;
            continue;
        }
        if (type == 1 || type == 5) {
            const size_t seiBytes = sei ? FlvTagBuilder::seiUnits(seiBuffer_, timestampText, customText) : 0;
            // The region begins at the slice's 4-byte start code and runs to the end of data, so
            // any units after the first slice travel in the same tag and the call returns after
            // it. Units before the slice, other than the SPS/PPS pair, are not written.
            const uint8_t* region = nal - 4;
            const auto regionBytes = static_cast<size_t>(data + length - region);
            const size_t bodySize = FlvTagBuilder::videoBodySize(regionBytes, seiBytes);
            if (videoTag_.size() < kHeader + bodySize + 4)
                videoTag_.resize(kHeader + bodySize + 4);
            // A type of 5 marks the tag as a keyframe.
            FlvTagBuilder::videoBody(videoTag_.data() + kHeader, type == 5, cts, region, regionBytes, seiBuffer_.data(),
                                     seiBytes);
            writeTag(videoTag_, kTagVideo, bodySize, ts);
            return 0;
        }
    }
    return 0;
}

int FlvMuxerImpl::FlvMuxerAudioFrame(const uint8_t* data, uint32_t length, uint64_t timestamp)
{
    if (!data)
        return 0;
    // Stamps are cut to 32 bits for the tag header.
    const auto ts = static_cast<uint32_t>(timestamp);
    std::lock_guard<std::mutex> lock(mutex_);
    const uint8_t* cursor = data;
    uint32_t payloadLength = 0;
    while (const uint8_t* frame = get_adts(&payloadLength, &cursor, data, static_cast<int>(length))) {
        // The buffer holds the 7-byte header and `length` bytes more: a length field that runs past
        // it is a broken frame, and the walk ends there.
        if (payloadLength > length - static_cast<uint32_t>(frame - data))
            break;
        // The frame that supplies the configuration becomes the sequence header only; its own
        // payload is not written as audio data.
        if (!audioSequenceHeaderWritten_) {
            aacConfig_ = gen_config(frame);
            // The buffer is grown to take a 4-byte configuration body plus the header and the
            // trailer.
            if (audioTag_.size() < kHeader + 4 + 4)
                audioTag_.resize(kHeader + 4 + 4);
            const size_t bodySize = FlvTagBuilder::aacSequenceHeader(audioTag_.data() + kHeader,
                                                                     gen_audio_tag_header(aacConfig_), aacConfig_.profile,
                                                                     aacConfig_.sampling_index, aacConfig_.channel);
            writeTag(audioTag_, kTagAudio, bodySize, ts);
            audioSequenceHeaderWritten_ = 1;
            continue;
        }
        // The body is the tag-header byte, 0x01 for raw AAC data, then the payload without its
        // 7-byte ADTS header. Example: a 371-byte payload gives a 373-byte body and a 388-byte
        // write.
        const size_t bodySize = payloadLength + 2;
        if (audioTag_.size() < kHeader + bodySize + 4)
            audioTag_.resize(kHeader + bodySize + 4);
        uint8_t* body = audioTag_.data() + kHeader;
        body[0] = gen_audio_tag_header(aacConfig_);
        body[1] = 0x01;
        std::memcpy(body + 2, frame + 7, payloadLength);
        writeTag(audioTag_, kTagAudio, bodySize, ts);
    }
    return 0;
}

// Closes the file; later calls find no file_ and write nothing until InitFlvMuxer opens one again.
int FlvMuxerImpl::StopFlvMuxer()
{
    std::lock_guard<std::mutex> lock(mutex_);
    file_.reset();
    return 0;
}

// Returns the buffers' memory and forgets the SPS, so the next SPS counts as new. The file, the
// stream flags and the sequence-header flags stay as they are.
void FlvMuxerImpl::ReleaseFlvMuxer()
{
    std::lock_guard<std::mutex> lock(mutex_);
    videoTag_.clear();
    videoTag_.shrink_to_fit();
    audioTag_.clear();
    audioTag_.shrink_to_fit();
    seiBuffer_.clear();
    lastSps_.clear();
    hasLastSps_ = false;
}
