/*
 * Runs a byte-for-byte TCP proxy on a background dispatch queue. start() opens the loopback
 * listener and an eventfd. loop() then repeatedly polls the wake fd, the listener and each open
 * side of every connection, pairing each accepted client with a new upstream connection. It copies
 * bytes across and keeps a copy and arrival times of what the client sent. Test threads share
 * connections_ and its flags and buffers, guarded by mutex_; changed_ is notified on each new
 * connection or closed side so waitForClientClose() can wake. stop() signals the eventfd, waits on
 * finished_ until loop() returns, and only then closes descriptors.
 */
#include "tests/support/rtmp/TcpRelay.h"
#include "tests/support/EventWait.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace trv::test {

int ListenLoopback(int* port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname then reports.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    // port may be null when only the descriptor is wanted.
    if (port)
        *port = ntohs(address.sin_port);
    return fd;
}

bool SendAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE, and partial
        // sends loop on the remainder.
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes sent counts as failure, so the loop cannot spin.
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

namespace {

int connectLoopback(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::unique_ptr<TcpRelay> TcpRelay::start(int upstreamPort, Options options)
{
    std::unique_ptr<TcpRelay> relay(new TcpRelay());
    relay->upstreamPort_ = upstreamPort;
    relay->listenFd_ = ListenLoopback(&relay->port_);
    relay->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (relay->listenFd_ < 0 || relay->wakeFd_ < 0)
        return nullptr;
    // Accepted sockets take the listener's size (and the window it offers in the handshake).
    if (options.clientReceiveBuffer > 0 &&
        setsockopt(relay->listenFd_, SOL_SOCKET, SO_RCVBUF, &options.clientReceiveBuffer,
                   sizeof(options.clientReceiveBuffer)) != 0)
        return nullptr;
    relay->queue_ = dispatch_queue_create("com.zembrix.test.relay");
    relay->finished_ = dispatch_semaphore_create(0);
    // The loop gets a raw pointer; the destructor's stop() waits for the loop to finish before the
    // relay goes away.
    TcpRelay* self = relay.get();
    dispatch_async(relay->queue_, [self] { self->loop(); });
    return relay;
}

TcpRelay::~TcpRelay()
{
    stop();
}

void TcpRelay::stop()
{
    // A relay whose eventfd failed has no loop to stop.
    if (wakeFd_ < 0)
        return;
    const uint64_t one = 1;
    // Any nonzero count on the eventfd makes its poll entry readable, which ends the loop.
    if (write(wakeFd_, &one, sizeof(one)) < 0) {
    }
    // Descriptors are closed only after the loop has signalled, so it never polls a closed or
    // reused fd.
    dispatch_semaphore_wait(finished_, DISPATCH_TIME_FOREVER);
    close(wakeFd_);
    close(listenFd_);
    wakeFd_ = listenFd_ = -1;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& c : connections_) {
        if (c->client >= 0)
            close(c->client);
        if (c->upstream >= 0)
            close(c->upstream);
        c->client = c->upstream = -1;
    }
}

void TcpRelay::loop()
{
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        // Indices 0 and 1 are the wake fd and the listener; owners[i - 2] names the connection and
        // side behind fds[i].
        std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        std::vector<std::pair<Connection*, bool>> owners;  // (connection, fd is the client side)
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // While client reading is off, client sockets are left out of the poll so their data
            // piles up in kernel buffers, while upstream replies still flow.
            const bool readClients = clientReading_;
            for (auto& c : connections_) {
                if (readClients && c->clientOpen && c->client >= 0) {
                    fds.push_back({c->client, POLLIN, 0});
                    owners.emplace_back(c.get(), true);
                }
                if (c->upstreamOpen && c->upstream >= 0) {
                    fds.push_back({c->upstream, POLLIN, 0});
                    owners.emplace_back(c.get(), false);
                }
            }
        }
        // A short wait, so that a change of setClientReading takes effect.
        if (poll(fds.data(), fds.size(), 20) < 0 && errno != EINTR)
            break;
        // Any event on the wake fd ends the loop.
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN) {
            const int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                auto c = std::make_unique<Connection>();
                c->client = client;
                c->upstream = connectLoopback(upstreamPort_);
                // A client whose upstream cannot be reached is closed at once and never counted.
                if (c->upstream < 0) {
                    close(client);
                } else {
                    std::lock_guard<std::mutex> lock(mutex_);
                    connections_.push_back(std::move(c));
                    changed_.notify_all();
                }
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            // Connections are held by unique_ptr and never erased, so the pointers gathered under
            // the lock still refer to them here.
            auto [c, fromClient] = owners[i - 2];
            const ssize_t n = recv(fds[i].fd, buffer.data(), buffer.size(), 0);
            const int other = fromClient ? c->upstream : c->client;
            if (n > 0) {
                if (fromClient) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // Only client bytes are recorded; arrivals holds the running total after each
                    // read, so reads of 100 then 50 bytes give (100, t1) and (150, t2).
                    c->fromClient.insert(c->fromClient.end(), buffer.data(), buffer.data() + n);
                    c->arrivals.emplace_back(c->fromClient.size(), std::chrono::steady_clock::now());
                }
                // If the other side refuses the bytes, reading from this side is shut down, so it
                // then ends like any closed direction.
                if (!SendAll(other, buffer.data(), static_cast<size_t>(n)))
                    shutdown(fds[i].fd, SHUT_RD);
                continue;
            }
            // Zero means an orderly end; any recv error other than EINTR is handled the same way.
            if (n < 0 && errno == EINTR)
                continue;
            // End of one direction: pass it on.
            shutdown(other, SHUT_WR);
            // The side is marked closed so it is no longer polled, and waiters are woken.
            std::lock_guard<std::mutex> lock(mutex_);
            (fromClient ? c->clientOpen : c->upstreamOpen) = false;
            changed_.notify_all();
        }
    }
    dispatch_semaphore_signal(finished_);
}

size_t TcpRelay::connectionCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
}

// Returns a copy taken under the lock, so the loop may keep appending; an index out of range gives
// an empty vector.
std::vector<uint8_t> TcpRelay::clientBytes(size_t connection) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection >= connections_.size())
        return {};
    return connections_[connection]->fromClient;
}

std::vector<TcpRelay::Arrival> TcpRelay::clientArrivals(size_t connection) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection >= connections_.size())
        return {};
    return connections_[connection]->arrivals;
}

bool TcpRelay::waitForClientClose(size_t connection, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is rechecked on each notification, so a connection that does not exist yet is
    // waited for too; false when the eventWait time passes first.
    return changed_.wait_for(lock, eventWait(timeout), [&] {
        return connection < connections_.size() && !connections_[connection]->clientOpen;
    });
}

} // namespace trv::test
