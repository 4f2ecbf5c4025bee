#pragma once
// A custom-data item as the SEI manager schedules it: the application's item plus its identity
// and its sending schedule.

#include <cstdint>
#include <string>

#include "QZCommon/QZCustomDataObject.h"

class TRVSEICustomData : public QZCustomDataObject {
public:
    uint64_t uniqueidTime = 0;   // identity time given at queueing
    std::string sessionid;       // session identifier given at queueing
    int64_t sendCites = 0;       // frames the item has gone into
    int64_t sendDistance = 0;    // frames counted since its last send
    bool isFirstSend = false;    // the next frame is its first
    bool isNeedSend = false;     // it goes into the current frame
};
