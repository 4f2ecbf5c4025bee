/*
 * Resolves the application-data folder. A process-wide override kept behind a mutex wins;
 * otherwise the choice falls to XDG_DATA_HOME, then the home folder, then a per-user folder in the
 * temp directory. The result is created with owner-only permissions on every lookup.
 */
#include "Platform/Foundation/NSPathUtilities.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace {

std::mutex& directoryMutex() {
    static std::mutex m;
    return m;
}

std::filesystem::path& directoryOverride() {
    static std::filesystem::path p;
    return p;
}

std::filesystem::path homeDirectory() {
    // HOME counts only when it is absolute; otherwise the password-database entry for the real
    // user id is read.
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
        result->pw_dir[0] == '/')
        return result->pw_dir;
    return {};
}

std::filesystem::path defaultDirectory() {
    // Relative XDG paths are to be ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        return std::filesystem::path(xdg) / "TRVLiveStreaming";
    auto home = homeDirectory();
    if (!home.empty()) return home / ".local" / "share" / "TRVLiveStreaming";
    // The last resort when there is no usable home: user id 1000, for example, gets
    // TRVLiveStreaming-1000 under the temp folder.
    return std::filesystem::temp_directory_path() / ("TRVLiveStreaming-" + std::to_string(getuid()));
}

}  // namespace

bool NSCreatePrivateDirectories(const std::filesystem::path& dir) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return true;
    // Parents are made first. The recursion ends at the root, which is its own parent, or at the
    // first component of a relative path.
    if (dir.has_parent_path() && dir.parent_path() != dir) NSCreatePrivateDirectories(dir.parent_path());
    // The second test keeps success when mkdir failed because the folder was created meanwhile.
    return ::mkdir(dir.c_str(), 0700) == 0 || std::filesystem::is_directory(dir, ec);
}

std::filesystem::path NSDocumentsDirectory() {
    std::filesystem::path dir;
    {
        std::lock_guard<std::mutex> lock(directoryMutex());
        dir = directoryOverride();
    }
    if (dir.empty()) dir = defaultDirectory();
    NSCreatePrivateDirectories(dir);
    return dir;
}

void NSSetDocumentsDirectory(const std::filesystem::path& directory) {
    std::error_code ec;
    // A relative path is fixed against the current working directory now, so a later chdir does
    // not move the folder.
    auto dir = directory.empty() ? directory : std::filesystem::absolute(directory, ec);
    if (ec) dir = directory;
    std::lock_guard<std::mutex> lock(directoryMutex());
    directoryOverride() = dir;
}
