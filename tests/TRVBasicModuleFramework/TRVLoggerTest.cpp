/*
 * Tests the global TRVLogger registry: each registered logger has a flag mask, lines go through a
 * queue that flush drains, and errors are written at once on the caller's thread. RecordingLogger
 * stores every message it gets, under a lock, for inspection. StuckLogger blocks every write until
 * released, so the queue fills. The fixture clears the registry before each test and flushes and
 * clears it after, so no logger sees another test's lines.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "TRVBasicModuleFramework/TRVAbstractLogger.h"
#include "TRVBasicModuleFramework/TRVConsoleLogger.h"
#include "TRVBasicModuleFramework/TRVLogger.h"

namespace {

class RecordingLogger : public TRVAbstractLogger {
public:
    void logMessage(const TRVLogMessage& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(message);
    }
    std::vector<TRVLogMessage> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Gives the distinct flags among the lines received, so each logger's mask can be compared as
    // a set.
    std::set<uint32_t> flags() const {
        std::set<uint32_t> flags;
        for (const auto& line : lines()) flags.insert(line.flag);
        return flags;
    }

private:
    mutable std::mutex mutex_;
    std::vector<TRVLogMessage> lines_;
};

// Blocks in every write until released, like a sink stuck on a full disk.
class StuckLogger : public TRVAbstractLogger {
public:
    // All calls wait on the same shared future, so after release every blocked and later call goes
    // through.
    void logMessage(const TRVLogMessage&) override {
        released_.wait();
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
    }
    void release() { release_.set_value(); }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

private:
    std::promise<void> release_;
    // Members initialise in declaration order, so release_ must stay declared above this line for
    // get_future to see a built promise.
    std::shared_future<void> released_ = release_.get_future().share();
    mutable std::mutex mutex_;
    size_t count_ = 0;
};

class TRVLoggerTest : public ::testing::Test {
protected:
    void SetUp() override { TRVLogger::removeAllLoggers(); }
    void TearDown() override {
        TRVLogger::flush();
        TRVLogger::removeAllLoggers();
    }
    // Logs one line of each flag: error 1, warning 2, info 4 and debug 8.
    static void logAllFlags() {
        QZLogError("error %d", 1);
        QZLogWarn("warn %s", "two");
        QZLogInfo("info");
        QZLogDebug("debug %.1f", 4.0);
    }
};

TEST_F(TRVLoggerTest, EachLoggerGetsOnlyTheFlagsOfItsMask) {
    struct Case {
        uint32_t mask;
        std::set<uint32_t> expected;
    };
    // Mask 0 receives nothing, and TRVLogLevelAll receives the same four flags as 15.
    const std::vector<Case> cases = {
        {0, {}},
        {TRVLogFlagError, {1}},
        {TRVLogFlagWarning | TRVLogFlagInfo, {2, 4}},
        {15, {1, 2, 4, 8}},
        {TRVLogLevelAll, {1, 2, 4, 8}},
    };
    std::vector<std::shared_ptr<RecordingLogger>> loggers;
    for (const auto& c : cases) {
        loggers.push_back(std::make_shared<RecordingLogger>());
        TRVLogger::addLogger(loggers.back(), c.mask);
    }
    logAllFlags();
    // The caller's own mask gates the line before any logger sees it.
    TRVLogger::log(true, TRVLogFlagError, TRVLogFlagInfo, 0, __FILE__, __func__, __LINE__, "push", "gated");
    TRVLogger::flush();

    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(loggers[i]->flags(), cases[i].expected) << "mask " << cases[i].mask;
        for (const auto& line : loggers[i]->lines()) EXPECT_NE(line.message, "gated");
    }
}

TEST_F(TRVLoggerTest, LineCarriesFormattedTextAndOrigin) {
    auto logger = std::make_shared<RecordingLogger>();
    TRVLogger::addLogger(logger, 15);
    // Records the line number of the QZLogWarn call below.
    const int line = __LINE__ + 1;
    QZLogWarn("%s:%d 中文", "host", 1935);
    TRVLogger::log(false, 15, TRVLogFlagError, 7, "a/b/File.cpp", "fn", 3, "other", "%s", std::string(3000, 'x').c_str());
    TRVLogger::flush();

    auto lines = logger->lines();
    ASSERT_EQ(lines.size(), 2u);
    // The error may be written at once, ahead of the queued warning, so each line is picked by its
    // flag rather than its position.
    const auto& warn = lines[0].flag == TRVLogFlagWarning ? lines[0] : lines[1];
    const auto& error = lines[0].flag == TRVLogFlagError ? lines[0] : lines[1];
    EXPECT_EQ(warn.message, "host:1935 中文");
    EXPECT_EQ(warn.tag, "push");
    EXPECT_EQ(warn.context, 0);
    EXPECT_EQ(warn.line, line);
    EXPECT_NE(warn.file.find("TRVLoggerTest.cpp"), std::string::npos);
    // gtest runs each test body as a method named TestBody, which is the function the macro
    // records.
    EXPECT_EQ(warn.function, "TestBody");
    EXPECT_EQ(error.message, std::string(3000, 'x'));  // longer than the small buffer
    EXPECT_EQ(error.tag, "other");
    EXPECT_EQ(error.context, 7);
}

TEST_F(TRVLoggerTest, RegistryAddsChangesAndRemovesLoggers) {
    auto a = std::make_shared<RecordingLogger>();
    auto b = std::make_shared<RecordingLogger>();
    // setLevel returns false for a logger that was never added.
    EXPECT_FALSE(TRVLogger::setLevel(a, 15));  // not registered yet
    TRVLogger::addLogger(a, TRVLogFlagError);
    TRVLogger::addLogger(b, 15);
    TRVLogger::addLogger(a, TRVLogFlagError | TRVLogFlagWarning);  // re-adding only changes the mask

    // Loggers are listed in the order they were first added. a's mask is now 3, the error and
    // warning flags.
    auto all = TRVLogger::allLoggersWithLevel();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].first, a);
    EXPECT_EQ(all[0].second, 3u);
    EXPECT_EQ(TRVLogger::allLoggers().size(), 2u);

    EXPECT_TRUE(TRVLogger::setLevel(a, TRVLogFlagDebug));
    logAllFlags();
    TRVLogger::flush();
    EXPECT_EQ(a->flags(), (std::set<uint32_t>{8}));

    TRVLogger::removeLogger(b);
    EXPECT_FALSE(TRVLogger::isRegistered(b));
    EXPECT_TRUE(TRVLogger::isRegistered(a));
    size_t before = b->lines().size();
    logAllFlags();
    TRVLogger::flush();
    EXPECT_EQ(b->lines().size(), before);
    // a's mask has been debug only since setLevel, so it holds exactly the debug line from each of
    // the two logAllFlags calls.
    EXPECT_EQ(a->lines().size(), 2u);
}

TEST_F(TRVLoggerTest, FullQueueDropsLinesInsteadOfBlockingAndErrorsStaySynchronous) {
    auto stuck = std::make_shared<StuckLogger>();
    auto errors = std::make_shared<RecordingLogger>();
    TRVLogger::addLogger(stuck, TRVLogFlagInfo);
    TRVLogger::addLogger(errors, TRVLogFlagError);

    const size_t capacity = TRVLogger::asyncQueueCapacity();
    const uint64_t droppedBefore = TRVLogger::droppedMessageCount();
    // Only info lines reach the stuck logger. The queue holds capacity lines, and exactly the 100
    // beyond it are counted as dropped.
    for (size_t i = 0; i < capacity + 100; ++i) QZLogInfo("line %zu", i);  // returns although nothing drains
    EXPECT_EQ(TRVLogger::droppedMessageCount() - droppedBefore, 100u);

    // Written on the caller's thread, not behind the stuck queue.
    QZLogError("still written");
    // The errors are read with no flush, which shows the error line was written on this thread.
    auto lines = errors->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "still written");

    stuck->release();
    TRVLogger::flush();
    // After release, exactly the capacity lines that were queued are written.
    EXPECT_EQ(stuck->count(), capacity);
}

TEST_F(TRVLoggerTest, SharedConsoleLoggerWritesFormattedLinesToStandardError) {
    auto console = TRVConsoleLogger::sharedInstance();
    // Every call returns the same shared console logger.
    EXPECT_EQ(console, TRVConsoleLogger::sharedInstance());
    console->setLogFormatter(std::make_shared<TRVLogFormatter>());
    console->setColorsEnabled(true);  // a captured stream is no terminal: no escape codes
    TRVLogger::addLogger(console, TRVLogFlagError);

    ::testing::internal::CaptureStderr();
    QZLogError("console %d", 5);
    QZLogInfo("filtered out");
    TRVLogger::flush();
    std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("[E] [push] TRVLoggerTest.cpp:"), std::string::npos) << text;
    EXPECT_NE(text.find("| console 5\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("filtered out"), std::string::npos);
    // 0x1b is the escape byte that starts a colour code.
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

}  // namespace
