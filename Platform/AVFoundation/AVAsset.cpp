/*
 * Builds an asset's track list lazily. On the first call only, tracksWithMediaType has loadTracks
 * open the file under the asset mutex and make one track for each video or audio stream. Later
 * calls filter the cached list, and loadError reports what that single attempt left.
 */
#include "Platform/AVFoundation/AVAsset.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include "Platform/AVFoundation/AVMovieFile.h"

std::shared_ptr<AVURLAsset> AVURLAsset::URLAssetWithURL(const std::string& url) {
    return std::make_shared<AVURLAsset>(url);
}

std::vector<std::shared_ptr<AVAssetTrack>> AVAsset::tracksWithMediaType(const std::string& mediaType) {
    std::lock_guard lock(mutex_);
    if (!loaded_) loadTracks();
    std::vector<std::shared_ptr<AVAssetTrack>> result;
    for (const auto& t : tracks_)
        if (mediaType.empty() || t->mediaType() == mediaType) result.push_back(t);
    return result;
}

NSErrorPtr AVAsset::loadError() {
    std::lock_guard lock(mutex_);
    return loadError_;
}

void AVAsset::loadTracks() {
    // This is set before the file is opened, so a file that fails to open is not tried again on
    // later calls.
    loaded_ = true;
    auto movie = AVMovieFile::open(path(), &loadError_);
    if (!movie) return;
    const AVFormatContext* format = movie->format();
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* stream = format->streams[i];
        const AVCodecParameters* par = stream->codecpar;
        std::string type;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO)
            type = AVMediaTypeVideo;
        else if (par->codec_type == AVMEDIA_TYPE_AUDIO)
            type = AVMediaTypeAudio;
        else
            continue;
        CMTime duration = kCMTimeInvalid;
        if (stream->duration != AV_NOPTS_VALUE && stream->time_base.den > 0)
            duration = CMTimeMake(stream->duration * stream->time_base.num, stream->time_base.den);
        const float rate = stream->avg_frame_rate.den ? static_cast<float>(av_q2d(stream->avg_frame_rate)) : 0.0f;
        tracks_.push_back(std::make_shared<AVAssetTrack>(
            weak_from_this(), static_cast<int>(i), type,
            CGSizeMake(par->width, par->height), rate, duration));
    }
}
