#include "LiveStreaming/src/RTMPClientSteps.h"

#include "LiveStreaming/src/RTMPExchangeDeadline.h"
#include "LiveStreaming/src/SigPipeScope.h"
#include "TRVBasicModuleFramework/TRVSocketConnect.h"

#include <librtmp/amf.h>
#include <librtmp/log.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>

namespace {

constexpr int kPacketHeaderSizes[] = {12, 8, 4, 1};
constexpr int kLibraryDefaultTimeout = 30;

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds exchangeBudget(const RTMP* r)
{
    return std::chrono::seconds(2 * RTMPLinkTimeoutSeconds(r));
}

// Non-blocking connect bounded by timeoutMs; answers 0 or the error number.
int connectWithTimeout(int fd, const sockaddr* address, socklen_t length, std::chrono::milliseconds timeout)
{
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return errno;
    int error = 0;
    if (connect(fd, address, length) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            const auto deadline = Clock::now() + timeout;
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                if (left.count() <= 0) {
                    error = ETIMEDOUT;
                    break;
                }
                pollfd p{fd, POLLOUT, 0};
                const int ready = poll(&p, 1, static_cast<int>(left.count()));
                if (ready < 0 && errno == EINTR)
                    continue;
                if (ready < 0) {
                    error = errno;
                } else if (ready == 0) {
                    error = ETIMEDOUT;
                } else {
                    socklen_t size = sizeof(error);
                    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                        error = errno;
                }
                break;
            }
        }
    }
    if (fcntl(fd, F_SETFL, flags) < 0 && error == 0)
        error = errno;
    return error;
}

bool setTimeout(int fd, int option, int seconds)
{
    timeval tv{seconds, 0};
    return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv)) == 0;
}

