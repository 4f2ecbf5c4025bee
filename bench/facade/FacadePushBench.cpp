// The whole push side by side with ffmpeg, at 360p, 720p and 1080p, 20 fps, on both encoder paths.
//
// qzpush (the sample application: its own moving picture and tone as external media) and ffmpeg
// (the same picture as raw frames, libx264 veryfast zerolatency at the same size, frame rate, bit
// rate and key-frame interval, AAC-LC 64 kbit/s mono) each push through a loopback relay in front
// of one private nginx, one after the other. From each run:
//   cpu    user + system CPU seconds of the process (and what it waited for) per media second
//   rss    peak resident memory
//   fps    video frames the server received per second of media
//   live   seconds from process start to the first media message at the server
// The capture-to-send latency (p50/p99) is measured in this process, pushing with the capture
// object and the sample application's source at the same settings: the relay's arrival time of a
// video frame less its capture time on the push's clock (the base time plus the frame's stamp).
// With B-frames the stamp is the decode time, so the figure holds the reorder delay and is high
// by at most one video frame. The in-process push is also run without B-frames (hardware path),
// with a watermark on, and with a preview view attached (the GPU draws every frame for it); each
// of those rows gives its CPU per media second (the bench process, relay included), the frame
// rate the server received and the latency, beside the plain in-process push.
//
// Plain ffmpeg filters nothing, so the compared qzpush runs and the in-process pushes leave the
// filter stage out (qzpush --filter off). The sample application's default road, with the filter
// stage on (on the CPU where GL is a software rasteriser), is run beside ffmpeg with a comparable
// filter chain (bench/README.md): CPU per media second, ratios, frame rate held and peak memory.
// Both tools push the sample application's test picture. TRV_BENCH_RUNS sets the runs per arm
// (default 3, median taken); TRV_BENCH_IN_PROCESS=0 leaves the in-process pushes out.
//
// BM_CameraPush runs the camera road: qzpush --capture builtin (the simulated camera, lavfi
// testsrc2 through the capture stand-in, and the microphone) with filters off and on, against
// ffmpeg pushing the same testsrc2 picture, plain and with the comparable chain; it adds the
// frames the server received, which must not exceed the configured rate.
//
// Prints the tables. TRV_BENCH_SECONDS sets the push length (default 30); TRV_BENCH_SOAK_SECONDS
// (default 0: off) runs a soak push of that length and reports its memory growth after a minute.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <functional>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/CoreGraphics/CGImage.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/NSNotificationCenter.h"
#include "Platform/QuartzCore/CACurrentMediaTime.h"
#include "Platform/UIKit/UIImage.h"
#include "Platform/UIKit/UIView.h"
#include "QZMediaCapture/TRVLiveStreaming.h"
#include "TRVCoder/TRVAVBaseTimer.h"
#include "Video/TRVVideoMProcessor/Base/TRVConfigurationManager.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoProcessUtil.h"
#include "apps/qzpush/QZPushTestPattern.h"
#include "apps/qzpush/QZPushTestSource.h"
#include "tests/support/rtmp/ProcessRunner.h"
#include "tests/support/rtmp/RtmpChunkParser.h"
#include "tests/support/rtmp/RtmpTestServer.h"
#include "tests/support/rtmp/TcpRelay.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::optional<trv::test::RtmpTestServer> g_server;

// The configured frame rate: 20, or TRV_BENCH_FPS (the presets' other rate is 30).
const int kFps = [] {
    const char* value = std::getenv("TRV_BENCH_FPS");
    return value && std::atoi(value) > 0 ? std::atoi(value) : 20;
}();

// Sizes by preset (portrait pictures), with the bit rates pushed at 20 and 30 fps and the landscape
// format the simulated camera opens for the preset's quality level (640x480, 1280x720, 1920x1080).
//
// Each bit rate is at least the video QoS table's start bitrate for the size and rate (x 1024), the
// ceiling of its increases, so on the uncongested loopback the QoS changes nothing and both
// programs code at the same bit rate and frame rate for the whole push. Below it the QoS raises the
// rate step by step towards that ceiling, and the table's band for a step can lower the frame
// rate: from the 360p preset's 500 kbit/s to 575 kbit/s at 15 fps after 2.5 s, then 661 kbit/s at
// 20 fps (187 frames in 10 s); at 720p from 1.2 to 1.59 Mbit/s while ffmpeg coded 1.2. At 30 fps
// the presets' rates fall in the table's 20-25 fps bands.
struct Size {
    const char* name;
    int preset;
    int width;
    int height;
    int64_t bitrate20;  // the QoS's start bitrates at 20 fps: 716800, 1433600, 1945600
    int64_t bitrate30;  // at 30 fps: 819200, 1638400, 2457600
    int cameraWidth;
    int cameraHeight;
};
const Size kSizes[] = {{"360p", 3, 360, 640, 800000, 1000000, 640, 480},
                       {"720p", 6, 720, 1280, 1500000, 2400000, 1280, 720},
                       {"1080p", 7, 1080, 1920, 2000000, 4000000, 1920, 1080}};

