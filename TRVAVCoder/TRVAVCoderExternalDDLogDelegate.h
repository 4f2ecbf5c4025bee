#pragma once
// Log sink of the encode managers: the pipeline managers file these lines.

#include <string>

class TRVAVCoderExternalDDLogDelegate {
public:
    virtual ~TRVAVCoderExternalDDLogDelegate() = default;
    virtual void externalDDLog(const std::string& line) = 0;
};
