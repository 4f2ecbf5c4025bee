/*
 * Implements the sink by formatting each message under one mutex, deciding whether to roll, and
 * writing the line with plain write calls to a file the manager created. File-created and
 * file-deleted events collected during a roll fire only after the mutex is released, using
 * callbacks copied under the lock. Every setter and getter takes the same mutex, so configuration
 * changes never race a write.
 */
#include "TRVBasicModuleFramework/TRVRollingFileSink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <spdlog/pattern_formatter.h>

#include "TRVBasicModuleFramework/TRVLogFormatter.h"

TRVRollingFileSink::TRVRollingFileSink(std::shared_ptr<TRVLogFileManager> manager)
    : manager_(std::move(manager)), formatter_(std::make_unique<TRVLogFormatter>()) {}

TRVRollingFileSink::~TRVRollingFileSink() {
    closeFileLocked();
}

void TRVRollingFileSink::log(const spdlog::details::log_msg& msg) {
    Events events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        // If the manager cannot supply a file, fd_ stays -1 and this line is dropped. The next
        // line tries again, because a closed descriptor always asks for a new file.
        if (needsNewFileLocked(line.size())) openNewFileLocked(events);
        if (fd_ >= 0) {
            const char* data = line.data();
            size_t left = line.size();
            // The loop resumes after partial writes and EINTR; size_ counts only bytes actually
            // written.
            while (left > 0) {
                ssize_t n = ::write(fd_, data, left);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                data += n;
                left -= static_cast<size_t>(n);
                size_ += static_cast<uint64_t>(n);
            }
        }
    }
    fire(events);
}

bool TRVRollingFileSink::needsNewFileLocked(size_t nextLineSize) const {
    if (fd_ < 0) return true;
    // The size_ > 0 test lets a line longer than the limit go into an empty file instead of
    // rolling forever. Example with the 2 MiB default (2,097,152 bytes): size_ 2,097,000 plus a
    // 200-byte line gives 2,097,200, so a new file starts.
    if (size_ > 0 && size_ + nextLineSize > maximumFileSize_) return true;
    if (rollingFrequency_ > 0 &&
        std::chrono::steady_clock::now() - openedAt_ >= std::chrono::duration<double>(rollingFrequency_)) {
        return true;
    }
    // Someone removed the file (an upload, a clean-up): lines written there would be lost.
    struct stat st {};
    return ::fstat(fd_, &st) != 0 || st.st_nlink == 0;
}

void TRVRollingFileSink::openNewFileLocked(Events& events) {
    closeFileLocked();
    auto path = manager_ ? manager_->createNewLogFile() : std::nullopt;
    if (!path) return;
    // There is no O_CREAT, so the file must already exist from createNewLogFile.
    fd_ = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd_ < 0) return;
    TRVLogFileManager::holdWhileWriting(fd_);
    // path_ changes only after a successful open, so after a failed one currentLogFilePath still
    // names the previous file.
    path_ = *path;
    size_ = 0;
    openedAt_ = std::chrono::steady_clock::now();
    events.emplace_back(FileEvent::Created, path_);
    for (auto& deleted : manager_->deleteOldLogFiles()) events.emplace_back(FileEvent::Deleted, std::move(deleted));
}

void TRVRollingFileSink::closeFileLocked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void TRVRollingFileSink::fire(const Events& events) {
    if (events.empty()) return;
    // The copies let a callback log through this sink, or replace a callback, without deadlocking
    // on the non-recursive mutex.
    FileCallback created, deleted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        created = createdCallback_;
        deleted = deletedCallback_;
    }
    for (const auto& [kind, path] : events) {
        const auto& callback = kind == FileEvent::Created ? created : deleted;
        if (callback) callback(path);
    }
}

void TRVRollingFileSink::reportDeletedFile(const std::string& path) {
    fire({{FileEvent::Deleted, path}});
}

void TRVRollingFileSink::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) ::fdatasync(fd_);
}

void TRVRollingFileSink::set_pattern(const std::string& pattern) {
    std::lock_guard<std::mutex> lock(mutex_);
    formatter_ = std::make_unique<spdlog::pattern_formatter>(pattern);
}

void TRVRollingFileSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A null formatter restores the default TRVLogFormatter, so formatter_ is never null.
    formatter_ = formatter ? std::move(formatter) : std::make_unique<TRVLogFormatter>();
}

void TRVRollingFileSink::setMaximumFileSize(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    maximumFileSize_ = bytes;
}

uint64_t TRVRollingFileSink::maximumFileSize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return maximumFileSize_;
}

void TRVRollingFileSink::setRollingFrequency(double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    rollingFrequency_ = seconds;
}

double TRVRollingFileSink::rollingFrequency() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rollingFrequency_;
}

void TRVRollingFileSink::setFileCreatedCallback(FileCallback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    createdCallback_ = std::move(callback);
}

void TRVRollingFileSink::setFileDeletedCallback(FileCallback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    deletedCallback_ = std::move(callback);
}

std::string TRVRollingFileSink::currentLogFilePath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
}
