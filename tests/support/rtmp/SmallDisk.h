#pragma once
// A small tmpfs mounted on a fresh temporary folder for one test (a disk that fills up), unmounted
// and removed when the object goes. Mounting needs root: mounted() is false, with the reason in
// error(), where it is refused.

#include <cstddef>
#include <filesystem>
#include <string>

namespace trv::test {

class SmallDisk {
public:
    explicit SmallDisk(size_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    std::string file(const std::string& name) const { return (folder_ / name).string(); }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string error_;
};

} // namespace trv::test
