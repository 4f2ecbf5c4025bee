// Log files, the trace level and the upload, on real files, a real database and a local log service.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>

#include "QZLog/QZFileLog.h"
#include "TRVBasicModuleFramework/TRVConsoleLogger.h"
#include "TRVBasicModuleFramework/TRVDeviceManager.h"
#include "TRVBasicModuleFramework/TRVFileLogger.h"
#include "tests/QZServices/QZServicesTestSupport.h"

using namespace std::chrono_literals;
using trvtest::CallRecorder;
using trvtest::Reply;
namespace fs = std::filesystem;
namespace paths = trvtest::paths;

namespace {

// Formats a time point with QZFileLog::timeStringToDate, giving the text that addRecord stores as
// a create time and that QZFileLog::dateToTimeString is expected to read back, so ages can be set
// as now minus some hours.
std::string localTime(std::chrono::system_clock::time_point t) { return QZFileLog::timeStringToDate(t); }

class QZFileLogTest : public trvtest::ServicesTest {
protected:
    ~QZFileLogTest() override {
        // Leave no logger of this test registered: the next would write into this test's folder.
        for (const auto& logger : TRVLogger::allLoggers()) {
            if (std::dynamic_pointer_cast<TRVFileLogger>(logger) || logger == TRVConsoleLogger::sharedInstance()) {
                TRVLogger::removeLogger(logger);
            }
        }
    }

    // Every file the tests make, and every name a record points at, is resolved against this
    // folder under the fixture's documents folder.
    fs::path logDir() const { return documents.path() / "TRVLogs" / "push"; }

    // Returns the full path rather than the bare name because insertDB takes a path, while records
    // and the assertions use bare file names.
    std::string makeFile(const std::string& name, const std::string& content = "log line\n") {
        fs::create_directories(logDir());
        std::ofstream(logDir() / name) << content;
        return (logDir() / name).string();
    }

    // Waits until everything queued on the object so far (and what that queued) has run.
    static void drain(QZFileLog& log) {
        // Each dispatch_sync returns only once everything queued before it on that queue has run;
        // four rounds over both queues also cover work that one queue hands to the other and back
        // up to four times.
        for (int i = 0; i < 4; ++i) {
            dispatch_sync(log.operationQueue(), [] {});
            dispatch_sync(log.uploadQueue(), [] {});
        }
    }

    // Like drain, but false when the queues are still busy at the deadline (work that keeps
    // queueing more work).
    static bool settles(QZFileLog& log, std::chrono::steady_clock::time_point deadline) {
        for (int i = 0; i < 4; ++i) {
            for (const dispatch_queue_t* queue : {&log.operationQueue(), &log.uploadQueue()}) {
                // The promise is shared with the queued block so that, when the deadline passes
                // and this function returns early, the block can still run later and set a value
                // on a live promise.
                auto reached = std::make_shared<std::promise<void>>();
                auto future = reached->get_future();
                (*queue)->async([reached] { reached->set_value(); });
                // A timeout on any queue ends the check at once; the remaining queues and rounds
                // are not waited for.
                if (future.wait_until(deadline) != std::future_status::ready) return false;
            }
        }
        return true;
    }

    // A log object with its database open and file logging on, but writing no lines (level 0).
    std::shared_ptr<QZFileLog> quietLog(bool privateConfig = false) {
        // Private mode is set before switching on because the file logger takes its settings at
        // registration (7 days' rolling in private mode versus one day otherwise), and the drain
        // lets the queued registration and recording finish before the test touches the table.
        auto log = QZFileLog::create();
        log->setPrivateConfig(privateConfig);
        log->isLogToFile(true);
        drain(*log);
        return log;
    }

    std::set<std::string> recordedNames() {
        std::set<std::string> names;
        // A fresh manager reads the table each time; the set drops order and duplicates, so tests
        // that care about duplicate rows count allModels() instead.
        for (const auto& record : QZDBManager().allModels()) names.insert(record.sdkLog);
        return names;
    }

