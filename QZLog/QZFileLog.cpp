/*
 * Runs the library's file logging: a console logger and a rolling file logger on the shared logger
 * registry, a database row for each log file in the push logs folder, and the upload of finished
 * files. Registration runs on operationQueue_. Record changes from the logger callbacks, URL
 * updates and uploads run inside uploadQueue_, one task at a time. The file logger's created and
 * deleted callbacks feed insertDB and deleteDB, and recording a new file first prunes excess and
 * expired files. An upload posts each unsent, finished file as gzip in a multipart form, then
 * marks it sent and deletes its row and file.
 */
#include "QZLog/QZFileLog.h"
#include "Platform/Dispatch/DispatchSingleton.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/NSPathUtilities.h"
#include "Platform/Foundation/NSRegularFile.h"
#include "Platform/Foundation/NSURLSession.h"
#include "QZBusiness/QZServiceText.h"
#include "QZCommon/BaseUtil/NSData+QZGzip.h"
#include "QZCommon/BaseUtil/QZUrlMask.h"
#include "QZMacro/QZServerAddress.h"
#include "TRVBasicModuleFramework/TRVConsoleLogger.h"
#include "TRVBasicModuleFramework/TRVDeviceManager.h"
#include "TRVBasicModuleFramework/TRVFileLogger.h"
#include "TRVBasicModuleFramework/TRVLogFileManager.h"
#include "TRVBasicModuleFramework/TRVLogFormatter.h"
#include "TRVBasicModuleFramework/TRVLogger.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The bytes of a log file; none when the path is not a regular file (a link is never followed),
// is larger than any log file this library writes, or cannot be read.
std::optional<std::vector<uint8_t>> readRegularFile(const std::string& path) {
    return NSReadRegularFile(path, kNSRegularFileDefaultLimit, nullptr, false);
}

// Names of the files the registered file loggers are writing now.
std::set<std::string> liveLogFileNames() {
    std::set<std::string> names;
    const std::string directory = QZFileLog::defaultLogsDirectory();
    for (const auto& logger : TRVLogger::allLoggers()) {
        auto fileLogger = std::dynamic_pointer_cast<TRVFileLogger>(logger);
        if (!fileLogger) continue;
        std::string path = fileLogger->currentLogFilePath();
        if (path.empty()) continue;
        fs::path live(path);
        // Both sides are normalised lexically, so a trailing separator or a "." segment does not
        // hide a match. Only loggers writing into the push folder count.
        if (live.parent_path().lexically_normal() == fs::path(directory).lexically_normal()) {
            names.insert(live.filename().string());
        }
    }
    return names;
}

std::string removeDoubleQuotes(std::string text) {
    // Example: {"a":1} becomes {a:1}.
    text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
    return text;
}

}  // namespace

// ---------------------------------------------------------------- creation

std::shared_ptr<QZFileLog> QZFileLog::create() { return std::make_shared<QZFileLog>(Passkey{}); }

QZFileLog::QZFileLog(Passkey)
    : uploadQueue_(dispatch_queue_create("com.zembrix.uploadLogFile")),
      operationQueue_(dispatch_queue_create("uploadLogFileQueue")) {}

QZFileLog::~QZFileLog() = default;

std::shared_ptr<QZFileLog> QZFileLog::shareInstance() {
    return DispatchSingleton<QZFileLog>::shared([] { return create(); });
}

void QZFileLog::destoryInstance() {
    DispatchSingleton<QZFileLog>::reset();
}

// ---------------------------------------------------------------- trace level

uint64_t QZFileLog::levelMaskForTraceLevel(int32_t level) {
    // Each known level sets every lower bit as well: 1 gives 1, 4 gives 7, 8 gives 15, 16 gives 31
    // and 32 gives all bits. Level 0 gives 0, and any other value, such as 2, gives 3.
    switch (level) {
        case 0: return 0;
        case 1: return 1;
        case 4: return 7;
        case 8: return 15;
        case 16: return 31;
        case 32: return ~uint64_t{0};
        default: return 3;
    }
}

