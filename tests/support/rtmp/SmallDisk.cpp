/*
 * Creates a fresh temporary folder and mounts a tmpfs limited to the given byte count on it; a
 * failure leaves its message in error_ with mounted_ false, and the destructor undoes whatever
 * step succeeded.
 */
#include "tests/support/rtmp/SmallDisk.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace trv::test {

SmallDisk::SmallDisk(size_t bytes)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "smalldisk-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the created folder's name.
    if (!mkdtemp(pattern.data())) {
        error_ = std::string("no temporary folder: ") + std::strerror(errno);
        return;
    }
    folder_ = pattern;
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        error_ = std::string("mount -t tmpfs -o ") + options + " failed: " + std::strerror(errno);
        return;
    }
    mounted_ = true;
}

SmallDisk::~SmallDisk()
{
    // Detached: a process still holding a file there (a killed child's) cannot keep it mounted.
    if (mounted_)
        ::umount2(folder_.c_str(), MNT_DETACH);
    std::error_code ignored;
    // The folder is removed even when mounting failed; errors are ignored.
    if (!folder_.empty())
        std::filesystem::remove_all(folder_, ignored);
}

} // namespace trv::test
