// A dispatch server's answer: the GSLB JSON with its nested rules text, read into the dispatch
// manager's properties, and the text helpers the vendors' plain-text answers go through.

#include "QZBusiness/QZDispatchManager.h"
#include "QZBusiness/QZServiceText.h"

#include <cstdint>
#include <optional>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> answer(data, data + size);
    auto manager = QZDispatchManager::create();
    manager->ngbResult(answer, [](int32_t) {});
    manager->rtmpServers();
    manager->cdnServers();
    manager->responseDic();
    manager->pushUrl();
    if (QZServiceText::isValidUTF8(answer))
        QZServiceText::trimWhitespaceAndNewlines(std::string(answer.begin(), answer.end()));
    return 0;
}