    void addRecord(const std::string& name, const std::string& time, const std::string& url = "rtmp://h/live/s", int64_t status = 0) {
        QZDBManager db;
        // The table is created here because some tests add rows before any log object exists; a
        // failed ASSERT only leaves this helper, and the test goes on.
        ASSERT_TRUE(db.createTable());
        // The fields are, in order, the info text, the source address, the bare file name, the
        // status and the create time; a nonzero status marks a row the upload skips.
        ASSERT_TRUE(db.insertModel(LogFileInfo{"info", url, name, status, time}));
    }

    static std::optional<uint32_t> registeredLevel(const std::shared_ptr<TRVAbstractLogger>& logger) {
        for (const auto& [registered, level] : TRVLogger::allLoggersWithLevel()) {
            // Loggers are matched by pointer identity, so an equal but distinct logger would not
            // count as registered.
            if (registered == logger) return level;
        }
        return std::nullopt;
    }
};

// The parts of a multipart body, checked against the exact framing.
struct ParsedUpload {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string fileName;
    std::string compressed;
};

std::optional<ParsedUpload> parseUpload(const std::string& body) {
    ParsedUpload parsed;
    size_t at = 0;
    auto expect = [&](const std::string& text) {
        if (body.compare(at, text.size(), text) != 0) return false;
        at += text.size();
        return true;
    };
    // A well-formed body starts with a bare line break before the first boundary; anything else is
    // rejected.
    if (!expect("\r\n")) return std::nullopt;
    const std::string fieldHead = "--*****\r\nContent-Disposition: form-data; name=\"";
    // Each ordinary part is the boundary, a name, then ";\r\n\r\n" and a value up to the next line
    // break, e.g. a part named type with value 0 yields the field ("type", "0").
    while (body.compare(at, fieldHead.size(), fieldHead) == 0) {
        at += fieldHead.size();
        size_t quote = body.find('"', at);
        if (quote == std::string::npos) return std::nullopt;
        std::string key = body.substr(at, quote - at);
        at = quote + 1;
        // The name sdkLog appears twice in a body: as an ordinary field holding the file name and,
        // with a filename attribute, as the file part, which must come last.
        if (key == "sdkLog" && body.compare(at, 12, "; filename=\"") == 0) {
            at += 12;
            size_t end = body.find('"', at);
            parsed.fileName = body.substr(at, end - at);
            at = end + 1;
            if (!expect(";\r\nContent-Type:\"application/octet-stream;charset=utf-8\";\r\n\r\n")) return std::nullopt;
            const std::string tail = "\r\n\r\n--*****--\r\n";
            // The gzip bytes can contain any byte, line breaks included, so their end is found by
            // requiring the fixed tail at the very end of the body instead of searching for it.
            if (body.size() < at + tail.size() || body.compare(body.size() - tail.size(), tail.size(), tail) != 0) {
                return std::nullopt;
            }
            parsed.compressed = body.substr(at, body.size() - tail.size() - at);
            return parsed;
        }
        // A value runs to the first line break, so a value holding one could not be parsed back;
        // the multipart test checks that such a value is never sent.
        if (!expect(";\r\n\r\n")) return std::nullopt;
        size_t end = body.find("\r\n", at);
        if (end == std::string::npos) return std::nullopt;
        parsed.fields.emplace_back(key, body.substr(at, end - at));
        at = end + 2;
    }
    // Reached when text that is not a part header appears, or the body ends, before the file part.
    return std::nullopt;  // the file part never came
}

}  // namespace

