#pragma once
// One custom-data item that the application asks to carry in the video stream.

#include <cstdint>
#include <string>

class QZCustomDataObject {
public:
    virtual ~QZCustomDataObject() = default;

    std::string sendConetnt;
    int64_t sendInterval = 0;
    int64_t sendTotalCites = 10;
};
