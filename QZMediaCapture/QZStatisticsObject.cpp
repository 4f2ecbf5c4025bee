/*
 * Fills the application's statistics object from one engine statistics record, copying each field
 * the two share by name, so the caller gets a plain snapshot that no longer refers to the record.
 */
#include "QZMediaCapture/QZStatisticsObject.h"

#include "LiveStreaming/src/nMediaTypes.h"

// Record fields this object lacks, such as the TCP window figures and bs_content, are not copied.
void QZStatisticsObject::assign(const QZStatistics& record) {
    videoSendFrameRate = record.videoSendFrameRate;
    videoSendBitRate = record.videoSendBitRate;
    videoSendWidth = record.videoSendWidth;
    videoSendHeight = record.videoSendHeight;
    videoSetFrameRate = record.videoSetFrameRate;
    videoSetBitRate = record.videoSetBitRate;
    videoSetWidth = record.videoSetWidth;
    videoSetHeight = record.videoSetHeight;
    audioSendBitRate = record.audioSendBitRate;
    videoEncodeTime = record.videoEncodeTime;
    videoMuxAndSendTime = record.videoMuxAndSendTime;
    audioEncodeTime = record.audioEncodeTime;
    audioMuxAndSendTime = record.audioMuxAndSendTime;
    writeFrameTime = record.writeFrameTime;
    type = record.type;
    videoSendBufferQueueCount = record.videoSendBufferQueueCount;
    audioSendBufferQueueCount = record.audioSendBufferQueueCount;
}
