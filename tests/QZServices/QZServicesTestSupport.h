#pragma once
// Shared fixture pieces: a private documents folder per test, so user defaults, the log
// database and the log files of one test never meet another's.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Platform/Foundation/NSPathUtilities.h"
#include "Platform/Foundation/NSUserDefaults.h"

namespace trvtest {

class TempDocuments {
public:
    TempDocuments() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qzservices-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path_ = pattern;
        NSSetDocumentsDirectory(path_);
    }
    ~TempDocuments() {
        NSSetDocumentsDirectory({});
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace trvtest
