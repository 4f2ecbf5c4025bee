#include "TRVBasicModuleFramework/TRVSocketConnect.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"

namespace {

using Clock = std::chrono::steady_clock;

class SocketHandle {
public:
    explicit SocketHandle(int fd = -1) : fd_(fd) {}
    ~SocketHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Moves transfer ownership and leave the source at -1, so exactly one handle closes a
    // descriptor.
    SocketHandle(SocketHandle&& other) noexcept : fd_(other.release()) {}
    SocketHandle& operator=(SocketHandle&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

void setError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

std::optional<uint16_t> parsePort(const std::string& text) {
    // At most five digits keeps stoul far from overflow. Leading zeros pass, so 00080 gives 80,
    // while 0 and 65536 are rejected.
    if (text.empty() || text.size() > 5) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
    unsigned long value = std::stoul(text);
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

bool sameAddress(const sockaddr* a, socklen_t aLength, const sockaddr* b, socklen_t bLength) {
    if (!a || !b || a->sa_family != b->sa_family) return false;
    // Only family, port and address (plus the IPv6 scope) are compared, and each length is checked
    // before the cast; any other family never matches.
    if (a->sa_family == AF_INET && aLength >= sizeof(sockaddr_in) && bLength >= sizeof(sockaddr_in)) {
        const auto* x = reinterpret_cast<const sockaddr_in*>(a);
        const auto* y = reinterpret_cast<const sockaddr_in*>(b);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (a->sa_family == AF_INET6 && aLength >= sizeof(sockaddr_in6) && bLength >= sizeof(sockaddr_in6)) {
        const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
        const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
        return x->sin6_port == y->sin6_port && x->sin6_scope_id == y->sin6_scope_id &&
               std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(in6_addr)) == 0;
    }
    return false;
}

// Open as far as we can tell without reading: no error, no hang-up, the server has not closed.
bool stillOpen(int fd) {
    pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    if (::poll(&p, 1, 0) < 0) return false;
    // Pending data alone (POLLIN) still counts as open.
    return (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) == 0;
}

// The connections successful tests made, each held until a push takes it or its time is up.
class HeldConnections : public std::enable_shared_from_this<HeldConnections> {
public:
    // Each user keeps the table for as long as it works with it: a check still dialling on a worker
    // thread when the process ends must not find the table destroyed under it.
    static std::shared_ptr<HeldConnections> shared() { return instance(); }

    // Pruning first means an expired or server-closed entry is never reported as held.
    bool holdsOpen(const sockaddr* address, socklen_t length) {
        std::lock_guard lock(mutex_);
        prune();
        return find(address, length) != entries_.end();
    }

    void hold(SocketHandle socket, const sockaddr* address, socklen_t length) {
        {
            std::lock_guard lock(mutex_);
            prune();
            // An older entry for the same address is replaced, and its socket closes when that
            // entry is erased.
            if (auto it = find(address, length); it != entries_.end()) entries_.erase(it);
            Entry entry;
            entry.socket = std::move(socket);
            // The copy is capped at the size of sockaddr_storage, so an oversized length cannot
            // overrun the entry.
            std::memcpy(&entry.address, address, std::min<size_t>(length, sizeof(entry.address)));
            entry.length = length;
            entry.until = Clock::now() + TRVSocketConnect::kHoldTime;
            entries_.push_back(std::move(entry));
        }
        // Closes it when nobody took it in time, even if no later test or push comes. The table may
        // be gone by then when the process is ending.
        const auto after = std::chrono::duration_cast<std::chrono::nanoseconds>(TRVSocketConnect::kHoldTime).count();
        std::weak_ptr<HeldConnections> weak = weak_from_this();
        // The extra 10 ms puts the timer after the entry's until, so prune is sure to find it
        // expired. The weak reference keeps the timer from extending the table's life.
        dispatch_after(dispatch_time(DISPATCH_TIME_NOW, after + 10 * static_cast<int64_t>(NSEC_PER_MSEC)),
                       dispatch_get_global_queue(), [weak] {
                           const auto held = weak.lock();
                           if (!held) return;
                           std::lock_guard lock(held->mutex_);
                           held->prune();
                       });
    }

    int take(const sockaddr* address, socklen_t length) {
        std::lock_guard lock(mutex_);
        prune();
        auto it = find(address, length);
        if (it == entries_.end()) return -1;
        // Releasing before erase keeps the entry's destructor from closing the descriptor being
        // returned.
        const int fd = it->socket.release();
        entries_.erase(it);
        const int flags = fcntl(fd, F_GETFL, 0);
        // The dial opened the socket non-blocking, so the taker gets it back in blocking mode and
        // owns it. If the flags cannot be changed, the socket is closed and -1 is returned.
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

private:
    static const std::shared_ptr<HeldConnections>& instance() {
        // A function-local static is initialised once, thread-safely, on first use.
        static const auto held = std::make_shared<HeldConnections>();
        return held;
    }

    struct Entry {
        SocketHandle socket;
        sockaddr_storage address{};
        socklen_t length = 0;
        Clock::time_point until;
    };

    // Caller holds mutex_. Closes what expired or what the server closed meanwhile.
    void prune() {
        const auto now = Clock::now();
        // Erased entries close their sockets through SocketHandle's destructor.
        std::erase_if(entries_, [now](const Entry& e) { return e.until <= now || !stillOpen(e.socket.get()); });
    }
    std::vector<Entry>::iterator find(const sockaddr* address, socklen_t length) {
        return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
            return sameAddress(reinterpret_cast<const sockaddr*>(&e.address), e.length, address, length);
        });
    }

    std::mutex mutex_;
    std::vector<Entry> entries_;
};

struct DialResult {
    SocketHandle socket;  // empty when the connection was already held, or on failure
    bool connected = false;
    int error = 0;
    int resolveError = 0;  // getaddrinfo's code when the name did not resolve
    std::string text;
    double milliseconds = 0;
};

// Connects to every address of `host` in turn until one answers or the time is up. With `hold`,
// an open held connection to an address counts as made, and a new one is held.
DialResult dial(const std::string& host, uint16_t port, std::chrono::milliseconds timeout, bool hold) {
    // start is taken before name resolution, so the reported milliseconds include the lookup,
    // which the timeout does not bound.
    const auto start = Clock::now();
    const auto deadline = start + timeout;
    DialResult result;
    const auto held = hold ? HeldConnections::shared() : nullptr;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV applies because the port is always passed as digits, which skips any service
    // lookup.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* raw = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &raw);
    if (rc != 0 || !raw) {
        result.error = EHOSTUNREACH;
        // A success code with an empty list is reported as EAI_NONAME, so resolveError is always
        // nonzero on this path.
        result.resolveError = rc != 0 ? rc : EAI_NONAME;
        result.text = std::string("resolve failed: ") + gai_strerror(result.resolveError);
        return result;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(raw, &freeaddrinfo);

    const auto fail = [&result](int error, const std::string& text) {
        result.error = error;
        result.text = text;
    };
    fail(EADDRNOTAVAIL, "no address");
    for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
        // One deadline is shared by all addresses, so a slow first address can leave no time for
        // the rest.
        if (Clock::now() >= deadline) {
            fail(ETIMEDOUT, "timed out");
            break;
        }
        // For server checks, an open held connection to this address counts as success without
        // dialling again.
        if (held && held->holdsOpen(ai->ai_addr, ai->ai_addrlen)) {
            result.connected = true;
            break;
        }
        SocketHandle sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
        if (sock.get() < 0) {
            fail(errno, std::strerror(errno));
            continue;
        }
        int connectResult = ::connect(sock.get(), ai->ai_addr, ai->ai_addrlen);
        // A non-blocking connect normally returns EINPROGRESS. Any other error moves on to the
        // next address and keeps that error as the result's.
        if (connectResult != 0 && errno != EINPROGRESS) {
            fail(errno, std::strerror(errno));
            continue;
        }
        if (connectResult != 0) {
            pollfd pfd{sock.get(), POLLOUT, 0};
            int ready = 0;
            do {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                // Each retry after EINTR polls only for the time left, never a negative value.
                ready = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(left, 0)));
            } while (ready < 0 && errno == EINTR);
            if (ready <= 0) {
                if (ready == 0) {
                    fail(ETIMEDOUT, "timed out");
                } else {
                    fail(errno, std::strerror(errno));
                }
                continue;
            }
            int soError = 0;
            socklen_t len = sizeof soError;
            // Writability only says the attempt ended; SO_ERROR tells whether it connected or
            // failed, for example with ECONNREFUSED.
            if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
                const int error = soError ? soError : errno;
                fail(error, std::strerror(error));
                continue;
            }
        }
        result.connected = true;
        // Held sockets go to the table, and result.socket stays empty.
        if (held) {
            held->hold(std::move(sock), ai->ai_addr, ai->ai_addrlen);
        } else {
            result.socket = std::move(sock);
        }
        break;
    }
    // On success, any error left from earlier addresses is cleared.
    if (result.connected) {
        result.error = 0;
        result.text.clear();
        result.milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    return result;
}

}  // namespace