bool readExactly(int fd, char* buffer, int n)
{
    int got = 0;
    while (got < n) {
        const ssize_t r = recv(fd, buffer + got, static_cast<size_t>(n - got), 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += static_cast<int>(r);
    }
    return true;
}

char* encodeInt32LE(char* output, int32_t value)
{
    const auto v = static_cast<uint32_t>(value);
    output[0] = static_cast<char>(v & 0xFF);
    output[1] = static_cast<char>((v >> 8) & 0xFF);
    output[2] = static_cast<char>((v >> 16) & 0xFF);
    output[3] = static_cast<char>((v >> 24) & 0xFF);
    return output + 4;
}

// Remembers an invoked command whose answer is expected (memory shared with the library: malloc).
bool queueMethodCall(RTMP* r, const AVal& method, int transaction)
{
    if ((r->m_numCalls & 0x0F) == 0) {
        auto* grown = static_cast<RTMP_METHOD*>(
            std::realloc(r->m_methodCalls, static_cast<size_t>(r->m_numCalls + 16) * sizeof(RTMP_METHOD)));
        if (!grown)
            return false;
        r->m_methodCalls = grown;
    }
    auto* name = static_cast<char*>(std::malloc(static_cast<size_t>(method.av_len) + 1));
    if (!name)
        return false;
    std::memcpy(name, method.av_val, static_cast<size_t>(method.av_len));
    name[method.av_len] = '\0';
    r->m_methodCalls[r->m_numCalls].num = transaction;
    r->m_methodCalls[r->m_numCalls].name.av_len = method.av_len;
    r->m_methodCalls[r->m_numCalls].name.av_val = name;
    ++r->m_numCalls;
    return true;
}

// The pause after every chunk. A timed sleep this short costs the thread more CPU than the pause
// lasts and oversleeps by the timer slack (50 us by default), so it waits on the monotonic clock.
void pauseAfterChunk()
{
    const auto until = Clock::now() + std::chrono::nanoseconds(kRTMPChunkPauseNs);
    while (Clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
}

// True for a command answer named "_error". The library must not see those: for a refused connect
// it reads the answer's description as a C string, and a server may leave that out (a null read)
// or unterminated.
bool isErrorAnswer(const RTMPPacket& packet)
{
    static constexpr char kError[] = "_error";
    constexpr uint32_t kNameLength = sizeof(kError) - 1;
    uint32_t offset = 0;
    if (packet.m_packetType == RTMP_PACKET_TYPE_FLEX_MESSAGE)
        offset = 1;
    else if (packet.m_packetType != RTMP_PACKET_TYPE_INVOKE)
        return false;
    const auto* body = reinterpret_cast<const uint8_t*>(packet.m_body);
    if (!body || packet.m_nBodySize < offset + 3 + kNameLength || body[offset] != AMF_STRING)
        return false;
    const uint32_t length = (uint32_t{body[offset + 1]} << 8) | body[offset + 2];
    return length == kNameLength && std::memcmp(body + offset + 3, kError, kNameLength) == 0;
}

bool hasPrefixNoCase(const char* text, const char* prefix)
{
    for (; *prefix; ++text, ++prefix) {
        const char a = (*text >= 'A' && *text <= 'Z') ? static_cast<char>(*text - 'A' + 'a') : *text;
        if (a != *prefix)
            return false;
    }
    return true;
}

// What the socket of a failed exchange tells: the deadline ran out, the server closed or reset
// the connection, a read timed out, or the server spoke something the library would not take.
void noteExchangeFailure(const RTMPExchangeDeadline& deadline, const RTMP* r)
{
    RTMPLinkCause& cause = RTMPLastLinkCause();
    if (!cause.empty())
        return;
    if (deadline.expired()) {
        cause.posixError = ETIMEDOUT;
        return;
    }
    switch (deadline.tcpState()) {
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
        cause.posixError = ECONNRESET;
        cause.peerClosed = true;
        return;
    case TCP_CLOSE:
        cause.posixError = ECONNRESET;
        return;
    default:
        break;
    }
    cause.posixError = (r && r->m_sb.sb_timedout) ? ETIMEDOUT : EPROTO;
}

std::string amfString(AMFObjectProperty* property)
{
    AVal text{nullptr, 0};
    if (property)
        AMFProp_GetString(property, &text);
    return text.av_val && text.av_len > 0 ? std::string(text.av_val, static_cast<size_t>(text.av_len)) : std::string();
}

// The command that the answer with this transaction number belongs to (the library's call queue).
std::string calledMethod(const RTMP* r, double transaction)
{
    // The number is the server's: one that no int holds (or not a number) belongs to no call, and
    // converting it would be undefined.
    if (!(transaction > static_cast<double>(INT_MIN) - 1 && transaction < static_cast<double>(INT_MAX) + 1))
        return {};
    const int number = static_cast<int>(transaction);
    for (int i = 0; i < r->m_numCalls; ++i) {
        if (r->m_methodCalls[i].num == number && r->m_methodCalls[i].name.av_val)
            return std::string(r->m_methodCalls[i].name.av_val, static_cast<size_t>(r->m_methodCalls[i].name.av_len));
    }
    return {};
}

// An "_error" answer to connect, createStream or publish, or an "onStatus" of level "error",
// during the connect and publish exchange: the server's status code becomes the link cause. Some
// servers answer the optional releaseStream and FCPublish with "_error"; those are no refusal.
// True when the packet was a refusal.
bool notePeerError(const RTMP* r, const RTMPPacket& packet)
{
    if (!packet.m_body || packet.m_nBodySize == 0)
        return false;
    const char* body = packet.m_body;
    auto size = static_cast<int>(packet.m_nBodySize);
    if (packet.m_packetType == RTMP_PACKET_TYPE_FLEX_MESSAGE) {
        ++body;
        --size;
    } else if (packet.m_packetType != RTMP_PACKET_TYPE_INVOKE) {
        return false;
    }
    if (size <= 0 || body[0] != AMF_STRING)
        return false;
    AMFObject object;
    if (AMF_Decode(&object, body, size, FALSE) < 0)
        return false;
    const std::string method = amfString(AMF_GetProp(&object, nullptr, 0));
    bool error = false;
    if (method == "_error") {
        const std::string call = calledMethod(r, AMFProp_GetNumber(AMF_GetProp(&object, nullptr, 1)));
        error = call == "connect" || call == "createStream" || call == "publish";
    }
    std::string code;
    std::string description;
    if (error || method == "onStatus") {
        AMFObject info;
        AMFProp_GetObject(AMF_GetProp(&object, nullptr, 3), &info);
        const auto field = [&info](const char* name) {
            const AVal key{const_cast<char*>(name), static_cast<int>(std::strlen(name))};
            return amfString(AMF_GetProp(&info, &key, -1));
        };
        error = error || field("level") == "error";
        code = field("code");
        description = field("description");
    }
    AMF_Reset(&object);
    if (!error)
        return false;
    RTMPLinkCause& cause = RTMPLastLinkCause();
    cause.peerCode = code.empty() ? method : code;
    cause.peerDescription = description;
    return true;
}

// The bodies of the messages the library holds unfinished, by chunk stream. A read that fails after
// the library copied such a message into the caller's packet leaves that body shared with its
// channel table (the library frees it, at the latest when it closes the session); a body the read
// allocated for a new message is the caller's to free.
class UnfinishedBodies {
public:
    // After a successful read.
    void note(const RTMP* r, const RTMPPacket& packet)
    {
        const int channel = packet.m_nChannel;
        const bool stored = r->m_vecChannelsIn && channel >= 0 && channel < r->m_channelsAllocatedIn &&
                            r->m_vecChannelsIn[channel];
        bodies_[channel] = stored ? r->m_vecChannelsIn[channel]->m_body : nullptr;
    }
    // After a failed read: true when the packet's body is the library's too.
    bool shared(const RTMPPacket& packet) const
    {
        const auto it = bodies_.find(packet.m_nChannel);
        return it != bodies_.end() && it->second == packet.m_body;
    }

private:
    std::unordered_map<int, const char*> bodies_;
};

// The socket whose next read brings the server's S0 (a handshake runs on this thread), else -1.
thread_local int tHandshakeSocket = -1;
// The largest message body the answer reader takes on this thread; 0 while it is not reading answers
// (the packets the client builds itself are not bounded here).
thread_local uint32_t tAnswerBound = 0;
// What RTMPAnswerLimit narrows the answer bound to on this thread.
thread_local uint32_t tAnswerLimit = kRTMPMaxInMessageSize;

// Sets a thread-local value for a scope.
template <typename T>
class ScopedThreadValue {
public:
    ScopedThreadValue(T& slot, T value) : slot_(slot), saved_(slot) { slot_ = value; }
    ~ScopedThreadValue() { slot_ = saved_; }
    ScopedThreadValue(const ScopedThreadValue&) = delete;
    ScopedThreadValue& operator=(const ScopedThreadValue&) = delete;

private:
    T& slot_;
    T saved_;
};

// The server broke the protocol or a limit of the client: that is the cause, unless one is known.
void noteViolation(const std::string& text)
{
    RTMP_Log(RTMP_LOGERROR, "%s", text.c_str());
    RTMPLinkCause& cause = RTMPLastLinkCause();
    if (cause.empty())
        cause.violation = text;
}

// A Set Chunk Size outside what the client reads ends the exchange (the library would take 2^31 and
// above as a negative size).
bool acceptableChunkSize(const RTMPPacket& packet)
{
    if (packet.m_packetType != RTMP_PACKET_TYPE_CHUNK_SIZE || packet.m_nBodySize < 4 || !packet.m_body)
        return true;
    const auto size = static_cast<uint32_t>(AMF_DecodeInt32(packet.m_body));
    if (size >= 1 && size <= kRTMPMaxInChunkSize)
        return true;
    noteViolation("the server set a chunk size of " + std::to_string(size) + " bytes; the client takes 1 to " +
                  std::to_string(kRTMPMaxInChunkSize));
    return false;
}

} // namespace

extern "C" int RTMPSockBuf_Fill(RTMPSockBuf* sb)
{
    if (!sb)
        return -1;
    if (sb->sb_size == 0)
        sb->sb_start = sb->sb_buf;
    for (;;) {
        char* at = sb->sb_start + sb->sb_size;
        const auto room = static_cast<size_t>(sizeof(sb->sb_buf) - 1 - static_cast<size_t>(sb->sb_size) -
                                              static_cast<size_t>(sb->sb_start - sb->sb_buf));
        const ssize_t n = recv(sb->sb_socket, at, room, 0);
        if (n < 0) {
            const int error = errno;
            if (error == EINTR)
                continue;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                sb->sb_timedout = TRUE;
                return 0;
            }
            RTMP_Log(RTMP_LOGDEBUG, "%s, recv returned %zd: %d (%s)", __FUNCTION__, n, error, std::strerror(error));
            return -1;
        }
        if (n > 0 && tHandshakeSocket >= 0 && tHandshakeSocket == sb->sb_socket) {
            tHandshakeSocket = -1;
            const auto version = static_cast<unsigned char>(at[0]);
            if (version != 3) {
                // Reported as a closed connection: the handshake ends here.
                noteViolation("the server does not speak RTMP: its handshake answered version " +
                              std::to_string(version) + ", not 3");
                return 0;
            }
        }
        sb->sb_size += static_cast<int>(n);
        return static_cast<int>(n);
    }
}

