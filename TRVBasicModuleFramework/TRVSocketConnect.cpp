#include "TRVBasicModuleFramework/TRVSocketConnect.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

class SocketHandle {
public:
    explicit SocketHandle(int fd) : fd_(fd) {}
    ~SocketHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

void setError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

std::optional<uint16_t> parsePort(const std::string& text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
    unsigned long value = std::stoul(text);
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<TRVSocketConnect::Endpoint> TRVSocketConnect::parseServerAddress(const std::string& url) {
    auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) return std::nullopt;
    std::string scheme = url.substr(0, schemeEnd);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "rtmp") return std::nullopt;

    std::string authority = url.substr(schemeEnd + 3);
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
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto deadline = start + timeout;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* raw = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &raw);
    if (rc != 0 || !raw) {
        setError(error, std::string("resolve failed: ") + gai_strerror(rc));
        return std::nullopt;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(raw, &freeaddrinfo);

    setError(error, "no address");
    for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
        auto now = Clock::now();
        if (now >= deadline) {
            setError(error, "timed out");
            break;
        }
        SocketHandle sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
        if (sock.get() < 0) {
            setError(error, std::strerror(errno));
            continue;
        }
        int result = ::connect(sock.get(), ai->ai_addr, ai->ai_addrlen);
        if (result != 0 && errno != EINPROGRESS) {
            setError(error, std::strerror(errno));
            continue;
        }
        if (result != 0) {
            pollfd pfd{sock.get(), POLLOUT, 0};
            int ready = 0;
            do {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                ready = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(left, 0)));
            } while (ready < 0 && errno == EINTR);
            if (ready <= 0) {
                setError(error, ready == 0 ? "timed out" : std::strerror(errno));
                continue;
            }
            int soError = 0;
            socklen_t len = sizeof soError;
            if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
                setError(error, std::strerror(soError ? soError : errno));
                continue;
            }
        }
        setError(error, "");
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    return std::nullopt;
}

bool TRVSocketConnect::connectToServer(const std::string& url) {
    auto endpoint = parseServerAddress(url);
    if (!endpoint) return false;
    return connectToHost(endpoint->host, endpoint->port, kDefaultTimeout).has_value();
}