// The bit rate a push of this size is made at, by both programs.
int64_t pushBitrate(const Size& size) { return kFps >= 30 ? size.bitrate30 : size.bitrate20; }

// Where a push's picture comes from: the sample application's test picture (ffmpeg reads it as raw
// frames), or the camera road: the simulated camera (lavfi testsrc2 through the capture stand-in)
// against ffmpeg reading the same lavfi source cropped and scaled as the capture does.
enum class Road { TestPicture, Camera };

int envSeconds(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

double toSeconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- the relay's view of a push ----

struct TimedMessage {
    trv::test::RtmpMessage message;
    Clock::time_point arrival;
};

// The messages of one relayed connection with the time the relay had each complete.
std::vector<TimedMessage> timedMessages(const trv::test::TcpRelay& relay, size_t connection) {
    const auto bytes = relay.clientBytes(connection);
    trv::test::RtmpChunkParser parser;
    std::vector<TimedMessage> out;
    size_t fed = 0;
    for (const auto& [until, when] : relay.clientArrivals(connection)) {
        if (until <= fed || until > bytes.size()) continue;
        if (!parser.feed(bytes.data() + fed, until - fed)) break;
        fed = until;
        for (auto& m : parser.takeNew()) out.push_back({std::move(m), when});
    }
    return out;
}

bool isVideoFrame(const trv::test::RtmpMessage& m) { return m.type == 9 && m.body.size() > 5 && m.body[1] == 1; }
bool isMedia(const trv::test::RtmpMessage& m) { return (m.type == 8 || m.type == 9) && m.body.size() > 2; }

// The publishing connection's messages (the one that carried the most video).
std::vector<TimedMessage> publishedMessages(const trv::test::TcpRelay& relay) {
    std::vector<TimedMessage> best;
    size_t bestFrames = 0;
    for (size_t i = 0; i < relay.connectionCount(); ++i) {
        auto messages = timedMessages(relay, i);
        const size_t frames = std::count_if(messages.begin(), messages.end(), [](const auto& t) { return isVideoFrame(t.message); });
        if (frames > bestFrames) {
            bestFrames = frames;
            best = std::move(messages);
        }
    }
    return best;
}

struct ServerView {
    bool ok = false;
    double firstMediaSeconds = 0;  // after the start
    double fps = 0;                // video frames per second of media
    size_t frames = 0;             // video frames received
};

ServerView viewOf(const std::vector<TimedMessage>& messages, Clock::time_point start) {
    ServerView view;
    std::optional<Clock::time_point> first;
    std::vector<uint32_t> stamps;
    for (const auto& t : messages) {
        if (isMedia(t.message) && !first) first = t.arrival;
        if (isVideoFrame(t.message)) stamps.push_back(t.message.timestamp);
    }
    if (!first || stamps.size() < 2) return view;
    std::sort(stamps.begin(), stamps.end());
    const double span = (stamps.back() - stamps.front()) / 1000.0;
    view.ok = span > 0;
    view.firstMediaSeconds = toSeconds(*first - start);
    view.fps = span > 0 ? static_cast<double>(stamps.size() - 1) / span : 0;
    view.frames = stamps.size();
    return view;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

// ---- a child process, measured ----

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct ChildRun {
    bool ok = false;
    double cpuSeconds = 0;
    double peakMegabytes = 0;
    std::vector<double> rssMegabytes;  // samples, when asked for
    Clock::time_point start;
};

// Peak resident memory of a running process (VmHWM). wait4's figure is not used: a child made
// by posix_spawn counts the parent's memory at the time it was spawned.
double peakResidentMegabytes(pid_t pid, const char* field = "VmHWM:") {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0) return std::atof(line.c_str() + length) / 1024.0;
    }
    return 0;
}

// Runs the program to its end; wait4 gives its own usage and that of the children it waited for.
// `input` becomes its standard input (closed here once the child has it), else /dev/null.
ChildRun runMeasured(const std::vector<std::string>& argv, std::chrono::seconds sampleEvery = 0s, Fd input = Fd()) {
    ChildRun run;
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input.valid()) posix_spawn_file_actions_adddup2(&actions, input.get(), STDIN_FILENO);
    else posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // This process ignores SIGPIPE (the picture feed); the child gets the default back.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    run.start = Clock::now();
    const int spawned = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    input.reset();  // the child's copy is the only reader left: the feed sees it go
    if (spawned != 0) return run;
    int status = 0;
    rusage ru{};
    auto lastSample = Clock::now();
    for (;;) {
        const pid_t done = wait4(pid, &status, WNOHANG, &ru);
        if (done == pid) break;
        if (done < 0) return run;
        run.peakMegabytes = std::max(run.peakMegabytes, peakResidentMegabytes(pid));
        if (sampleEvery.count() > 0 && Clock::now() - lastSample >= sampleEvery) {
            run.rssMegabytes.push_back(peakResidentMegabytes(pid, "VmRSS:"));
            lastSample = Clock::now();
        }
        std::this_thread::sleep_for(50ms);
    }
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return run;
}