extern "C" int RTMPPacket_Alloc(RTMPPacket* p, uint32_t nSize)
{
    if (!p)
        return FALSE;
    if (tAnswerBound != 0 && nSize > tAnswerBound) {
        noteViolation("the server sent a message of " + std::to_string(nSize) + " bytes; the client takes at most " +
                      std::to_string(tAnswerBound));
        return FALSE;
    }
    // The library's layout: room for the largest chunk header in front of the body (it frees from there).
    auto* memory = static_cast<char*>(std::calloc(1, static_cast<size_t>(nSize) + RTMP_MAX_HEADER_SIZE));
    if (!memory)
        return FALSE;
    p->m_body = memory + RTMP_MAX_HEADER_SIZE;
    p->m_nBytesRead = 0;
    return TRUE;
}

RTMPAnswerLimit::RTMPAnswerLimit(uint32_t bytes) : saved_(tAnswerLimit)
{
    tAnswerLimit = std::max<uint32_t>(1, bytes);
}

RTMPAnswerLimit::~RTMPAnswerLimit()
{
    tAnswerLimit = saved_;
}

RTMPLinkCause& RTMPLastLinkCause()
{
    thread_local RTMPLinkCause cause;
    return cause;
}

bool RTMPIsPlainRtmpUrl(const char* url)
{
    if (!url || !hasPrefixNoCase(url, "rtmp://"))
        return false;
    const char* host = url + 7;
    if (*host == '\0' || *host == '/' || *host == ':')
        return false;
    for (const char* p = url; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

void AddrInfoDeleter::operator()(addrinfo* list) const
{
    if (list)
        freeaddrinfo(list);
}

int RTMPLinkTimeoutSeconds(const RTMP* r)
{
    return (r && r->Link.timeout > 0) ? r->Link.timeout : kLibraryDefaultTimeout;
}

bool add_addr_info(addrinfo** result, const AVal* host, int port)
{
    if (!result)
        return false;
    *result = nullptr;
    if (!host || !host->av_val || host->av_len <= 0)
        return false;
    const std::string name(host->av_val, static_cast<size_t>(host->av_len));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // What the platform's default resolver flags mean: IPv4-mapped addresses where configured, and
    // only the address families the host has configured.
    hints.ai_flags = AI_V4MAPPED | AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || !list)
        return false;
    const auto netPort = htons(static_cast<uint16_t>(port));
    for (addrinfo* entry = list; entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr)
            reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_port = netPort;
        else if (entry->ai_family == AF_INET6 && entry->ai_addr)
            reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_port = netPort;
    }
    *result = list;
    return true;
}

