#pragma once
// Settings that outlive the process.

#include <cstdint>

class QZDataSetting {
public:
    // The log-upload rule of the last dispatch answer (1: the logs of this run are to be
    // uploaded by the next capture object); 0 until first set.
    static int64_t uploadLogTag();
    static void setUploadLogTag(int64_t tag);
};
