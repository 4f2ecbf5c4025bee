#pragma once
// Reads decoded frames of an asset's tracks, in decode order of the file, as sample buffers.
//
// A track output decodes its video track with libavcodec and converts every frame with
// libswscale to the pixel format of its output settings ("420f" full-range NV12 by default,
// "420v" or "BGRA"); each sample buffer holds one pixel buffer stamped with the frame's
// presentation time (the stream's timescale) and duration. One reader is used from one thread at
// a time; its calls are nevertheless guarded.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/AVFoundation/AVAsset.h"
#include "Platform/CoreMedia/CMSampleBuffer.h"

enum AVAssetReaderStatus : int64_t {
    AVAssetReaderStatusUnknown = 0,
    AVAssetReaderStatusReading = 1,
    AVAssetReaderStatusCompleted = 2,
    AVAssetReaderStatusFailed = 3,
    AVAssetReaderStatusCancelled = 4,
};

// The output settings (the platform's dictionary keyed by kCVPixelBufferPixelFormatTypeKey).
struct AVAssetReaderOutputSettings {
    OSType pixelFormatType = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
};

class AVAssetReader;

class AVAssetReaderTrackOutput {
public:
    static std::shared_ptr<AVAssetReaderTrackOutput> assetReaderTrackOutputWithTrack(
        std::shared_ptr<AVAssetTrack> track, AVAssetReaderOutputSettings outputSettings);
    AVAssetReaderTrackOutput(std::shared_ptr<AVAssetTrack> track, AVAssetReaderOutputSettings settings)
        : track_(std::move(track)), settings_(settings) {}

    const std::shared_ptr<AVAssetTrack>& track() const { return track_; }
    const AVAssetReaderOutputSettings& outputSettings() const { return settings_; }
    // The next frame, or null at the end of the track, after a failure or a cancel (the
    // reader's status tells which). The caller owns the sample buffer.
    CMSampleBufferRef copyNextSampleBuffer();

private:
    friend class AVAssetReader;
    std::shared_ptr<AVAssetTrack> track_;
    AVAssetReaderOutputSettings settings_;
    std::weak_ptr<AVAssetReader> reader_;
};

class AVAssetReader : public std::enable_shared_from_this<AVAssetReader> {
public:
    // A reader over the asset's file, or null with *outError set when the file cannot be opened
    // as a movie.
    static std::shared_ptr<AVAssetReader> assetReaderWithAsset(const std::shared_ptr<AVAsset>& asset,
                                                               NSErrorPtr* outError);
    ~AVAssetReader();
    AVAssetReader(const AVAssetReader&) = delete;
    AVAssetReader& operator=(const AVAssetReader&) = delete;

    std::shared_ptr<AVAsset> asset() const { return asset_; }
    AVAssetReaderStatus status() const;
    NSErrorPtr error() const;

    // Outputs are added before reading starts; one output per track, video tracks only.
    bool canAddOutput(const std::shared_ptr<AVAssetReaderTrackOutput>& output) const;
    void addOutput(const std::shared_ptr<AVAssetReaderTrackOutput>& output);
    // Opens the decoders; false (status failed, error set) when one cannot be opened.
    bool startReading();
    // Stops reading for good; later reads answer nothing.
    void cancelReading();

    struct Impl;
    AVAssetReader(std::shared_ptr<AVAsset> asset, std::unique_ptr<Impl> impl);

private:
    friend class AVAssetReaderTrackOutput;
    CMSampleBufferRef copyNextSampleBuffer(AVAssetReaderTrackOutput& output);
    void failLocked(long code, const std::string& message);

    std::shared_ptr<AVAsset> asset_;
    mutable std::mutex mutex_;
    std::unique_ptr<Impl> impl_;
    AVAssetReaderStatus status_ = AVAssetReaderStatusUnknown;
    NSErrorPtr error_;
    std::vector<std::shared_ptr<AVAssetReaderTrackOutput>> outputs_;
};