bool RTMP_Connect0_ipv6(RTMP* r, addrinfo* list, std::string* peerAddress)
{
    if (!r)
        return false;
    r->m_sb.sb_timedout = FALSE;
    r->m_pausing = 0;
    r->m_fDuration = 0.0;

    addrinfo* entry = list;
    int fd = -1;
    bool handedOver = false;
    for (; entry; entry = entry->ai_next) {
        fd = r->Link.socksport ? -1 : TRVSocketConnect::takeHeldConnection(entry->ai_addr, entry->ai_addrlen);
        handedOver = fd >= 0;
        if (!handedOver)
            fd = socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol);
        if (fd >= 0)
            break;
        RTMPLastLinkCause().posixError = errno;
    }
    if (fd < 0)
        return false;
    r->m_sb.sb_socket = fd;

    const int timeout = RTMPLinkTimeoutSeconds(r);
    const int error =
        handedOver ? 0 : connectWithTimeout(fd, entry->ai_addr, entry->ai_addrlen, std::chrono::seconds(timeout));
    if (error != 0) {
        RTMP_Log(RTMP_LOGERROR, "%s, failed to connect socket:  (%d)", __FUNCTION__, error);
        RTMPLastLinkCause().posixError = error;
        RTMP_Close(r);
        return false;
    }

    // Time-outs before SOCKS, so that a silent proxy cannot hold the connection step.
    if (!setTimeout(fd, SO_RCVTIMEO, timeout))
        RTMP_Log(RTMP_LOGERROR, "%s, Setting socket timeout to %ds failed!", __FUNCTION__, timeout);
    if (!setTimeout(fd, SO_SNDTIMEO, kRTMPSendTimeoutSeconds))
        RTMP_Log(RTMP_LOGERROR, "%s, Setting socket timeout to %ds failed!", __FUNCTION__, kRTMPSendTimeoutSeconds);

    if (r->Link.socksport) {
        RTMP_Log(RTMP_LOGDEBUG, "%s ... SOCKS negotiation", __FUNCTION__);
        if (!SocksNegotiate(r)) {
            RTMP_Log(RTMP_LOGERROR, "%s, SOCKS negotiation failed.", __FUNCTION__);
            RTMP_Close(r);
            return false;
        }
    }

    if (peerAddress) {
        char text[INET6_ADDRSTRLEN] = {0};
        const void* raw = nullptr;
        if (entry->ai_family == AF_INET)
            raw = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
        else if (entry->ai_family == AF_INET6)
            raw = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
        if (raw && inet_ntop(entry->ai_family, raw, text, sizeof(text)))
            *peerAddress = text;
        else
            peerAddress->clear();
    }
    // SIGPIPE: every send of ours passes MSG_NOSIGNAL (Linux has no per-socket option for it).
    return true;
}

