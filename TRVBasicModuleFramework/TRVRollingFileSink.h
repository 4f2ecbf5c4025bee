#pragma once
// spdlog sink writing to rolling files made by a TRVLogFileManager. A new file is started on the
// first line, when the next line would pass the maximum size, when the rolling period has passed,
// and when the current file was deleted from outside. Files are never reused or renamed.
// The file-created and file-deleted callbacks run after the sink's lock is released, so they may
// log or query the manager.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/sinks/sink.h>

#include "TRVBasicModuleFramework/TRVLogFileManager.h"

class TRVRollingFileSink : public spdlog::sinks::sink {
public:
    using FileCallback = TRVLogFileManager::FileCallback;
    static constexpr uint64_t kDefaultMaximumFileSize = 2 * 1024 * 1024;
    static constexpr double kDefaultRollingFrequency = 24 * 60 * 60;

    explicit TRVRollingFileSink(std::shared_ptr<TRVLogFileManager> manager);
    ~TRVRollingFileSink() override;
    TRVRollingFileSink(const TRVRollingFileSink&) = delete;
    TRVRollingFileSink& operator=(const TRVRollingFileSink&) = delete;

    void log(const spdlog::details::log_msg& msg) override;
    void flush() override;
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

    const std::shared_ptr<TRVLogFileManager>& logFileManager() const { return manager_; }
    void setMaximumFileSize(uint64_t bytes);
    uint64_t maximumFileSize() const;
    // Seconds a file is written before the next one starts; 0 or less never rolls by time.
    void setRollingFrequency(double seconds);
    double rollingFrequency() const;
    void setFileCreatedCallback(FileCallback callback);
    void setFileDeletedCallback(FileCallback callback);
    // Path of the file being written, empty before the first line.
    std::string currentLogFilePath() const;

    // Reports a file deleted outside a roll (by the manager) through the deleted callback.
    void reportDeletedFile(const std::string& path);

private:
    enum class FileEvent { Created, Deleted };
    using Events = std::vector<std::pair<FileEvent, std::string>>;

    bool needsNewFileLocked(size_t nextLineSize) const;
    void openNewFileLocked(Events& events);
    void closeFileLocked();
    void fire(const Events& events);

    const std::shared_ptr<TRVLogFileManager> manager_;
    mutable std::mutex mutex_;
    std::unique_ptr<spdlog::formatter> formatter_;
    uint64_t maximumFileSize_ = kDefaultMaximumFileSize;
    double rollingFrequency_ = kDefaultRollingFrequency;
    FileCallback createdCallback_;
    FileCallback deletedCallback_;
    int fd_ = -1;
    std::string path_;
    uint64_t size_ = 0;
    std::chrono::steady_clock::time_point openedAt_;
};