TEST_F(QZFileLogTest, TraceLevelMapsOntoTheConsoleLoggersMask) {
    // Only 0 and the powers of two 1 to 32 get masks of their own (1, 3, 7, 15, 31, all ones);
    // every other value listed, negative or above 32 included, gets 3.
    const std::vector<std::pair<int32_t, uint64_t>> table = {
        {0, 0}, {1, 1}, {2, 3}, {3, 3}, {4, 7}, {5, 3}, {7, 3}, {8, 15}, {9, 3}, {16, 31}, {32, ~uint64_t{0}}, {-1, 3}, {64, 3},
    };
    for (const auto& [level, mask] : table) EXPECT_EQ(QZFileLog::levelMaskForTraceLevel(level), mask) << level;

    auto console = TRVConsoleLogger::sharedInstance();
    // The shared console logger is unregistered first so the test can see whether setTraceLevel
    // registers it.
    TRVLogger::removeLogger(console);
    auto log = QZFileLog::create();
    log->setTraceLevel(0);
    EXPECT_FALSE(TRVLogger::isRegistered(console)) << "level 0 on a fresh object changes nothing";
    log->setTraceLevel(2);
    EXPECT_EQ(registeredLevel(console), 3u);
    log->setTraceLevel(32);
    // The all-ones 64-bit mask shows as 0xFFFFFFFF because the registered level is a 32-bit value.
    EXPECT_EQ(registeredLevel(console), 0xFFFFFFFFu);
    // A level of the same mask does nothing: a mask changed behind its back stays.
    TRVLogger::setLevel(console, 9);
    log->setTraceLevel(32);
    EXPECT_EQ(registeredLevel(console), 9u);
    log->setTraceLevel(4);
    EXPECT_EQ(registeredLevel(console), 7u);
}

TEST_F(QZFileLogTest, SwitchingOnRecordsExistingLogFilesOnceAndTheFileLoggerTakesTheLevel) {
    // Three files carry the log_ios_push_ prefix and one does not; b already has a row, so
    // switching on must add rows only for a and c and skip other.log.
    makeFile("log_ios_push_a.log");
    makeFile("log_ios_push_b.log");
    makeFile("log_ios_push_c.log");
    makeFile("other.log");
    addRecord("log_ios_push_b.log", localTime(std::chrono::system_clock::now()));

    auto log = QZFileLog::create();
    log->isLogToFile(true);
    drain(*log);
    EXPECT_EQ(recordedNames(), (std::set<std::string>{"log_ios_push_a.log", "log_ios_push_b.log", "log_ios_push_c.log"}));
    EXPECT_EQ(QZDBManager().allModels().size(), 3u);
    auto logger = log->fileLogger();
    ASSERT_TRUE(logger);
    // No trace level has been set, so the file logger is registered at level 0 and writes nothing.
    EXPECT_EQ(registeredLevel(logger), 0u);
    // 2097152 bytes is 2 MiB and 86400 seconds one day, the public-mode rolling frequency.
    EXPECT_EQ(logger->maximumFileSize(), 2097152u);
    EXPECT_EQ(logger->rollingFrequency(), 86400.0);
    EXPECT_EQ(logger->logFileManager()->prefix(), "log_ios_push_");
    EXPECT_EQ(logger->logFileManager()->maximumNumberOfLogFiles(), 5u);

    // A second switch-on finds the logger registered and records nothing.
    makeFile("log_ios_push_d.log");
    log->isLogToFile(true);
    drain(*log);
    EXPECT_EQ(QZDBManager().allModels().size(), 3u);

    // The trace level applies to the file logger as well: level 8 gives mask 15.
    log->setTraceLevel(8);
    EXPECT_EQ(registeredLevel(logger), 15u);
    log->fileClean();
    EXPECT_FALSE(TRVLogger::isRegistered(logger));
    EXPECT_TRUE(fs::exists(logDir() / "log_ios_push_a.log")) << "cleaning keeps files";
}

