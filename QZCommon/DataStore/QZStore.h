#pragma once
// Values kept in the standard user defaults under the MD5 digest of their key, so that the
// defaults never show the key itself.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

class QZStore {
public:
    // The value stored under `key`, nullopt when absent or when the key is empty.
    static std::optional<nlohmann::json> qz_objectForKey(const std::string& key);
    // Stores the value (a null value removes it) and writes the defaults to disk before
    // returning. An empty key stores nothing.
    static void qz_setObject(const nlohmann::json& value, const std::string& key);
};
