// qzpush, the sample application: pushes a moving test picture and a tone (or a media file, or the
// camera and microphone) through the capture object to an RTMP server, with the picture controls an
// application uses (filter, watermark, preview, quality switch, speed test), prints one progress
// line per second, stops after the given time or on Ctrl-C and ends with what the server received,
// read back with ffprobe.

#include <algorithm>
#include <atomic>
#include <cerrno>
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

extern "C" {
#include <libavutil/log.h>
}

#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QZCommon/BaseUtil/QZUrlMask.h"
#include "QZCommon/QZSwitchClassify.h"
#include "QZMediaCapture/TRVLiveStreaming.h"
#include "TRVBasicModuleFramework/TRVAbstractLogger.h"
#include "TRVBasicModuleFramework/TRVLogger.h"
#include "TRVBasicModuleFramework/TRVSocketConnect.h"
#include "Video/TRVVideoMProcessor/Base/TRVConfigurationManager.h"
#include "Video/TRVVideoRender/OpenGL/TRVEAGLVideoView.h"
#include "Platform/AudioToolbox/AudioDevice.h"
#include "Platform/Foundation/NSBundle.h"
#include "apps/qzpush/QZPushFileSource.h"
#include "apps/qzpush/QZPushOptions.h"
#include "apps/qzpush/QZPushProcess.h"
#include "apps/qzpush/QZPushSummary.h"
#include "apps/qzpush/QZPushTestSource.h"

namespace {

using namespace std::chrono_literals;

// Documented in --help.
enum ExitCode : int {
    kExitOk = 0,
    kExitInvalidConfiguration = 1,
    kExitUsage = 2,
    kExitNotStarted = 3,  // the push never went live
    kExitPushFailed = 4,  // it went live, then failed
    kExitInterrupted = 130,
};

// How long a start may take to go live (the library itself gives up well before).
constexpr auto kGoLiveWait = 30s;

std::atomic<bool> gInterrupted{false};

void onSignal(int) { gInterrupted.store(true); }

void reportError(const std::string& line) {
    const std::string text = "qzpush: " + line + "\n";
    if (::write(STDERR_FILENO, text.data(), text.size()) < 0) {
    }
}

// The library's message, then the cause beneath it where the library knows one.
void reportLibraryError(const std::string& what, const NSError& error, const std::string& suffix = {}) {
    reportError(what + ": " + error.localizedDescription() + suffix);
    const std::string cause = QZPushCauseOf(error);
    if (!cause.empty()) reportError("cause: " + cause);
}

std::shared_ptr<QZLiveStreamingParaCtxConfiguration> buildConfiguration(const QZPushOptions& options, bool isPrivate) {
    auto config = QZLiveStreamingParaCtxConfiguration::defaultLiveStreamingConfiguration();
    config->sQZVideoParaCtx = QZVideoParaCtxConfiguration::defaultVideoConfiguration(options.preset);
    if (options.fps) config->sQZVideoParaCtx->fps = *options.fps;
    if (options.bitrate) config->sQZVideoParaCtx->bitrate = *options.bitrate;
    if (options.streamType) config->eOutStreamType = static_cast<QZOutputStreamType>(*options.streamType);
    if (options.sampleRate) config->sQZAudioParaCtx->samplerate = *options.sampleRate;
    config->eHaraWareEncType = options.hardwareEncoders ? QZ_HRD_AV : QZ_HRD_NO;
    if (options.filterType) config->sQZVideoParaCtx->filterType = *options.filterType;
    if (options.filterStageOff) config->sQZVideoParaCtx->isVideoFilterOn = false;
    if (options.orientation) config->sQZVideoParaCtx->interfaceOrientation = *options.orientation;
    // The application brings its own media, unless the built-in camera and microphone are asked for.
    config->sQZVideoParaCtx->isUseExternalCapture = !options.builtinCapture;
    config->sQZAudioParaCtx->isUseExternalCapture = !options.builtinCapture;
    config->privateConfig = isPrivate;
    // The SEI carries the custom data only with the sync timestamp.
    if (options.customData) config->syncTimestamp = true;
    return config;
}

// The library's messages are Chinese keys looked up in the main bundle: the English table shipped
// beside the binary translates them. Without it the messages stay Chinese.
void loadEnglishMessages() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return;
    if (NSBundle::mainBundle()->loadStringsTable(self.parent_path() / "Localizable.json")) {
        std::cerr << "qzpush: note: no Localizable.json beside the program: messages stay untranslated\n";
    }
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

std::filesystem::path libraryLogPath(pid_t pid) {
    return std::filesystem::temp_directory_path() / ("qzpush-" + std::to_string(pid) + ".log");
}

// Logs that earlier runs kept (after a failure) go once those runs have ended.
void removeEndedRunsLogs() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("qzpush-", 0) != 0 || name.size() <= 11 || name.substr(name.size() - 4) != ".log") continue;
        const std::string digits = name.substr(7, name.size() - 11);
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(digits));
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid()) continue;
        if (::kill(pid, 0) != 0 && errno == ESRCH) std::filesystem::remove(entry.path(), error);
    }
}

