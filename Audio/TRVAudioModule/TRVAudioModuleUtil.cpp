/*
 * Shared helpers for the audio module: printf-style formatting and logging, a millisecond clock,
 * buffer-list allocation, stream-format building and comparison, random identifiers, status
 * checks, and helpers that save, restore, activate and describe the audio session. Every log line
 * is built with the same formatter and handed to the shared instance, which forwards it to a
 * weakly held delegate; with no delegate the line is dropped. Session helpers work on the shared
 * session object and report failures through the log instead of returning them.
 */
#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"

#include "Platform/CoreFoundation/Immortal.h"

#include <cstdio>
#include <random>

#include "Audio/TRVAudioModule/TRVAudioModuleParamContext.h"
#include "Audio/TRVAudioModule/TRVAudioSession.h"
#include "Platform/Dispatch/Dispatch.h"

namespace {

// Measures first with a null buffer, then formats into a string one byte longer for the terminator
// and trims that byte off. The measuring pass walks a copy of the argument list because a list can
// be walked only once. A negative result or zero length gives an empty string.
std::string vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace

std::string TRVAudioFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = vformat(format, args);
    va_end(args);
    return out;
}

// In these files level 0 marks failures and level 1 progress; the level is passed to the delegate
// unchanged.
void TRVAudioLog(uint32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = vformat(format, args);
    va_end(args);
    TRVAudioModuleUtil::sharedInstance()->logOutput(out, level);
}

// Monotonic nanoseconds cut to whole milliseconds, so 2,500,999,999 ns gives 2500 ms.
uint64_t TRVAudioMediaTimeMs() { return dispatch_monotonic_now_ns() / 1000000; }

// Example: 16-bit interleaved stereo (4 bytes per frame) at 1024 frames gives one buffer of 2
// channels and 4096 bytes. The same format marked non-interleaved (2 bytes per frame) gives two
// one-channel buffers of 2048 bytes each. Sizes above 32 bits return null instead of wrapping.
std::unique_ptr<AudioBufferList> TRVAudioBufferListCreateWithFormat(uint32_t frames,
                                                                    const AudioStreamBasicDescription& format) {
    const bool nonInterleaved = format.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    const uint32_t buffers = nonInterleaved ? format.mChannelsPerFrame : 1;
    const uint32_t channels = nonInterleaved ? 1 : format.mChannelsPerFrame;
    const uint64_t bytes = static_cast<uint64_t>(frames) * format.mBytesPerFrame;
    if (bytes > UINT32_MAX) return nullptr;
    return AudioBufferList::allocate(buffers, channels, static_cast<uint32_t>(bytes));
}

// The list is taken by value, so it is released when this returns; reset only makes that explicit.
void TRVAudioBufferListFree(std::unique_ptr<AudioBufferList> list) { list.reset(); }

std::unique_ptr<AudioBufferList> TRVAudioBufferListCopy(const AudioBufferList& list) { return list.deepCopy(); }

// Created once on the first call through a function-local static; every call returns that same
// instance.
std::shared_ptr<TRVAudioModuleUtil> TRVAudioModuleUtil::sharedInstance() {
    static Immortal<std::shared_ptr<TRVAudioModuleUtil>> instance(std::make_shared<TRVAudioModuleUtil>());
    return *instance;
}

// The common output format is the capture format with one channel.
AudioStreamBasicDescription TRVAudioModuleUtil::commonOutputAudioFormat(float sampleRate) {
    return audioCaptureFormat(sampleRate, 1);
}

// Builds 16-bit signed, packed, interleaved PCM with one frame per packet and two bytes per
// channel, so 2 channels give 4 bytes per frame and per packet.
AudioStreamBasicDescription TRVAudioModuleUtil::audioCaptureFormat(float sampleRate, int64_t channels) {
    AudioStreamBasicDescription d;
    d.mSampleRate = static_cast<double>(sampleRate);
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    const auto n = static_cast<uint32_t>(channels);
    d.mBytesPerPacket = 2 * n;
    d.mFramesPerPacket = 1;
    d.mBytesPerFrame = 2 * n;
    d.mChannelsPerFrame = n;
    d.mBitsPerChannel = 16;
    d.mReserved = 0;
    return d;
}