TEST_F(QZFileLogTest, WrittenFilesAreRecordedWithTheirSourceAddress) {
    auto log = QZFileLog::create();
    log->setPrivateConfig(true);
    log->setLivestreamUrl("rtmp://h.live.zembrix.com/live/s1");
    log->presetTraceLog();
    // The second drain, after the flush, waits for the row that records the file the first line
    // created.
    drain(*log);  // the file logger is registered by a queued operation
    QZLogError("a line that makes the first file");
    TRVLogger::flush();
    drain(*log);
    auto records = QZDBManager().allModels();
    ASSERT_GE(records.size(), 1u);
    EXPECT_EQ(records.back().sourceUrl, "rtmp://h.live.zembrix.com/live/s1");
    EXPECT_EQ(records.back().status, 0);
    // The info text is stored with every double quote stripped, yet still names the source
    // address.
    EXPECT_EQ(records.back().sdkInfo.find('"'), std::string::npos) << "quotes removed";
    EXPECT_NE(records.back().sdkInfo.find("source_url"), std::string::npos);
    EXPECT_TRUE(QZFileLog::dateToTimeString(records.back().createTime));
    EXPECT_EQ(log->fileLogger()->rollingFrequency(), 604800.0) << "7 days in private mode";

    // Changing the address rewrites the address of the latest row, not only of rows made
    // afterwards.
    log->setLivestreamUrl("rtmp://h.live.zembrix.com/live/s2");
    drain(*log);
    EXPECT_EQ(QZDBManager().allModels().back().sourceUrl, "rtmp://h.live.zembrix.com/live/s2");
    log->fileClean();
}

TEST_F(QZFileLogTest, RecordingPrunesByCountThenByAge) {
    for (bool privateConfig : {false, true}) {
        SCOPED_TRACE(privateConfig ? "private" : "public");
        auto log = quietLog(privateConfig);
        // quietLog's switch-on records files left on disk by the earlier loop pass, so rows are
        // cleared before the aged ones are added.
        QZDBManager().deleteAllModels();
        auto now = std::chrono::system_clock::now();
        const std::vector<std::pair<std::string, std::chrono::hours>> aged = {
            {"log_ios_push_1.log", 10 * 24h}, {"log_ios_push_2.log", 3 * 24h}, {"log_ios_push_3.log", 25h},
            {"log_ios_push_4.log", 1h},       {"log_ios_push_5.log", 0h},       {"log_ios_push_6.log", 0h},
        };
        for (const auto& [name, age] : aged) {
            makeFile(name);
            addRecord(name, localTime(now - age));
        }
        makeFile("log_ios_push_bad.log");
        // A row whose time cannot be parsed survives both pruning passes in both modes, as the
        // expected sets show.
        addRecord("log_ios_push_bad.log", "not a time");
        // 7 records: recording a new file removes the 2 oldest first (count), then those a day
        // (7 days in private mode) old.
        log->insertDB(makeFile("log_ios_push_7.log"));
        drain(*log);
        // Public trace: 1 and 2 go as the two oldest, then 3 (25 hours) as older than a day;
        // private mode keeps 3, since 25 hours is under 7 days.
        std::set<std::string> expected = privateConfig
            ? std::set<std::string>{"log_ios_push_3.log", "log_ios_push_4.log", "log_ios_push_5.log", "log_ios_push_6.log", "log_ios_push_bad.log", "log_ios_push_7.log"}
            : std::set<std::string>{"log_ios_push_4.log", "log_ios_push_5.log", "log_ios_push_6.log", "log_ios_push_bad.log", "log_ios_push_7.log"};
        EXPECT_EQ(recordedNames(), expected);
        // Each aged file exists exactly when its row was kept, so pruning deletes the file along
        // with its row.
        for (const auto& [name, age] : aged) EXPECT_EQ(fs::exists(logDir() / name), expected.count(name) == 1) << name;
        log->fileClean();
    }
}

TEST_F(QZFileLogTest, SwitchingOffDeletesRecordedFilesAndRows) {
    auto log = quietLog();
    makeFile("log_ios_push_x.log");
    makeFile("log_ios_push_y.log");
    makeFile("log_ios_push_keep.log");
    addRecord("log_ios_push_x.log", localTime(std::chrono::system_clock::now()));
    addRecord("log_ios_push_y.log", localTime(std::chrono::system_clock::now()));
    // Switching off deletes only files that have rows: keep.log has none and stays.
    log->isLogToFile(false);
    drain(*log);
    EXPECT_TRUE(QZDBManager().allModels().empty());
    EXPECT_FALSE(fs::exists(logDir() / "log_ios_push_x.log"));
    EXPECT_FALSE(fs::exists(logDir() / "log_ios_push_y.log"));
    EXPECT_TRUE(fs::exists(logDir() / "log_ios_push_keep.log"));
    EXPECT_FALSE(TRVLogger::isRegistered(log->fileLogger()));
    log->fileClean();
}