// The library's lines, every level, in a file of qzpush's own; its console stays silenced
// (QZMediaCapture::setConsoleTraceLevel(0)), so the progress lines stay readable.
class LibraryLogFile final : public TRVAbstractLogger {
public:
    static std::shared_ptr<LibraryLogFile> open(const std::string& path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return nullptr;
        auto file = std::make_shared<LibraryLogFile>(fd);
        TRVLogger::addLogger(file, TRVLogLevelAll);
        return file;
    }
    explicit LibraryLogFile(int fd) : fd_(fd) {}
    ~LibraryLogFile() override { ::close(fd_); }
    LibraryLogFile(const LibraryLogFile&) = delete;
    LibraryLogFile& operator=(const LibraryLogFile&) = delete;

    void logMessage(const TRVLogMessage& message) override {
        spdlog::memory_buf_t line;
        formatter_.format(message.spdlogMessage(), line);
        std::lock_guard lock(mutex_);
        if (::write(fd_, line.data(), line.size()) < 0) {
        }
    }

private:
    const int fd_;
    TRVLogFormatter formatter_;
    std::mutex mutex_;
};

// Unregisters the file at every return of main, after what the library logs while it ends.
struct LibraryLogRegistration {
    std::shared_ptr<LibraryLogFile> file;
    ~LibraryLogRegistration() {
        if (!file) return;
        TRVLogger::flush();
        TRVLogger::removeLogger(file);
    }
};

// The folder an output file goes into must exist: writing would fail later, and quietly.
std::optional<std::string> checkOutputPath(const std::string& path, const std::string& what) {
    const std::filesystem::path file(path);
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return "bad " + what + " path: no folder " + folder.string();
    if (std::filesystem::is_directory(file, error)) return "bad " + what + " path: " + path + " is a folder";
    return std::nullopt;
}

// Writes the preview's latest picture to `path` once a second (through a temporary file, so that a
// reader never sees half a picture).
class PreviewWriter {
public:
    PreviewWriter(std::shared_ptr<UIView> view, std::string path) : view_(std::move(view)), path_(std::move(path)) {
        queue_ = dispatch_queue_create("qzpush.preview", DISPATCH_QUEUE_SERIAL);
        timer_ = dispatch_source_create_timer(queue_);
        dispatch_source_set_timer(timer_, dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_SEC), NSEC_PER_SEC, NSEC_PER_SEC / 10);
        dispatch_source_set_event_handler(timer_, [this] { write(); });
        dispatch_resume(timer_);
    }
    ~PreviewWriter() {
        dispatch_source_cancel(timer_);
        dispatch_sync(queue_, [] {});
    }
    PreviewWriter(const PreviewWriter&) = delete;
    PreviewWriter& operator=(const PreviewWriter&) = delete;

private:
    void write() {
        const auto view = std::dynamic_pointer_cast<TRVEAGLVideoView>(view_);
        if (!view) {
            if (!warned_) reportError("the preview is not an OpenGL view: no preview picture is written");
            warned_ = true;
            return;
        }
        const auto picture = view->glkView()->presentedImage();
        if (picture.empty()) return;
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = static_cast<png_uint_32>(picture.width);
        image.height = static_cast<png_uint_32>(picture.height);
        image.format = PNG_FORMAT_RGBA;
        const std::string temporary = path_ + ".tmp";
        std::error_code error;
        if (!png_image_write_to_file(&image, temporary.c_str(), 0, picture.rgba.data(), 0, nullptr)) {
            if (!warned_) reportError("the preview picture could not be written to " + temporary);
            warned_ = true;
            return;
        }
        std::filesystem::rename(temporary, path_, error);
    }

    std::shared_ptr<UIView> view_;
    std::string path_;
    dispatch_queue_t queue_;
    dispatch_source_t timer_;
    bool warned_ = false;  // queue only
};

