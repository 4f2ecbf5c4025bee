#pragma once
// What the server received, read back with ffprobe from a recording of the stream.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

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