// Compares every field except mReserved. Sample rates must match exactly as doubles, so 44100 and
// 44100.0001 differ.
bool TRVAudioModuleUtil::isSameAudioFormat(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b) {
    return a.mSampleRate == b.mSampleRate && a.mFormatID == b.mFormatID && a.mFormatFlags == b.mFormatFlags &&
           a.mBytesPerPacket == b.mBytesPerPacket && a.mFramesPerPacket == b.mFramesPerPacket &&
           a.mBytesPerFrame == b.mBytesPerFrame && a.mChannelsPerFrame == b.mChannelsPerFrame &&
           a.mBitsPerChannel == b.mBitsPerChannel;
}

// Writes the most significant byte first, so 0x41424344 becomes "ABCD"; bytes that are not
// printable are copied as they are.
std::string TRVAudioModuleUtil::fourCCDescription(uint32_t code) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xff);
    return s;
}

// Draws sixteen random bytes from a per-thread generator seeded once from random_device. The two
// masked bytes set the version-4 and variant bits of the standard random UUID layout, and the
// bytes print as lowercase hex in 8-4-4-4-12 groups.
std::string TRVAudioModuleUtil::uuid() {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<uint32_t> byte(0, 255);
    uint8_t b[16];
    for (auto& v : b) v = static_cast<uint8_t>(byte(engine));
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
    return TRVAudioFormat("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3],
                          b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// A nonzero status wins over an error object: the code is logged and the error is ignored. A zero
// status with no error is the only success.
bool TRVAudioModuleUtil::audioStatus(int32_t status, std::string_view errorStr, const NSErrorPtr& error) {
    if (status == 0 && !error) return true;
    const std::string context(errorStr);
    if (status != 0) {
        TRVAudioLog(0, "%s : %d", context.c_str(), status);
    } else {
        TRVAudioLog(0, "%s : %s", context.c_str(), error->localizedDescription().c_str());
    }
    return false;
}

// The data source is tried only after the preferred port is accepted. The error is cleared between
// the two calls so the second log shows only its own reason.
void TRVAudioModuleUtil::preferInputDevice(const TRVAudioiOSDevice& device) {
    const auto session = TRVAudioSession::sharedInstance();
    NSErrorPtr error;
    if (!session->setPreferredInput(device.port(), &error)) {
        TRVAudioLog(0, "[Audio][Device] Error setting input device port (%s), reason: %s",
                    device.port() ? device.port()->portName.c_str() : "",
                    error ? error->localizedDescription().c_str() : "");
    } else if (device.dataSource()) {
        error.reset();
        if (!session->setInputDataSource(device.dataSource(), &error)) {
            TRVAudioLog(0, "[Audio][Device] Error setting input data source (%s), reason: %s",
                        device.dataSource()->dataSourceName.c_str(), error ? error->localizedDescription().c_str() : "");
        }
    }
}

// Other apps are notified only when the session is turned off; activation passes no options.
void TRVAudioModuleUtil::updateAudioSessionAfterEvent(bool active) {
    NSErrorPtr error;
    if (!TRVAudioSession::sharedInstance()->setActive(
            active, active ? uint64_t{0} : uint64_t{AVAudioSessionSetActiveOptionNotifyOthersOnDeactivation}, &error)) {
        TRVAudioLog(0, "[Audio][Device] Failed to set session active to %d. Error:%s", active ? 1 : 0,
                    error ? error->localizedDescription().c_str() : "");
    }
}

// Records the application's current session category, options and mode into the parameters so
// resumeAudioSessionConfiguration can put them back.
void TRVAudioModuleUtil::saveAudioSessionConfiguration(TRVAudioModuleParamContext& param) {
    const auto session = TRVAudioSession::sharedInstance();
    param.setOriginalCategory(session->getCategory());
    param.setOriginalOptions(session->getCategoryOptions());
    param.setOriginalMode(session->getMode());
}

// Restores the category and then the mode, even if the first one fails; a value never saved
// reaches the session as an empty string. The session is then deactivated unless the parameters
// say to leave it active.
void TRVAudioModuleUtil::resumeAudioSessionConfiguration(TRVAudioModuleParamContext& param) {
    const auto session = TRVAudioSession::sharedInstance();
    NSErrorPtr error;
    if (!session->setCategory(param.originalCategory().value_or(""), param.originalOptions(), &error)) {
        TRVAudioLog(0, "couldn't set audio category :%s", error ? error->localizedDescription().c_str() : "");
    }
    error.reset();
    if (!session->setMode(param.originalMode().value_or(""), &error)) {
        TRVAudioLog(0, "couldn't set audio mode: %s", error ? error->localizedDescription().c_str() : "");
    }
    if (!param.disableDeactivateAudioSession()) TRVAudioSession::setAudioSessionActive(false);
}

// Produces a multi-line dump with fixed-width columns, showing the format ID as its four
// characters.
std::string TRVAudioModuleUtil::stringForAudioStreamBasicDescription(const AudioStreamBasicDescription& d) {
    return TRVAudioFormat(
        "\nSample Rate:       %10.0f,\nFormat ID:           %10s,\nFormat Flags:        %10X,\nBytes per Packet:    %10d,"
        "\nFrames per Packet:   %10d,\nBytes per Frame:     %10d,\nChannels per Frame:  %10d,\nBits per Channel:    %10d,\n",
        d.mSampleRate, fourCCDescription(d.mFormatID).c_str(), d.mFormatFlags, static_cast<int>(d.mBytesPerPacket),
        static_cast<int>(d.mFramesPerPacket), static_cast<int>(d.mBytesPerFrame), static_cast<int>(d.mChannelsPerFrame),
        static_cast<int>(d.mBitsPerChannel));
}

// The map sorts by key, so the entries come out in alphabetical order, not in the order written
// here.
std::map<std::string, std::string> TRVAudioModuleUtil::logAudioSessionInfo() {
    const auto s = TRVAudioSession::sharedInstance();
    return {{"Audio Category", s->getCategory()},
            {"Audio Category Options", std::to_string(s->getCategoryOptions())},
            {"Audio Mode", s->getMode()},
            {"Audio SampleRate", TRVAudioFormat("%.f", s->getSampleRate())},
            {"Audio preferredSampleRate", TRVAudioFormat("%.f", s->getPreferredSampleRate())},
            {"Audio IOBufferDuration", TRVAudioFormat("%.4f", s->getIOBufferDuration())},
            {"Audio preferredIOBufferDuration", TRVAudioFormat("%.4f", s->getPreferredIOBufferDuration())}};
}

std::string TRVAudioModuleUtil::dictionaryDescription(const std::map<std::string, std::string>& dictionary) {
    std::string out = "{\n";
    for (const auto& [key, value] : dictionary) out += "    \"" + key + "\" = \"" + value + "\";\n";
    return out + "}";
}

namespace {

std::string dataSourceFields(const AVAudioSessionDataSourceDescription& d) {
    return TRVAudioFormat("dataSourceID = %s, ", d.dataSourceID ? std::to_string(*d.dataSourceID).c_str() : "nil") +
           TRVAudioFormat("dataSourceName = %s,", d.dataSourceName.c_str()) +
           TRVAudioFormat("location = %s, ", d.location ? d.location->c_str() : "nil") +
           TRVAudioFormat("orientation = %s,", d.orientation ? d.orientation->c_str() : "nil") +
           TRVAudioFormat("selectedPolarPattern = %s ", d.selectedPolarPattern ? d.selectedPolarPattern->c_str() : "nil");
}

}  // namespace

// Describes the route's inputs or, when isInput is false, its outputs; a null route or a side with
// no ports gives an empty string. Commas separate the entries except after the last port and the
// last data source.
std::string TRVAudioModuleUtil::getRouteInputDesc(const AVAudioSessionRoutePtr& route, bool isInput) {
    if (!route) return {};
    const auto& ports = isInput ? route->inputs : route->outputs;
    if (ports.empty()) return {};
    const char* side = isInput ? "input" : "output";
    std::string out = TRVAudioFormat("<<%ss>>{", side);
    for (size_t i = 0; i < ports.size(); ++i) {
        const auto& port = *ports[i];
        out += "[";
        out += TRVAudioFormat("%s[%ld]: \n", side, static_cast<long>(i));
        out += "portDesc:<";
        out += TRVAudioFormat("portType = %s, ", port.portType.c_str());
        out += TRVAudioFormat("portName = %s, ", port.portName.c_str());
        out += TRVAudioFormat("UID = %s", port.UID.c_str());
        out += ">, \n";
        out += "selectedDataSource:<";
        if (port.selectedDataSource) out += dataSourceFields(*port.selectedDataSource);
        out += ">, \n";
        out += port.dataSources.empty() ? "dataSources:<" : "dataSources:< \n";
        for (size_t j = 0; j < port.dataSources.size(); ++j) {
            out += TRVAudioFormat("dataSources[%ld]:<", static_cast<long>(j));
            out += dataSourceFields(*port.dataSources[j]);
            out += j + 1 == port.dataSources.size() ? ">" : ">, \n";
        }
        out += "> \n";
        out += i + 1 == ports.size() ? "]" : "],";
    }
    return out + "}";
}

// Joins the input and output descriptions and adds each separator even when that side is empty.
std::string TRVAudioModuleUtil::getRouteDesc(const AVAudioSessionRoutePtr& route) {
    return getRouteInputDesc(route, true) + " \n" + getRouteInputDesc(route, false) + " \n";
}

// The delegate is locked only for this call; with no delegate the line is dropped.
void TRVAudioModuleUtil::logOutput(const std::string& log, uint32_t level) {
    if (const auto delegate = logDelegate()) delegate->didOutputAudioModuleUtilLog(log, level);
}

void TRVAudioModuleUtil::printCurrentAudioInputsAndOutputs() {
    const std::string route = getRouteDesc(TRVAudioSession::sharedInstance()->getCurrentRoute());
    logOutput(TRVAudioFormat("[Audio][Device] CurrentAudioInputsAndOutputs: \n %s \n", route.c_str()), 1);
}

// Lists only the switches and numbers, leaving out the session texts and option values, and the
// keys print in sorted order.
void TRVAudioModuleUtil::printAudioParam(const TRVAudioModuleParamContext& p) {
    auto flag = [](bool on) { return std::string(on ? "1" : "0"); };
    const std::map<std::string, std::string> values{
        {"captureSampleRate", std::to_string(p.captureSampleRate())},
        {"playbackSampleRate", std::to_string(p.playbackSampleRate())},
        {"isMuted", flag(p.isMuted())},
        {"isUseAudioPreProcess", flag(p.isUseAudioPreProcess())},
        {"isStartAudioCapture", flag(p.isStartAudioCapture())},
        {"disableDeactivateAudioSession", flag(p.disableDeactivateAudioSession())},
        {"enableAgc", flag(p.enableAgc())},
        {"dumpFileOpen", flag(p.dumpFileOpen())},
        {"audioLoopMonitorOpen", flag(p.audioLoopMonitorOpen())},
        {"audioVolumeMonitorOpen", flag(p.audioVolumeMonitorOpen())},
        {"audioCaptureOpen", flag(p.audioCaptureOpen())},
        {"disEnableAudioSessionConfigration", flag(p.disEnableAudioSessionConfigration())},
        {"moduleNotRunning", flag(p.moduleNotRunning())},
        {"audioCaptureChannel", std::to_string(p.audioCaptureChannel())},
    };
    logOutput(TRVAudioFormat("[Audio][IO][Module] %s", dictionaryDescription(values).c_str()), 1);
}

// The delegate is held weakly, so the module never keeps it alive; the lock guards the weak
// pointer against a concurrent setLogDelegate.
std::shared_ptr<TRVAudioModuleUtilLogDelegate> TRVAudioModuleUtil::logDelegate() const {
    std::lock_guard lock(mutex_);
    return logDelegate_.lock();
}

void TRVAudioModuleUtil::setLogDelegate(std::weak_ptr<TRVAudioModuleUtilLogDelegate> delegate) {
    std::lock_guard lock(mutex_);
    logDelegate_ = std::move(delegate);
}
