/*
 * Resolves a host name with getaddrinfo into printable IPv4 and IPv6 address texts, keeping the
 * resolver's order and dropping repeats.
 */
#include "TRVBasicModuleFramework/TRVNetAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

std::vector<std::string> TRVNetAddress::getDNSsWithDormain(const std::string& host) {
    std::vector<std::string> addresses;
    if (host.empty()) return addresses;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    // Any resolver error or an empty list gives an empty vector, so callers see failure and no
    // answer alike.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &raw) != 0 || !raw) return addresses;
    // The unique_ptr frees the resolver's list when the function returns.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(raw, &freeaddrinfo);

    for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* where = nullptr;
        if (ai->ai_family == AF_INET) {
            where = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
        } else if (ai->ai_family == AF_INET6) {
            where = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
        } else {
            continue;
        }
        if (!inet_ntop(ai->ai_family, where, text, sizeof text)) continue;
        std::string address(text);
        // A linear search keeps an address only at its first position, for example when the same
        // address is listed twice.
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
            addresses.push_back(std::move(address));
        }
    }
    return addresses;
}