// ---- the two pushers ----

std::string relayUrl(const trv::test::TcpRelay& relay, const std::string& stream) {
    return "rtmp://127.0.0.1:" + std::to_string(relay.port()) + "/live/" + stream;
}

// Without filters unless asked: ffmpeg filters nothing, and equal work is what the ratio compares.
// No read-back of the server's recording: its ffprobe would be counted as qzpush's CPU (wait4
// sums the children), and the relay already shows what the server received.
std::vector<std::string> qzpushArgs(const Size& size, bool hardware, int seconds, const std::string& url,
                                    bool filters = false, Road road = Road::TestPicture) {
    std::vector<std::string> args = {TRV_QZPUSH_BINARY, "--url", url, "--duration", std::to_string(seconds), "--preset",
                                     std::to_string(size.preset), "--fps", std::to_string(kFps), "--bitrate",
                                     std::to_string(pushBitrate(size)), "--encoder", hardware ? "hw" : "sw"};
    if (!filters) {
        args.push_back("--filter");
        args.push_back("off");
    }
    if (road == Road::Camera) {
        args.push_back("--capture");
        args.push_back("builtin");
    }
    return args;
}

// Writes all of data; false once the reader has gone.
bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The sample application's test picture for ffmpeg: the frames qzpush draws (0, 1, 2, ... for the
// whole push, so both programs code the same content throughout; x264 took about 2 % less CPU on
// a 2 s loop of them), drawn in this process and written as raw NV12 to a pipe that becomes ffmpeg's
// standard input. ffmpeg pays for reading the pipe as it would for a file in the page cache (the
// same copy out of the kernel); the drawing is this process's CPU, as qzpush's drawing is qzpush's.
// A file of the whole push would be up to 2.8 GB a row (1080p, 30 fps, 30 s).
class PictureFeed {
public:
    PictureFeed(const Size& size, int frames) : queue_(dispatch_queue_create("bench.pictureFeed")), done_(dispatch_group_create()) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return;
        readEnd_.reset(ends[0]);
        auto writeEnd = std::make_shared<Fd>(ends[1]);
        const size_t frameBytes = static_cast<size_t>(size.width) * size.height * 3 / 2;
        // Fewer, larger reads and wake-ups (1 MiB is the unprivileged limit; refused is harmless).
        fcntl(writeEnd->get(), F_SETPIPE_SZ, static_cast<int>(std::min<size_t>(frameBytes, 1 << 20)));
        dispatch_group_async(done_, queue_, [writeEnd, frames, w = size.width, h = size.height, frameBytes] {
            const QZPushTestPattern pattern(w, h, kFps);
            std::vector<uint8_t> picture(frameBytes);
            uint8_t* chroma = picture.data() + static_cast<size_t>(w) * h;
            for (int n = 0; n < frames; ++n) {
                pattern.draw(n, picture.data(), static_cast<size_t>(w), chroma, static_cast<size_t>(w));
                // Ends when the reader has gone (EPIPE: ffmpeg finished or never started).
                if (!writeAll(writeEnd->get(), picture.data(), picture.size())) break;
            }
            writeEnd->reset();  // the end of the picture, whoever holds the block
        });
    }
    PictureFeed(const PictureFeed&) = delete;
    PictureFeed& operator=(const PictureFeed&) = delete;
    // Waits for the writer, which the reader's end has stopped by now.
    ~PictureFeed() {
        readEnd_.reset();
        dispatch_group_wait(done_, DISPATCH_TIME_FOREVER);
    }
    // The pipe's read end, for the child's standard input.
    Fd takeReadEnd() { return std::move(readEnd_); }

private:
    Fd readEnd_;
    dispatch_queue_t queue_;
    dispatch_group_t done_;
};

// The library's natural look-up table (filter type 2) as a 64-node cube file for ffmpeg's lut3d.
std::string naturalCube() {
    const std::filesystem::path path = std::filesystem::path(TRV_BENCH_SCRATCH) / "natural.cube";
    if (std::filesystem::exists(path)) return path.string();
    const auto image = TRVVideoProcessUtil::filterBundleImage("lookup_velorin.png");
    if (!image || !image->CGImage() || image->CGImage()->width() != 512) return {};
    const auto pixels = image->CGImage()->premultipliedRGBA(false);
    std::ofstream out(path.string() + ".part", std::ios::trunc);
    out << "LUT_3D_SIZE 64\n";
    char line[64];
    for (int b = 0; b < 64; ++b) {
        for (int g = 0; g < 64; ++g) {
            for (int r = 0; r < 64; ++r) {
                const size_t x = static_cast<size_t>((b % 8) * 64 + r), y = static_cast<size_t>((b / 8) * 64 + g);
                const uint8_t* p = pixels.data() + (y * 512 + x) * 4;
                std::snprintf(line, sizeof(line), "%.6f %.6f %.6f\n", p[0] / 255.0, p[1] / 255.0, p[2] / 255.0);
                out << line;
            }
        }
    }
    out.close();
    std::filesystem::rename(path.string() + ".part", path);
    return path.string();
}

