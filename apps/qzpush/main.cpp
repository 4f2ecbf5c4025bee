// qzpush, the sample application: pushes a moving test picture and a tone (or a media file)
// through the capture object to an RTMP server, prints one progress line per second, stops after
// the given time or on Ctrl-C and ends with what the server received, read back with ffprobe.

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

#include "QZCommon/BaseUtil/QZUrlMask.h"
#include "QZCommon/QZSwitchClassify.h"
#include "QZMediaCapture/TRVLiveStreaming.h"
#include "TRVBasicModuleFramework/TRVSocketConnect.h"
#include "Video/TRVVideoMProcessor/Base/TRVConfigurationManager.h"
#include "apps/qzpush/QZPushFileSource.h"
#include "apps/qzpush/QZPushOptions.h"
#include "apps/qzpush/QZPushProcess.h"
#include "apps/qzpush/QZPushSummary.h"
#include "apps/qzpush/QZPushTestSource.h"

namespace {

using namespace std::chrono_literals;

enum ExitCode : int {
    kExitOk = 0,
    kExitInvalidConfiguration = 1,
    kExitUsage = 2,
    kExitServerUnreachable = 3,
    kExitPushFailed = 4,
};

std::atomic<bool> gInterrupted{false};

void onSignal(int) { gInterrupted.store(true); }

// The terminal's standard error, kept for the application's own lines once the library's log
// has been moved to a file.
int gErrorFd = STDERR_FILENO;

void reportError(const std::string& line) {
    const std::string text = "qzpush: " + line + "\n";
    if (::write(gErrorFd, text.data(), text.size()) < 0) {
    }
}

std::shared_ptr<QZLiveStreamingParaCtxConfiguration> buildConfiguration(const QZPushOptions& options, bool isPrivate) {
    auto config = QZLiveStreamingParaCtxConfiguration::defaultLiveStreamingConfiguration();
    config->sQZVideoParaCtx = QZVideoParaCtxConfiguration::defaultVideoConfiguration(options.preset);
    if (options.fps) config->sQZVideoParaCtx->fps = *options.fps;
    if (options.bitrate) config->sQZVideoParaCtx->bitrate = *options.bitrate;
    if (options.streamType) config->eOutStreamType = static_cast<QZOutputStreamType>(*options.streamType);
    if (options.sampleRate) config->sQZAudioParaCtx->samplerate = *options.sampleRate;
    config->eHaraWareEncType = options.hardwareEncoders ? QZ_HRD_AV : QZ_HRD_NO;
    // The application brings its own media, unless the camera is asked for.
    config->sQZVideoParaCtx->isUseExternalCapture = !options.builtinCapture;
    config->sQZAudioParaCtx->isUseExternalCapture = true;
    config->privateConfig = isPrivate;
    return config;
}

bool isLoopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// rtmp://host[:port]/app/stream: a host and at least an application and a stream name.
std::optional<TRVSocketConnect::Endpoint> checkAddress(const std::string& url) {
    const auto endpoint = TRVSocketConnect::parseServerAddress(url);
    if (!endpoint || endpoint->host.empty() || url.rfind("rtmp://", 0) != 0) return std::nullopt;
    const auto pathStart = url.find('/', std::string("rtmp://").size());
    if (pathStart == std::string::npos) return std::nullopt;
    const std::string path = url.substr(pathStart + 1);
    const auto slash = path.find('/');
    if (slash == 0 || slash == std::string::npos || slash + 1 >= path.size()) return std::nullopt;
    return endpoint;
}

std::string streamNameOf(const std::string& url) {
    std::string name = url.substr(url.rfind('/') + 1);
    return name.substr(0, name.find('?'));
}

// The library logs a lot; its lines go to a file so that the progress lines stay readable.
std::string moveLibraryLog() {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("qzpush-" + std::to_string(getpid()) + ".log")).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return {};
    gErrorFd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (gErrorFd < 0) gErrorFd = STDERR_FILENO;
    dup2(fd, STDERR_FILENO);
    close(fd);
    return path;
}

// The push's events for the main loop.
struct PushEvents {
    std::mutex mutex;
    std::condition_variable changed;
    bool live = false;
    NSErrorPtr error;

    void wake() { changed.notify_all(); }
};

} // namespace

