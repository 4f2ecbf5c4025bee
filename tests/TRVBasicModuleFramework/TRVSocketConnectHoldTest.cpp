// The test connection is held for the push: a server that accepts one connection (ffmpeg -listen 1)
// must see the push on the connection the test made, not a second one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "TRVBasicModuleFramework/TRVSocketConnect.h"
#include "tests/support/rtmp/LoopbackListener.h"
#include "tests/support/rtmp/TcpRelay.h"

namespace {

class OneListener {
public:
    OneListener() : fd_(trv::test::ListenLoopback(&port_)) {}
    ~OneListener() {
        if (fd_ >= 0) close(fd_);
    }
    std::string url() const { return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/x"; }
    sockaddr_in address() const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port_));
        return a;
    }
    // The next queued connection, or -1 when none is waiting.
    int acceptNow() const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) return -1;
        return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int port_ = 0;
    int fd_ = -1;
};

int take(const sockaddr_in& address) {
    return TRVSocketConnect::takeHeldConnection(reinterpret_cast<const sockaddr*>(&address), sizeof(address));
}

TEST(TRVSocketConnectHold, ThePushTakesOverTheTestConnection) {
    OneListener server;
    TRVSocketConnect connect;
    ASSERT_TRUE(connect.connectToServer(server.url()));
    EXPECT_EQ(connect.lastError(), nullptr);
    // A second test while the first connection is held does not dial again.
    ASSERT_TRUE(connect.connectToServer(server.url()));
    const int accepted = server.acceptNow();
    ASSERT_GE(accepted, 0);
    EXPECT_LT(server.acceptNow(), 0) << "one connection only";

    sockaddr_in other = server.address();
    other.sin_port = htons(ntohs(other.sin_port) + 1);
    EXPECT_LT(take(other), 0) << "only the same address takes it";

    const int fd = take(server.address());
    ASSERT_GE(fd, 0);
    EXPECT_LT(take(server.address()), 0) << "taken once";
    // The taken descriptor is the accepted connection, and it blocks as the engine expects.
    const char hello[] = "C0C1";
    ASSERT_EQ(send(fd, hello, sizeof(hello), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(hello)));
    char got[sizeof(hello)] = {};
    ASSERT_EQ(recv(accepted, got, sizeof(got), MSG_WAITALL), static_cast<ssize_t>(sizeof(got)));
    EXPECT_STREQ(got, hello);
    close(fd);
    close(accepted);
}

TEST(TRVSocketConnectHold, AConnectionTheServerClosedIsNotHandedOver) {
    OneListener server;
    TRVSocketConnect connect;
    ASSERT_TRUE(connect.connectToServer(server.url()));
    const int accepted = server.acceptNow();
    ASSERT_GE(accepted, 0);
    close(accepted);
    // The closed connection is dropped: a new test dials again, and only that one is handed over.
    EXPECT_LT(take(server.address()), 0);
    ASSERT_TRUE(connect.connectToServer(server.url()));
    const int second = server.acceptNow();
    ASSERT_GE(second, 0);
    const int fd = take(server.address());
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    close(second);
}

TEST(TRVSocketConnectHold, ARefusedTestSaysWhy) {
    trv::test::LoopbackListener listener;
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(listener.port()) + "/live/x";
    listener.close();
    TRVSocketConnect connect;
    EXPECT_FALSE(connect.connectToServer(url));
    ASSERT_TRUE(connect.lastError());
    EXPECT_EQ(connect.lastError()->domain, NSPOSIXErrorDomain);
    EXPECT_EQ(connect.lastError()->code, ECONNREFUSED);
}

}  // namespace