// The library calls neither block when the dispatch gives no path: measuring has begun within this
// time of the dispatch's answer ("QZLiveStreamingSpeedStart"), or there is nothing to measure.
constexpr auto kSpeedDispatchWait = 2s;
// Bounds the measuring itself.
constexpr auto kSpeedTestWait = 15s;

// Measures the upload paths for `url` and prints them fastest first; the next start pushes to the
// fastest.
void runSpeedTest(QZMediaCapture& capture, const std::string& url) {
    struct Outcome {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool measuring = false;
    };
    auto outcome = std::make_shared<Outcome>();
    const auto started = NSNotificationCenter::defaultCenter()->addObserver(
        QZ_LiveStreaming_SpeedStart, [outcome](const NSNotification&) {
            std::lock_guard lock(outcome->mutex);
            outcome->measuring = true;
            outcome->done.notify_all();
        });
    const auto finish = [outcome] {
        std::lock_guard lock(outcome->mutex);
        outcome->finished = true;
        outcome->done.notify_all();
    };
    std::cout << "qzpush: speed test of the upload paths for " << QZMaskPushUrl(url) << std::endl;
    capture.startSpeedCalc(
        url,
        [finish](const std::vector<QZMediaCapture::SpeedResultRow>& rows) {
            for (const auto& row : rows) {
                std::cout << "qzpush: speed: " << QZMaskPushUrl(row.at("Url")) << " " << row.at("Speed")
                          << "\n";
            }
            std::cout.flush();
            finish();
        },
        [finish] {
            std::cout << "qzpush: speed test failed: no path could be measured" << std::endl;
            finish();
        });
    std::unique_lock lock(outcome->mutex);
    const auto begun = std::chrono::steady_clock::now();
    const auto deadline = [&] { return begun + (outcome->measuring ? kSpeedTestWait : kSpeedDispatchWait); };
    while (!outcome->finished && !gInterrupted.load() && std::chrono::steady_clock::now() < deadline())
        outcome->done.wait_for(lock, 100ms);
    const bool finished = outcome->finished;
    lock.unlock();
    NSNotificationCenter::defaultCenter()->removeObserver(started);
    if (!finished) {
        capture.stopSpeedCalc();
        std::cout << "qzpush: speed test: no path to measure (the dispatch gave none and the address names no host "
                     "to resolve)"
                  << std::endl;
    }
}

// The push's events for the main loop.
struct PushEvents {
    std::mutex mutex;
    std::condition_variable changed;
    bool live = false;
    bool startCompleted = false;
    NSErrorPtr startError;
    NSErrorPtr error;          // the first error the library reported for the push
    NSErrorPtr recordError;    // the local recording's failure
    bool recordErrorReported = false;
    bool stopCompleted = false;
    NSErrorPtr stopError;

