#pragma once
// One row of the log-file table: a recorded log file and what was known when it was recorded.

#include <cstdint>
#include <string>

struct LogFileInfo {
    std::string sdkInfo;    // device and SDK description, double quotes removed
    std::string sourceUrl;  // push address current when the file was recorded (or set later)
    std::string sdkLog;     // the file's name (last path component); identifies the row
    int64_t status = 0;     // 0 recorded, 1 uploaded
    std::string createTime; // local time of recording, "yyyy-MM-dd HH:mm:ss"
};
