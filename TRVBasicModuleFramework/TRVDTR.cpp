/*
 * A process-wide record, made once, of the app key and SDK version given at start. One mutex
 * guards all three fields.
 */
#include "TRVBasicModuleFramework/TRVDTR.h"

#include "Platform/CoreFoundation/Immortal.h"

std::shared_ptr<TRVDTR> TRVDTR::sharedDTR() {
    static const Immortal<std::shared_ptr<TRVDTR>> instance(std::make_shared<TRVDTR>());
    return *instance;
}

void TRVDTR::start(const std::optional<std::string>& appKey, const std::string& version) {
    std::lock_guard<std::mutex> lock(mutex_);
    appKey_ = appKey;
    version_ = version;
    // A second start overwrites both values.
    started_ = true;
}

std::string TRVDTR::version() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return version_;
}

bool TRVDTR::isStarted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
}
