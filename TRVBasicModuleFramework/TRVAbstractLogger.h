#pragma once
// Base of every logger the leveled logger writes to. Loggers are called from the logging queue and,
// for synchronous lines, from the caller's thread, so an implementation must be thread-safe.

#include <memory>
#include <mutex>

#include "TRVBasicModuleFramework/TRVLogFormatter.h"
#include "TRVBasicModuleFramework/TRVLogMessage.h"

class TRVAbstractLogger {
public:
    virtual ~TRVAbstractLogger() = default;

    virtual void logMessage(const TRVLogMessage& message) = 0;
    virtual void flush() {}

    virtual void setLogFormatter(std::shared_ptr<TRVLogFormatter> formatter);
    std::shared_ptr<TRVLogFormatter> logFormatter() const;

private:
    mutable std::mutex formatterMutex_;
    std::shared_ptr<TRVLogFormatter> formatter_;
};
