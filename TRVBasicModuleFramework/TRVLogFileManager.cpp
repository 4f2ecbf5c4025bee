/*
 * Keeps a folder of rolling log files: each new file gets a unique, time-ordered name, and the
 * oldest prefixed files are pruned down to a limit. All mutable state sits behind one mutex; the
 * Locked helpers expect it held, so each public call locks once and then lists, creates or prunes.
 * Pruning skips the file this manager created last and any file another descriptor holds under a
 * shared flock, which is how writers in other managers or processes protect their current file.
 * Deleted paths reach the deleted handler only from setMaximumNumberOfLogFiles, after the lock is
 * released.
 */
#include "TRVBasicModuleFramework/TRVLogFileManager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "Platform/Foundation/NSPathUtilities.h"

namespace fs = std::filesystem;

// The folder is created here and again before each new file, so a folder removed while running is
// made anew.
TRVLogFileManager::TRVLogFileManager(std::string logsDirectory) : logsDirectory_(std::move(logsDirectory)) {
    NSCreatePrivateDirectories(logsDirectory_);
}

std::string TRVLogFileManager::prefix() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return prefix_;
}

void TRVLogFileManager::setPrefix(std::string prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    prefix_ = std::move(prefix);
}

size_t TRVLogFileManager::maximumNumberOfLogFiles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return maximumNumberOfLogFiles_;
}

void TRVLogFileManager::setMaximumNumberOfLogFiles(size_t count) {
    std::vector<std::string> deleted;
    FileCallback handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        maximumNumberOfLogFiles_ = count;
        // Lowering the limit prunes at once; raising it or setting 0 deletes nothing.
        deleted = deleteOldLogFilesLocked();
        // The handler is copied under the lock and called after it is released, so a handler may
        // call back into this manager without deadlocking on the non-recursive mutex.
        handler = deletedHandler_;
    }
    if (handler) {
        for (const auto& path : deleted) handler(path);
    }
}

void TRVLogFileManager::setFileDeletedHandler(FileCallback handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    deletedHandler_ = std::move(handler);
}

std::vector<std::string> TRVLogFileManager::sortedLogFilePaths() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sortedLogFilePathsLocked();
}

// Expects mutex_ held. Lists regular files whose names start with the prefix (an empty prefix
// matches every file) and sorts them by name. The stamp fields are fixed-width and zero-padded, so
// name order is creation order: ..._12-00-00-123_000, then ..._12-00-00-123_001, then
// ..._12-00-01-000_000. A folder that cannot be read gives the files listed before the error, or
// none.
std::vector<std::string> TRVLogFileManager::sortedLogFilePathsLocked() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(logsDirectory_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (!it->is_regular_file(typeError)) continue;
        std::string name = it->path().filename().string();
        if (name.compare(0, prefix_.size(), prefix_) == 0) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> paths;
    paths.reserve(names.size());
    for (const auto& name : names) paths.push_back((fs::path(logsDirectory_) / name).string());
    return paths;
}

std::optional<std::string> TRVLogFileManager::createNewLogFile() {
    std::lock_guard<std::mutex> lock(mutex_);
    NSCreatePrivateDirectories(logsDirectory_);

    using namespace std::chrono;
    auto now = system_clock::now().time_since_epoch();
    std::time_t seconds = duration_cast<std::chrono::seconds>(now).count();
    // Milliseconds within the second: a count of 5123 ms gives 5 seconds and 123 ms.
    int millis = static_cast<int>(duration_cast<milliseconds>(now).count() % 1000);
    std::tm utc{};
    // UTC, not local time, so a change of time zone cannot reorder names.
    gmtime_r(&seconds, &utc);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d_%02d-%02d-%02d-%03d", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);

    // Names only move forward, so a deleted file's name never comes back and names sort by age
    // even when the clock steps back.
    std::string name = stamp;
    int sequence = 0;
    // A stamp not later than the last one, from two files in the same millisecond or a clock
    // stepped back, reuses the last stamp with the next sequence. A last stamp of ...-123 with
    // sequence 0 makes the next file ...-123_001. A prefix change does not reset this.
    if (name <= lastStamp_) {
        name = lastStamp_;
        sequence = lastSequence_ + 1;
    }
    // Sequences run 000 to 999; when the last file already used 999 under a reused stamp, the loop
    // is skipped and no file is made.
    for (; sequence < 1000; ++sequence) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, "_%03d.log", sequence);
        std::string path = (fs::path(logsDirectory_) / (prefix_ + name + suffix)).string();
        // Logs name push addresses and devices: the user's only.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // O_EXCL makes creation fail with EEXIST when the name is taken, for example by another
        // manager on the same folder. EEXIST tries the next sequence; any other error gives up.
        if (fd >= 0) {
            ::close(fd);
            // Remembered so that pruning never deletes the file just handed out, even before its
            // writer has locked it.
            newestFile_ = path;
            lastStamp_ = name;
            lastSequence_ = sequence;
            return path;
        }
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

// Opens its own descriptor and tries an exclusive lock without waiting. flock locks belong to the
// open file description, so a shared lock held on any other descriptor, in this process or
// another, makes the attempt fail with EWOULDBLOCK. A file that cannot be opened, including a
// symbolic link refused by O_NOFOLLOW, counts as not being written.
bool TRVLogFileManager::isBeingWritten(const std::string& path) {
    // Non-blocking: a FIFO put in the logs folder must not hang the check.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    // A writer holds a shared lock on its file for as long as it has it open.
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// Takes a shared flock without waiting; it lasts until the descriptor and any duplicate of it are
// closed. Shared locks from several writers do not exclude each other; only the exclusive probe in
// isBeingWritten is refused. The result is not checked.
void TRVLogFileManager::holdWhileWriting(int fd) {
    ::flock(fd, LOCK_SH | LOCK_NB);
}

std::vector<std::string> TRVLogFileManager::deleteOldLogFiles() {
    std::lock_guard<std::mutex> lock(mutex_);
    return deleteOldLogFilesLocked();
}

// Expects mutex_ held. A limit of 0 disables pruning. Deletion walks from the oldest until the
// excess is used up. With a limit of 5 and 7 files the excess is 2; if the oldest is being written
// it is skipped, and the second and third oldest go, leaving 5 files. Skipped files do not use up
// the excess, so kept files can leave the folder over the limit. A removal that fails still lowers
// the excess and is not reported.
std::vector<std::string> TRVLogFileManager::deleteOldLogFilesLocked() {
    std::vector<std::string> deleted;
    if (maximumNumberOfLogFiles_ == 0) return deleted;
    auto paths = sortedLogFilePathsLocked();
    size_t excess = paths.size() > maximumNumberOfLogFiles_ ? paths.size() - maximumNumberOfLogFiles_ : 0;
    for (const auto& path : paths) {
        if (excess == 0) break;
        // Another logger's current file stays: deleting it only makes that logger start another
        // file here, which pushes out the next one, round and round.
        if (path == newestFile_ || isBeingWritten(path)) continue;
        std::error_code ec;
        if (fs::remove(path, ec)) deleted.push_back(path);
        --excess;
    }
    return deleted;
}
