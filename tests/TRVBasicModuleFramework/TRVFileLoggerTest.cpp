/*
 * Tests the file logger and its log-file manager, each test in a fresh temporary folder. It covers
 * rolling by size and by time, pruning of old files through the deletion callback, folder and file
 * modes, callbacks that log back into the same logger, and several loggers sharing one folder. The
 * fixture makes the root with mkdtemp but leaves the log folder missing, so the manager has to
 * create it. It clears the global logger registry before and after each test and removes the whole
 * tree at the end. makeLogger builds a manager and logger pair whose created and deleted callbacks
 * feed two Recorders.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TRVBasicModuleFramework/TRVFileLogger.h"
#include "TRVBasicModuleFramework/TRVAbstractLogger.h"
#include "TRVBasicModuleFramework/TRVLogMessage.h"
#include "TRVBasicModuleFramework/TRVLogger.h"

namespace fs = std::filesystem;

namespace {

// Every file the logger creates must have a name starting with this prefix, and the tests check
// it.
constexpr const char* kPrefix = "log_ios_push_";

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each message is "line N " followed by 120 'x' characters, so 127 characters for N=5 before
// formatting. Only a few such lines fit in a 1024-byte file, which forces many rolls.
TRVLogMessage makeLine(int i) {
    TRVLogMessage m;
    m.message = "line " + std::to_string(i) + " " + std::string(120, 'x');
    m.flag = TRVLogFlagInfo;
    m.file = "dir/Source.cpp";
    m.function = "fn";
    m.line = 10;
    m.tag = "push";
    m.timestamp = std::chrono::system_clock::now();
    return m;
}

// Collects paths under a mutex, so it can be read while callbacks add to it; paths() returns a
// copy.
class Recorder {
public:
    void add(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        paths_.push_back(path);
    }
    std::vector<std::string> paths() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return paths_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> paths_;
};

class TRVFileLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "trv_filelog_XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, so it needs the writable buffer of pattern. ASSERT
        // stops SetUp if no folder could be made.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        dir_ = (fs::path(root_) / "TRVLogs" / "push").string();  // missing: the manager makes it
        // Clears any loggers a previous test left in the global registry.
        TRVLogger::removeAllLoggers();
    }
    void TearDown() override {
        // Flushes first, so queued lines are written before the folder under them is removed.
        TRVLogger::flush();
        TRVLogger::removeAllLoggers();
        fs::remove_all(root_);
    }

    // The manager is kept in manager_ so tests can query its files. The callbacks capture this, so
    // they record into the fixture's Recorders.
    std::shared_ptr<TRVFileLogger> makeLogger(size_t maxFiles, uint64_t maxSize) {
        manager_ = std::make_shared<TRVLogFileManager>(dir_);
        manager_->setMaximumNumberOfLogFiles(maxFiles);
        auto logger = std::make_shared<TRVFileLogger>(manager_);
        logger->setPrefix(kPrefix);
        logger->setMaximumFileSize(maxSize);
        logger->setFileCreatedCallback([this](const std::string& p) { created_.add(p); });
        logger->setFileDeletedCallback([this](const std::string& p) { deleted_.add(p); });
        return logger;
    }

    std::string root_, dir_;
    std::shared_ptr<TRVLogFileManager> manager_;
    Recorder created_, deleted_;
};

TEST_F(TRVFileLoggerTest, RollsAtMaximumSizeIntoNewNamesAndKeepsTheNewestFiles) {
    // Sixty lines of roughly 150 formatted bytes into 1024-byte files while keeping at most 3
    // files makes several rolls and prunes.
    auto logger = makeLogger(3, 1024);
    ASSERT_TRUE(fs::is_directory(dir_));
    EXPECT_EQ(logger->logFileManager()->prefix(), kPrefix);
    // A file without the prefix must survive pruning.
    std::ofstream(fs::path(dir_) / "unrelated.txt") << "keep me";

    const int lineCount = 60;
    for (int i = 0; i < lineCount; ++i) logger->logMessage(makeLine(i));

    auto created = created_.paths();
    auto deleted = deleted_.paths();
    ASSERT_GT(created.size(), 3u);
    std::vector<std::string> unique(created.begin(), created.end());
    std::sort(unique.begin(), unique.end());
    // After sorting, std::unique returns end only when no two created paths were equal.
    EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end()) << "a name was reused";
    // rfind(kPrefix, 0) returns 0 only when the name starts with kPrefix.
    for (const auto& p : created) EXPECT_EQ(fs::path(p).filename().string().rfind(kPrefix, 0), 0u) << p;

    // The oldest files went, in order, and exactly the three newest remain under their first names.
    ASSERT_EQ(deleted.size(), created.size() - 3);
    // The deleted paths are exactly the first created ones, in the same order, so pruning removes
    // the oldest first.
    EXPECT_TRUE(std::equal(deleted.begin(), deleted.end(), created.begin()));
    std::vector<std::string> newest(created.end() - 3, created.end());
    // The manager's list of kept files must be the last three created, in creation order.
    EXPECT_EQ(manager_->sortedLogFilePaths(), newest);
    EXPECT_TRUE(fs::exists(fs::path(dir_) / "unrelated.txt"));

    // Whole lines only, never over the size, and the last line is in the current file.
    for (const auto& p : newest) {
        std::string text = readFile(p);
        EXPECT_LE(text.size(), 1024u);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        // In a formatted line the message follows "| ", so the first "line " sits two characters
        // after the first "| line ". A file that opened with a cut-off fragment containing "line "
        // would break this equality.
        EXPECT_EQ(text.find("line "), text.find("| line ") + 2) << "line split across files";
    }
    EXPECT_NE(readFile(newest.back()).find("line " + std::to_string(lineCount - 1) + " "), std::string::npos);
    EXPECT_EQ(logger->currentLogFilePath(), newest.back());
}

// Logs name push addresses: the folders the manager makes and its files are the user's only, and
// a folder that was there keeps its mode.
TEST_F(TRVFileLoggerTest, FoldersItMakesAndItsFilesAreTheUsersOnly) {
    ::chmod(root_.c_str(), 0755);
    // The root was given 0755 first, so the test can check that the manager leaves an existing
    // folder's mode alone.
    auto logger = makeLogger(3, 1024);
    logger->logMessage(makeLine(1));
    // Casting the permissions enum gives the plain mode bits, so they compare with octal literals.
    const auto mode = [](const std::string& p) { return static_cast<unsigned>(fs::status(p).permissions()); };
    EXPECT_EQ(mode(root_), 0755u);
    EXPECT_EQ(mode((fs::path(root_) / "TRVLogs").string()), 0700u);
    EXPECT_EQ(mode(dir_), 0700u);
    ASSERT_FALSE(manager_->sortedLogFilePaths().empty());
    for (const auto& p : manager_->sortedLogFilePaths()) EXPECT_EQ(mode(p), 0600u) << p;
}

TEST_F(TRVFileLoggerTest, CallbacksMayLogAndQueryWithoutDeadlock) {
    auto logger = makeLogger(2, 600);
    // Mask 15 registers the logger for all four flags, so the QZLog macros below reach it.
    TRVLogger::addLogger(logger, 15);
    std::vector<size_t> seenCounts;
    // This replaces the fixture's callbacks. The created callback queries the manager and the
    // current path and then logs an error into the same logger, which would deadlock if the logger
    // held its lock while running callbacks.
    logger->setFileCreatedCallback([&](const std::string& p) {
        created_.add(p);
        seenCounts.push_back(logger->logFileManager()->sortedLogFilePaths().size());
        EXPECT_EQ(logger->currentLogFilePath(), p);
        QZLogError("created %s", fs::path(p).filename().c_str());  // synchronous write into the same file
    });
    logger->setFileDeletedCallback([&](const std::string& p) {
        deleted_.add(p);
        QZLogError("deleted %s", fs::path(p).filename().c_str());
    });
    for (int i = 0; i < 20; ++i) QZLogError("%s", makeLine(i).message.c_str());

    ASSERT_GE(created_.paths().size(), 3u);
    EXPECT_FALSE(deleted_.paths().empty());
    // With a limit of 2, a callback never sees more than the new file plus the two kept ones.
    for (size_t n : seenCounts) EXPECT_LE(n, 3u);
    std::string current = readFile(logger->currentLogFilePath());
    // The QZLog macros tag lines "push", so the callbacks' own lines and the loop's lines show
    // that tag.
    EXPECT_NE(current.find("[push]"), std::string::npos);
}

TEST_F(TRVFileLoggerTest, LoweringTheLimitDeletesOldestThroughTheCallback) {
    // With a limit of 0 the four files made directly all stay, as the later checks show.
    auto logger = makeLogger(0, 1 << 20);
    std::vector<std::string> made;
    for (int i = 0; i < 4; ++i) made.push_back(*manager_->createNewLogFile());
    // Lowering the limit prunes at once: here the two oldest go through the deletion callback.
    manager_->setMaximumNumberOfLogFiles(2);

    EXPECT_EQ(deleted_.paths(), (std::vector<std::string>{made[0], made[1]}));
    EXPECT_EQ(manager_->sortedLogFilePaths(), (std::vector<std::string>{made[2], made[3]}));
}

TEST_F(TRVFileLoggerTest, StartsANewFileWhenThePeriodEndsOrTheFileVanished) {
    auto logger = makeLogger(5, 1 << 20);
    logger->logMessage(makeLine(0));
    ASSERT_EQ(created_.paths().size(), 1u);

    // The logger must notice the file has gone and create a new one on the next message.
    fs::remove(created_.paths()[0]);  // e.g. uploaded and cleaned up
    logger->logMessage(makeLine(1));
    ASSERT_EQ(created_.paths().size(), 2u);
    EXPECT_NE(readFile(created_.paths()[1]).find("line 1 "), std::string::npos);

    // Within the period the file is kept (a period that no slow machine can overrun here).
    logger->setRollingFrequency(60);
    logger->logMessage(makeLine(2));
    EXPECT_EQ(created_.paths().size(), 2u);
    // A 0.02-second period, so 20 ms, is overrun by the 30 ms sleep, and the next message starts a
    // third file.
    logger->setRollingFrequency(0.02);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the period itself is what we wait for
    logger->logMessage(makeLine(3));
    EXPECT_EQ(created_.paths().size(), 3u);
}

TEST_F(TRVFileLoggerTest, LoggersSharingAFolderNeverPruneEachOthersCurrentFile) {
    // Three loggers in one folder that keeps two files: the one rolling by size prunes only
    // closed files, never the files the other two are still writing.
    std::vector<std::shared_ptr<TRVFileLogger>> loggers;
    std::vector<std::unique_ptr<Recorder>> made;
    // Only the first logger rolls by size, at 600 bytes; the other two have 1 MiB and stay on one
    // file for the whole test.
    for (uint64_t maxSize : {600u, 1u << 20, 1u << 20}) {
        auto manager = std::make_shared<TRVLogFileManager>(dir_);
        manager->setMaximumNumberOfLogFiles(2);
        auto logger = std::make_shared<TRVFileLogger>(manager);
        logger->setPrefix(kPrefix);
        logger->setMaximumFileSize(maxSize);
        made.push_back(std::make_unique<Recorder>());
        // A raw pointer into made is safe to capture because each unique_ptr keeps its Recorder at
        // a fixed address while the vector grows.
        logger->setFileCreatedCallback([recorder = made.back().get()](const std::string& p) { recorder->add(p); });
        loggers.push_back(logger);
    }
    for (int i = 0; i < 30; ++i) {
        for (const auto& logger : loggers) logger->logMessage(makeLine(i));
    }

    EXPECT_GT(made[0]->paths().size(), 3u) << "the first logger rolled by size";
    for (size_t i = 1; i < loggers.size(); ++i) {
        EXPECT_EQ(made[i]->paths().size(), 1u) << "logger " << i << " lost its file to another's pruning";
        EXPECT_NE(readFile(loggers[i]->currentLogFilePath()).find("line 29 "), std::string::npos);
    }
    auto kept = loggers[0]->logFileManager()->sortedLogFilePaths();
    std::vector<std::string> current;
    for (const auto& logger : loggers) current.push_back(logger->currentLogFilePath());
    std::sort(current.begin(), current.end());
    // The limit is 2 yet three files remain: each logger's open file is kept and only closed files
    // beyond the limit go. The manager's list matches the current paths sorted by name.
    EXPECT_EQ(kept, current) << "closed files beyond the limit went";
}

TEST_F(TRVFileLoggerTest, RegisteredLoggerWritesFormattedLines) {
    auto logger = makeLogger(5, 1 << 20);
    TRVLogger::addLogger(logger, 15);
    QZLogInfo("hello %d", 42);
    TRVLogger::flush();
    std::string text = readFile(logger->currentLogFilePath());
    // A formatted line carries the flag letter, the tag and the source file's base name and line,
    // then "| " and the message.
    EXPECT_NE(text.find("[I] [push] TRVFileLoggerTest.cpp:"), std::string::npos) << text;
    EXPECT_NE(text.find("| hello 42\n"), std::string::npos) << text;
}

}  // namespace
