#pragma once
// The folder of the rolling log files. Files are named once, from the prefix, a UTC time stamp and a
// sequence number ("<prefix>2024-05-01_12-00-00-123_000.log"), so names sort by age and never change.
// At most `maximumNumberOfLogFiles` prefixed files are kept; the oldest go first, but a file a
// logger is still writing is kept even beyond the limit (several loggers may share the folder).

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class TRVLogFileManager {
public:
    using FileCallback = std::function<void(const std::string& fullPath)>;

    // The folder (with its parents) is created when missing.
    explicit TRVLogFileManager(std::string logsDirectory);

    const std::string& logsDirectory() const { return logsDirectory_; }

    std::string prefix() const;
    void setPrefix(std::string prefix);

    size_t maximumNumberOfLogFiles() const;
    // 0 keeps every file. A smaller limit deletes the oldest files at once.
    void setMaximumNumberOfLogFiles(size_t count);

    // Full paths of the prefixed files, oldest first.
    std::vector<std::string> sortedLogFilePaths() const;

    // Creates a new empty file with a name used by no other file; none when the folder is unusable.
    std::optional<std::string> createNewLogFile();
    // Deletes the oldest prefixed files beyond the limit, never the newest file made here nor a
    // file a logger is writing, and answers the deleted paths. Does not call the deleted handler
    // (the caller reports them).
    std::vector<std::string> deleteOldLogFiles();

    // Marks the file open at `fd` as being written until that descriptor is closed; any logger
    // of any manager then leaves it when pruning.
    static void holdWhileWriting(int fd);
    static bool isBeingWritten(const std::string& path);

    // Called with each file deleted by setMaximumNumberOfLogFiles (outside the manager's lock).
    void setFileDeletedHandler(FileCallback handler);

private:
    std::vector<std::string> deleteOldLogFilesLocked();
    std::vector<std::string> sortedLogFilePathsLocked() const;

    const std::string logsDirectory_;
    mutable std::mutex mutex_;
    std::string prefix_ = "log_";
    size_t maximumNumberOfLogFiles_ = 5;
    std::string newestFile_;
    std::string lastStamp_;
    int lastSequence_ = 0;
    FileCallback deletedHandler_;
};