namespace {

// The application's console level; negative while it has chosen none.
std::atomic<int32_t> gConsoleChoice{-1};
// Serialises the console logger's registration changes.
std::mutex gConsoleMutex;

void registerConsole(uint64_t mask) {
    std::lock_guard lock(gConsoleMutex);
    const int32_t choice = gConsoleChoice.load();
    // An application choice wins over the mask passed in: setTraceLevel(16) with console choice 1
    // registers the console with mask 1.
    if (choice >= 0) mask = QZFileLog::levelMaskForTraceLevel(choice);
    auto console = TRVConsoleLogger::sharedInstance();
    // The logger is removed first so the add below registers it with the new mask.
    if (TRVLogger::isRegistered(console)) TRVLogger::removeLogger(console);
    // Silenced by the application: not even an empty mask stays registered.
    if (choice >= 0 && mask == 0) return;
    console->setLogFormatter(std::make_shared<TRVLogFormatter>());
    console->setColorsEnabled(true);
    // The 64-bit mask is truncated to 32 bits, so level 32 registers as 0xFFFFFFFF.
    TRVLogger::addLogger(console, static_cast<uint32_t>(mask));
}

}  // namespace

void QZFileLog::setTraceLevel(int32_t level) {
    uint64_t mask = levelMaskForTraceLevel(level);
    {
        std::lock_guard lock(mutex_);
        // An unchanged mask skips re-registering the console and the file logger.
        if (mask == logLevel_) return;
        logLevel_ = mask;
    }
    registerConsole(mask);
    changeFileLevel();
}

void QZFileLog::setConsoleTraceLevel(int32_t level) {
    // Any negative level means "no choice" and leaves the console's current registration until the
    // next setTraceLevel.
    gConsoleChoice.store(level < 0 ? -1 : level);
    if (level >= 0) registerConsole(levelMaskForTraceLevel(level));
}

void QZFileLog::detachConsole() {
    std::lock_guard lock(gConsoleMutex);
    auto console = TRVConsoleLogger::sharedInstance();
    if (!TRVLogger::isRegistered(console)) return;
    // Flushing first lets lines already queued reach the console before it is removed.
    TRVLogger::flush();
    TRVLogger::removeLogger(console);
}

void QZFileLog::changeFileLevel() {
    std::shared_ptr<TRVFileLogger> logger;
    uint64_t level = 0;
    {
        std::lock_guard lock(mutex_);
        logger = fileLogger_;
        level = logLevel_;
    }
    // Only a logger that is already registered is changed. An unregistered one picks up logLevel_
    // when isLogToFile registers it.
    if (logger && TRVLogger::isRegistered(logger)) TRVLogger::setLevel(logger, static_cast<uint32_t>(level));
}

void QZFileLog::presetTraceLog() {
    {
        std::lock_guard lock(mutex_);
        isFileLogOpen_ = true;
    }
    setTraceLevel(4);
    isLogToFile(true);
}

// ---------------------------------------------------------------- file logging on and off

void QZFileLog::isLogToFile(bool flag) {
    std::shared_ptr<TRVFileLogger> logger;
    {
        std::lock_guard lock(mutex_);
        isFileLogOpen_ = flag;
        // The file logger is built once and kept across off and on. Its rolling period is fixed
        // here, so a later setPrivateConfig does not change it.
        if (!fileLogger_) {
            auto manager = std::make_shared<TRVLogFileManager>(defaultLogsDirectory());
            manager->setMaximumNumberOfLogFiles(kMaximumNumberOfLogFiles);
            auto created = std::make_shared<TRVFileLogger>(manager);
            created->setLogFormatter(std::make_shared<TRVLogFormatter>());
            created->setPrefix(kLogFilePrefix);
            created->setMaximumFileSize(kMaximumFileSize);
            created->setRollingFrequency(privateConfig_ ? kPrivateRollingPeriod : kRollingPeriod);
            fileLogger_ = std::move(created);
        }
        logger = fileLogger_;
    }
    auto self = shared_from_this();
    // Registration happens asynchronously; the caller returns before it is done.
    operationQueue_->async([self, logger, flag] {
        if (flag) {
            // A logger that is already registered is left alone, so repeated calls do not re-scan
            // the folder or reinstall the callbacks.
            if (TRVLogger::isRegistered(logger)) return;
            auto db = self->openDatabase();
            bool tableReady = false;
            {
                std::lock_guard lock(self->mutex_);
                tableReady = self->tableReady_;
            }
            // Log files already in the folder that have no row get one through insertDB. If the
            // folder cannot be read, the error code gives an empty listing.
            if (tableReady) {
                std::set<std::string> recorded;
                for (const auto& record : db->allModels()) recorded.insert(record.sdkLog);
                std::error_code ec;
                for (const auto& entry : fs::directory_iterator(defaultLogsDirectory(), ec)) {
                    std::string name = entry.path().filename().string();
                    if (isLogFileName(name) && !recorded.count(name)) self->insertDB(name);
                }
            }
            std::weak_ptr<QZFileLog> weak = self;
            // The callbacks hold only a weak pointer, so the logger does not keep this object
            // alive. They act only while database() returns a manager whose table is ready.
            logger->setFileCreatedCallback([weak](const std::string& path) {
                auto owner = weak.lock();
                if (owner && owner->database()) owner->insertDB(path);
            });
            logger->setFileDeletedCallback([weak](const std::string& path) {
                auto owner = weak.lock();
                if (owner && owner->database()) owner->deleteDB(path);
            });
            uint64_t level = 0;
            {
                std::lock_guard lock(self->mutex_);
                level = self->logLevel_;
            }
            // Callbacks are installed before registration, so the first file the logger creates is
            // recorded.
            TRVLogger::addLogger(logger, static_cast<uint32_t>(level));
        } else {
            if (auto db = self->database()) {
                // Turning file logging off deletes every row together with its file on this queue,
                // then unregisters the logger; its callbacks stay installed.
                for (const auto& record : db->allModels()) self->removeRecordAndFile(*db, record);
            }
            TRVLogger::removeLogger(logger);
        }
    });
}