bool RTMP_ConnectPeer(RTMP* r, RTMPPacket* connectPacket, std::string* peerAddress)
{
    RTMPLastLinkCause() = {};
    if (!r || r->Link.hostname.av_len <= 0)
        return false;
    const auto started = Clock::now();
    addrinfo* resolved = nullptr;
    const bool ok = r->Link.socksport ? add_addr_info(&resolved, &r->Link.sockshost, r->Link.socksport)
                                      : add_addr_info(&resolved, &r->Link.hostname, r->Link.port);
    AddrInfoList list(resolved);
    if (!ok) {
        RTMPLastLinkCause().posixError = EHOSTUNREACH;
        return false;
    }
    if (!RTMP_Connect0_ipv6(r, list.get(), peerAddress))
        return false;
    list.reset();

    r->m_bSendCounter = TRUE;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    auto budget = exchangeBudget(r) - spent;
    if (budget < std::chrono::seconds(1))
        budget = std::chrono::seconds(1);
    RTMPExchangeDeadline deadline(r->m_sb.sb_socket, budget);
    SigPipeScope noSigPipe;  // the library's handshake writes with plain send()
    r->m_sb.sb_size = 0;     // a new connection: nothing read ahead, the first byte read is S0
    bool connected = false;
    {
        ScopedThreadValue<int> handshake(tHandshakeSocket, r->m_sb.sb_socket);
        connected = RTMP_Connect1(r, connectPacket) != 0;
    }
    if (!connected && deadline.expired())
        RTMP_Log(RTMP_LOGERROR, "%s, connect exchange timed out", __FUNCTION__);
    if (!connected)
        noteExchangeFailure(deadline, r);
    return connected;
}

