#pragma once
// Records the lines that reach the leveled logger while it is alive.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TRVBasicModuleFramework/TRVAbstractLogger.h"
#include "TRVBasicModuleFramework/TRVLogMessage.h"
#include "TRVBasicModuleFramework/TRVLogger.h"

class RecordingLogger final : public TRVAbstractLogger {
public:
    void logMessage(const TRVLogMessage& message) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(message);
    }
    std::vector<TRVLogMessage> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<TRVLogMessage> lines_;
};

class LogCapture {
public:
    LogCapture() : logger_(std::make_shared<RecordingLogger>()) { TRVLogger::addLogger(logger_, TRVLogLevelAll); }
    ~LogCapture() { TRVLogger::removeLogger(logger_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Texts of the "push" lines carrying `flag`, after the asynchronous ones have been written.
    std::vector<std::string> messages(uint32_t flag) const {
        TRVLogger::flush();
        std::vector<std::string> out;
        for (const auto& line : logger_->lines()) {
            if (line.flag == flag && line.tag == "push") out.push_back(line.message);
        }
        return out;
    }

private:
    std::shared_ptr<RecordingLogger> logger_;
};