void QZFileLog::fileClean() {
    std::shared_ptr<TRVFileLogger> logger;
    {
        std::lock_guard lock(mutex_);
        // Taking the logger and dropping the database means the next isLogToFile builds both
        // afresh. Queued work then finds database() empty and skips its step.
        logger = std::move(fileLogger_);
        isFileLogOpen_ = false;
        dbManager_.reset();
        tableReady_ = false;
    }
    if (!logger) return;
    if (TRVLogger::isRegistered(logger)) TRVLogger::removeLogger(logger);
    logger->setFileCreatedCallback(nullptr);
    logger->setFileDeletedCallback(nullptr);
}

// ---------------------------------------------------------------- database bookkeeping

void QZFileLog::enqueueUploadWork(std::function<void(const std::shared_ptr<QZFileLog>& self)> work) {
    auto self = shared_from_this();
    // The work is queued behind earlier operationQueue_ tasks, such as isLogToFile's registration,
    // and runs inside uploadQueue_, where upload completions also run. The captured self keeps the
    // object alive until the work ends.
    operationQueue_->async([self, work = std::move(work)] {
        dispatch_sync(self->uploadQueue_, [&] { work(self); });
    });
}

std::shared_ptr<QZDBManager> QZFileLog::database() const {
    std::lock_guard lock(mutex_);
    // This is null until createTable has succeeded, even while dbManager_ is set.
    return tableReady_ ? dbManager_ : nullptr;
}

std::shared_ptr<QZDBManager> QZFileLog::openDatabase() {
    {
        std::lock_guard lock(mutex_);
        if (dbManager_) return dbManager_;
    }
    // Made outside the lock: opening may log, and a synchronous line can come back into this
    // object through the file-created callback.
    auto db = std::make_shared<QZDBManager>();
    bool ready = db->createTable();
    std::lock_guard lock(mutex_);
    // If two threads open at once, the first manager stored wins and the other is dropped; the
    // drop does not close the shared connection.
    if (!dbManager_) {
        dbManager_ = std::move(db);
        tableReady_ = ready;
    }
    return dbManager_;
}

void QZFileLog::insertDB(const std::string& fullPath) {
    // Only the last path component is kept, matching the sdkLog key.
    std::string name = subpathFromFullPath(fullPath);
    enqueueUploadWork([name](const std::shared_ptr<QZFileLog>& self) { self->recordFile(name); });
}

