#pragma once
// Shared fixture pieces: a private documents folder per test (so user defaults, the log
// database and the log files of one test never meet another's), a recording server standing in
// for every service through the "_preference" overrides, a log capture and a call recorder.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/NSPathUtilities.h"
#include "Platform/Foundation/NSURLSession.h"
#include "Platform/Foundation/NSUserDefaults.h"
#include "TRVBasicModuleFramework/TRVAbstractLogger.h"
#include "TRVBasicModuleFramework/TRVLogger.h"
#include "tests/support/http/RecordingHttpServer.h"

#include <zlib.h>

namespace trvtest {

class TempDocuments {
public:
    TempDocuments() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qzservices-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path_ = pattern;
        NSSetDocumentsDirectory(path_);
    }
    ~TempDocuments() {
        NSSetDocumentsDirectory({});
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// How long a test waits for a request or an answer before calling it lost: a safety net far above
// what a few local requests take even on a loaded machine, never a measure of their speed.
inline constexpr std::chrono::seconds kAnswerBound{30};

// Paths at which the recording server plays each service.
namespace paths {
inline const std::string kGSLB = "/getpushurl";
inline const std::string kGSLBBackup = "/backup/getpushurl";
inline const std::string kWangSu = "/wangsu";
inline const std::string kDNION = "/tavrikget";
inline const std::string kStatistics = "/sdkstats/report/type=2";
inline const std::string kStatisticsSecond = "/second/sdkstats/report/type=2";
inline const std::string kHeartBeat = "/sdkstats/report/type=1";
inline const std::string kClose = "/closechannel";
inline const std::string kUpload = "/sdklog/uploadsdklog";
inline const std::string kDiagnoser = "/statistic/cmds";
}  // namespace paths

inline void pointServicesAt(const RecordingHttpServer& server) {
    auto defaults = NSUserDefaults::standardUserDefaults();
    defaults->setString(server.url(paths::kGSLB), "gslb_preference");
    defaults->setString(server.url(paths::kGSLBBackup), "gslbhz_preference");
    defaults->setString(server.url(paths::kWangSu), "ws_preference");
    defaults->setString(server.url(paths::kDNION), "dl_preference");
    defaults->setString(server.url(paths::kStatistics + "?version=1"), "tj_preference");
    defaults->setString(server.url(paths::kStatisticsSecond + "?version=1"), "hztj_preference");
    defaults->setString(server.url(paths::kHeartBeat + "?version=1"), "send_preference");
    // The escaped push address is appended to this endpoint. httplib refuses a request target with
    // two "?", which an address with a query gives after "?url=", so the test endpoint ends "/url=".
    defaults->setString(server.url(paths::kClose + "/url="), "close_preference");
    defaults->setString(server.url(paths::kUpload), "upload_preference");
    defaults->setString(server.url(paths::kDiagnoser), "networkDiagnoser_preference");
}

// Every line the leveled logger writes while the capture lives.
class LogCapture {
public:
    LogCapture() : logger_(std::make_shared<Logger>()) { TRVLogger::addLogger(logger_, TRVLogLevelAll); }
    ~LogCapture() { TRVLogger::removeLogger(logger_); }
    std::vector<std::string> lines() const {
        TRVLogger::flush();
        std::lock_guard lock(logger_->mutex);
        return logger_->lines;
    }
    bool contains(const std::string& text) const {
        for (const auto& line : lines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // Waits until a line holding the text was written.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout) const {
        auto has = [&] {
            for (const auto& line : logger_->lines) {
                if (line.find(text) != std::string::npos) return true;
            }
            return false;
        };
        std::unique_lock lock(logger_->mutex);
        return logger_->changed.wait_for(lock, timeout, has);
    }
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const auto& line : lines()) n += line.find(text) != std::string::npos;
        return n;
    }

private:
    struct Logger : TRVAbstractLogger {
        void logMessage(const TRVLogMessage& message) override {
            std::lock_guard lock(mutex);
            lines.push_back(message.message);
            changed.notify_all();
        }
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Logger> logger_;
};

// Records the calls of a callback: how many, with what, on which queue.
template <typename T>
class CallRecorder {
public:
    std::function<void(T)> callback() {
        return [this](T value) {
            std::lock_guard lock(mutex_);
            values_.push_back(value);
            queues_.push_back(dispatch_current_queue_label());
            changed_.notify_all();
        };
    }
    // Waits for the first call; nullopt when none came in time.
    std::optional<T> wait(std::chrono::milliseconds timeout = kAnswerBound) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return !values_.empty(); })) return std::nullopt;
        return values_.front();
    }
    size_t calls() const {
        std::lock_guard lock(mutex_);
        return values_.size();
    }
    std::string queue() const {
        std::lock_guard lock(mutex_);
        return queues_.empty() ? std::string() : queues_.front();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> values_;
    std::vector<std::string> queues_;
};

// The bytes of a gzip member inflated; nullopt when they are not one.
inline std::optional<std::string> gunzip(const std::string& data) {
    z_stream stream{};
    if (inflateInit2(&stream, 31) != Z_OK) return std::nullopt;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buffer[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof(buffer);
        rc = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof(buffer) - stream.avail_out);
    }
    inflateEnd(&stream);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

// Bounds every request of the shared session for the life of the object, so that a time-out
// the services allow many seconds for happens in a fraction of one.
class ShortRequestTimeOut {
public:
    explicit ShortRequestTimeOut(double seconds) : saved_(NSURLSession::sharedSession()->configuration()) {
        NSURLSessionConfiguration shorter = saved_;
        shorter.timeoutIntervalForResource = seconds;
        NSURLSession::sharedSession()->setConfiguration(shorter);
    }
    ~ShortRequestTimeOut() { NSURLSession::sharedSession()->setConfiguration(saved_); }

private:
    NSURLSessionConfiguration saved_;
};

// A test with its own documents folder, a recording server playing every service, and a log capture.
class ServicesTest : public ::testing::Test {
protected:
    ServicesTest() { pointServicesAt(server); }
    ~ServicesTest() override { server.releaseStalls(); }

    TempDocuments documents;
    RecordingHttpServer server;
    LogCapture logs;
};

}  // namespace trvtest
