#pragma once
// A folder holding one path of each kind a user can name where the library reads a file: missing,
// a directory, a FIFO with no writer, a character device that never ends, a link to a good file,
// a sparse file one byte over a size bound, an empty file and a good file.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace trvtest {

struct PathKind {
    std::string name;
    std::filesystem::path path;
    bool readable;  // only the good file, the link to it and the empty file
};

class PathKinds {
public:
    // `good` is the content of the good file; `bound` the size limit the too-large file passes by one.
    PathKinds(const std::vector<uint8_t>& good, uint64_t bound) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "trv-paths-XXXXXX").string();
        if (char* p = ::mkdtemp(tmpl.data())) dir_ = p;
        const auto at = [&](const char* n) { return dir_ / n; };
        std::filesystem::create_directory(at("folder"));
        ::mkfifo(at("fifo").c_str(), 0600);
        std::ofstream(at("good"), std::ios::binary)
            .write(reinterpret_cast<const char*>(good.data()), static_cast<std::streamsize>(good.size()));
        std::filesystem::create_symlink(at("good"), at("link"));
        std::ofstream(at("empty"), std::ios::binary).flush();
        std::ofstream(at("huge"), std::ios::binary).flush();
        std::filesystem::resize_file(at("huge"), bound + 1);  // sparse: costs no disk
        kinds_ = {{"missing", at("missing"), false}, {"directory", at("folder"), false},
                  {"fifo", at("fifo"), false},       {"device", "/dev/zero", false},
                  {"link", at("link"), true},        {"too-large", at("huge"), false},
                  {"empty", at("empty"), true},      {"good", at("good"), true}};
    }
    ~PathKinds() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    PathKinds(const PathKinds&) = delete;
    PathKinds& operator=(const PathKinds&) = delete;

    const std::vector<PathKind>& all() const { return kinds_; }
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::vector<PathKind> kinds_;
};

}  // namespace trvtest
