/*
 * Collects what the engine tests share: LogSink gathers log lines from any thread under one mutex,
 * videoContext and audioContext fill parameter structs from a clip, and pushClip merges the clip's
 * audio and video lists by timestamp. pushClip records each send's return value in the order the
 * sends were made, per stream. The two text builders produce the SEI strings that pushClip
 * attaches to every video frame.
 */
#pragma once
// Shared pieces of the engine tests: a log sink, stream parameter contexts for the test clip and
// the interleaved push of a clip through an engine.

#include "LiveStreaming/src/CMediaLiveStream.h"
#include "tests/support/rtmp/EncodedClip.h"

#include <mutex>
#include <string>
#include <vector>

namespace engine_test {

class LogSink {
public:
    // The returned callback captures this, so the sink must outlive every engine that still holds
    // the callback.
    MediaLiveStreamLogBlock block()
    {
        return [this](int level, const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(level, text);
        };
    }
    // Returns a copy taken under the lock, so callers can iterate it while other threads keep
    // logging.
    std::vector<std::pair<int, std::string>> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool contains(const std::string& fragment) const
    {
        // Searches a locked snapshot from lines(); the level is ignored and any substring match
        // counts.
        for (const auto& [level, text] : lines())
            if (text.find(fragment) != std::string::npos)
                return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int, std::string>> lines_;
};

inline SVideoParamContext videoContext(const trv::test::EncodedClip& clip, int bitrate = 800000)
{
    SVideoParamContext v;
    v.width = clip.width;
    v.height = clip.height;
    v.linesize0 = clip.width;
    // The second plane's stride is half the width, e.g. 160 for a 320-wide clip.
    v.linesize1 = clip.width / 2;
    v.bitrate = bitrate;
    v.framerate = clip.fps;
    v.encodeWidth = clip.width;
    v.encodeHeight = clip.height;
    v.isHwEncoder = false;
    v.encodeMode = 1;
    return v;
}

inline SAudioParamContext audioContext()
{
    SAudioParamContext a;
    a.nb_samples = 1024;
    a.sample_rate = 44100;
    a.channels = 1;
    a.sample_fmt = 1;
    a.bitrate = 64000;
    return a;
}

inline std::string timestampText(int64_t ts)
{
    return "timestamp=" + std::to_string(ts);
}

inline std::string customText(int64_t ts)
{
    return "timestamp=" + std::to_string(ts) + "&g=1700000000000&dt=" + std::to_string(ts);
}

struct PushResults {
    std::vector<uint32_t> video;
    std::vector<uint32_t> audio;
};

// Sends the clip's frames in timestamp order (audio first on equal stamps), video with SEI texts.
inline PushResults pushClip(IMediaLiveStream& engine, const trv::test::EncodedClip& clip, bool withVideo,
                            bool withAudio, bool sei = true)
{
    PushResults results;
    size_t v = 0, a = 0;
    while ((withVideo && v < clip.video.size()) || (withAudio && a < clip.audio.size())) {
        const bool takeAudio = withAudio && a < clip.audio.size() &&
                               (!withVideo || v >= clip.video.size() || clip.audio[a].timestamp <= clip.video[v].timestamp);
        if (takeAudio) {
            const auto& f = clip.audio[a++];
            results.audio.push_back(
                engine.AudioAvcStreaming(f.data.data(), static_cast<int>(f.data.size()), f.timestamp));
        } else {
            const auto& f = clip.video[v++];
            const std::string ts = timestampText(f.timestamp);
            const std::string custom = customText(f.timestamp);
            // The frame's timestamp is used as the frame time and inside both SEI texts.
            results.video.push_back(engine.VideoAvcStreaming(f.data.data(), static_cast<int>(f.data.size()),
                                                             f.timestamp, 0, sei, ts.c_str(), custom.c_str()));
        }
    }
    return results;
}

} // namespace engine_test