bool SocksNegotiate(RTMP* r)
{
    if (!r)
        return false;
    addrinfo* resolved = nullptr;
    const bool ok = add_addr_info(&resolved, &r->Link.hostname, r->Link.port);
    AddrInfoList list(resolved);
    if (!ok || list->ai_family != AF_INET)
        return false;  // SOCKS 4 carries IPv4 only
    const auto* address = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
    char request[9];
    request[0] = 4;
    request[1] = 1;
    const uint16_t port = r->Link.port;
    request[2] = static_cast<char>((port >> 8) & 0xFF);
    request[3] = static_cast<char>(port & 0xFF);
    std::memcpy(request + 4, &address->sin_addr.s_addr, 4);
    request[8] = 0;
    if (!WriteN(r, request, sizeof(request)))
        return false;
    char answer[8];
    if (!readExactly(r->m_sb.sb_socket, answer, sizeof(answer)))
        return false;
    if (answer[0] == 0 && answer[1] == 0x5A)
        return true;
    RTMP_Log(RTMP_LOGERROR, "%s, SOCKS returned error code %d", __FUNCTION__, static_cast<int>(answer[1]));
    return false;
}

bool WriteN(RTMP* r, const char* buffer, int n)
{
    if (n < 0 || !r)
        return false;
    if (n == 0)
        return true;
#ifdef CRYPTO
    const bool encrypted = r->Link.rc4keyOut != nullptr;
#else
    const bool encrypted = false;
#endif
    if ((r->Link.protocol & (RTMP_FEATURE_HTTP | RTMP_FEATURE_ENC | RTMP_FEATURE_SSL)) || r->m_sb.sb_ssl || encrypted) {
        RTMP_Log(RTMP_LOGERROR, "%s, transport not supported (protocol %d)", __FUNCTION__, r->Link.protocol);
        return false;
    }
    const char* ptr = buffer;
    while (n > 0) {
        const ssize_t sent = send(r->m_sb.sb_socket, ptr, static_cast<size_t>(n), MSG_NOSIGNAL);
        if (sent < 0) {
            const int error = errno;
            RTMP_Log(RTMP_LOGERROR, "%s, RTMP send error %d (%d bytes)", __FUNCTION__, error, n);
            // The send time-out shows as EAGAIN.
            // The first failure is the cause; what fails after it (the session is closed) is not.
            if (RTMPLastLinkCause().empty())
                RTMPLastLinkCause().posixError = (error == EAGAIN || error == EWOULDBLOCK) ? ETIMEDOUT : error;
            RTMP_Close(r);  // an interrupted send is not retried either
            return false;
        }
        if (sent == 0)
            return false;
        n -= static_cast<int>(sent);
        ptr += sent;
    }
    return true;
}

