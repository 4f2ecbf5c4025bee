#pragma once
// The end of a push in words: what the library says it sent, what the server received (read back
// with ffprobe from a recording of the stream that qzpush can see) and the cause of a failure.

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "Platform/Foundation/NSError.h"

class QZStatisticsObject;

// The library's per-second statistics summed over the push.
class QZPushSentTotals {
public:
    void add(const QZStatisticsObject& second);
    void print(std::ostream& out, bool video, bool audio) const;

private:
    mutable std::mutex mutex_;
    int64_t seconds_ = 0;
    int64_t videoFrames_ = 0;
    int64_t videoKbit_ = 0;
    int64_t audioKbit_ = 0;
};

// The causes beneath a library error, innermost last ("connection refused (errno 111)", "the
// server answered NetStream.Publish.BadName"); empty when the library knows none.
std::string QZPushCauseOf(const NSError& error);

struct QZPushServerStream {
    std::string type;  // "video" or "audio"
    std::string codec;
    std::string profile;
    int width = 0;
    int height = 0;
    int sampleRate = 0;
    int channels = 0;
    int64_t frames = 0;
    std::string frameRate;
};

struct QZPushServerReport {
    bool ok = false;
    std::string error;
    std::string path;
    double duration = 0;  // seconds
    int64_t size = 0;     // bytes
    std::vector<QZPushServerStream> streams;
};

QZPushServerReport QZPushProbe(const std::string& path);
void QZPushPrintReport(const QZPushServerReport& report, std::ostream& out);