TEST_F(QZFileLogTest, RecordNamesNeverReachOutsideTheFolderOrThroughLinks) {
    auto log = quietLog();
    fs::path outside = documents.path() / "outside.txt";
    std::ofstream(outside) << "keep me";
    fs::create_directories(logDir());
    fs::create_symlink(outside, logDir() / "log_ios_push_link.log");
    fs::create_directories(logDir() / "log_ios_push_dir.log");
    auto now = localTime(std::chrono::system_clock::now());
    // Rows naming paths that climb out of the folder, an absolute path, a symlink and a directory;
    // none may be read, uploaded or deleted.
    for (const std::string name : {"../../outside.txt", "log_ios_push_../../../outside.txt", "log_ios_push_link.log",
                                   "log_ios_push_dir.log", "/etc/hostname"}) {
        addRecord(name, now);
    }
    CallRecorder<bool> uploaded;
    log->uploadLogFile(uploaded.callback());
    // The upload reports failure because some rows could not be sent, yet no request goes out at
    // all.
    EXPECT_EQ(uploaded.wait(), false) << "the link and the folder cannot be uploaded";
    log->isLogToFile(false);
    drain(*log);
    EXPECT_TRUE(server.requestsTo(paths::kUpload).empty());
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::is_symlink(logDir() / "log_ios_push_link.log"));
    EXPECT_TRUE(fs::is_directory(logDir() / "log_ios_push_dir.log"));
    log->fileClean();
}

TEST_F(QZFileLogTest, EachFileAndItsRowGoOnlyAfterItsOwnUploadWasAccepted) {
    makeFile("log_ios_push_one.log", std::string(5000, 'a'));
    makeFile("log_ios_push_two.log", "second file\n");
    auto now = localTime(std::chrono::system_clock::now());
    addRecord("log_ios_push_one.log", now, "rtmp://h/live/one");
    addRecord("log_ios_push_two.log", now, "rtmp://h/live/two");
    // A row with status 1 is never posted, which is why two posts come from three rows.
    addRecord("log_ios_push_done.log", now, "rtmp://h/live/done", 1);
    // Which file goes first is not fixed, so the accepted one is identified by parsing the first
    // post rather than by name.
    server.setReplies(paths::kUpload, {Reply::with(200), Reply::with(500)});

    // A fresh object, as at construction: the database is opened for the upload.
    auto log = QZFileLog::create();
    CallRecorder<bool> first;
    log->uploadLogFile(first.callback());
    EXPECT_EQ(first.wait(), false) << "one of the two was refused";
    drain(*log);
    // Two uploads ran but the callback was called only once, with the combined result.
    EXPECT_EQ(first.calls(), 1u);
    auto posts = server.requestsTo(paths::kUpload);
    ASSERT_EQ(posts.size(), 2u);
    auto accepted = parseUpload(posts[0].body);
    ASSERT_TRUE(accepted);
    auto records = QZDBManager().allModels();
    ASSERT_EQ(records.size(), 2u) << "the accepted file's row is gone, the refused one's kept";
    std::set<std::string> left;
    for (const auto& r : records) left.insert(r.sdkLog);
    EXPECT_FALSE(left.count(accepted->fileName));
    EXPECT_FALSE(fs::exists(logDir() / accepted->fileName));
    // Exactly one of the two files remains: the one whose post got 500.
    EXPECT_EQ(fs::exists(logDir() / "log_ios_push_one.log") + fs::exists(logDir() / "log_ios_push_two.log"), 1);

    server.setReply(paths::kUpload, Reply::with(200));
    CallRecorder<bool> second;
    log->uploadLogFile(second.callback());
    EXPECT_EQ(second.wait(), true);
    EXPECT_EQ(server.requestsTo(paths::kUpload).size(), 3u);
    CallRecorder<bool> nothing;
    log->uploadLogFile(nothing.callback());
    // With no pending row the upload reports success and posts nothing.
    EXPECT_EQ(nothing.wait(), true) << "nothing pending is a success";
    EXPECT_EQ(server.requestsTo(paths::kUpload).size(), 3u);
}

