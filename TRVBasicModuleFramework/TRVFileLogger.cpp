/*
 * Routes messages to a rolling file sink and exposes that sink's manager settings through the
 * logger.
 */
#include "TRVBasicModuleFramework/TRVFileLogger.h"

TRVFileLogger::TRVFileLogger(std::shared_ptr<TRVLogFileManager> logFileManager)
    : sink_(std::make_shared<TRVRollingFileSink>(std::move(logFileManager))) {
    if (auto manager = sink_->logFileManager()) {
        // Uses a weak pointer, so the manager's handler keeps no sink alive and does nothing once
        // the sink is gone.
        std::weak_ptr<TRVRollingFileSink> weakSink = sink_;
        manager->setFileDeletedHandler([weakSink](const std::string& path) {
            if (auto sink = weakSink.lock()) sink->reportDeletedFile(path);
        });
    }
    // Calls the base version only, so the sink's own formatter is left as the sink set it up.
    TRVAbstractLogger::setLogFormatter(std::make_shared<TRVLogFormatter>());
}

void TRVFileLogger::logMessage(const TRVLogMessage& message) {
    sink_->log(message.spdlogMessage());
}

void TRVFileLogger::flush() {
    sink_->flush();
}

void TRVFileLogger::setLogFormatter(std::shared_ptr<TRVLogFormatter> formatter) {
    sink_->set_formatter(formatter ? formatter->clone() : nullptr);
    TRVAbstractLogger::setLogFormatter(std::move(formatter));
}

void TRVFileLogger::setPrefix(const std::string& prefix) {
    if (auto manager = sink_->logFileManager()) manager->setPrefix(prefix);
}
