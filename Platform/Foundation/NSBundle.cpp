/*
 * Keeps the main bundle's localised strings in memory. JSON files or maps are merged into named
 * tables under a mutex, and a lookup falls back from the table to the given default and then to
 * the key. Every path maps an empty table name to the default table, so loading and lookup agree.
 */
#include "Platform/Foundation/NSBundle.h"

#include "Platform/Foundation/NSRegularFile.h"

#include <nlohmann/json.hpp>

#include "Platform/CoreFoundation/Immortal.h"

namespace {
// Returns a reference to either the argument or a function-local static, so the result must not
// outlive the argument.
const std::string& tableName(const std::string& table) {
    static const std::string defaultTable = NSBundleDefaultStringsTable;
    return table.empty() ? defaultTable : table;
}
}  // namespace

std::shared_ptr<NSBundle> NSBundle::mainBundle() {
    // Never destroyed: queues still running while the process exits localise their error texts.
    static const Immortal<std::shared_ptr<NSBundle>> bundle(std::make_shared<NSBundle>());
    return *bundle;
}

std::string NSBundle::localizedStringForKey(const std::string& key, const std::string& value,
                                            const std::string& table) const {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto t = tables_.find(tableName(table));
        if (t != tables_.end()) {
            auto s = t->second.find(key);
            if (s != t->second.end()) return s->second;
        }
    }
    return value.empty() ? key : value;
}

NSErrorPtr NSBundle::loadStringsTable(const std::filesystem::path& jsonFile, const std::string& table) {
    NSErrorPtr readError;
    const auto bytes = NSReadRegularFile(jsonFile, kNSRegularFileDefaultLimit, &readError);
    if (!bytes) {
        // An unreadable file yields code 260 and keeps the read failure as its underlying error.
        auto error = NSError::make("NSCocoaErrorDomain", 260, "The file " + jsonFile.string() + " couldn't be opened.");
        error->underlyingError = readError;
        return error;
    }
    // The null callback and false turn off exceptions, so malformed text comes back as a discarded
    // value instead of throwing.
    auto doc = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return NSError::make("NSCocoaErrorDomain", 3840,
                             "The file " + jsonFile.string() + " does not hold a JSON object of strings.");
    std::map<std::string, std::string> strings;
    // Values that are not strings are skipped without error: {"a":"x","b":1} adds only "a".
    for (const auto& [k, v] : doc.items())
        if (v.is_string()) strings[k] = v.get<std::string>();
    addStrings(strings, table);
    return nullptr;
}

void NSBundle::addStrings(const std::map<std::string, std::string>& strings, const std::string& table) {
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] creates the table on first use. Existing keys are overwritten and others kept, so
    // repeated loads merge.
    auto& t = tables_[tableName(table)];
    for (const auto& [k, v] : strings) t[k] = v;
}

void NSBundle::removeAllStrings() {
    std::lock_guard<std::mutex> lock(mutex_);
    tables_.clear();
}

std::string NSLocalizedString(const std::string& key, const std::string& /*comment*/) {
    return NSBundle::mainBundle()->localizedStringForKey(key);
}