// ffmpeg's chain comparable to the default filter stage: the brightening curve, the natural
// look-up (trilinear) and a bilateral smoothing, in the stage's order.
std::string comparableFilterChain() {
    return "format=gbrp,curves=all='0/0 0.25/0.268 0.5/0.523 0.75/0.767 1/1',lut3d=file=" + naturalCube() +
           ":interp=trilinear,bilateral=sigmaS=4:sigmaR=0.1:planes=7,format=yuv420p";
}

// The simulated camera's picture as the capture stand-in makes it: lavfi testsrc2 at the camera's
// landscape format, its even-sized portrait middle, scaled bilinearly to the push's size.
std::string cameraSource(const Size& size) {
    const double aspect = static_cast<double>(size.width) / size.height;
    const int cropWidth = static_cast<int>(std::lround(size.cameraHeight * aspect)) & ~1;
    const int left = ((size.cameraWidth - cropWidth) / 2) & ~1;
    return "testsrc2=size=" + std::to_string(size.cameraWidth) + "x" + std::to_string(size.cameraHeight) +
           ":rate=" + std::to_string(kFps) + ",crop=" + std::to_string(cropWidth) + ":" +
           std::to_string(size.cameraHeight) + ":" + std::to_string(left) + ":0,scale=" + std::to_string(size.width) +
           ":" + std::to_string(size.height) + ":flags=bilinear";
}

std::vector<std::string> ffmpegArgs(const Size& size, int seconds, const std::string& url, bool filters = false,
                                    Road road = Road::TestPicture) {
    const std::string rate = std::to_string(pushBitrate(size) / 1000) + "k";
    std::vector<std::string> input =
        road == Road::Camera
            ? std::vector<std::string>{"-re", "-f", "lavfi", "-i", cameraSource(size)}
            : std::vector<std::string>{"-re", "-f", "rawvideo", "-pix_fmt", "nv12", "-s",
                                       std::to_string(size.width) + "x" + std::to_string(size.height), "-r",
                                       std::to_string(kFps), "-i", "pipe:0"};
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error"};
    args.insert(args.end(), input.begin(), input.end());
    args.insert(args.end(), {"-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t",
            std::to_string(seconds), "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "veryfast", "-tune",
            "zerolatency", "-b:v", rate, "-maxrate", rate, "-bufsize", rate, "-g", std::to_string(2 * kFps), "-pix_fmt",
            "yuv420p", "-c:a", "aac", "-b:a", "64k", "-ac", "1", "-f", "flv", url});
    if (filters) {
        const auto at = std::find(args.begin(), args.end(), "-c:v");
        args.insert(at, {"-vf", comparableFilterChain()});
    }
    return args;
}

struct PushFigures {
    bool ok = false;
    double cpuPerMediaSecond = 0;
    double peakMegabytes = 0;
    double fps = 0;
    double liveSeconds = 0;
    double frames = 0;  // video frames the server received
};

// `picture`: the push reads the test picture of that size on its standard input (ffmpeg).
PushFigures measurePush(const std::function<std::vector<std::string>(const std::string& url)>& argv, int seconds,
                        const std::string& prefix, const Size* picture = nullptr) {
    PushFigures figures;
    auto relay = trv::test::TcpRelay::start(g_server->port());
    if (!relay) return figures;
    // A second more than the push: ffmpeg stops at -t, not at the picture's end.
    std::optional<PictureFeed> feed;
    if (picture) feed.emplace(*picture, (seconds + 1) * kFps);
    const auto run = runMeasured(argv(relayUrl(*relay, trv::test::UniqueStreamName(prefix))), 0s,
                                 feed ? feed->takeReadEnd() : Fd());
    const auto view = viewOf(publishedMessages(*relay), run.start);
    figures.ok = run.ok && view.ok;
    figures.cpuPerMediaSecond = run.cpuSeconds / seconds;
    figures.peakMegabytes = run.peakMegabytes;
    figures.fps = view.fps;
    figures.liveSeconds = view.firstMediaSeconds;
    figures.frames = static_cast<double>(view.frames);
    return figures;
}

// ---- the in-process push: latency ----

struct InProcessFigures {
    bool ok = false;
    double cpuPerMediaSecond = 0;
    double fps = 0;
    std::vector<double> latencies;  // ms
};

// What the in-process push does beside pushing.
struct InProcessWork {
    bool bFrames = true;
    bool waterMark = false;
    bool preview = false;
};

std::shared_ptr<UIImage> markImage() {
    const size_t w = 160, h = 48;
    std::vector<uint8_t> rgba(w * h * 4);
    for (size_t i = 0; i < w * h; ++i) {
        rgba[i * 4] = 255;
        rgba[i * 4 + 1] = static_cast<uint8_t>(i % 255);
        rgba[i * 4 + 2] = 0;
        rgba[i * 4 + 3] = 200;
    }
    return UIImage::imageWithCGImage(CGImage::createWithRGBA(w, h, kCGImageAlphaLast, std::move(rgba)));
}

