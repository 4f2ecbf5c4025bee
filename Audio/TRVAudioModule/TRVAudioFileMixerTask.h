#pragma once
// One background-music request: the file, how often to play it, its gains in the sent and the
// played mix, and whether it is sent at all.

#include <cstdint>
#include <string>

struct TRVAudioFileMixerTask {
    TRVAudioFileMixerTask() = default;
    explicit TRVAudioFileMixerTask(std::string url) : fileURL(std::move(url)) {}

    std::string fileURL;
    // 0 plays the file once, n plays it n + 1 times, a negative value repeats it without end.
    int64_t numberOfLoops = 0;
    float sendVolume = 0.0f;
    float playbackVolume = 0.0f;
    bool isNeedSend = false;

    bool isValid() const {
        return !fileURL.empty() && sendVolume >= 0.0f && sendVolume <= 1.0f && playbackVolume >= 0.0f &&
               playbackVolume <= 1.0f;
    }
};
