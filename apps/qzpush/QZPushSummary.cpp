/*
 * Turns the end of a push into printed lines: the library's per-second statistics summed by
 * QZPushSentTotals, what the server recorded as read back by running ffprobe on its recording, and
 * the chain of causes beneath a library error. QZPushProbe runs ffprobe through QZPushRunProcess,
 * parses its JSON without exceptions and fills a QZPushServerReport, which QZPushPrintReport then
 * formats, or it prints the report's error. A mutex guards the totals, so add and print may run on
 * different threads.
 */
#include "apps/qzpush/QZPushSummary.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/TRVProtocolError.h"
#include "TRVBasicModuleFramework/TRVSocketConnect.h"
#include "QZMediaCapture/QZStatisticsObject.h"
#include "apps/qzpush/QZPushProcess.h"

namespace {

// Accepts a field whether it arrives as a JSON string or a number, so callers need not know which;
// a missing key or any other type gives empty text.
std::string textOf(const nlohmann::json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return it->dump();
    return {};
}

// atoll gives 0 for empty or non-numeric text, so absent fields read as 0, and "30.5" would read
// as 30.
int64_t numberOf(const nlohmann::json& j, const char* key) { return std::atoll(textOf(j, key).c_str()); }

} // namespace

// Each call stands for one second, so summing rates gives totals: two seconds at 30 fps and 2000
// kbit/s make 60 frames and 4000 kbit.
void QZPushSentTotals::add(const QZStatisticsObject& second) {
    std::lock_guard lock(mutex_);
    ++seconds_;
    videoFrames_ += second.videoSendFrameRate;
    videoKbit_ += second.videoSendBitRate;
    audioKbit_ += second.audioSendBitRate;
}

void QZPushSentTotals::print(std::ostream& out, bool video, bool audio) const {
    std::lock_guard lock(mutex_);
    char line[256];
    // Kilobits times 1000 gives bits, divided by 8 gives bytes and by 1e6 gives MB: 4000 kbit
    // makes 0.50 MB. A stream that was not pushed is left out.
    const double megabytes = static_cast<double>((video ? videoKbit_ : 0) + (audio ? audioKbit_ : 0)) * 1000 / 8 / 1e6;
    std::snprintf(line, sizeof(line), "sent: %.2f MB in %lld s (the library's statistics)\n", megabytes,
                  static_cast<long long>(seconds_));
    out << line;
    // When no seconds were added, only the total line is printed, which also keeps the averages
    // below from dividing by zero.
    if (seconds_ == 0) return;
    if (video) {
        std::snprintf(line, sizeof(line), "  video: %lld frames, %.1f fps, %lld kbit/s\n",
                      static_cast<long long>(videoFrames_), static_cast<double>(videoFrames_) / seconds_,
                      static_cast<long long>(videoKbit_ / seconds_));
        out << line;
    }
    if (audio) {
        std::snprintf(line, sizeof(line), "  audio: %lld kbit/s\n", static_cast<long long>(audioKbit_ / seconds_));
        out << line;
    }
}

std::string QZPushCauseOf(const NSError& error) {
    std::string text;
    // Walks underlyingError from the outermost cause inward, joining the parts with ": ", so the
    // innermost cause comes last; the top-level error's own text is not included.
    for (auto cause = error.underlyingError; cause; cause = cause->underlyingError) {
        std::string part;
        // POSIX codes become the C library's message plus the errno; the other known domains get a
        // short lead-in, and unknown domains keep their domain and code.
        if (cause->domain == NSPOSIXErrorDomain) {
            part = std::strerror(static_cast<int>(cause->code)) + std::string(" (errno ") + std::to_string(cause->code) + ")";
        } else if (cause->domain == TRVPeerErrorDomain) {
            part = "the server answered " + cause->localizedDescription();
        } else if (cause->domain == TRVNetDBErrorDomain) {
            part = "the name did not resolve: " + cause->localizedDescription();
        } else if (cause->domain == TRVProtocolErrorDomain) {
            part = cause->localizedDescription();
        } else {
            part = cause->localizedDescription() + " (" + cause->domain + " " + std::to_string(cause->code) + ")";
        }
        text += (text.empty() ? "" : ": ") + part;
    }
    return text;
}

