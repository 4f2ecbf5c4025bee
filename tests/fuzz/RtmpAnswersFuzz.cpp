// What an RTMP server answers after the handshake: the input is the byte stream the client reads
// while it waits for its publish to start (chunks carrying AMF command answers, control messages
// and chunk-size changes), read through the client steps' answer loop over a socket pair. The
// handshake and the connect call come first (the harness plays the server's handshake) so that the
// answers lead on to createStream and publish. The session object (1.3 MB of channel tables) is
// made once and set up anew for each input, as a reconnect does: a fresh one per input spent most
// of the time clearing new pages. No message longer than the input is taken: a declared length up
// to the library's 1 MiB bound would be allocated whole before the body read meets the input's end,
// and those allocations cost more than everything else the input does.

#include "LiveStreaming/src/RTMPClientSteps.h"

#include <librtmp/log.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void setTimeouts(int fd)
{
    const timeval oneSecond{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &oneSecond, sizeof(oneSecond));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &oneSecond, sizeof(oneSecond));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static constexpr size_t kMaxInput = 64 * 1024;  // with the handshake, stays within the socket buffer
    if (size > kMaxInput)
        return 0;
    RTMP_LogSetLevel(RTMP_LOGCRIT);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    setTimeouts(fds[0]);
    // S0 and S1, then S2; the client goes on even when S2 does not echo its C1.
    constexpr size_t kSignature = 1536;
    std::vector<uint8_t> stream(1 + 2 * kSignature, 0);
    stream[0] = 0x03;
    stream.insert(stream.end(), data, data + size);
    size_t written = 0;
    while (written < stream.size()) {
        const ssize_t n = send(fds[1], stream.data() + written, stream.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    shutdown(fds[1], SHUT_WR);

    char url[] = "rtmp://127.0.0.1:1935/live/fuzz";  // the library keeps pointers into it
    const RTMPAnswerLimit limit(static_cast<uint32_t>(kMaxInput));
    static RTMP* const r = RTMP_Alloc();
    RTMP_Init(r);
    if (RTMP_SetupURL(r, url)) {
        RTMP_EnableWrite(r);
        r->Link.timeout = 1;
        r->m_sb.sb_socket = fds[0];
        fds[0] = -1;  // the session closes it
        if (RTMP_Connect1(r, nullptr))
            RTMP_ConnectStream(r, 0);
    }
    RTMP_Close(r);
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
    return 0;
}
