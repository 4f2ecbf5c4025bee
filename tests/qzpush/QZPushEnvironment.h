#pragma once
// The environment of the qzpush runs a test starts: the library's data folder inside the build,
// and a temporary folder of this test process's own. qzpush keeps the log of a failed run in the
// temporary folder and cleans the logs of runs that have ended, so tests running side by side
// would otherwise clean away the log another test is about to read.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace trv::test {

class QZPushTemporaryFolder {
public:
    QZPushTemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qzpush-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        ::setenv("TMPDIR", path_.c_str(), 1);
    }
    ~QZPushTemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    QZPushTemporaryFolder(const QZPushTemporaryFolder&) = delete;
    QZPushTemporaryFolder& operator=(const QZPushTemporaryFolder&) = delete;

private:
    std::filesystem::path path_;
};

inline void UseQzpushEnvironment() {
    ::setenv("XDG_DATA_HOME", QZPUSH_DATA_HOME, 1);
    static const QZPushTemporaryFolder folder;
}

}  // namespace trv::test
