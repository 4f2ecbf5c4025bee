#pragma once
// The shared console logger: writes lines to standard error, coloured by level when colours are on
// and the stream is a terminal.

#include <atomic>
#include <memory>

#include <spdlog/sinks/ansicolor_sink.h>

#include "TRVBasicModuleFramework/TRVAbstractLogger.h"

class TRVConsoleLogger : public TRVAbstractLogger {
public:
    static std::shared_ptr<TRVConsoleLogger> sharedInstance();

    TRVConsoleLogger();
    void logMessage(const TRVLogMessage& message) override;
    void flush() override;
    void setLogFormatter(std::shared_ptr<TRVLogFormatter> formatter) override;

    void setColorsEnabled(bool enabled);
    bool colorsEnabled() const { return colorsEnabled_.load(); }

private:
    std::shared_ptr<spdlog::sinks::ansicolor_stderr_sink_mt> sink_;
    std::atomic<bool> colorsEnabled_{false};
};
