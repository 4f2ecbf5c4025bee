/*
 * Opens a loopback listening socket on construction; close() releases it once, and later calls,
 * including the destructor's, do nothing.
 */
#include "tests/support/rtmp/LoopbackListener.h"

#include <unistd.h>

#include "tests/support/rtmp/TcpRelay.h"

namespace trv::test {

LoopbackListener::LoopbackListener()
{
    int port = 0;
    fd_ = ListenLoopback(&port);
    port_ = static_cast<uint16_t>(port);
}

LoopbackListener::~LoopbackListener()
{
    close();
}

void LoopbackListener::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

} // namespace trv::test
