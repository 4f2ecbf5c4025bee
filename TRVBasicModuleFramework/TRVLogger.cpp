/*
 * Keeps a process-wide registry of loggers with per-logger level masks and delivers each line to
 * the matching ones, on the caller's thread or through one log queue. log filters by the caller's
 * mask, snapshots the matching loggers under the registry mutex and formats the text once. It then
 * writes directly, or reserves one of kAsyncQueueCapacity slots and queues the write. flush waits
 * on the queue and then flushes the loggers registered at that moment.
 */
#include "TRVBasicModuleFramework/TRVLogger.h"

#include "Platform/CoreFoundation/Immortal.h"

#include "TRVBasicModuleFramework/TRVAbstractLogger.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>

#include <spdlog/details/os.h>

#include "Platform/Dispatch/Dispatch.h"

namespace {

// Enough for bursts; beyond it lines are dropped so that no caller ever waits for the writers.
constexpr size_t kAsyncQueueCapacity = 4096;

// One registry entry; addLogger keeps at most one entry per logger object.
struct Registration {
    std::shared_ptr<TRVAbstractLogger> logger;
    uint32_t levelMask;
};

struct LoggerState {
    std::mutex mutex;
    std::vector<Registration> loggers;
    dispatch_queue_t queue = dispatch_queue_create("com.zembrix.trv.logQueue");
    // Raised before queueing and lowered after the queued write, so it bounds the writes waiting
    // on the queue.
    std::atomic<size_t> pending{0};
    std::atomic<uint64_t> dropped{0};
};

// Never destroyed: objects torn down while the process exits may still log.
LoggerState* loggerState() {
    static Immortal<LoggerState> state;
    return state.get();
}

// Formats into a 512-byte stack buffer first. The va_list is copied because a list can be walked
// only once and a longer text needs a second pass. A 700-character result reports 700, so a
// 701-byte string is formatted with the original list and trimmed of its terminator. An encoding
// error returns the format text itself, unformatted.
std::string formatText(const char* format, va_list args) {
    if (!format) return {};
    char small[512];
    va_list copy;
    va_copy(copy, args);
    int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (needed < 0) return format;
    if (static_cast<size_t>(needed) < sizeof small) return std::string(small, static_cast<size_t>(needed));
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(needed));
    return text;
}

}  // namespace

void TRVLogger::log(bool asynchronous, uint32_t levelMask, uint32_t flag, int context, const char* file,
                    const char* function, int line, const char* tag, const char* format, ...) {
    // Checked before the registry lock or any formatting, so a disabled level costs one test.
    if ((levelMask & flag) == 0) return;
    LoggerState* state = loggerState();

    // The copied shared pointers keep each target alive for the write, even if it is removed
    // meanwhile. The write runs outside the lock, so a logger may use the registry from
    // logMessage.
    std::vector<std::shared_ptr<TRVAbstractLogger>> targets;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        for (const auto& r : state->loggers) {
            if (r.levelMask & flag) targets.push_back(r.logger);
        }
    }
    // With no listener the text is never formatted.
    if (targets.empty()) return;

    TRVLogMessage message;
    va_list args;
    va_start(args, format);
    message.message = formatText(format, args);
    va_end(args);
    message.flag = flag;
    message.context = context;
    message.file = file ? file : "";
    message.function = function ? function : "";
    message.line = line;
    message.tag = tag ? tag : "";
    message.timestamp = std::chrono::system_clock::now();
    message.threadID = spdlog::details::os::thread_id();

    // A synchronous line is written on the caller's thread at once, so it may reach a logger
    // before asynchronous lines logged earlier that are still queued.
    if (!asynchronous) {
        for (const auto& logger : targets) logger->logMessage(message);
        return;
    }
    // fetch_add returns the count before this line. With 4096 writes already waiting, the slot is
    // given back and the line is counted as dropped.
    if (state->pending.fetch_add(1, std::memory_order_acq_rel) >= kAsyncQueueCapacity) {
        state->pending.fetch_sub(1, std::memory_order_acq_rel);
        state->dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The queued task owns the message and the targets; the slot is released only after every
    // target has written.
    dispatch_async(state->queue, [state, message = std::move(message), targets = std::move(targets)] {
        for (const auto& logger : targets) logger->logMessage(message);
        state->pending.fetch_sub(1, std::memory_order_acq_rel);
    });
}

std::vector<std::shared_ptr<TRVAbstractLogger>> TRVLogger::allLoggers() {
    LoggerState* state = loggerState();
    std::lock_guard<std::mutex> lock(state->mutex);
    std::vector<std::shared_ptr<TRVAbstractLogger>> all;
    for (const auto& r : state->loggers) all.push_back(r.logger);
    return all;
}

std::vector<std::pair<std::shared_ptr<TRVAbstractLogger>, uint32_t>> TRVLogger::allLoggersWithLevel() {
    LoggerState* state = loggerState();
    std::lock_guard<std::mutex> lock(state->mutex);
    std::vector<std::pair<std::shared_ptr<TRVAbstractLogger>, uint32_t>> all;
    for (const auto& r : state->loggers) all.emplace_back(r.logger, r.levelMask);
    return all;
}

// A null logger is ignored; a registered logger only takes the new mask and keeps its place in
// delivery order.
void TRVLogger::addLogger(const std::shared_ptr<TRVAbstractLogger>& logger, uint32_t levelMask) {
    if (!logger) return;
    LoggerState* state = loggerState();
    std::lock_guard<std::mutex> lock(state->mutex);
    for (auto& r : state->loggers) {
        if (r.logger == logger) {
            r.levelMask = levelMask;
            return;
        }
    }
    state->loggers.push_back({logger, levelMask});
}

void TRVLogger::removeLogger(const std::shared_ptr<TRVAbstractLogger>& logger) {
    LoggerState* state = loggerState();
    std::lock_guard<std::mutex> lock(state->mutex);
    // Lines already snapshotted or queued still reach a removed logger.
    std::erase_if(state->loggers, [&](const Registration& r) { return r.logger == logger; });
}

void TRVLogger::removeAllLoggers() {
    LoggerState* state = loggerState();
    std::lock_guard<std::mutex> lock(state->mutex);
    state->loggers.clear();
}

bool TRVLogger::setLevel(const std::shared_ptr<TRVAbstractLogger>& logger, uint32_t levelMask) {
    LoggerState* state = loggerState();
    std::lock_guard<std::mutex> lock(state->mutex);
    for (auto& r : state->loggers) {
        if (r.logger == logger) {
            r.levelMask = levelMask;
            return true;
        }
    }
    return false;
}

bool TRVLogger::isRegistered(const std::shared_ptr<TRVAbstractLogger>& logger) {
    LoggerState* state = loggerState();
    std::lock_guard<std::mutex> lock(state->mutex);
    return std::any_of(state->loggers.begin(), state->loggers.end(),
                       [&](const Registration& r) { return r.logger == logger; });
}

void TRVLogger::flush() {
    LoggerState* state = loggerState();
    // The empty block returns once the log queue reaches it, so writes queued before this call
    // have run; lines logged during the flush are not waited for.
    dispatch_sync(state->queue, [] {});
    for (const auto& logger : allLoggers()) logger->flush();
}

uint64_t TRVLogger::droppedMessageCount() {
    return loggerState()->dropped.load(std::memory_order_relaxed);
}

size_t TRVLogger::asyncQueueCapacity() {
    return kAsyncQueueCapacity;
}