extern "C" int RTMP_ConnectStream(RTMP* r, int seekTime)
{
    if (!r)
        return FALSE;
    RTMPPacket packet;
    std::memset(&packet, 0, sizeof(packet));
    if (seekTime > 0)
        r->Link.seekTime = seekTime;
    r->m_mediaChannel = 0;
    RTMPLastLinkCause() = {};
    {
        RTMPExchangeDeadline deadline(r->m_sb.sb_socket, exchangeBudget(r));
        ScopedThreadValue<uint32_t> bound(tAnswerBound, std::min(tAnswerLimit, kRTMPMaxInMessageSize));
        bool refused = false;
        UnfinishedBodies unfinished;
        while (!refused && !r->m_bPlaying && RTMP_IsConnected(r) && !deadline.expired() &&
               RTMP_ReadPacket(r, &packet)) {
            unfinished.note(r, packet);
            if (!RTMPPacket_IsReady(&packet))
                continue;
            if (!packet.m_nBodySize)
                continue;
            if (packet.m_packetType == RTMP_PACKET_TYPE_AUDIO || packet.m_packetType == RTMP_PACKET_TYPE_VIDEO ||
                packet.m_packetType == RTMP_PACKET_TYPE_INFO) {
                RTMP_Log(RTMP_LOGWARNING, "Received FLV packet before play()! Ignoring.");
                RTMPPacket_Free(&packet);
                continue;
            }
            // A refused connect or publish ends the exchange: waiting on would only time out. So does
            // a chunk size the client cannot read with.
            if (!acceptableChunkSize(packet)) {
                refused = true;
                RTMPPacket_Free(&packet);
                continue;
            }
            refused = notePeerError(r, packet);
            if (isErrorAnswer(packet))
                RTMP_Log(RTMP_LOGERROR, "%s, the server answered a command with _error", __FUNCTION__);
            else
                RTMP_ClientPacket(r, &packet);
            RTMPPacket_Free(&packet);
        }
        // A failed read leaves the body it allocated for a new message with us; the body of a
        // message begun earlier belongs to the library's channel table (even when nothing of it has
        // been read: a server may set a chunk size of 0).
        if (packet.m_body && !unfinished.shared(packet))
            RTMPPacket_Free(&packet);
        if (!r->m_bPlaying && deadline.expired())
            RTMP_Log(RTMP_LOGERROR, "%s, publish exchange timed out", __FUNCTION__);
        if (!r->m_bPlaying)
            noteExchangeFailure(deadline, r);
    }

    r->m_outChunkSize = kRTMPOutChunkSize;
    char buffer[RTMP_MAX_HEADER_SIZE + 4];
    RTMPPacket chunkSize;
    std::memset(&chunkSize, 0, sizeof(chunkSize));
    chunkSize.m_nChannel = 0x02;
    chunkSize.m_headerType = RTMP_PACKET_SIZE_LARGE;
    chunkSize.m_packetType = RTMP_PACKET_TYPE_CHUNK_SIZE;
    chunkSize.m_nTimeStamp = 0;
    chunkSize.m_nInfoField2 = 0;
    chunkSize.m_hasAbsTimestamp = 0;
    chunkSize.m_body = buffer + RTMP_MAX_HEADER_SIZE;
    chunkSize.m_nBodySize = 4;
    AMF_EncodeInt32(chunkSize.m_body, chunkSize.m_body + 4, kRTMPOutChunkSize);
    RTMP_SendPacket(r, &chunkSize, FALSE);
    return r->m_bPlaying;
}

