#pragma once
// The rolling file logger: lines go to files of a TRVLogFileManager through a TRVRollingFileSink.

#include <cstdint>
#include <memory>
#include <string>

#include "TRVBasicModuleFramework/TRVAbstractLogger.h"
#include "TRVBasicModuleFramework/TRVLogFileManager.h"
#include "TRVBasicModuleFramework/TRVRollingFileSink.h"

class TRVFileLogger : public TRVAbstractLogger {
public:
    using FileCallback = TRVLogFileManager::FileCallback;

    explicit TRVFileLogger(std::shared_ptr<TRVLogFileManager> logFileManager);

    void logMessage(const TRVLogMessage& message) override;
    void flush() override;
    void setLogFormatter(std::shared_ptr<TRVLogFormatter> formatter) override;

    std::shared_ptr<TRVLogFileManager> logFileManager() const { return sink_->logFileManager(); }
    // The file-name prefix, kept by the manager.
    void setPrefix(const std::string& prefix);
    void setMaximumFileSize(uint64_t bytes) { sink_->setMaximumFileSize(bytes); }
    uint64_t maximumFileSize() const { return sink_->maximumFileSize(); }
    void setRollingFrequency(double seconds) { sink_->setRollingFrequency(seconds); }
    double rollingFrequency() const { return sink_->rollingFrequency(); }
    // Called with the full path of each file made or deleted; an empty function removes the callback.
    void setFileCreatedCallback(FileCallback callback) { sink_->setFileCreatedCallback(std::move(callback)); }
    void setFileDeletedCallback(FileCallback callback) { sink_->setFileDeletedCallback(std::move(callback)); }
    std::string currentLogFilePath() const { return sink_->currentLogFilePath(); }

private:
    std::shared_ptr<TRVRollingFileSink> sink_;
};
