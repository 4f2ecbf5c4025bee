/*
 * Turns one entry of a diagnosis answer, either a JSON object or a command text, into a
 * TRVDiagnoseCommand. Both forms resolve a kind word through the same alias table and gather a
 * target, an optional port and a count. They then share one final step: the target is split into
 * host and port and the host is checked, so nothing reaches a probe unless it is a host name or an
 * address literal. toJson writes only the fields its kind uses, in the object form that parse
 * accepts again. Parsing stops at the first problem and leaves one short reason.
 */
#include "TRVBasicModuleFramework/TRVDiagnoseCommand.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

#include "TRVBasicModuleFramework/TRVDeviceManager.h"

namespace {

void setError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Aliases are matched without regard to case, so "TraceRT" and "tracert" both give traceroute. An
// unknown or empty word gives none.
std::optional<TRVDiagnoseKind> kindFromWord(const std::string& word) {
    const std::string w = lower(word);
    if (w == "ping") return TRVDiagnoseKind::Ping;
    if (w == "traceroute" || w == "tracert" || w == "trace" || w == "tracepath") return TRVDiagnoseKind::Traceroute;
    if (w == "tcp" || w == "connect" || w == "tcping" || w == "telnet") return TRVDiagnoseKind::TcpConnect;
    if (w == "dns" || w == "nslookup" || w == "dig" || w == "host") return TRVDiagnoseKind::DnsLookup;
    if (w == "continuous_ping" || w == "continuousping" || w == "cping") return TRVDiagnoseKind::ContinuousPing;
    return std::nullopt;
}

std::optional<int> parseNumber(const std::string& text, int low, int high) {
    // Six digits at most keep stoi within int, and the digit check refuses signs, spaces and
    // decimals: "0935" gives 935, but "+80" gives none.
    if (text.empty() || text.size() > 6) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
    int value = std::stoi(text);
    if (value < low || value > high) return std::nullopt;
    return value;
}

std::optional<int> numberOf(const nlohmann::json& value, int low, int high) {
    // A JSON integer must lie in range and a string is read as digits; a float, boolean or null is
    // refused.
    if (value.is_number_integer()) {
        auto v = value.get<int64_t>();
        if (v < low || v > high) return std::nullopt;
        return static_cast<int>(v);
    }
    if (value.is_string()) return parseNumber(value.get<std::string>(), low, high);
    return std::nullopt;
}

// "scheme://host[:port]/..." or "host" or "[v6]" or "host:port": the host and, when given, the port.
bool splitTarget(std::string target, std::string& host, std::optional<uint16_t>& port) {
    auto scheme = target.find("://");
    if (scheme != std::string::npos) {
        std::string name = lower(target.substr(0, scheme));
        target = target.substr(scheme + 3);
        target = target.substr(0, target.find_first_of("/?#"));
        if (auto at = target.rfind('@'); at != std::string::npos) target.erase(0, at + 1);
        if (name == "rtmp") port = 1935;
        else if (name == "http") port = 80;
        else if (name == "https") port = 443;
        else return false;
    }
    std::string portText;
    if (!target.empty() && target.front() == '[') {
        auto close = target.find(']');
        if (close == std::string::npos) return false;
        host = target.substr(1, close - 1);
        std::string rest = target.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            portText = rest.substr(1);
            if (portText.empty()) return false;
        }
    } else if (std::count(target.begin(), target.end(), ':') == 1) {
        auto colon = target.find(':');
        host = target.substr(0, colon);
        portText = target.substr(colon + 1);
        if (portText.empty()) return false;
    } else {
        host = target;  // a name, an IPv4 literal or a bare IPv6 literal
    }
    if (!portText.empty()) {
        auto value = parseNumber(portText, 1, 65535);
        if (!value) return false;
        port = static_cast<uint16_t>(*value);
    }
    return true;
}

}  // namespace

bool TRVDiagnoseCommand::isValidTarget(const std::string& host) {
    // 253 characters is the longest host name allowed. Address literals pass before the label
    // check.
    if (host.empty() || host.size() > 253) return false;
    if (TRVDeviceManager::isIPAddress(host)) return true;
    // One trailing dot is allowed. Each dot-separated label must be 1 to 63 letters, digits or
    // hyphens, with no hyphen at either end, so "a..b" and "-a.com" fail.
    std::string name = host.back() == '.' ? host.substr(0, host.size() - 1) : host;
    if (name.empty()) return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('.', start);
        if (end == std::string::npos) end = name.size();
        std::string label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (unsigned char c : label) {
            if (!std::isalnum(c) && c != '-') return false;
        }
        start = end + 1;
    }
    return true;
}

const char* TRVDiagnoseCommand::kindName(TRVDiagnoseKind kind) {
    switch (kind) {
        case TRVDiagnoseKind::Ping: return "ping";
        case TRVDiagnoseKind::Traceroute: return "traceroute";
        case TRVDiagnoseKind::TcpConnect: return "tcp";
        case TRVDiagnoseKind::DnsLookup: return "dns";
        case TRVDiagnoseKind::ContinuousPing: return "continuous_ping";
    }
    return "";
}