std::optional<TRVSocketConnect::Endpoint> TRVSocketConnect::parseServerAddress(const std::string& url) {
    auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) return std::nullopt;
    std::string scheme = url.substr(0, schemeEnd);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "rtmp") return std::nullopt;

    std::string authority = url.substr(schemeEnd + 3);
    // The authority ends at the first path, query or fragment character, and anything up to the
    // last '@' is user info.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);

    Endpoint endpoint;
    endpoint.port = kDefaultRtmpPort;
    std::string portText;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        endpoint.host = authority.substr(1, close - 1);
        std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            portText = rest.substr(1);
            if (portText.empty()) return std::nullopt;
        }
    } else {
        auto colon = authority.find(':');
        if (colon != std::string::npos) {
            if (authority.find(':', colon + 1) != std::string::npos) return std::nullopt;  // bare IPv6
            portText = authority.substr(colon + 1);
            if (portText.empty()) return std::nullopt;
            authority.erase(colon);
        }
        endpoint.host = authority;
    }
    if (endpoint.host.empty()) return std::nullopt;
    if (!portText.empty()) {
        auto port = parsePort(portText);
        if (!port) return std::nullopt;
        endpoint.port = *port;
    }
    return endpoint;
}

std::optional<double> TRVSocketConnect::connectToHost(const std::string& host, uint16_t port,
                                                      std::chrono::milliseconds timeout, std::string* error) {
    // Nothing is held here: the socket closes when result goes out of scope, so only the time is
    // reported, and error receives an empty text on success.
    DialResult result = dial(host, port, timeout, false);
    setError(error, result.text);
    if (!result.connected) return std::nullopt;
    return result.milliseconds;
}

bool TRVSocketConnect::connectToServer(const std::string& url) {
    // lastError_ is cleared on each call, so it always describes the latest attempt.
    lastError_.reset();
    auto endpoint = parseServerAddress(url);
    if (!endpoint) {
        lastError_ = NSError::make(NSPOSIXErrorDomain, EINVAL, "not an rtmp:// address");
        return false;
    }
    // Holding lets a later takeHeldConnection reuse the connection this check made.
    DialResult result = dial(endpoint->host, endpoint->port, kDefaultTimeout, true);
    if (!result.connected) {
        auto error = NSError::make(NSPOSIXErrorDomain, result.error, result.text);
        // A name that did not resolve is told apart from a route that failed by its cause.
        if (result.resolveError != 0)
            error->underlyingError = NSError::make(TRVNetDBErrorDomain, result.resolveError, gai_strerror(result.resolveError));
        lastError_ = std::move(error);
    }
    return result.connected;
}

int TRVSocketConnect::takeHeldConnection(const sockaddr* address, socklen_t length) {
    // The caller owns any returned descriptor. -1 means none was held for that address, or the
    // held one could not be made blocking.
    if (!address) return -1;
    return HeldConnections::shared()->take(address, length);
}
