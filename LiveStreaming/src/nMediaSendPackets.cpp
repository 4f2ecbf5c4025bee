/*
 * Probes whether an RTMP address accepts a connection and a publish. CheckRtmpConnection sets up a
 * fresh session on each call and closes it again before reporting how far it got.
 * CheckRtmpUrlValued runs one throwaway probe and maps only a completed publish to QZ_OK.
 */
#include "LiveStreaming/src/nMediaSendPackets.h"

#include "LiveStreaming/src/RTMPClientSteps.h"

#include <librtmp/log.h>

int RTMPsendPacket::CheckRtmpConnection(const char* url, bool connectOnly, std::string* peerAddress)
{
    ReleaseConnection();
    RTMP_LogSetLevel(RTMP_LOGINFO);
    rtmp_.reset(RTMP_Alloc());
    if (!rtmp_ || !url)
        return 1;
    RTMP* r = rtmp_.get();
    RTMP_Init(r);
    r->Link.timeout = kLinkTimeoutSeconds;
    url_ = url;
    if (!RTMPIsPlainRtmpUrl(url_.c_str()) || !RTMP_SetupURL(r, url_.data()) || r->Link.protocol != RTMP_PROTOCOL_RTMP) {
        ReleaseConnection();
        return 1;
    }
    RTMP_EnableWrite(r);
    if (!RTMP_ConnectPeer(r, nullptr, peerAddress)) {
        ReleaseConnection();
        return 2;
    }
    if (connectOnly) {
        ReleaseConnection();
        return 4;
    }
    // The stream connect is tried once, and its outcome alone separates result 3 from result 4,
    // because the session is closed in both cases.
    const bool publishing = RTMP_ConnectStream(r, 0) != 0;
    ReleaseConnection();
    return publishing ? 4 : 3;
}

void RTMPsendPacket::ReleaseConnection()
{
    rtmp_.reset();  // closes and frees
}

uint32_t CheckRtmpUrlValued(const char* url, std::string* peerAddress)
{
    if (!url)
        return QZ_ERR_SENDER_GAVE_UP;
    RTMPsendPacket probe;
    return probe.CheckRtmpConnection(url, false, peerAddress) == 4 ? QZ_OK : QZ_ERR_SENDER_GAVE_UP;
}