void QZFileLog::recordFile(const std::string& name) {
    auto db = database();
    if (!db || !isLogFileName(name)) return;
    bool isPrivate = privateConfig();

    // A file a logger is still writing is never pruned: that logger would start a new file at
    // once, whose recording prunes the next live file, and so on while several loggers share
    // the folder.
    const auto live = liveLogFileNames();
    auto records = db->allModels();
    // Pruning runs only when six or more rows exist. It removes rows and files, oldest first,
    // until the count drops by size minus kMaximumNumberOfLogFiles, skipping files still being
    // written.
    if (records.size() >= 6) {
        size_t excess = records.size() - kMaximumNumberOfLogFiles;
        for (const auto& record : records) {
            if (excess == 0) break;
            if (live.count(record.sdkLog)) continue;
            removeRecordAndFile(*db, record);
            --excess;
        }
    }
    const auto now = std::chrono::system_clock::now();
    // A row expires once it is as old as the rolling period that matches the private setting.
    const auto maximumAge = std::chrono::seconds(static_cast<int64_t>(isPrivate ? kPrivateRollingPeriod : kRollingPeriod));
    for (const auto& record : db->allModels()) {
        auto recordedAt = dateToTimeString(record.createTime);
        // A row whose createTime does not parse never expires.
        if (recordedAt && now - *recordedAt >= maximumAge && !live.count(record.sdkLog)) removeRecordAndFile(*db, record);
    }

    LogFileInfo info;
    info.createTime = timeStringToDate(now);
    info.sdkInfo = removeDoubleQuotes(sdkInfo(info.createTime));
    info.sourceUrl = livestreamUrl();
    info.sdkLog = name;
    info.status = 0;
    // A name that is already recorded is updated in place rather than getting a second row, and
    // its status goes back to 0.
    db->updateOrInsertModel(info);
}

void QZFileLog::removeRecordAndFile(QZDBManager& db, const LogFileInfo& record) {
    // Each step runs whatever the other's result, so a row can go while its file stays, or the
    // other way round.
    if (!db.deleteModel(record)) QZLogError("删除数据库数据失败！！！");
    deleteLogFile(record.sdkLog);
}

