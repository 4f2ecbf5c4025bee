#pragma once
// Media assets over local movie files, read with libavformat.
//
// Only regular local files are opened: a plain path or a "file://" URL; the file is opened by
// this code (no libavformat protocol is used, and demuxers may not open further files) and only
// container demuxers are allowed (MP4/QuickTime, Matroska/WebM, AVI, FLV, MPEG-TS/PS, Ogg).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AVFoundation/AVFoundationErrors.h"
#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/CoreMedia/CMTime.h"
#include "Platform/Foundation/NSError.h"


class AVAsset;

// One stream of an asset.
class AVAssetTrack {
public:
    AVAssetTrack(std::weak_ptr<AVAsset> asset, int streamIndex, std::string mediaType, CGSize naturalSize,
                 float nominalFrameRate, CMTime duration)
        : asset_(std::move(asset)), streamIndex_(streamIndex), mediaType_(std::move(mediaType)),
          naturalSize_(naturalSize), nominalFrameRate_(nominalFrameRate), duration_(duration) {}

    std::shared_ptr<AVAsset> asset() const { return asset_.lock(); }
    int32_t trackID() const { return streamIndex_ + 1; }
    const std::string& mediaType() const { return mediaType_; }
    CGSize naturalSize() const { return naturalSize_; }
    float nominalFrameRate() const { return nominalFrameRate_; }
    CMTime duration() const { return duration_; }
    // Index of the stream in the file.
    int streamIndex() const { return streamIndex_; }

private:
    std::weak_ptr<AVAsset> asset_;
    int streamIndex_;
    std::string mediaType_;
    CGSize naturalSize_;
    float nominalFrameRate_;
    CMTime duration_;
};

class AVAsset : public std::enable_shared_from_this<AVAsset> {
public:
    virtual ~AVAsset() = default;
    // The local file path the asset reads.
    virtual const std::string& path() const = 0;
    // The tracks of the type (all for an empty type); the file is read on the first call. An
    // unreadable file has no tracks (see loadError).
    std::vector<std::shared_ptr<AVAssetTrack>> tracksWithMediaType(const std::string& mediaType);
    std::vector<std::shared_ptr<AVAssetTrack>> tracks() { return tracksWithMediaType({}); }
    // Why the file could not be read (after the tracks were asked for), or null.
    NSErrorPtr loadError();

private:
    void loadTracks();

    std::mutex mutex_;
    bool loaded_ = false;
    std::vector<std::shared_ptr<AVAssetTrack>> tracks_;
    NSErrorPtr loadError_;
};

class AVURLAsset : public AVAsset {
public:
    // An asset for a path or "file://" URL; options are not used. Any other URL scheme gives an
    // asset whose file cannot be read.
    static std::shared_ptr<AVURLAsset> URLAssetWithURL(const std::string& url);
    explicit AVURLAsset(std::string path) : path_(std::move(path)) {}

    const std::string& path() const override { return path_; }

private:
    std::string path_;
};