InProcessFigures pushInProcess(const Size& size, bool hardware, InProcessWork work, int seconds) {
    InProcessFigures figures;
    auto relay = trv::test::TcpRelay::start(g_server->port());
    if (!relay) return figures;
    auto config = QZLiveStreamingParaCtxConfiguration::defaultLiveStreamingConfiguration();
    config->sQZVideoParaCtx = QZVideoParaCtxConfiguration::defaultVideoConfiguration(size.preset);
    config->sQZVideoParaCtx->fps = kFps;
    config->sQZVideoParaCtx->bitrate = pushBitrate(size);
    config->sQZVideoParaCtx->isUseExternalCapture = true;
    config->sQZVideoParaCtx->isUseHwBFrame = work.bFrames;
    config->sQZVideoParaCtx->isVideoFilterOn = false;
    config->sQZAudioParaCtx->isUseExternalCapture = true;
    config->eHaraWareEncType = hardware ? QZ_HRD_AV : QZ_HRD_NO;
    config->privateConfig = true;
    // No log upload: settling it at the end can hold the next row for minutes and is not measured.
    config->uploadLog = false;
    auto capture = QZMediaCapture::initLiveStream(relayUrl(*relay, trv::test::UniqueStreamName("bench_inprocess")), config);
    if (!capture) return figures;
    // A preview view of the picture's size, shown: the processing module draws every frame for it.
    std::shared_ptr<UIView> container;
    if (work.preview) {
        container = std::make_shared<UIView>(CGRectMake(0, 0, size.width, size.height));
        capture->startVideoPreview(container);
    }
    if (work.waterMark) {
        auto mark = std::make_shared<TRVMPVideoSWaterMark>();
        mark->image = markImage();
        mark->rect = CGRectMake(16, 16, 160, 48);
        mark->location = 4;
        TRVConfigurationManager::sharedConfigurationManager()->addWaterMark(std::move(mark));
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool live = false;
    auto observer = NSNotificationCenter::defaultCenter()->addObserver(QZ_LiveStreaming_Started, [&](const NSNotification&) {
        std::lock_guard lock(mutex);
        live = true;
        changed.notify_all();
    });
    {
        QZPushTestSource source(capture, true, true, size.width, size.height, kFps, 44100);
        source.start();
        capture->startLiveStream([](const NSErrorPtr&) {});
        bool wentLive = false;
        {
            std::unique_lock lock(mutex);
            wentLive = changed.wait_for(lock, 20s, [&] { return live; });
        }
        if (wentLive) {
            rusage before{}, after{};
            getrusage(RUSAGE_SELF, &before);
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            getrusage(RUSAGE_SELF, &after);
            const auto cpu = [](const rusage& r) {
                return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
                       static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
            };
            figures.cpuPerMediaSecond = (cpu(after) - cpu(before)) / seconds;
            // The push's clock: milliseconds of the host's monotonic clock at the first capture.
            const double base = static_cast<double>(TRVAVBaseTimer::shareInstance()->queryBaseTime());
            const auto messages = publishedMessages(*relay);
            figures.fps = viewOf(messages, Clock::now()).fps;
            for (const auto& t : messages) {
                if (!isVideoFrame(t.message)) continue;
                const double arrivalMs = std::chrono::duration<double, std::milli>(t.arrival.time_since_epoch()).count();
                figures.latencies.push_back(arrivalMs - (base + t.message.timestamp));
            }
            figures.ok = figures.latencies.size() > static_cast<size_t>(seconds * kFps / 2);
        }
        std::mutex stopMutex;
        std::condition_variable stopped;
        bool done = false;
        capture->stopLiveStream([&](const NSErrorPtr&) {
            std::lock_guard lock(stopMutex);
            done = true;
            stopped.notify_all();
        });
        std::unique_lock lock(stopMutex);
        stopped.wait_for(lock, 10s, [&] { return done; });
    }
    NSNotificationCenter::defaultCenter()->removeObserver(observer);
    capture->unInitLiveStream();
    const std::weak_ptr<QZMediaCapture> ended = capture;
    capture.reset();
    for (int i = 0; i < 1000 && !ended.expired(); ++i) {
        dispatch_main_queue_drain();
        std::this_thread::sleep_for(10ms);
    }
    if (work.waterMark) TRVConfigurationManager::sharedConfigurationManager()->cleanWaterMark();
    return figures;
}

// ---- the table ----

struct Row {
    std::string size;
    std::string encoder;
    PushFigures qzpush;
    PushFigures ffmpeg;
    PushFigures qzpushFilters;  // the sample application's default road: the filter stage on
    PushFigures ffmpegFilters;  // ffmpeg with the comparable filter chain
    InProcessFigures plain;
    InProcessFigures noBFrames;  // hardware path only
    InProcessFigures waterMark;
    InProcessFigures preview;
};
std::vector<Row> g_rows;

PushFigures medianOf(const std::vector<PushFigures>& runs) {
    PushFigures m;
    m.ok = !runs.empty();
    std::vector<double> cpu, rss, fps, live, frames;
    for (const auto& r : runs) {
        m.ok = m.ok && r.ok;
        cpu.push_back(r.cpuPerMediaSecond);
        rss.push_back(r.peakMegabytes);
        fps.push_back(r.fps);
        live.push_back(r.liveSeconds);
        frames.push_back(r.frames);
    }
    m.cpuPerMediaSecond = median(cpu);
    m.peakMegabytes = median(rss);
    m.fps = median(fps);
    m.liveSeconds = median(live);
    m.frames = median(frames);
    return m;
}

void BM_WholePush(benchmark::State& state) {
    const Size& size = kSizes[state.range(0)];
    const bool hardware = state.range(1) != 0;
    if (!g_server) {
        state.SkipWithError("no nginx with the RTMP module");
        return;
    }
    const int seconds = envSeconds("TRV_BENCH_SECONDS", 30);
    const int runs = envSeconds("TRV_BENCH_RUNS", 3);
    Row row{std::string(size.name) + " " + std::to_string(kFps) + " fps", hardware ? "hw (x264)" : "sw (OpenH264)", {}, {}, {}, {}, {}, {}, {}, {}};
    for (auto _ : state) {
        std::vector<PushFigures> ours, theirs, filtered, theirsFiltered;
        for (int i = 0; i < runs; ++i) {
            filtered.push_back(measurePush(
                [&](const std::string& url) { return qzpushArgs(size, hardware, seconds, url, true); }, seconds,
                "bench_qzpush_filters"));
            ours.push_back(measurePush([&](const std::string& url) { return qzpushArgs(size, hardware, seconds, url); },
                                       seconds, "bench_qzpush"));
            theirs.push_back(measurePush([&](const std::string& url) { return ffmpegArgs(size, seconds, url); }, seconds,
                                         "bench_ffmpeg", &size));
            theirsFiltered.push_back(measurePush(
                [&](const std::string& url) { return ffmpegArgs(size, seconds, url, true); }, seconds,
                "bench_ffmpeg_filters", &size));
        }
        row.ffmpegFilters = medianOf(theirsFiltered);
        row.qzpush = medianOf(ours);
        row.ffmpeg = medianOf(theirs);
        row.qzpushFilters = medianOf(filtered);
        const int latencySeconds = std::min(seconds, 15);
        if (const char* inProcess = std::getenv("TRV_BENCH_IN_PROCESS"); inProcess && std::strcmp(inProcess, "0") == 0)
            continue;  // the compared pushes only
        row.plain = pushInProcess(size, hardware, {}, latencySeconds);
        if (hardware) row.noBFrames = pushInProcess(size, hardware, {.bFrames = false}, latencySeconds);
        row.waterMark = pushInProcess(size, hardware, {.waterMark = true}, latencySeconds);
        row.preview = pushInProcess(size, hardware, {.preview = true}, latencySeconds);
        if (!row.qzpush.ok || !row.ffmpeg.ok) state.SkipWithError("a push failed");
    }
    state.SetLabel(std::string(size.name) + " " + row.encoder);
    state.counters["qzpush_cpu_per_s"] = row.qzpush.cpuPerMediaSecond;
    state.counters["ffmpeg_cpu_per_s"] = row.ffmpeg.cpuPerMediaSecond;
    state.counters["cpu_ratio"] = row.ffmpeg.cpuPerMediaSecond > 0 ? row.qzpush.cpuPerMediaSecond / row.ffmpeg.cpuPerMediaSecond : 0;
    state.counters["rss_ratio"] = row.ffmpeg.peakMegabytes > 0 ? row.qzpush.peakMegabytes / row.ffmpeg.peakMegabytes : 0;
    state.counters["live_ratio"] = row.ffmpeg.liveSeconds > 0 ? row.qzpush.liveSeconds / row.ffmpeg.liveSeconds : 0;
    state.counters["latency_p50_ms"] = percentile(row.plain.latencies, 0.5);
    state.counters["latency_p99_ms"] = percentile(row.plain.latencies, 0.99);
    g_rows.push_back(std::move(row));
}
BENCHMARK(BM_WholePush)
    ->ArgsProduct({{0, 1, 2}, {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// ---- the camera road ----

// qzpush with its simulated camera and microphone (--capture builtin), filters off and on (the
// default road), against ffmpeg pushing the same testsrc2 picture, plain and with the comparable
// chain. The hardware path (x264) only: ffmpeg's encoder.
struct CameraRow {
    std::string size;
    PushFigures qzpush;
    PushFigures qzpushFilters;
    PushFigures ffmpeg;
    PushFigures ffmpegFilters;
};
std::vector<CameraRow> g_cameraRows;
int g_cameraSeconds = 0;

void BM_CameraPush(benchmark::State& state) {
    const Size& size = kSizes[state.range(0)];
    if (!g_server) {
        state.SkipWithError("no nginx with the RTMP module");
        return;
    }
    const int seconds = envSeconds("TRV_BENCH_SECONDS", 30);
    const int runs = envSeconds("TRV_BENCH_RUNS", 3);
    g_cameraSeconds = seconds;
    CameraRow row{std::string(size.name) + " " + std::to_string(kFps) + " fps", {}, {}, {}, {}};
    for (auto _ : state) {
        std::vector<PushFigures> ours, oursFiltered, theirs, theirsFiltered;
        // Interleaved, so that a change in the machine's load falls on every arm alike.
        for (int i = 0; i < runs; ++i) {
            ours.push_back(measurePush(
                [&](const std::string& url) { return qzpushArgs(size, true, seconds, url, false, Road::Camera); },
                seconds, "bench_camera"));
            theirs.push_back(measurePush(
                [&](const std::string& url) { return ffmpegArgs(size, seconds, url, false, Road::Camera); }, seconds,
                "bench_ffmpeg_testsrc2"));
            oursFiltered.push_back(measurePush(
                [&](const std::string& url) { return qzpushArgs(size, true, seconds, url, true, Road::Camera); },
                seconds, "bench_camera_filters"));
            theirsFiltered.push_back(measurePush(
                [&](const std::string& url) { return ffmpegArgs(size, seconds, url, true, Road::Camera); }, seconds,
                "bench_ffmpeg_testsrc2_filters"));
        }
        row.qzpush = medianOf(ours);
        row.qzpushFilters = medianOf(oursFiltered);
        row.ffmpeg = medianOf(theirs);
        row.ffmpegFilters = medianOf(theirsFiltered);
        if (!row.qzpush.ok || !row.ffmpeg.ok || !row.qzpushFilters.ok || !row.ffmpegFilters.ok)
            state.SkipWithError("a push failed");
    }
    state.SetLabel(std::string(size.name) + " camera");
    state.counters["qzpush_cpu_per_s"] = row.qzpush.cpuPerMediaSecond;
    state.counters["ffmpeg_cpu_per_s"] = row.ffmpeg.cpuPerMediaSecond;
    state.counters["filters_on_cpu_per_s"] = row.qzpushFilters.cpuPerMediaSecond;
    g_cameraRows.push_back(std::move(row));
}
BENCHMARK(BM_CameraPush)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void printTable() {
    if (g_rows.empty()) return;
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    auto latency = [](const InProcessFigures& f) {
        char text[48];
        if (!f.ok) return std::string("-");
        std::snprintf(text, sizeof(text), "%.0f / %.0f", percentile(f.latencies, 0.5), percentile(f.latencies, 0.99));
        return std::string(text);
    };
    // CPU per media second, frames per second received and latency of an in-process push.
    auto work = [&](const InProcessFigures& f) {
        char text[96];
        if (!f.ok) return std::string("- | - | -");
        std::snprintf(text, sizeof(text), "%.3f | %.1f | %s", f.cpuPerMediaSecond, f.fps, latency(f).c_str());
        return std::string(text);
    };
    std::printf("\n| size | encoder | CPU s/s qzpush | ffmpeg | ratio | peak RSS MB qzpush | ffmpeg | ratio | fps qzpush | ffmpeg "
                "| live s qzpush | ffmpeg | ratio "
                "| in-process CPU s/s | fps | latency p50/p99 ms | no B-frames latency "
                "| watermark CPU s/s | fps | latency | preview CPU s/s | fps | latency "
                "| filters on: CPU s/s | ratio | fps |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& r : g_rows) {
        std::printf("| %s | %s | %.3f | %.3f | %.2f | %.1f | %.1f | %.2f | %.1f | %.1f | %.2f | %.2f | %.2f | %s | %s | %s | %s "
                    "| %.3f | %.2f | %.1f |\n",
                    r.size.c_str(), r.encoder.c_str(), r.qzpush.cpuPerMediaSecond, r.ffmpeg.cpuPerMediaSecond,
                    ratio(r.qzpush.cpuPerMediaSecond, r.ffmpeg.cpuPerMediaSecond), r.qzpush.peakMegabytes,
                    r.ffmpeg.peakMegabytes, ratio(r.qzpush.peakMegabytes, r.ffmpeg.peakMegabytes), r.qzpush.fps, r.ffmpeg.fps,
                    r.qzpush.liveSeconds, r.ffmpeg.liveSeconds, ratio(r.qzpush.liveSeconds, r.ffmpeg.liveSeconds),
                    work(r.plain).c_str(), r.encoder[0] == 'h' ? latency(r.noBFrames).c_str() : "(none used)",
                    work(r.waterMark).c_str(), work(r.preview).c_str(), r.qzpushFilters.cpuPerMediaSecond,
                    ratio(r.qzpushFilters.cpuPerMediaSecond, r.ffmpeg.cpuPerMediaSecond), r.qzpushFilters.fps);
    }
    // The default road against ffmpeg with the comparable chain and plain ffmpeg.
    std::printf("\n| size | encoder | filters off CPU s/s | plain ffmpeg | ratio | filters on CPU s/s | ffmpeg + chain "
                "| ratio to ffmpeg + chain | ratio to plain ffmpeg | fps filters on | ffmpeg + chain fps "
                "| peak RSS MB filters on | ratio to plain ffmpeg |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& r : g_rows) {
        std::printf("| %s | %s | %.3f | %.3f | %.2f | %.3f | %.3f | %.2f | %.2f | %.1f | %.1f | %.1f | %.2f |\n", r.size.c_str(),
                    r.encoder.c_str(), r.qzpush.cpuPerMediaSecond, r.ffmpeg.cpuPerMediaSecond,
                    ratio(r.qzpush.cpuPerMediaSecond, r.ffmpeg.cpuPerMediaSecond), r.qzpushFilters.cpuPerMediaSecond,
                    r.ffmpegFilters.cpuPerMediaSecond, ratio(r.qzpushFilters.cpuPerMediaSecond, r.ffmpegFilters.cpuPerMediaSecond),
                    ratio(r.qzpushFilters.cpuPerMediaSecond, r.ffmpeg.cpuPerMediaSecond), r.qzpushFilters.fps,
                    r.ffmpegFilters.fps, r.qzpushFilters.peakMegabytes, ratio(r.qzpushFilters.peakMegabytes, r.ffmpeg.peakMegabytes));
    }
    std::fflush(stdout);
}

void printCameraTable() {
    if (g_cameraRows.empty()) return;
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("\n| camera road (testsrc2), x264 | filters off CPU s/s | plain ffmpeg | ratio | filters on CPU s/s "
                "| ffmpeg + chain | ratio to ffmpeg + chain | ratio to plain ffmpeg | fps off / on | ffmpeg fps plain / chain "
                "| frames received off / on (%d s, at most %d) | peak RSS MB off / on | plain ffmpeg | on / plain ffmpeg |\n",
                g_cameraSeconds, g_cameraSeconds * kFps);
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& r : g_cameraRows) {
        std::printf("| %s | %.3f | %.3f | %.2f | %.3f | %.3f | %.2f | %.2f | %.1f / %.1f | %.1f / %.1f | %.0f / %.0f "
                    "| %.1f / %.1f | %.1f | %.2f |\n",
                    r.size.c_str(), r.qzpush.cpuPerMediaSecond, r.ffmpeg.cpuPerMediaSecond,
                    ratio(r.qzpush.cpuPerMediaSecond, r.ffmpeg.cpuPerMediaSecond), r.qzpushFilters.cpuPerMediaSecond,
                    r.ffmpegFilters.cpuPerMediaSecond, ratio(r.qzpushFilters.cpuPerMediaSecond, r.ffmpegFilters.cpuPerMediaSecond),
                    ratio(r.qzpushFilters.cpuPerMediaSecond, r.ffmpeg.cpuPerMediaSecond), r.qzpush.fps, r.qzpushFilters.fps,
                    r.ffmpeg.fps, r.ffmpegFilters.fps, r.qzpush.frames, r.qzpushFilters.frames, r.qzpush.peakMegabytes,
                    r.qzpushFilters.peakMegabytes, r.ffmpeg.peakMegabytes,
                    ratio(r.qzpushFilters.peakMegabytes, r.ffmpeg.peakMegabytes));
    }
    std::fflush(stdout);
}

void BM_QZPushSoak(benchmark::State& state) {
    const int seconds = envSeconds("TRV_BENCH_SOAK_SECONDS", 0);
    if (seconds <= 0) {
        state.SkipWithError("set TRV_BENCH_SOAK_SECONDS (600 for the 10-minute soak)");
        return;
    }
    if (!g_server) {
        state.SkipWithError("no nginx with the RTMP module");
        return;
    }
    for (auto _ : state) {
        const auto app = runMeasured(qzpushArgs(kSizes[1], true, seconds, g_server->publishUrl(trv::test::UniqueStreamName("soak")), true), 5s);
        if (!app.ok || app.rssMegabytes.size() < 13) {
            state.SkipWithError("the soak push failed or was too short (at least 65 s)");
            return;
        }
        // Memory after the first minute (sample 12 at 60 s) against the largest later sample.
        const double atMinute = app.rssMegabytes[12];
        double later = atMinute;
        for (size_t i = 12; i < app.rssMegabytes.size(); ++i) later = std::max(later, app.rssMegabytes[i]);
        state.counters["rss_at_1min_MB"] = atMinute;
        state.counters["rss_max_after_MB"] = later;
        state.counters["growth_MB"] = later - atMinute;
        state.counters["peak_MB"] = app.peakMegabytes;
    }
}
BENCHMARK(BM_QZPushSoak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // A write to a pipe whose reader has gone fails with EPIPE instead (the picture feed).
    std::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    g_server = trv::test::RtmpTestServer::startPrivate(TRV_BENCH_NGINX_STATE);
    benchmark::RunSpecifiedBenchmarks();
    printTable();
    printCameraTable();
    if (g_server) g_server->stopPrivate();
    benchmark::Shutdown();
    return 0;
}