TEST_F(QZFileLogTest, MultipartBodyIsExactlyTheFormTheServiceReads) {
    const std::string content = "line one\nline two\n";
    makeFile("log_ios_push_m.log", content);
    addRecord("log_ios_push_m.log", "2024-03-05 06:07:08", "rtmp://h/live/m?k=1");
    makeFile("log_ios_push_n.log", content);
    // An unparseable time and an empty address test the fallbacks: create_time becomes "0" and the
    // url part is left out.
    addRecord("log_ios_push_n.log", "yesterday", "");
    makeFile("log_ios_push_o.log", content);
    // An address holding a line break followed by a boundary would start a forged part if sent as
    // is.
    addRecord("log_ios_push_o.log", "2024-03-05 06:07:08", "rtmp://h/live/o\r\n--*****\r\nContent-Disposition: x");
    auto log = QZFileLog::create();
    CallRecorder<bool> done;
    log->uploadLogFile(done.callback());
    ASSERT_EQ(done.wait(), true);
    auto posts = server.requestsTo(paths::kUpload);
    ASSERT_EQ(posts.size(), 3u);

    std::map<std::string, ParsedUpload> byFile;
    for (const auto& post : posts) {
        EXPECT_EQ(post.method, "POST");
        EXPECT_EQ(post.header("Connection"), "Keep-Alive");
        EXPECT_EQ(post.header("Charset"), "UTF-8");
        EXPECT_EQ(post.header("Content-Type"), "multipart/form-data;charset=utf-8;boundary=*****");
        auto parsed = parseUpload(post.body);
        ASSERT_TRUE(parsed) << post.body;
        // Rebuilt from its parts in the order sent, the body is the same bytes.
        std::vector<uint8_t> rebuilt = QZFileLog::multipartBody(
            parsed->fields, parsed->fileName,
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(parsed->compressed.data()), parsed->compressed.size()));
        EXPECT_EQ(std::string(rebuilt.begin(), rebuilt.end()), post.body);
        EXPECT_EQ(trvtest::gunzip(parsed->compressed), content);
        byFile[parsed->fileName] = *parsed;
    }
    auto fields = [](const ParsedUpload& p) {
        std::map<std::string, std::string> m(p.fields.begin(), p.fields.end());
        EXPECT_EQ(m.size(), p.fields.size()) << "each field once";
        return m;
    };
    auto m = fields(byFile.at("log_ios_push_m.log"));
    // create_time is the numeric timestamp of the parsed row time, not the stored text.
    EXPECT_EQ(m["create_time"], QZFileLog::timestamp(*QZFileLog::dateToTimeString("2024-03-05 06:07:08")));
    EXPECT_EQ(m["device_id"], TRVDeviceManager::getDeviceID());
    EXPECT_EQ(m["manufacturer"], TRVDeviceManager::getDeviceMode());
    EXPECT_EQ(m["network"], TRVDeviceManager::getNetworkType());
    EXPECT_EQ(m["type"], "0");
    EXPECT_EQ(m["platform"], "1");
    EXPECT_EQ(m["url"], "rtmp://h/live/m?k=1");
    EXPECT_EQ(m["sdk_version"], "V3.3.0-ios");
    EXPECT_EQ(m["compress_mode"], "gzip");
    EXPECT_EQ(m["sdkLog"], "log_ios_push_m.log");
    EXPECT_FALSE(m.count("isp")) << "the carrier is unknown here";
    auto n = fields(byFile.at("log_ios_push_n.log"));
    EXPECT_EQ(n["create_time"], "0");
    EXPECT_FALSE(n.count("url")) << "an empty value makes no part";
    auto o = fields(byFile.at("log_ios_push_o.log"));
    EXPECT_FALSE(o.count("url")) << "a value with a line break would forge a part";
    // One field fewer than m shows that only url was dropped from o.
    EXPECT_EQ(o.size(), m.size() - 1);
}