    void wake() { changed.notify_all(); }
    // Waits until `done` holds, Ctrl-C or the deadline; the signal handler cannot notify, so the
    // wait looks every 100 ms.
    template <typename Predicate>
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline, Predicate done) {
        while (!done() && !gInterrupted.load() && std::chrono::steady_clock::now() < deadline) {
            changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + 100ms));
        }
        return done();
    }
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
    loadEnglishMessages();

    if (options.musicFile && !options.builtinCapture) {
        std::cerr << "qzpush: --music needs --capture builtin: the test tone and an --input file go to the audio "
                     "encoder directly, so nothing would be mixed into them\n";
        return kExitUsage;
    }
    if (options.qualitySwitch && !options.builtinCapture) {
        std::cout << "qzpush: note: --switch-quality changes the camera's picture size; the test picture and an "
                     "--input file keep theirs, so the pushed picture does not change\n";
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
        std::cerr << "qzpush: bad configuration: " << NSLocalizedString(*failure) << "\n";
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
    if (options.recordPath) {
        if (const auto failure = checkOutputPath(*options.recordPath, "recording")) {
            std::cerr << "qzpush: " << *failure << "\n";
            return kExitUsage;
        }
    }
    if (options.previewPng) {
        if (const auto failure = checkOutputPath(*options.previewPng, "preview picture")) {
            std::cerr << "qzpush: " << *failure << "\n";
            return kExitUsage;
        }
    }
    std::shared_ptr<UIImage> watermark;
    if (options.watermarkFile) {
        watermark = UIImage::imageWithContentsOfFile(*options.watermarkFile);
        if (!watermark) {
            std::cerr << "qzpush: bad watermark: cannot read " << *options.watermarkFile << " as a PNG or JPEG picture\n";
            return kExitUsage;
        }
    }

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

    removeEndedRunsLogs();
    const std::string logPath = libraryLogPath(getpid()).string();
    LibraryLogRegistration libraryLog{LibraryLogFile::open(logPath)};
    if (!libraryLog.file) std::cout << "qzpush: note: the library log could not be written to " << logPath << "\n";
    std::cout << "qzpush: pushing " << (wantVideo ? std::to_string(width) + "x" + std::to_string(height) + " video" : "")
              << (wantVideo && wantAudio ? " and " : "") << (wantAudio ? "audio" : "") << " to "
              << QZMaskPushUrl(url) << (isPrivate ? " (private deployment)" : "") << "\n";
    if (libraryLog.file) std::cout << "qzpush: library log in " << logPath << "\n";

    if (options.builtinCapture && wantAudio && !PulseAudioServerReachable()) {
        // No sound server: the virtual microphone carries a tone.
        VirtualAudioDevice::shared()->setSource(VirtualAudioDevice::toneSource(440, 6000));
        std::cout << "qzpush: microphone: virtual device (no PulseAudio server), 440 Hz tone\n";
    }
    // The library writes nothing to the terminal, from the capture object's construction on; FFmpeg,
    // which its software codecs use, logs on its own: its notes (an encoder's closing figures) are
    // no concern of the user's, its errors are.
    QZMediaCapture::setConsoleTraceLevel(0);
    av_log_set_level(AV_LOG_ERROR);
    auto capture = QZMediaCapture::initLiveStream(url, config);
    if (!capture) {
        reportError("bad configuration: the push library refused it (see " + logPath + ")");
        return kExitInvalidConfiguration;
    }

    auto events = std::make_shared<PushEvents>();
    auto sent = std::make_shared<QZPushSentTotals>();
    const auto pushStart = std::make_shared<std::atomic<int64_t>>(0);
    capture->setOnLiveStreamError([events](const NSErrorPtr& error) {
        std::lock_guard lock(events->mutex);
        if (!events->error) events->error = error;
        events->wake();
    });
    capture->setOnRecordError([events](const NSErrorPtr& error) {
        std::lock_guard lock(events->mutex);
        if (!events->recordError) events->recordError = error;
        events->wake();
    });
    const auto targetFps = static_cast<unsigned>(video.fps);
    const auto targetVideoKbps = static_cast<unsigned>(video.bitrate / 1000);
    const auto targetAudioKbps = static_cast<unsigned>(config->sQZAudioParaCtx->bitrate / 1000);
    capture->setOnStatisticInfoGot([pushStart, sent, wantVideo, wantAudio, targetFps, targetVideoKbps,
                                    targetAudioKbps](const std::shared_ptr<const QZStatisticsObject>& s) {
        sent->add(*s);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now().time_since_epoch()).count() - pushStart->load();
        std::string line = "[" + std::string(seconds < 1000 ? 4 - std::to_string(seconds).size() : 0, ' ') +
                           std::to_string(seconds) + "s]";
        char part[96];
        if (wantVideo) {
            // Measured, then the configured target.
            std::snprintf(part, sizeof(part), " video %2u/%u fps %5u/%u kbit/s %ux%u |", s->videoSendFrameRate,
                          targetFps, s->videoSendBitRate, targetVideoKbps, s->videoSendWidth, s->videoSendHeight);
            line += part;
        }
        if (wantAudio) {
            std::snprintf(part, sizeof(part), " audio %3u/%u kbit/s |", s->audioSendBitRate, targetAudioKbps);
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
    if (options.filterType) capture->setFilterType(*options.filterType);
    // Pixels of the pushed picture, counted from its top-left corner; the picture's own size.
    if (watermark) capture->addWaterMark(watermark, CGRectMake(16, 16, 0, 0), 1);
    // The camera runs from the preview's start; a view shows it only when its picture is wanted.
    std::shared_ptr<UIView> container;
    if (wantVideo && options.previewPng) container = std::make_shared<UIView>(CGRectMake(0, 0, width / 2.0, height / 2.0));
    if (wantVideo && (options.builtinCapture || container)) capture->startVideoPreview(container);
    std::unique_ptr<PreviewWriter> previewWriter;
    if (container && !container->subviews().empty()) {
        previewWriter = std::make_unique<PreviewWriter>(container->subviews().front(), *options.previewPng);
        std::cout << "qzpush: preview picture in " << *options.previewPng << " (once a second)" << std::endl;
    }
    if (options.speedTest) runSpeedTest(*capture, url);
    QZPushTestSource test(capture, wantVideo && !options.builtinCapture && !(file && file->hasVideo()),
                          wantAudio && !options.builtinCapture && !(file && file->hasAudio()),
                          width, height, static_cast<int>(video.fps), sampleRate);
    test.start();

    // The recording's failure, once: null when none or already reported.
    const auto takeRecordError = [&]() -> NSErrorPtr {
        std::lock_guard lock(events->mutex);
        if (!events->recordError || events->recordErrorReported) return nullptr;
        events->recordErrorReported = true;
        return events->recordError;
    };
    const auto finish = [&](int code) {
        previewWriter.reset();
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
        // The recording may fail at its very end (the last writes of its stop): the run fails too.
        if (const auto error = takeRecordError(); error && (code == kExitOk || code == kExitInterrupted)) {
            reportLibraryError("the recording failed", *error);
            code = kExitPushFailed;
        }
        return code;
    };
    const auto end = [&](int code, bool pushed) {
        code = finish(code);
        if (pushed) {
            std::cout << "qzpush: stopped" << std::endl;
            sent->print(std::cout, wantVideo, wantAudio);
        }
        if (pushed && options.serverRecordDir) {
            // nginx closes the recording once the stream has gone.
            const std::string readBack =
                (std::filesystem::path(*options.serverRecordDir) / (streamNameOf(url) + ".flv")).string();
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!std::filesystem::exists(readBack + ".done") && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(50ms);
            }
            auto report = QZPushProbe(readBack);
            // The local server's folder goes when qzpush ends: name only a copy that stays.
            report.path.clear();
            if (options.keepRecording) {
                std::error_code copyError;
                std::filesystem::copy_file(readBack, *options.keepRecording,
                                           std::filesystem::copy_options::overwrite_existing, copyError);
                if (copyError) {
                    reportError("the server's recording could not be kept in " + *options.keepRecording + ": " +
                                copyError.message());
                } else {
                    report.path = *options.keepRecording;
                }
            }
            QZPushPrintReport(report, std::cout);
        } else if (pushed) {
            std::cout << "server received: not read back (qzpush sees no recording of this server)\n";
        }
        if (libraryLog.file) {
            if (code == kExitOk || code == kExitInterrupted) {
                std::error_code ignored;
                std::filesystem::remove(logPath, ignored);
            } else {
                reportError("the library log is kept in " + logPath);
            }
        }
        std::cout.flush();
        return code;
    };

    capture->startLiveStream([events](const NSErrorPtr& error) {
        std::lock_guard lock(events->mutex);
        events->startCompleted = true;
        events->startError = error;
        events->wake();
    });
    // Going live: the start's completion, the library's error, the first frames out, or Ctrl-C.
    {
        std::unique_lock lock(events->mutex);
        events->waitUntil(lock, std::chrono::steady_clock::now() + kGoLiveWait,
                          [&] { return events->startError || events->error || events->live; });
        if (events->startError) {
            const auto error = events->startError;
            lock.unlock();
            reportLibraryError("server unreachable", *error, " (" + QZMaskPushUrl(url) + ")");
            return end(kExitNotStarted, false);
        }
        if (events->error) {
            const auto error = events->error;
            lock.unlock();
            reportLibraryError("the push could not start", *error);
            return end(kExitNotStarted, false);
        }
        if (!events->live) {
            lock.unlock();
            if (gInterrupted.load()) return end(kExitInterrupted, false);
            reportError("the push did not go live within " + std::to_string(kGoLiveWait.count()) + " s");
            return end(kExitNotStarted, false);
        }
    }
    pushStart->store(std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::steady_clock::now().time_since_epoch()).count());
    char stopping[64] = "";
    if (options.duration > 0) std::snprintf(stopping, sizeof(stopping), ", stopping after %g s", options.duration);
    std::cout << "qzpush: live" << stopping << " (Ctrl-C stops)" << std::endl;
    if (options.musicFile && !capture->startPlayMusic(*options.musicFile, true)) {
        reportError("the music file " + *options.musicFile + " could not be played");
    }

    if (options.recordPath && !capture->startRecord(*options.recordPath, video.videoStreamingQuality)) {
        reportError("the recording to " + *options.recordPath + " could not start");
        return end(kExitPushFailed, true);
    }
    if (options.customData) {
        auto data = std::make_shared<QZCustomDataObject>();
        data->sendConetnt = *options.customData;
        if (const auto error = capture->sendCustomData(data)) {
            // These messages are not localised by the library: the code tells them apart.
            reportError("custom data refused: " + NSLocalizedString(error->localizedDescription()) + " (code " +
                        std::to_string(error->code) + ")");
        } else {
            std::cout << "qzpush: custom data \"" << data->sendConetnt << "\" (" << data->sendConetnt.size()
                      << " bytes) goes out in " << data->sendTotalCites << " video frames, one every "
                      << data->sendInterval + 1 << " frame(s)" << std::endl;
        }
    }

    // Running: until the time is up, Ctrl-C or the library's error.
    {
        const auto deadline = options.duration > 0
                                  ? std::chrono::steady_clock::now() +
                                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                            std::chrono::duration<double>(options.duration))
                                  : std::chrono::steady_clock::time_point::max();
        std::unique_lock lock(events->mutex);
        if (options.qualitySwitch) {
            const auto& change = *options.qualitySwitch;
            const auto at = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                   std::chrono::duration<double>(change.after));
            if (at < deadline &&
                !events->waitUntil(lock, at, [&] { return events->error != nullptr || events->recordError != nullptr; }) &&
                !gInterrupted.load()) {
                lock.unlock();
                // A switch clears the watermarks: the application puts its own back.
                std::weak_ptr<QZMediaCapture> weakCapture = capture;
                const bool accepted =
                    capture->switchVideoStreamingQuality(change.level, [weakCapture, watermark](int32_t level) {
                        if (const auto strong = weakCapture.lock(); strong && watermark)
                            strong->addWaterMark(watermark, CGRectMake(16, 16, 0, 0), 1);
                        std::printf("qzpush: quality level %d reached\n", static_cast<int>(level));
                        std::fflush(stdout);
                    });
                std::cout << "qzpush: quality switch to level " << change.level
                          << (accepted ? " accepted" : " refused (within 5 s of the last switch)") << std::endl;
                lock.lock();
            }
        }
        events->waitUntil(lock, deadline, [&] { return events->error != nullptr || events->recordError != nullptr; });
        if (events->error) {
            const auto error = events->error;
            lock.unlock();
            reportLibraryError("the push failed", *error);
            return end(kExitPushFailed, true);
        }
        if (events->recordError) {
            lock.unlock();
            // What was asked for cannot be done: the push ends with the recording's failure.
            if (const auto error = takeRecordError()) reportLibraryError("the recording failed", *error);
            return end(kExitPushFailed, true);
        }
    }
    const int stoppedCode = gInterrupted.load() ? kExitInterrupted : kExitOk;
    capture->stopLiveStream([events](const NSErrorPtr& error) {
        std::lock_guard lock(events->mutex);
        events->stopCompleted = true;
        events->stopError = error;
        events->wake();
    });
    {
        std::unique_lock lock(events->mutex);
        // A second Ctrl-C does not cut the stop short: the wait is bounded anyway.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!events->stopCompleted && !events->error && std::chrono::steady_clock::now() < deadline) {
            events->changed.wait_until(lock, deadline);
        }
        if (events->error || events->stopError || !events->stopCompleted) {
            const auto error = events->error ? events->error : events->stopError;
            lock.unlock();
            if (error) {
                reportLibraryError("the push did not stop cleanly", *error);
            } else {
                reportError("the push did not stop within 10 s");
            }
            return end(kExitPushFailed, true);
        }
    }
    return end(stoppedCode, true);
}
