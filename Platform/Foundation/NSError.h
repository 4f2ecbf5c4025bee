#pragma once
// Error value in the platform's shape: a domain, a code and a description, plus optional
// string user information. Errors are passed around as std::optional<NSError> or
// std::shared_ptr<NSError> where nil matters.

#include <map>
#include <memory>
#include <string>

inline constexpr const char* NSOSStatusErrorDomain = "NSOSStatusErrorDomain";
inline constexpr const char* NSLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char* NSPOSIXErrorDomain = "NSPOSIXErrorDomain";
// Domain of the causes that a peer states itself (an RTMP status code such as
// "NetStream.Publish.BadName" stands in the description).
inline constexpr const char* TRVPeerErrorDomain = "TRVPeerErrorDomain";

struct NSError {
    std::string domain;
    long code = 0;
    std::map<std::string, std::string> userInfo;
    // The cause beneath this error (the platform's NSUnderlyingErrorKey): a POSIX errno in
    // NSPOSIXErrorDomain, a peer's status in TRVPeerErrorDomain, ... Null when unknown.
    std::shared_ptr<const NSError> underlyingError;

    NSError() = default;
    NSError(std::string domain_, long code_, std::string description = {})
        : domain(std::move(domain_)), code(code_) {
        if (!description.empty()) userInfo[NSLocalizedDescriptionKey] = std::move(description);
    }
    static std::shared_ptr<NSError> make(std::string domain_, long code_, std::string description = {}) {
        return std::make_shared<NSError>(std::move(domain_), code_, std::move(description));
    }

    // The localized description, or a generic text naming domain and code.
    std::string localizedDescription() const {
        auto it = userInfo.find(NSLocalizedDescriptionKey);
        if (it != userInfo.end()) return it->second;
        return "The operation couldn't be completed. (" + domain + " error " + std::to_string(code) + ".)";
    }
    // A copy of this error that carries `cause` beneath it.
    NSError withUnderlying(std::shared_ptr<const NSError> cause) const {
        NSError e = *this;
        e.underlyingError = std::move(cause);
        return e;
    }
    bool operator==(const NSError& o) const { return domain == o.domain && code == o.code && userInfo == o.userInfo; }
};
using NSErrorPtr = std::shared_ptr<NSError>;