int main(int argc, char** argv) {
    auto parsed = parseQZPushOptions(argc, argv);
    if (const auto* error = std::get_if<std::string>(&parsed)) {
        std::cerr << "qzpush: " << *error << "\n";
        return kExitUsage;
    }
    const auto& options = std::get<QZPushOptions>(parsed);
    if (options.help) {
        printQZPushUsage(std::cout);
        return kExitOk;
    }

    std::optional<TRVSocketConnect::Endpoint> endpoint;
    if (options.url) {
        endpoint = checkAddress(*options.url);
        if (!endpoint) {
            std::cerr << "qzpush: bad address '" << *options.url << "': expected rtmp://host[:port]/app/stream\n";
            return kExitUsage;
        }
    }
    const bool isPrivate = options.privateConfig || (endpoint && isLoopback(endpoint->host));
    const auto config = buildConfiguration(options, isPrivate);
    const auto classify = QZSwitchClassify::shareInstance();
    if (const auto failure = classify->firstInvalidParameter(*config)) {
        std::cerr << "qzpush: bad configuration: " << *failure << "\n";
        return kExitInvalidConfiguration;
    }
    if (options.dryRun) {
        std::cout << classify->configurationLog(*config) << "\n";
        return kExitOk;
    }
    if (!options.url) {
        std::cerr << "qzpush: no address: give --url rtmp://host[:port]/app/stream "
                     "(scripts/run.sh starts a local server when none is given)\n";
        return kExitUsage;
    }
    const std::string url = *options.url;

    const bool wantVideo = config->eOutStreamType != QZ_HAVE_AUDIO;
    const bool wantAudio = config->eOutStreamType != QZ_HAVE_VIDEO;
    const auto& video = *config->sQZVideoParaCtx;
    const CGSize size = QZSwitchClassify::videoStreamingQualityConvertSize(video.videoStreamingQuality,
                                                                           video.interfaceOrientation,
                                                                           video.videoRenderMode);
    const int width = static_cast<int>(size.width);
    const int height = static_cast<int>(size.height);
    const int sampleRate = static_cast<int>(config->sQZAudioParaCtx->samplerate);

    std::unique_ptr<QZPushFileSource> file;
    if (options.inputFile) {
        std::string error;
        file = QZPushFileSource::open(*options.inputFile, wantVideo, wantAudio, width, height, sampleRate, &error);
        if (!file) {
            std::cerr << "qzpush: bad input: " << error << "\n";
            return kExitUsage;
        }
    }

    const std::string logPath = moveLibraryLog();
    std::cout << "qzpush: pushing " << (wantVideo ? std::to_string(width) + "x" + std::to_string(height) + " video" : "")
              << (wantVideo && wantAudio ? " and " : "") << (wantAudio ? "audio" : "") << " to "
              << QZMaskPushUrl(url) << (isPrivate ? " (private deployment)" : "") << "\n";
    if (!logPath.empty()) std::cout << "qzpush: library log in " << logPath << "\n";

    auto capture = QZMediaCapture::initLiveStream(url, config);
    if (!capture) {
        reportError("bad configuration: the push library refused it (see " + logPath + ")");
        return kExitInvalidConfiguration;
    }

    auto events = std::make_shared<PushEvents>();
    const auto pushStart = std::make_shared<std::atomic<int64_t>>(0);
    capture->setOnLiveStreamError([events](const NSErrorPtr& error) {
        std::lock_guard lock(events->mutex);
        if (!events->error) events->error = error;
        events->wake();
    });
    capture->setOnStatisticInfoGot([pushStart, wantVideo, wantAudio](const std::shared_ptr<const QZStatisticsObject>& s) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now().time_since_epoch()).count() - pushStart->load();
        std::string line = "[" + std::string(seconds < 1000 ? 4 - std::to_string(seconds).size() : 0, ' ') +
                           std::to_string(seconds) + "s]";
        char part[96];
        if (wantVideo) {
            std::snprintf(part, sizeof(part), " video %2u fps %5u kbit/s %ux%u |", s->videoSendFrameRate,
                          s->videoSendBitRate, s->videoSendWidth, s->videoSendHeight);
            line += part;
        }
        if (wantAudio) {
            std::snprintf(part, sizeof(part), " audio %3u kbit/s |", s->audioSendBitRate);
            line += part;
        }
        std::snprintf(part, sizeof(part), " send queues video %2u audio %3u", s->videoSendBufferQueueCount,
                      s->audioSendBufferQueueCount);
        std::printf("%s%s\n", line.c_str(), part);
        std::fflush(stdout);
    });
    auto observer = NSNotificationCenter::defaultCenter()->addObserver(
        QZ_LiveStreaming_Started, [events](const NSNotification&) {
            std::lock_guard lock(events->mutex);
            events->live = true;
            events->wake();
        });

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    // Media: the file where it has the medium, the test picture and tone for the rest.
    if (file) file->start(capture);
    // The camera runs from the preview's start; no view shows it here.
    if (options.builtinCapture && wantVideo) capture->startVideoPreview(nullptr);
    QZPushTestSource test(capture, wantVideo && !options.builtinCapture && !(file && file->hasVideo()),
                          wantAudio && !(file && file->hasAudio()),
                          width, height, static_cast<int>(video.fps), sampleRate);
    test.start();
    if (options.recordPath && !capture->startRecord(*options.recordPath, video.videoStreamingQuality)) {
        reportError("the recording to " + *options.recordPath + " could not start");
    }

    int exitCode = kExitOk;
    const auto finish = [&](int code) {
        test.stop();
        if (file) file->stop();
        if (options.recordPath) capture->stopRecord();
        NSNotificationCenter::defaultCenter()->removeObserver(observer);
        capture->unInitLiveStream();
        // The object goes once its last push has been released; the media modules then finish
        // what their dropped objects queued, before the process ends.
        const std::weak_ptr<QZMediaCapture> ended = capture;
        capture.reset();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!ended.expired() && std::chrono::steady_clock::now() < deadline) {
            dispatch_main_queue_drain();
            std::this_thread::sleep_for(10ms);
        }
        const auto mpQueue = TRVConfigurationManager::sharedConfigurationManager()->mpQueue();
        for (int i = 0; i < 3; ++i) dispatch_sync(mpQueue, [] {});
        dispatch_main_queue_drain();
        return code;
    };

    auto started = std::make_shared<std::pair<std::mutex, std::optional<NSErrorPtr>>>();
    capture->startLiveStream([started, events](const NSErrorPtr& error) {
        {
            std::lock_guard lock(started->first);
            started->second = error;
        }
        events->wake();
    });
    {
        std::unique_lock lock(events->mutex);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        events->changed.wait_until(lock, deadline, [&] {
            std::lock_guard startLock(started->first);
            return (started->second && *started->second) || events->live || gInterrupted.load();
        });
    }
    {
        std::lock_guard lock(started->first);
        if (!started->second) {
            reportError("server unreachable: the start did not complete");
            return finish(kExitServerUnreachable);
        }
        if (*started->second) {
            reportError("server unreachable: " + (*started->second)->localizedDescription() + " (" +
                        QZMaskPushUrl(url) + ")");
            return finish(kExitServerUnreachable);
        }
    }
    {
        std::unique_lock lock(events->mutex);
        if (!events->changed.wait_for(lock, 10s, [&] { return events->live || events->error || gInterrupted.load(); }) ||
            !events->live) {
            lock.unlock();
            reportError("the push did not go live");
            return finish(kExitPushFailed);
        }
    }
    pushStart->store(std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::steady_clock::now().time_since_epoch()).count());
    char stopping[64] = "";
    if (options.duration > 0) std::snprintf(stopping, sizeof(stopping), ", stopping after %g s", options.duration);
    std::cout << "qzpush: live" << stopping << " (Ctrl-C stops)" << std::endl;

    // A server given by address is read back with ffmpeg while the push runs.
    std::unique_ptr<QZPushBackgroundProcess> reader;
    std::string readBack;
    if (options.serverRecordDir) {
        readBack = (std::filesystem::path(*options.serverRecordDir) / (streamNameOf(url) + ".flv")).string();
    } else {
        readBack = (std::filesystem::temp_directory_path() / ("qzpush-" + std::to_string(getpid()) + ".flv")).string();
        reader = std::make_unique<QZPushBackgroundProcess>(std::vector<std::string>{
            "ffmpeg", "-nostdin", "-v", "error", "-rw_timeout", "10000000", "-i", url, "-c", "copy", "-f", "flv", "-y", readBack});
    }

    if (options.customData) {
        auto data = std::make_shared<QZCustomDataObject>();
        data->sendConetnt = *options.customData;
        if (const auto error = capture->sendCustomData(data)) {
            reportError("custom data refused: " + error->localizedDescription());
        }
    }

    {
        const auto end = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(options.duration > 0 ? options.duration : 1e9));
        std::unique_lock lock(events->mutex);
        while (!events->error && !gInterrupted.load() && std::chrono::steady_clock::now() < end) {
            events->changed.wait_for(lock, 100ms);
        }
        if (events->error) {
            const std::string message = events->error->localizedDescription();
            lock.unlock();
            reportError("the push failed: " + message);
            exitCode = kExitPushFailed;
        }
    }
    if (exitCode == kExitOk) {
        const auto stopped = std::make_shared<std::pair<std::mutex, std::optional<NSErrorPtr>>>();
        capture->stopLiveStream([stopped, events](const NSErrorPtr& error) {
            {
                std::lock_guard lock(stopped->first);
                stopped->second = error;
            }
            events->wake();
        });
        std::unique_lock lock(events->mutex);
        events->changed.wait_for(lock, 10s, [&] {
            std::lock_guard stopLock(stopped->first);
            return stopped->second.has_value();
        });
    }
    exitCode = finish(exitCode);
    std::cout << "qzpush: stopped" << std::endl;

    if (reader) reader->finish(5s);
    if (options.serverRecordDir) {
        // nginx closes the recording once the stream has gone.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!std::filesystem::exists(readBack + ".done") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
    }
    QZPushPrintReport(QZPushProbe(readBack), std::cout);
    if (reader) {
        std::error_code ignored;
        std::filesystem::remove(readBack, ignored);
    }
    return exitCode;
}
