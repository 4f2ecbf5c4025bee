#pragma once
// Where log lines go and what becomes of the log files: the trace level mapped onto the leveled
// logger, the rolling file logger switched on and off, every log file recorded in the log
// database (pruned by count and age), and recorded files uploaded gzip-compressed as multipart
// posts, each file and its row deleted once its own upload was accepted.
//
// Requests enter the object's operation queue "uploadLogFileQueue" (one at a time); the database
// and upload work then runs on the serial queue "com.zembrix.uploadLogFile". Make it with
// create(); it must be owned by a shared_ptr. Queued work keeps the object alive.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "QZLog/QZDBManager.h"

class TRVFileLogger;

class QZFileLog : public std::enable_shared_from_this<QZFileLog> {
    struct Passkey {};

public:
    using UploadCallback = std::function<void(bool success)>;

    static constexpr const char* kLogFilePrefix = "log_ios_push_";
    static constexpr uint64_t kMaximumFileSize = 2097152;
    static constexpr size_t kMaximumNumberOfLogFiles = 5;
    static constexpr double kRollingPeriod = 86400;         // seconds
    static constexpr double kPrivateRollingPeriod = 604800; // seconds, private-deployment mode
    static constexpr double kUploadTimeoutSeconds = 60;
    static constexpr const char* kBoundary = "*****";

    static std::shared_ptr<QZFileLog> create();
    explicit QZFileLog(Passkey);
    ~QZFileLog();
    QZFileLog(const QZFileLog&) = delete;
    QZFileLog& operator=(const QZFileLog&) = delete;

    static std::shared_ptr<QZFileLog> shareInstance();
    static void destoryInstance();

    // 0 → 0, 1 → 1, 4 → 7, 8 → 15, 16 → 31, 32 → all bits, anything else → 3.
    static uint64_t levelMaskForTraceLevel(int32_t level);
    void setTraceLevel(int32_t level);
    // The application's choice of console level, for the whole process (the console is the
    // process's): applied at once, and kept by every later setTraceLevel of the library's own
    // (presetTraceLog, a dispatch answer), which then changes the file logger's mask only. Level 0
    // takes the console logger away. A negative level gives the console back to setTraceLevel.
    static void setConsoleTraceLevel(int32_t level);
    // Takes the console logger away until the next setTraceLevel: no line reaches standard error
    // once the last capture object has gone.
    static void detachConsole();
    void changeFileLevel();
    // Trace level 4 and file logging on.
    void presetTraceLog();
    void isLogToFile(bool flag);
    // Ends this object's file logging; files and rows stay.
    void fileClean();

    void insertDB(const std::string& fullPath);
    void deleteDB(const std::string& fullPath);
    void setLivestreamUrl(const std::string& url);
    // Uploads every pending file but the one a file logger is still writing. The callback runs
    // once, when every upload has ended: YES only when all were accepted (and at once when none
    // is pending).
    void uploadLogFile(UploadCallback block);
    void postFile(const std::string& fileName, const std::string& time, const std::string& url, UploadCallback block);

    // ---- helpers ----
    std::string sdkInfo(const std::string& time) const;
    static std::string timestamp(std::chrono::system_clock::time_point date);
    // Date → local time "yyyy-MM-dd HH:mm:ss".
    static std::string timeStringToDate(std::chrono::system_clock::time_point date);
    // "yyyy-MM-dd HH:mm:ss" (local time) → date; none when it does not parse.
    static std::optional<std::chrono::system_clock::time_point> dateToTimeString(const std::string& text);
    static std::string fullPathFromSubpath(const std::string& name);
    static std::string subpathFromFullPath(const std::string& path);
    static std::string defaultLogsDirectory();
    // A name the file logger gives: the prefix, then letters, digits, ".", "_" or "-" only.
    static bool isLogFileName(const std::string& name);
    // The multipart body of one upload: the non-empty fields, then the compressed file.
    static std::vector<uint8_t> multipartBody(const std::vector<std::pair<std::string, std::string>>& fields,
                                              const std::string& fileName, std::span<const uint8_t> compressedFile);

    // ---- properties ----
    bool privateConfig() const;
    void setPrivateConfig(bool value);
    std::string livestreamUrl() const;
    uint64_t logLevel() const;
    bool isFileLogOpen() const;
    std::shared_ptr<TRVFileLogger> fileLogger() const;
    const dispatch_queue_t& uploadQueue() const { return uploadQueue_; }
    const dispatch_queue_t& operationQueue() const { return operationQueue_; }

private:
    // Runs `work` on the upload queue after every request queued before it.
    void enqueueUploadWork(std::function<void(const std::shared_ptr<QZFileLog>& self)> work);
    std::shared_ptr<QZDBManager> database() const;
    // The database, opened (and its table made) when first needed.
    std::shared_ptr<QZDBManager> openDatabase();
    void recordFile(const std::string& name);
    void removeRecordAndFile(QZDBManager& db, const LogFileInfo& record);
    void finishUpload(const LogFileInfo& record, bool success);
    static bool deleteLogFile(const std::string& name);

    const dispatch_queue_t uploadQueue_;
    const dispatch_queue_t operationQueue_;

    mutable std::mutex mutex_;
    std::shared_ptr<TRVFileLogger> fileLogger_;
    uint64_t logLevel_ = 0;
    bool isFileLogOpen_ = false;
    std::shared_ptr<QZDBManager> dbManager_;
    bool tableReady_ = false;
    bool privateConfig_ = false;
    std::string livestreamUrl_;
};
