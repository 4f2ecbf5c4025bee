#pragma once
// One second of push statistics as the application receives it: the first seventeen fields of
// the engine's statistics record, with the two send-queue counts the facade adds.

#include <cstdint>

struct QZStatistics;

class QZStatisticsObject {
public:
    uint32_t videoSendFrameRate = 0;
    uint32_t videoSendBitRate = 0;
    uint32_t videoSendWidth = 0;
    uint32_t videoSendHeight = 0;
    uint32_t videoSetFrameRate = 0;
    uint32_t videoSetBitRate = 0;
    uint32_t videoSetWidth = 0;
    uint32_t videoSetHeight = 0;
    uint32_t audioSendBitRate = 0;
    uint32_t videoEncodeTime = 0;
    uint32_t videoMuxAndSendTime = 0;
    uint32_t audioEncodeTime = 0;
    uint32_t audioMuxAndSendTime = 0;
    uint32_t writeFrameTime = 0;
    int32_t type = 0;
    uint32_t videoSendBufferQueueCount = 0;
    uint32_t audioSendBufferQueueCount = 0;

    // Copies the record's first seventeen fields.
    void assign(const QZStatistics& record);
};
