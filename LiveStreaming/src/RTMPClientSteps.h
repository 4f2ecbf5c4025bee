#pragma once
// The RTMP client steps this system supplies in place of the library's: host resolution for IPv4
// and IPv6, socket connection with time-outs, SOCKS 4, the stream connect that announces a larger
// chunk size, the packet writer that pauses after every chunk and the socket writer that gives up at
// the first failed send.
//
// RTMP_SendPacket, RTMP_ConnectStream, RTMPSockBuf_Fill and RTMPPacket_Alloc keep the library's
// names and signatures (declared in librtmp/rtmp.h): linked into a program they take the place of
// the library's exported functions, also for the library's own callers. The socket reader checks
// the server's handshake version; the packet allocator refuses, while the publish exchange reads
// the server's answers, a message larger than the client takes before its body is read. The connect
// entry that hands back the peer address has its own name so that the library's two-argument
// callers never reach it.

#include <librtmp/rtmp.h>

#include <cstdint>
#include <memory>
#include <string>

struct addrinfo;

// Why the last failing step on this thread failed, as far as the steps can tell: an errno of the
// socket, or the error status the server answered. Like errno: a failing step sets it and its
// caller reads it on the same thread right after.
struct RTMPLinkCause {
    int posixError = 0;
    bool peerClosed = false;      // ECONNRESET from an orderly close rather than a reset
    std::string peerCode;         // e.g. "NetStream.Publish.BadName"
    std::string peerDescription;  // the server's own text, when it sent one
    std::string violation;        // what the server did that is not RTMP or not within the client's limits
    bool empty() const { return posixError == 0 && peerCode.empty() && violation.empty(); }
};
RTMPLinkCause& RTMPLastLinkCause();

inline constexpr int kRTMPOutChunkSize = 5200;
inline constexpr int kRTMPSendTimeoutSeconds = 10;
inline constexpr long kRTMPChunkPauseNs = 7000;
// What the client takes from a server: the chunk sizes RTMP allows (1 to 2^31 - 1) and messages of
// at most 1 MiB (a server's answers to a publishing client are a few hundred bytes).
inline constexpr uint32_t kRTMPMaxInChunkSize = 0x7FFFFFFF;
inline constexpr uint32_t kRTMPMaxInMessageSize = 1024 * 1024;

// Narrows the largest message the client takes from a server on the calling thread, while the
// object lives, below kRTMPMaxInMessageSize (for a peer known to answer in less, such as a
// harness whose whole input is smaller: a longer declared message is refused before its body is
// allocated).
class RTMPAnswerLimit {
public:
    explicit RTMPAnswerLimit(uint32_t bytes);
    ~RTMPAnswerLimit();
    RTMPAnswerLimit(const RTMPAnswerLimit&) = delete;
    RTMPAnswerLimit& operator=(const RTMPAnswerLimit&) = delete;

private:
    uint32_t saved_;
};

// Only plain rtmp:// addresses without whitespace or control characters: the library's URL parser
// reads space-separated options, and the TLS and tunnelled protocols are not spoken here.
bool RTMPIsPlainRtmpUrl(const char* url);

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const;
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Resolves a host (a counted library string) to stream-socket addresses with the port filled in.
// False, with *result null, when resolution fails; the list is the caller's to release.
bool add_addr_info(addrinfo** result, const AVal* host, int port);

// Connects a socket to the first entry whose socket can be created (only that entry is tried),
// negotiates SOCKS when the link has a SOCKS port and sets the time-outs. A connection that the
// start's reachability check holds to the same address is taken over instead of dialling again
// (a server may accept only one). On success stores the numeric text of the connected address in
// *peerAddress when given.
bool RTMP_Connect0_ipv6(RTMP* r, addrinfo* list, std::string* peerAddress);

// Resolves, connects and runs the library's handshake and connect command. The whole exchange is
// bounded by twice the link time-out. A server whose first handshake byte is not version 3 does not
// speak RTMP: the connect fails as soon as that byte arrives.
bool RTMP_ConnectPeer(RTMP* r, RTMPPacket* connectPacket, std::string* peerAddress);

// SOCKS 4 connect request for the link's server through the connected proxy socket.
bool SocksNegotiate(RTMP* r);

// Sends all bytes; the first failed send closes the session (its errno becomes the link cause). A count of 0 succeeds, a negative fails.
bool WriteN(RTMP* r, const char* buffer, int n);

// Link time-out in seconds as the steps use it (the library's default when unset).
int RTMPLinkTimeoutSeconds(const RTMP* r);
