#pragma once
// RTMP address probe: tests whether an address accepts a connection and a publish.
// Not used on the push road.

#include "LiveStreaming/src/nMediaRTMPSendImpl.h"

#include <string>

class RTMPsendPacket {
public:
    static constexpr int kLinkTimeoutSeconds = 10;

    // 1 the address was refused, 2 the connection failed, 3 connected but publishing did not start,
    // 4 connected (and, unless connectOnly, publishing started).
    int CheckRtmpConnection(const char* url, bool connectOnly, std::string* peerAddress);
    void ReleaseConnection();

private:
    RTMPPtr rtmp_;
    std::string url_;  // the library's link fields point into this text
};

// 0 when the address accepts a connection and a publish, else 21.
uint32_t CheckRtmpUrlValued(const char* url, std::string* peerAddress);
