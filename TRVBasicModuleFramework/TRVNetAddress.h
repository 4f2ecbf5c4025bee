#pragma once
// DNS lookup.

#include <string>
#include <vector>

class TRVNetAddress {
public:
    // Addresses of `host` (IPv4 and IPv6) as texts, in the resolver's order without repeats;
    // empty when it does not resolve. An address literal answers itself.
    static std::vector<std::string> getDNSsWithDormain(const std::string& host);
};
