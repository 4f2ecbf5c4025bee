#pragma once
// Leveled logger of the companion framework. A line carries a tag, a context, the caller's level
// mask and one flag; it reaches every registered logger whose own level mask has the flag's bit.
// Error lines are usually written synchronously; the others go through a bounded queue that drops
// lines rather than block the caller, so logging never stalls the media path.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

// Registry users include the logger kinds they register (TRVConsoleLogger.h, TRVFileLogger.h).
class TRVAbstractLogger;

enum TRVLogFlag : uint32_t {
    TRVLogFlagError = 1,
    TRVLogFlagWarning = 2,
    TRVLogFlagInfo = 4,
    TRVLogFlagDebug = 8,
};

// Level masks (a registered logger receives the flags whose bits are set).
inline constexpr uint32_t TRVLogLevelOff = 0;
inline constexpr uint32_t TRVLogLevelAll = 0xFFFFFFFFu;

class TRVLogger {
public:
    // Formats the line with printf conventions and hands it to every registered logger whose
    // level has `flag`. Nothing happens when `levelMask` lacks `flag`.
    static void log(bool asynchronous, uint32_t levelMask, uint32_t flag, int context, const char* file,
                    const char* function, int line, const char* tag, const char* format, ...)
        __attribute__((format(printf, 9, 10)));

    // ---- registry ----
    static std::vector<std::shared_ptr<TRVAbstractLogger>> allLoggers();
    static std::vector<std::pair<std::shared_ptr<TRVAbstractLogger>, uint32_t>> allLoggersWithLevel();
    // Registers the logger with a level mask; a logger already registered only takes the new mask.
    static void addLogger(const std::shared_ptr<TRVAbstractLogger>& logger, uint32_t levelMask);
    static void removeLogger(const std::shared_ptr<TRVAbstractLogger>& logger);
    static void removeAllLoggers();
    // Changes a registered logger's mask; false when the logger is not registered.
    static bool setLevel(const std::shared_ptr<TRVAbstractLogger>& logger, uint32_t levelMask);
    static bool isRegistered(const std::shared_ptr<TRVAbstractLogger>& logger);

    // Waits until every queued line has been written, then flushes every registered logger.
    static void flush();
    // Lines dropped because the asynchronous queue was full, since the process started.
    static uint64_t droppedMessageCount();
    // Most lines the asynchronous queue holds before it drops.
    static size_t asyncQueueCapacity();
};

// System-wide shorthands: tag "push", mask 15, context 0; errors synchronous, the rest asynchronous.
#define QZLogError(fmt, ...) \
    TRVLogger::log(false, 15, TRVLogFlagError, 0, __FILE__, __func__, __LINE__, "push", fmt, ##__VA_ARGS__)
#define QZLogWarn(fmt, ...) \
    TRVLogger::log(true, 15, TRVLogFlagWarning, 0, __FILE__, __func__, __LINE__, "push", fmt, ##__VA_ARGS__)
#define QZLogInfo(fmt, ...) \
    TRVLogger::log(true, 15, TRVLogFlagInfo, 0, __FILE__, __func__, __LINE__, "push", fmt, ##__VA_ARGS__)
#define QZLogDebug(fmt, ...) \
    TRVLogger::log(true, 15, TRVLogFlagDebug, 0, __FILE__, __func__, __LINE__, "push", fmt, ##__VA_ARGS__)
