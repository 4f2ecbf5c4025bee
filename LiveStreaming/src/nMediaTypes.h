#pragma once
// Values shared between the push engine and its callers: output kinds, stream parameter
// contexts, the QoS message, the statistics record and the engine's result codes.

#include <cstdint>
#include <functional>
#include <string>

enum QZOutputFormatType : int32_t {
    QZ_OUT_FMT_FLV = 0,
    QZ_OUT_FMT_RTMP = 1,
};

enum QZOutputStreamType : int32_t {
    QZ_HAVE_AUDIO = 0,
    QZ_HAVE_VIDEO = 1,
    QZ_HAVE_AV = 2,
};

// Level handed to the engine's log block.
enum QZMediaLog : int32_t {
    QZ_MEDIA_LOG_ERROR = 1,
    QZ_MEDIA_LOG_INFO = 4,
};

// Keys of SetOption/GetOption.
enum QZMediaOption : int32_t {
    QZ_MEDIA_OPTION_RESERVED_2 = 2,
    QZ_MEDIA_OPTION_RESERVED_3 = 3,
    QZ_MEDIA_OPTION_STATISTICS = 4,           // GetOption: fills a QZStatistics record
    QZ_MEDIA_OPTION_STATISTICS_INTERVAL = 5,  // SetOption: uint32_t seconds, at least 1
    QZ_MEDIA_OPTION_QOS_REOPEN = 6,           // SetOption: reopen QoS at the next key 7
    QZ_MEDIA_OPTION_QOS_REBUILD = 7,          // SetOption: flag = hardware encoder
    QZ_MEDIA_OPTION_RESERVED_8 = 8,
};

// Result codes of the engine's operations.
enum : uint32_t {
    QZ_OK = 0,
    QZ_ERR_FAILED = 1,
    QZ_ERR_STREAM_INIT = 19,
    QZ_ERR_HEADER_WAITING = 20,
    QZ_ERR_SENDER_GAVE_UP = 21,
};

struct QosControlMessage {
    uint32_t qos_type = 0;
    uint32_t qos_decrease_percentage = 0;
    uint32_t qos_increase_percentage = 0;
    uint32_t qos_increase_interval = 0;
    uint32_t qos_decrease_interval = 0;
};

struct SVideoParamContext {
    int32_t width = 0;
    int32_t height = 0;
    int32_t linesize0 = 0;
    int32_t linesize1 = 0;
    int32_t fmt = 0;  // 0 NV12, 3 BGRA, 4 ARGB (logged only)
    int32_t bitrate = 0;
    int32_t framerate = 0;
    int32_t cameraid = 0;
    int32_t m_video_frame_count = 0;
    int32_t encodeWidth = 0;
    int32_t encodeHeight = 0;
    int32_t spare0 = 0;
    int32_t spare1 = 0;
    bool isHwEncoder = false;
    int32_t encodeMode = 0;  // 1 fluency scene type, else 2
};

struct SAudioParamContext {
    uint32_t codec = 0;
    int32_t m_frame_count = 0;
    int32_t nb_samples = 0;
    int32_t sample_rate = 0;
    int32_t channels = 0;
    int32_t sample_fmt = 0;  // nonzero: 16-bit samples
    uint64_t channel_layout = 0;
    int32_t bitrate = 0;
    int32_t spare0 = 0;
    int32_t spare1 = 0;
};

// One statistics sample: 21 32-bit words in this order.
struct QZStatistics {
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
    uint32_t bsContent = 0;
    uint32_t tcpi_snd_cwnd = 0;
    uint32_t tcpi_snd_ssthresh = 0;
    uint32_t tcpi_txretransmitbytes = 0;
};
static_assert(sizeof(QZStatistics) == 21 * 4, "QZStatistics is 21 32-bit words");

// Blocks given to the engine at creation.
using MediaLiveStreamLogBlock = std::function<void(int level, const std::string& text)>;
using MediaLiveStreamQosBlock = std::function<void(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate)>;