nlohmann::json TRVDiagnoseCommand::toJson() const {
    nlohmann::json object = {{"type", kindName(kind)}, {"host", host}};
    // Writes port only for tcp, count for both ping kinds and rounds only for continuous ping,
    // matching what each probe uses.
    if (kind == TRVDiagnoseKind::TcpConnect) object["port"] = port;
    if (kind == TRVDiagnoseKind::Ping || kind == TRVDiagnoseKind::ContinuousPing) object["count"] = count;
    if (kind == TRVDiagnoseKind::ContinuousPing) object["rounds"] = rounds;
    return object;
}

std::optional<TRVDiagnoseCommand> TRVDiagnoseCommand::parse(const nlohmann::json& entry, std::string* error) {
    TRVDiagnoseCommand command;
    command.source = entry;
    std::string target;
    std::optional<uint16_t> port;

    if (entry.is_object()) {
        std::string kindWord;
        // The first of these keys that holds a string names the kind. A missing kind becomes an
        // empty word, which is refused below.
        for (const char* key : {"type", "cmd", "kind"}) {
            if (entry.contains(key) && entry[key].is_string()) {
                kindWord = entry[key].get<std::string>();
                break;
            }
        }
        if (kindWord.find_first_of(" \t") != std::string::npos) {
            // {"cmd": "ping -c 4 example.com"}: the text form inside an object.
            auto parsed = parse(nlohmann::json(kindWord), error);
            // The reparsed text sets the fields, and only the source is taken back from the
            // object, so any other keys in that object are ignored.
            if (parsed) parsed->source = entry;
            return parsed;
        }
        auto kind = kindFromWord(kindWord);
        if (!kind) {
            setError(error, "unsupported command kind");
            return std::nullopt;
        }
        command.kind = *kind;
        // As with the kind, the first string among these keys is the target. If none is found the
        // target stays empty, which fails the target check.
        for (const char* key : {"host", "ip", "domain", "target", "url"}) {
            if (entry.contains(key) && entry[key].is_string()) {
                target = entry[key].get<std::string>();
                break;
            }
        }
        if (entry.contains("port")) {
            auto value = numberOf(entry["port"], 1, 65535);
            if (!value) {
                setError(error, "invalid port");
                return std::nullopt;
            }
            port = static_cast<uint16_t>(*value);
        }
        // Count and rounds are kept for any kind, though only the ping kinds use them.
        if (entry.contains("count")) {
            auto value = numberOf(entry["count"], 1, kMaximumPingCount);
            if (!value) {
                setError(error, "invalid count");
                return std::nullopt;
            }
            command.count = *value;
        }
        if (entry.contains("rounds")) {
            auto value = numberOf(entry["rounds"], 1, kMaximumRounds);
            if (!value) {
                setError(error, "invalid rounds");
                return std::nullopt;
            }
            command.rounds = *value;
        }
    } else if (entry.is_string()) {
        std::istringstream words(entry.get<std::string>());
        std::vector<std::string> tokens;
        for (std::string word; words >> word;) tokens.push_back(word);
        // A blank text is refused, as is any text of more than five words; "ping -c 4 -t
        // example.com" is the longest accepted shape.
        if (tokens.empty() || tokens.size() > 5) {
            setError(error, "unsupported command");
            return std::nullopt;
        }
        auto kind = kindFromWord(tokens[0]);
        if (!kind) {
            setError(error, "unsupported command kind");
            return std::nullopt;
        }
        command.kind = *kind;
        std::vector<std::string> operands;
        for (size_t i = 1; i < tokens.size(); ++i) {
            const std::string& t = tokens[i];
            bool pinging = command.kind == TRVDiagnoseKind::Ping || command.kind == TRVDiagnoseKind::ContinuousPing;
            // -c or -n takes the next word as the count, but only for the ping kinds and only when
            // a word follows. A trailing "-c", or any other dash word, is an unsupported option.
            if (pinging && (t == "-c" || t == "-n") && i + 1 < tokens.size()) {
                auto value = parseNumber(tokens[++i], 1, kMaximumPingCount);
                if (!value) {
                    setError(error, "invalid count");
                    return std::nullopt;
                }
                command.count = *value;
            } else if (pinging && t == "-t") {
                command.kind = TRVDiagnoseKind::ContinuousPing;
            } else if (!t.empty() && t.front() == '-') {
                setError(error, "unsupported option");
                return std::nullopt;
            } else {
                operands.push_back(t);
            }
        }
        // One target is allowed, plus a port as a second operand only for tcp: "tcp example.com
        // 1935" is accepted, while "ping example.com 1935" is refused.
        if (operands.empty() || operands.size() > 2 ||
            (operands.size() == 2 && command.kind != TRVDiagnoseKind::TcpConnect)) {
            setError(error, "unsupported command");
            return std::nullopt;
        }
        target = operands[0];
        if (operands.size() == 2) {
            auto value = parseNumber(operands[1], 1, 65535);
            if (!value) {
                setError(error, "invalid port");
                return std::nullopt;
            }
            port = static_cast<uint16_t>(*value);
        }
    } else {
        setError(error, "unsupported command");
        return std::nullopt;
    }

    std::optional<uint16_t> targetPort;
    if (!splitTarget(target, command.host, targetPort) || !isValidTarget(command.host)) {
        setError(error, "invalid target");
        return std::nullopt;
    }
    if (port) command.port = *port;
    else if (targetPort) command.port = *targetPort;
    return command;
}
