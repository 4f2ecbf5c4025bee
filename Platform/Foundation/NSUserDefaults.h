#pragma once
// Persistent key-value settings, the platform's user defaults. Values are JSON values
// (texts, numbers, booleans, arrays, objects) or data; they live in memory and are written
// to a JSON file, readable and writable only by the user, replaced atomically on every
// change. Thread-safe.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class NSUserDefaults {
public:
    // The process's defaults, kept in "UserDefaults.json" in NSDocumentsDirectory(). When the
    // documents folder is changed, the next call opens the file in the new folder.
    static std::shared_ptr<NSUserDefaults> standardUserDefaults();
    // Writes pending changes and drops the standard defaults; the next call reads the file anew.
    static void resetStandardUserDefaults();

    // Defaults backed by `file`, read now when it exists (an unreadable file counts as empty).
    explicit NSUserDefaults(std::filesystem::path file);
    // Defaults backed by `file` whose values are read from `contents`, the file's bytes as they
    // would be on disk; the file itself is not read.
    NSUserDefaults(std::filesystem::path file, std::span<const uint8_t> contents);
    ~NSUserDefaults();
    NSUserDefaults(const NSUserDefaults&) = delete;
    NSUserDefaults& operator=(const NSUserDefaults&) = delete;

    const std::filesystem::path& file() const { return file_; }

    // The stored value, or nullopt when the key is absent. Data values are JSON binary values.
    std::optional<nlohmann::json> objectForKey(const std::string& key) const;
    // A text; a number answers its text form; anything else nullopt.
    std::optional<std::string> stringForKey(const std::string& key) const;
    // Numbers and booleans convert, texts are read as numbers; otherwise 0 / false.
    int64_t integerForKey(const std::string& key) const;
    double doubleForKey(const std::string& key) const;
    bool boolForKey(const std::string& key) const;
    std::optional<std::vector<uint8_t>> dataForKey(const std::string& key) const;

    // A null value removes the key.
    void setObject(const nlohmann::json& value, const std::string& key);
    void setString(const std::string& value, const std::string& key);
    void setInteger(int64_t value, const std::string& key);
    void setDouble(double value, const std::string& key);
    void setBool(bool value, const std::string& key);
    void setData(const std::vector<uint8_t>& value, const std::string& key);
    void removeObjectForKey(const std::string& key);

    // Makes sure every change is on disk; false when the file cannot be written.
    bool synchronize();

private:
    void load(std::span<const uint8_t> contents);
    // The value for the typed getters, none of which converts an object or an array: those
    // answer nullopt without being copied.
    std::optional<nlohmann::json> scalarForKey(const std::string& key) const;
    void changedLocked();
    bool writeLocked();

    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    nlohmann::json values_ = nlohmann::json::object();
    bool dirty_ = false;
};
