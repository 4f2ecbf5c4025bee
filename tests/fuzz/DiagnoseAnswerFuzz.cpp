// The statistics server's heartbeat answer: each entry of its "cmds" (an array, one entry, or a
// text holding an array) read into a diagnosis command. What is accepted names a valid target and
// reads back from its own JSON form to the same command.

#include "TRVBasicModuleFramework/TRVDiagnoseCommand.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

namespace {

void check(const nlohmann::json& entry)
{
    std::string error;
    const auto command = TRVDiagnoseCommand::parse(entry, &error);
    if (!command)
        return;
    if (!TRVDiagnoseCommand::isValidTarget(command->host))
        std::abort();
    const auto again = TRVDiagnoseCommand::parse(command->toJson(), &error);
    if (!again || again->kind != command->kind || again->host != command->host || again->port != command->port)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto answer = nlohmann::json::parse(data, data + size, nullptr, false);
    if (answer.is_discarded())
        return 0;
    nlohmann::json cmds = answer.is_object() && answer.contains("cmds") ? answer["cmds"] : answer;
    if (cmds.is_string()) {
        const auto inner = nlohmann::json::parse(cmds.get<std::string>(), nullptr, false);
        if (inner.is_array())
            cmds = inner;
    }
    if (cmds.is_array()) {
        for (const auto& entry : cmds)
            check(entry);
    } else {
        check(cmds);
    }
    return 0;
}
