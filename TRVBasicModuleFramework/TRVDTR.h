#pragma once
// Start-up record of the companion framework: remembers which SDK version started it.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

class TRVDTR {
public:
    static std::shared_ptr<TRVDTR> sharedDTR();

    // `appKey` may be absent; `version` is the SDK version text.
    void start(const std::optional<std::string>& appKey, const std::string& version);
    std::string version() const;
    bool isStarted() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> appKey_;
    std::string version_;
    bool started_ = false;
};