extern "C" int RTMP_SendPacket(RTMP* r, RTMPPacket* packet, int queue)
{
    if (!r || !packet || packet->m_nChannel < 0)
        return FALSE;
    if (packet->m_nChannel >= r->m_channelsAllocatedOut) {
        const int n = packet->m_nChannel + 10;
        auto* packets = static_cast<RTMPPacket**>(std::realloc(r->m_vecChannelsOut, sizeof(RTMPPacket*) * n));
        if (!packets) {
            std::free(r->m_vecChannelsOut);
            r->m_vecChannelsOut = nullptr;
            r->m_channelsAllocatedOut = 0;
            return FALSE;
        }
        r->m_vecChannelsOut = packets;
        std::memset(r->m_vecChannelsOut + r->m_channelsAllocatedOut, 0,
                    sizeof(RTMPPacket*) * static_cast<size_t>(n - r->m_channelsAllocatedOut));
        r->m_channelsAllocatedOut = n;
    }

    uint32_t last = 0;
    const RTMPPacket* prevPacket = r->m_vecChannelsOut[packet->m_nChannel];
    if (prevPacket && packet->m_headerType != RTMP_PACKET_SIZE_LARGE) {
        // compress a bit by using the previous packet's attributes
        if (prevPacket->m_nBodySize == packet->m_nBodySize && prevPacket->m_packetType == packet->m_packetType &&
            packet->m_headerType == RTMP_PACKET_SIZE_MEDIUM)
            packet->m_headerType = RTMP_PACKET_SIZE_SMALL;
        if (prevPacket->m_nTimeStamp == packet->m_nTimeStamp && packet->m_headerType == RTMP_PACKET_SIZE_SMALL)
            packet->m_headerType = RTMP_PACKET_SIZE_MINIMUM;
        last = prevPacket->m_nTimeStamp;
    }
    if (packet->m_headerType > 3) {
        RTMP_Log(RTMP_LOGERROR, "sanity failed!! trying to send header of type: 0x%02x.",
                 static_cast<unsigned>(packet->m_headerType));
        return FALSE;
    }

    int nSize = kPacketHeaderSizes[packet->m_headerType];
    int hSize = nSize;
    int cSize = 0;
    const uint32_t t = packet->m_nTimeStamp - last;

    char hbuf[RTMP_MAX_HEADER_SIZE];
    char* header;
    char* hend;
    if (packet->m_body) {
        header = packet->m_body - nSize;
        hend = packet->m_body;
    } else {
        header = hbuf + 6;
        hend = hbuf + sizeof(hbuf);
    }
    if (packet->m_nChannel > 319)
        cSize = 2;
    else if (packet->m_nChannel > 63)
        cSize = 1;
    if (cSize) {
        header -= cSize;
        hSize += cSize;
    }
    if (t >= 0xFFFFFF) {
        header -= 4;
        hSize += 4;
    }

    char* hptr = header;
    char c = static_cast<char>(packet->m_headerType << 6);
    switch (cSize) {
    case 0:
        c = static_cast<char>(c | packet->m_nChannel);
        break;
    case 1:
        break;
    case 2:
        c = static_cast<char>(c | 1);
        break;
    }
    *hptr++ = c;
    if (cSize) {
        const int tmp = packet->m_nChannel - 64;
        *hptr++ = static_cast<char>(tmp & 0xFF);
        if (cSize == 2)
            *hptr++ = static_cast<char>(tmp >> 8);
    }
    if (nSize > 1)
        hptr = AMF_EncodeInt24(hptr, hend, t > 0xFFFFFF ? 0xFFFFFF : static_cast<int>(t));
    if (nSize > 4) {
        hptr = AMF_EncodeInt24(hptr, hend, static_cast<int>(packet->m_nBodySize));
        *hptr++ = static_cast<char>(packet->m_packetType);
    }
    if (nSize > 8)
        hptr = encodeInt32LE(hptr, packet->m_nInfoField2);
    if (t >= 0xFFFFFF)
        hptr = AMF_EncodeInt32(hptr, hend, static_cast<int>(t));

    nSize = static_cast<int>(packet->m_nBodySize);
    char* buffer = packet->m_body;
    int nChunkSize = r->m_outChunkSize > 0 ? r->m_outChunkSize : RTMP_DEFAULT_CHUNKSIZE;

    while (nSize + hSize) {
        if (nSize < nChunkSize)
            nChunkSize = nSize;
        if (!WriteN(r, header, nChunkSize + hSize))
            return FALSE;
        pauseAfterChunk();
        nSize -= nChunkSize;
        buffer += nChunkSize;
        hSize = 0;

        if (nSize > 0) {
            header = buffer - 1;
            hSize = 1;
            if (cSize) {
                header -= cSize;
                hSize += cSize;
            }
            if (t >= 0xFFFFFF) {
                header -= 4;
                hSize += 4;
            }
            *header = static_cast<char>(0xC0 | c);
            if (cSize) {
                const int tmp = packet->m_nChannel - 64;
                header[1] = static_cast<char>(tmp & 0xFF);
                if (cSize == 2)
                    header[2] = static_cast<char>(tmp >> 8);
            }
            if (t >= 0xFFFFFF) {
                char* extended = header + 1 + cSize;
                AMF_EncodeInt32(extended, extended + 4, static_cast<int>(t));
            }
        }
    }

    // we invoked a remote method
    if (packet->m_packetType == RTMP_PACKET_TYPE_INVOKE && packet->m_body) {
        AVal method;
        const char* ptr = packet->m_body + 1;
        AMF_DecodeString(ptr, &method);
        RTMP_Log(RTMP_LOGDEBUG, "Invoking %.*s", method.av_len, method.av_val);
        // keep it in the call queue till the result arrives
        if (queue) {
            ptr += 3 + method.av_len;
            const int transaction = static_cast<int>(AMF_DecodeNumber(ptr));
            queueMethodCall(r, method, transaction);
        }
    }

    if (!r->m_vecChannelsOut[packet->m_nChannel]) {
        r->m_vecChannelsOut[packet->m_nChannel] = static_cast<RTMPPacket*>(std::malloc(sizeof(RTMPPacket)));
        if (!r->m_vecChannelsOut[packet->m_nChannel])
            return FALSE;
    }
    std::memcpy(r->m_vecChannelsOut[packet->m_nChannel], packet, sizeof(RTMPPacket));
    return TRUE;
}