TEST_F(QZFileLogTest, TheFileStillBeingWrittenIsLeftForTheNextUpload) {
    auto log = QZFileLog::create();
    log->presetTraceLog();
    drain(*log);
    QZLogError("a line in the live file");
    TRVLogger::flush();
    drain(*log);
    // Rows store bare file names, so the logger's current path is cut to its file name before
    // comparing.
    std::string live = fs::path(log->fileLogger()->currentLogFilePath()).filename().string();
    ASSERT_FALSE(live.empty());
    ASSERT_TRUE(recordedNames().count(live));
    makeFile("log_ios_push_old.log", "older\n");
    addRecord("log_ios_push_old.log", localTime(std::chrono::system_clock::now()));

    CallRecorder<bool> done;
    log->uploadLogFile(done.callback());
    // The live file is skipped without counting as a failure; only the older file is posted.
    EXPECT_EQ(done.wait(), true);
    auto posts = server.requestsTo(paths::kUpload);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(parseUpload(posts[0].body)->fileName, "log_ios_push_old.log");
    EXPECT_TRUE(fs::exists(logDir() / live));
    EXPECT_TRUE(recordedNames().count(live));
    log->fileClean();
}

TEST_F(QZFileLogTest, MoreLogObjectsWritingAtOnceThanKeptFilesKeepTheirFilesAndRecords) {
    // Log objects made one after another and all still writing (capture objects that overlap)
    // outnumber the kept files and rows of the shared folder and table: pruning must not delete
    // a file another one writes, or each new file pushes out the next live one without end.
    std::vector<std::shared_ptr<QZFileLog>> logs;
    std::vector<std::string> first;
    bool busy = false;
    auto restarted = [&] {
        size_t count = 0;
        // A logger counts as restarted when its current file differs from the one it had after its
        // first line; true adds 1.
        for (size_t i = 0; i < logs.size(); ++i) count += logs[i]->fileLogger()->currentLogFilePath() != first[i];
        return count;
    };
    // Each step lets the recordings run, then a line (written at once) shows whether a logger
    // lost its file.
    for (int i = 0; i < 7 && restarted() == 0; ++i) {
        logs.push_back(QZFileLog::create());
        logs.back()->presetTraceLog();
        drain(*logs.back());
        QZLogError("object %d writes its first line", i);
        // The path is taken after the first line, when the logger has surely opened a file.
        first.push_back(logs.back()->fileLogger()->currentLogFilePath());
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // All objects share one deadline; once any is busy, the short-circuit stops waiting on the
        // rest.
        for (auto& log : logs) busy = busy || !settles(*log, deadline);
        if (busy) break;
    }
    QZLogError("last line");
    if (size_t count = restarted(); count > 0 || busy) {
        // The loop feeds itself (each recording may log, and each line may start a file): end
        // it before waiting for the queues.
        for (auto& log : logs) log->fileClean();
        for (auto& log : logs) drain(*log);
        FAIL() << count << " loggers had to start a new file" << (busy ? "; the recording never settled" : "");
    }
    for (auto& log : logs) drain(*log);
    std::set<std::string> names;
    for (const auto& path : first) {
        EXPECT_TRUE(fs::exists(path));
        names.insert(fs::path(path).filename().string());
    }
    // The rows must name exactly the first files: none pruned, and no extra file started by any
    // logger.
    EXPECT_EQ(recordedNames(), names);
    for (auto& log : logs) log->fileClean();
    for (auto& log : logs) drain(*log);
}