bool QZFileLog::deleteLogFile(const std::string& name) {
    // Names come from the database: only a log file's name is joined to the folder, and only a
    // regular file is deleted (unlink never follows a link; a link is refused all the same).
    if (!isLogFileName(name)) {
        QZLogError("删除文件失败：%s", "not a log file name");
        return false;
    }
    std::string path = fullPathFromSubpath(name);
    struct stat st {};
    // lstat does not follow a link, so a link reports itself as a link and is refused by the
    // regular-file test below.
    if (lstat(path.c_str(), &st) != 0) {
        QZLogError("删除文件失败：%s", std::strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        QZLogError("删除文件失败：%s", "not a regular file");
        return false;
    }
    if (::unlink(path.c_str()) != 0) {
        QZLogError("删除文件失败：%s", std::strerror(errno));
        return false;
    }
    return true;
}

void QZFileLog::deleteDB(const std::string& fullPath) {
    std::string name = subpathFromFullPath(fullPath);
    // The logger has already deleted the file, so only the first row with that name is removed.
    enqueueUploadWork([name](const std::shared_ptr<QZFileLog>& self) {
        auto db = self->database();
        if (!db) return;
        for (const auto& record : db->allModels()) {
            if (record.sdkLog == name) {
                db->deleteModel(record);
                return;
            }
        }
    });
}

void QZFileLog::setLivestreamUrl(const std::string& url) {
    auto self = shared_from_this();
    operationQueue_->async([self, url] {
        {
            std::lock_guard lock(self->mutex_);
            // The URL is stored even when empty, but an empty URL leaves the records untouched.
            self->livestreamUrl_ = url;
        }
        if (url.empty()) return;
        dispatch_sync(self->uploadQueue_, [&] {
            auto db = self->database();
            if (!db) return;
            auto records = db->allModels();
            if (records.empty()) return;
            // The newest row is the last in rowid order; only its sourceUrl changes, and it is
            // written back by its sdkLog key.
            LogFileInfo newest = records.back();
            newest.sourceUrl = url;
            db->updateOrInsertModel(newest);
        });
    });
}

// ---------------------------------------------------------------- upload

void QZFileLog::uploadLogFile(UploadCallback block) {
    enqueueUploadWork([block = std::move(block)](const std::shared_ptr<QZFileLog>& self) {
        // This opens the database if needed, but pending stays empty unless the table is ready.
        auto db = self->openDatabase();
        std::vector<LogFileInfo> pending;
        if (self->database()) {
            const auto live = liveLogFileNames();
            for (const auto& record : db->allModels()) {
                if (record.status != 0) continue;
                if (!isLogFileName(record.sdkLog)) {
                    QZLogError("日志文件上传失败:%s", "not a log file name");
                    continue;
                }
                // The file still being written waits for the next upload.
                if (live.count(record.sdkLog)) continue;
                pending.push_back(record);
            }
        }
        if (pending.empty()) {
            if (block) block(true);
            return;
        }
        // The posts share one counter, and the caller's block runs once, after the last
        // completion, with true only if every post succeeded. Example: with three files where the
        // second fails, the third completion calls block(false).
        struct Round {
            std::mutex mutex;
            size_t remaining = 0;
            bool allAccepted = true;
            UploadCallback block;
        };
        auto round = std::make_shared<Round>();
        round->remaining = pending.size();
        round->block = block;
        for (const auto& record : pending) {
            self->postFile(record.sdkLog, record.createTime, record.sourceUrl, [self, round, record](bool success) {
                // Completions come back to uploadQueue_, so finishUpload's database changes are
                // serialised with other record work.
                self->uploadQueue_->async([self, round, record, success] {
                    self->finishUpload(record, success);
                    bool last = false;
                    bool allAccepted = false;
                    {
                        std::lock_guard lock(round->mutex);
                        round->allAccepted = round->allAccepted && success;
                        last = --round->remaining == 0;
                        allAccepted = round->allAccepted;
                    }
                    if (last && round->block) round->block(allAccepted);
                });
            });
        }
    });
}

void QZFileLog::finishUpload(const LogFileInfo& record, bool success) {
    if (!success) {
        QZLogError("日志文件上传失败:%s", record.sdkLog.c_str());
        return;
    }
    QZLogInfo("日志文件上传成功:%s", record.sdkLog.c_str());
    std::shared_ptr<QZDBManager> db;
    {
        std::lock_guard lock(mutex_);
        db = dbManager_;
    }
    // If fileClean dropped the manager, a new one opens the same database file, so the sent file's
    // row and file are still removed.
    if (!db) db = std::make_shared<QZDBManager>();  // file logging was cleaned meanwhile
    LogFileInfo uploaded = record;
    uploaded.status = 1;
    if (!db->updateOrInsertModel(uploaded)) QZLogError("更新数据库数据失败！！！");
    // The status-1 update is followed at once by removing the row and the file.
    removeRecordAndFile(*db, uploaded);
}

void QZFileLog::postFile(const std::string& fileName, const std::string& time, const std::string& url,
                         UploadCallback block) {
    std::string createTime = "0";
    // The creation time is sent as milliseconds since the epoch. A createTime that does not parse
    // is sent as "0".
    if (auto date = dateToTimeString(time)) createTime = timestamp(*date);
    std::string isp = TRVDeviceManager::getOperators();
    // An operator of "NULL" becomes empty, and multipartBody leaves empty fields out.
    if (isp == "NULL") isp.clear();
    // A value holding a line break could close its part and forge another: leave such a value out.
    std::string source = QZServiceText::hasControlCharacters(url) ? std::string() : url;
    std::vector<std::pair<std::string, std::string>> fields = {
        {"create_time", createTime},
        {"device_id", TRVDeviceManager::getDeviceID()},
        {"manufacturer", TRVDeviceManager::getDeviceMode()},
        {"network", TRVDeviceManager::getNetworkType()},
        {"type", "0"},
        {"platform", "1"},
        {"url", source},
        {"sdk_version", QZServerAddress::shareInstance()->sdkVersion()},
        {"compress_mode", "gzip"},
        {"sdkLog", fileName},
        {"isp", isp},
    };

    std::optional<std::vector<uint8_t>> file;
    if (isLogFileName(fileName)) file = readRegularFile(fullPathFromSubpath(fileName));
    if (!file) {
        // A file that is missing or unreadable reports false synchronously, which still counts
        // down uploadLogFile's round.
        if (block) block(false);
        return;
    }
    std::vector<uint8_t> compressed = QZGzipCompress(std::span<const uint8_t>(*file));
    std::vector<uint8_t> body = multipartBody(fields, fileName, compressed);

    NSMutableURLRequest request(QZServerAddress::shareInstance()->qzSDKLogUploadStaticAddress(),
                                NSURLRequestUseProtocolCachePolicy, kUploadTimeoutSeconds);
    request.HTTPMethod = "POST";
    request.setValue("Keep-Alive", "Connection");
    request.setValue("UTF-8", "Charset");
    request.setValue(std::string("multipart/form-data;charset=utf-8;boundary=") + kBoundary, "Content-Type");
    auto task = NSURLSession::sharedSession()->uploadTaskWithRequest(
        request, std::move(body),
        [block = std::move(block)](std::optional<std::vector<uint8_t>>, NSHTTPURLResponsePtr response, NSErrorPtr error) {
            // When there is no response, the status is 0 and counts as a failure.
            long status = response ? response->statusCode : 0;
            QZLogInfo("日志上传情况, error: %s,code : %ld", QZServiceText::describe(error).c_str(), status);
            if (block) block(!error && status == 200);
        });
    task->resume();
}

std::vector<uint8_t> QZFileLog::multipartBody(const std::vector<std::pair<std::string, std::string>>& fields,
                                              const std::string& fileName, std::span<const uint8_t> compressedFile) {
    // The body starts with a line break, gives each non-empty field its own part, ends with the
    // file part and closes with the final boundary. sdkLog appears both as a text field and as the
    // file part's name.
    const std::string boundary = kBoundary;
    std::string head = "\r\n";
    for (const auto& [key, value] : fields) {
        if (value.empty()) continue;
        head += "--" + boundary + "\r\n";
        head += "Content-Disposition: form-data; name=\"" + key + "\";\r\n\r\n";
        head += value + "\r\n";
    }
    head += "--" + boundary + "\r\n";
    head += "Content-Disposition: form-data; name=\"sdkLog\"; filename=\"" + fileName + "\";\r\n";
    head += "Content-Type:\"application/octet-stream;charset=utf-8\";\r\n\r\n";
    const std::string tail = "\r\n\r\n--" + boundary + "--\r\n";

    std::vector<uint8_t> body;
    body.reserve(head.size() + compressedFile.size() + tail.size());
    body.insert(body.end(), head.begin(), head.end());
    body.insert(body.end(), compressedFile.begin(), compressedFile.end());
    body.insert(body.end(), tail.begin(), tail.end());
    return body;
}

// ---------------------------------------------------------------- helpers

std::string QZFileLog::sdkInfo(const std::string& time) const {
    json info = {
        {"create_time", time},
        {"device_id", TRVDeviceManager::getDeviceID()},
        {"manufacturer", TRVDeviceManager::getDeviceMode()},
        {"isp", TRVDeviceManager::getOperators()},
        {"network", TRVDeviceManager::getNetworkType()},
        {"type", "0"},
        {"platform", "1"},
        {"sdk_version", QZServerAddress::shareInstance()->sdkVersion()},
    };
    std::string url = livestreamUrl();
    if (!url.empty()) info["source_url"] = url;
    return QZServiceText::prettyJSON(info);
}

std::string QZFileLog::timestamp(std::chrono::system_clock::time_point date) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    return std::to_string(ms);
}

