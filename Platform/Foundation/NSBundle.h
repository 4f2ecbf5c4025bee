#pragma once
// The application's main bundle, reduced to what the library needs: localised strings.
// A key that no loaded table holds answers itself (or the given default value).

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Foundation/NSError.h"

inline constexpr const char* NSBundleDefaultStringsTable = "Localizable";

class NSBundle {
public:
    static std::shared_ptr<NSBundle> mainBundle();

    NSBundle() = default;
    NSBundle(const NSBundle&) = delete;
    NSBundle& operator=(const NSBundle&) = delete;

    // The translation of `key` in `table` (empty: "Localizable"); when there is none,
    // `value` unless it is empty, else the key itself.
    std::string localizedStringForKey(const std::string& key, const std::string& value = {},
                                      const std::string& table = {}) const;

    // Loads a table from a JSON file holding one object of key → text (other values are
    // skipped) and merges it into `table`. Null on success.
    NSErrorPtr loadStringsTable(const std::filesystem::path& jsonFile, const std::string& table = {});
    // Merges the given translations into `table`.
    void addStrings(const std::map<std::string, std::string>& strings, const std::string& table = {});
    // Forgets every loaded table.
    void removeAllStrings();

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::map<std::string, std::string>> tables_;
};

// The main bundle's translation of `key` in the default table, or the key itself.
std::string NSLocalizedString(const std::string& key, const std::string& comment = {});