QZPushServerReport QZPushProbe(const std::string& path) {
    QZPushServerReport report;
    report.path = path;
    std::error_code error;
    // file_size reports an error for a missing file, so a missing recording and an empty one both
    // end here, before ffprobe is started.
    if (std::filesystem::file_size(path, error) == 0 || error) {
        report.error = "nothing was recorded in " + path;
        return report;
    }
    // -count_packets makes ffprobe read the whole file, so nb_read_packets counts the packets
    // actually present; the 60-second limit bounds that read.
    const auto run = QZPushRunProcess(
        {"ffprobe", "-v", "error", "-count_packets", "-show_entries",
         "stream=codec_type,codec_name,profile,width,height,sample_rate,channels,nb_read_packets,avg_frame_rate:"
         "format=duration,size",
         "-of", "json", path},
        std::chrono::seconds(60));
    if (!run.started) {
        report.error = "ffprobe could not be started";
        return report;
    }
    // With a null callback and exceptions off, bad input yields a discarded value instead of
    // throwing, and is_object rejects it.
    const auto answer = nlohmann::json::parse(run.out, nullptr, false);
    if (run.exitCode != 0 || !answer.is_object()) {
        report.error = "ffprobe could not read " + path;
        return report;
    }
    const auto format = answer.value("format", nlohmann::json::object());
    report.duration = std::atof(textOf(format, "duration").c_str());
    // A live recording cut short may carry no usable duration.
    if (!(report.duration >= 0 && report.duration < 1e6)) report.duration = 0;
    report.size = numberOf(format, "size");
    // A missing "format" or "streams" falls back to an empty object or array, which gives zero
    // values and no streams instead of a failure.
    for (const auto& s : answer.value("streams", nlohmann::json::array())) {
        QZPushServerStream stream;
        stream.type = textOf(s, "codec_type");
        stream.codec = textOf(s, "codec_name");
        stream.profile = textOf(s, "profile");
        stream.width = static_cast<int>(numberOf(s, "width"));
        stream.height = static_cast<int>(numberOf(s, "height"));
        stream.sampleRate = static_cast<int>(numberOf(s, "sample_rate"));
        stream.channels = static_cast<int>(numberOf(s, "channels"));
        stream.frames = numberOf(s, "nb_read_packets");
        stream.frameRate = textOf(s, "avg_frame_rate");
        report.streams.push_back(stream);
    }
    report.ok = true;
    return report;
}

void QZPushPrintReport(const QZPushServerReport& report, std::ostream& out) {
    if (!report.ok) {
        out << "server received: unknown (" << report.error << ")\n";
        return;
    }
    char line[256];
    // The path is added only when it is non-empty, so the parenthesis reads either "read back from
    // its recording" or "..., kept in PATH".
    std::snprintf(line, sizeof(line), "server received: %.2f MB in %.2f s (read back from its recording%s%s)\n",
                  static_cast<double>(report.size) / 1e6, report.duration, report.path.empty() ? "" : ", kept in ",
                  report.path.c_str());
    out << line;
    if (report.streams.empty()) out << "  no streams\n";
    for (const auto& s : report.streams) {
        if (s.type == "video") {
            // Measured: the frames received over the recording's duration (the stream's declared rate
            // says what was configured, not what arrived).
            double fps = 0;
            // For example, 300 frames over 10.0 s give 30.0 fps; without a duration, a declared
            // "30000/1001" gives about 29.97, and a zero or malformed denominator leaves 0.
            if (report.duration > 0) {
                fps = static_cast<double>(s.frames) / report.duration;
            } else {
                int num = 0;
                int den = 0;
                if (std::sscanf(s.frameRate.c_str(), "%d/%d", &num, &den) == 2 && den > 0) fps = static_cast<double>(num) / den;
            }
            std::snprintf(line, sizeof(line), "  video: %s %s %dx%d, %lld frames, %.1f fps\n", s.codec.c_str(),
                          s.profile.c_str(), s.width, s.height, static_cast<long long>(s.frames), fps);
        } else if (s.type == "audio") {
            std::snprintf(line, sizeof(line), "  audio: %s %s %d Hz %d ch, %lld frames\n", s.codec.c_str(),
                          s.profile.c_str(), s.sampleRate, s.channels, static_cast<long long>(s.frames));
        } else {
            std::snprintf(line, sizeof(line), "  %s: %s\n", s.type.c_str(), s.codec.c_str());
        }
        out << line;
    }
}