std::string QZFileLog::timeStringToDate(std::chrono::system_clock::time_point date) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm local{};
    // localtime_r fills a caller-owned struct, so concurrent calls do not share a buffer.
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

std::optional<std::chrono::system_clock::time_point> QZFileLog::dateToTimeString(const std::string& text) {
    std::tm local{};
    const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &local);
    // Any text left after the seconds rejects the string.
    if (!end || *end != '\0') return std::nullopt;
    // A value of -1 lets mktime work out whether daylight saving applies at that local time.
    local.tm_isdst = -1;
    std::time_t seconds = std::mktime(&local);
    if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
    return std::chrono::system_clock::from_time_t(seconds);
}

std::string QZFileLog::fullPathFromSubpath(const std::string& name) {
    return (fs::path(defaultLogsDirectory()) / name).string();
}

// Example: /a/b/c.log gives c.log.
std::string QZFileLog::subpathFromFullPath(const std::string& path) { return fs::path(path).filename().string(); }

std::string QZFileLog::defaultLogsDirectory() {
    return (fs::path(NSDocumentsDirectory()) / "TRVLogs" / "push").string();
}

bool QZFileLog::isLogFileName(const std::string& name) {
    const std::string prefix = kLogFilePrefix;
    // After the prefix only letters, digits, '.', '_' and '-' are allowed, so no path separator
    // can appear and joining the name to the folder stays inside it.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

// ---------------------------------------------------------------- properties

bool QZFileLog::privateConfig() const {
    std::lock_guard lock(mutex_);
    return privateConfig_;
}
void QZFileLog::setPrivateConfig(bool value) {
    std::lock_guard lock(mutex_);
    privateConfig_ = value;
}
std::string QZFileLog::livestreamUrl() const {
    std::lock_guard lock(mutex_);
    return livestreamUrl_;
}
uint64_t QZFileLog::logLevel() const {
    std::lock_guard lock(mutex_);
    return logLevel_;
}
bool QZFileLog::isFileLogOpen() const {
    std::lock_guard lock(mutex_);
    return isFileLogOpen_;
}
std::shared_ptr<TRVFileLogger> QZFileLog::fileLogger() const {
    std::lock_guard lock(mutex_);
    return fileLogger_;
}
