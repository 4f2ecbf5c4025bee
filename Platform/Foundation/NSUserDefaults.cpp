/*
 * Keeps settings as a JSON object in memory, guarded by a mutex, and mirrors it to a JSON file.
 * Every change goes through changedLocked, which marks the state dirty and rewrites the whole file
 * through a temporary file and a rename. A failed write leaves the dirty flag set, so that
 * synchronize or the destructor tries again. Data values are JSON binary values in memory; on
 * write they become tagged base64 objects, and on load they are turned back. The standard instance
 * sits in a never-destroyed holder behind its own mutex and is replaced when the documents
 * folder's path changes.
 */
#include "Platform/Foundation/NSUserDefaults.h"

#include "Platform/CoreFoundation/Immortal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "Platform/Foundation/NSLog.h"
#include "Platform/Foundation/NSPathUtilities.h"
#include "Platform/Foundation/NSRegularFile.h"

namespace {

using json = nlohmann::json;

// Data values are written as {"$data": "<base64>"} since JSON has no bytes.
constexpr const char* kDataTag = "$data";
// Parse depth past which values are discarded when the file is loaded.
constexpr int kMaxDepth = 64;
constexpr const char* kFileName = "UserDefaults.json";

// The standard base64 alphabet; a character's index is its 6-bit value.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs each 3 bytes into 24 bits and emits four 6-bit symbols; a 1- or 2-byte tail is padded with
// '='. For example {0xFF} gives v=0xFF0000, symbols 63 and 48, so the output is "/w==".
std::string base64Encode(const std::vector<uint8_t>& in) {
    std::string out;
    // Four characters per started group of three bytes; for example, 4 bytes reserve 8.
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += kBase64[v & 63];
    }
    if (i < in.size()) {
        uint32_t v = uint32_t(in[i]) << 16;
        if (i + 1 < in.size()) v |= uint32_t(in[i + 1]) << 8;
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += i + 1 < in.size() ? kBase64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Accumulates 6 bits per symbol and emits a byte each time 8 or more are held; leftover bits under
// 8 are dropped. For example, "/w==" gives 63, then 4080 with 12 bits, which emits 4080>>4 = 255.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view in) {
    std::array<int, 256> map;
    map.fill(-1);
    for (int i = 0; i < 64; ++i) map[static_cast<unsigned char>(kBase64[i])] = i;
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    size_t pad = 0;
    for (char c : in) {
        if (c == '=') {
            ++pad;
            continue;
        }
        int v = map[static_cast<unsigned char>(c)];
        // A non-alphabet character, or any symbol after a '=', makes the whole text invalid.
        if (v < 0 || pad) return std::nullopt;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t(acc >> bits));
        }
    }
    if (pad > 2) return std::nullopt;
    return out;
}

// Recursively replaces every binary value, at any depth, with a one-member {"$data": base64}
// object.
json toFileForm(const json& v) {
    if (v.is_binary()) return json{{kDataTag, base64Encode(v.get_binary())}};
    if (v.is_object()) {
        json o = json::object();
        for (const auto& [k, e] : v.items()) o[k] = toFileForm(e);
        return o;
    }
    if (v.is_array()) {
        json a = json::array();
        for (const auto& e : v) a.push_back(toFileForm(e));
        return a;
    }
    return v;
}

// Undoes toFileForm. Only a one-member object whose tag holds a string that decodes becomes
// binary; otherwise the object is kept and its members are converted.
json fromFileForm(const json& v) {
    if (v.is_object()) {
        if (v.size() == 1 && v.contains(kDataTag) && v[kDataTag].is_string()) {
            if (auto bytes = base64Decode(v[kDataTag].get_ref<const std::string&>()))
                return json::binary(std::move(*bytes));
        }
        json o = json::object();
        for (const auto& [k, e] : v.items()) o[k] = fromFileForm(e);
        return o;
    }
    if (v.is_array()) {
        json a = json::array();
        for (const auto& e : v) a.push_back(fromFileForm(e));
        return a;
    }
    return v;
}

// Booleans give "1"/"0". Doubles use to_chars' shortest round-trip form, so 0.1 gives "0.1".
std::string numberText(const json& v) {
    if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
    // is_number_integer is also true for unsigned values, so those are excluded here and handled
    // next.
    if (v.is_number_integer() && !v.is_number_unsigned()) return std::to_string(v.get<int64_t>());
    if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
    double d = v.get<double>();
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

// Converting an out-of-range double to int64_t is undefined, so values at or beyond ±2^63 saturate
// and NaN gives 0; 1e19 gives INT64_MAX. Values in range truncate toward zero: -2.9 gives -2.
int64_t clampToInt64(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

// The platform reads a text as YES when, after blanks, signs and leading zeros, it starts
// with Y, y, T, t or a digit 1-9.
bool textBool(const std::string& s) {
    // For example, " -007" skips the blank, the sign and the zeros and reaches '7', so it is true;
    // "0" and "no" are false.
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    while (i < s.size() && s[i] == '0') ++i;
    if (i >= s.size()) return false;
    char c = s[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// Creates missing parents first, each with mode 0700. It succeeds when mkdir worked or the folder
// now exists, for instance when something else made it meanwhile. An empty path means the current
// folder.
bool createPrivateDirectories(const std::filesystem::path& dir) {
    std::error_code ec;
    if (dir.empty() || std::filesystem::is_directory(dir, ec)) return true;
    if (dir.has_parent_path() && dir.parent_path() != dir) createPrivateDirectories(dir.parent_path());
    return ::mkdir(dir.c_str(), 0700) == 0 || std::filesystem::is_directory(dir, ec);
}

// Writes `text` to `file` through a private temporary file in the same folder and a rename,
// so that a reader sees either the old or the new content, never a torn one.
bool writeFileAtomically(const std::filesystem::path& file, const std::string& text) {
    auto dir = file.parent_path();
    if (!createPrivateDirectories(dir)) return false;
    // mkstemp replaces the trailing XXXXXX in place, so it needs a writable, NUL-terminated
    // buffer.
    std::string tmpl = (file.string() + ".XXXXXX");
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    // The contents are private before any byte is written.
    bool ok = ::fchmod(fd, 0600) == 0;
    const char* p = text.data();
    size_t left = text.size();
    // write may write less than asked or be interrupted, so the loop continues from where it
    // stopped and retries on EINTR.
    while (ok && left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += n;
        left -= size_t(n);
    }
    // Flushes the data before the rename, so the name never points at unwritten contents; close
    // runs even when an earlier step failed.
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(name.data(), file.c_str()) == 0;
    // On any failure the temporary file is removed and the old file stays as it was.
    if (!ok) {
        ::unlink(name.data());
        return false;
    }
    // Syncing the folder makes the rename itself durable; a failure here is ignored and still
    // counts as success.
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

std::mutex& standardMutex() {
    static Immortal<std::mutex> m;
    return *m;
}
// Never destroyed: queues still running at process exit may read settings.
std::shared_ptr<NSUserDefaults>& standardInstance() {
    static Immortal<std::shared_ptr<NSUserDefaults>> p;
    return *p;
}

}  // namespace

// The path is computed outside the lock. "old" is declared before the lock guard, so a replaced
// instance is released only after the mutex is unlocked.
std::shared_ptr<NSUserDefaults> NSUserDefaults::standardUserDefaults() {
    auto file = NSDocumentsDirectory() / kFileName;
    std::shared_ptr<NSUserDefaults> old;
    std::lock_guard<std::mutex> lock(standardMutex());
    auto& instance = standardInstance();
    if (!instance || instance->file() != file) {
        old = std::move(instance);
        // Pending changes for the previous folder's file are written before the new file is read.
        if (old) old->synchronize();
        instance = std::make_shared<NSUserDefaults>(file);
    }
    return instance;
}

// The instance is taken out under the lock but written outside it. Holders of the old pointer keep
// a working object.
void NSUserDefaults::resetStandardUserDefaults() {
    std::shared_ptr<NSUserDefaults> old;
    {
        std::lock_guard<std::mutex> lock(standardMutex());
        old = std::move(standardInstance());
    }
    if (old) old->synchronize();
}

// A missing file is silent and leaves the values empty. Other read errors are logged and treated
// the same way.
NSUserDefaults::NSUserDefaults(std::filesystem::path file) : file_(std::move(file)) {
    NSErrorPtr error;
    const auto bytes = NSReadRegularFile(file_, kNSRegularFileDefaultLimit, &error);
    if (!bytes) {
        if (error->code != ENOENT)
            NSLog("NSUserDefaults: %s not read: %s", file_.c_str(), error->localizedDescription().c_str());
        return;
    }
    load(*bytes);
}

NSUserDefaults::NSUserDefaults(std::filesystem::path file, std::span<const uint8_t> contents) : file_(std::move(file)) {
    load(contents);
}

void NSUserDefaults::load(std::span<const uint8_t> contents) {
    // Values nested deeper than any the library stores are dropped: reading them back recurses.
    const json::parser_callback_t shallow = [](int depth, json::parse_event_t, json&) { return depth <= kMaxDepth; };
    // With exceptions off, malformed JSON yields a discarded value; that, or a top level that is
    // not an object, leaves the values empty.
    auto doc = json::parse(contents.begin(), contents.end(), shallow, false);
    if (!doc.is_discarded() && doc.is_object()) values_ = fromFileForm(doc);
}

// Last chance to save pending changes; a failed write is not reported.
NSUserDefaults::~NSUserDefaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dirty_) writeLocked();
}

// Returns a copy made under the lock, so the caller holds nothing that points into values_.
std::optional<json> NSUserDefaults::objectForKey(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return *it;
}

std::optional<json> NSUserDefaults::scalarForKey(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end() || it->is_structured()) return std::nullopt;
    return *it;
}

// A boolean or a number answers its text, so true gives "1" and 2.5 gives "2.5"; binary and null
// answer nullopt.
std::optional<std::string> NSUserDefaults::stringForKey(const std::string& key) const {
    auto v = scalarForKey(key);
    if (!v) return std::nullopt;
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number() || v->is_boolean()) return numberText(*v);
    return std::nullopt;
}

int64_t NSUserDefaults::integerForKey(const std::string& key) const {
    auto v = scalarForKey(key);
    if (!v) return 0;
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    // Unsigned values above INT64_MAX saturate, so 18446744073709551615 gives INT64_MAX.
    if (v->is_number_unsigned()) {
        auto u = v->get<uint64_t>();
        return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(u);
    }
    if (v->is_number_integer()) return v->get<int64_t>();
    if (v->is_number_float()) return clampToInt64(v->get<double>());
    // strtod reads a leading number and ignores the rest: "12abc" gives 12, "abc" gives 0 and
    // "1e30" gives INT64_MAX.
    if (v->is_string()) return clampToInt64(std::strtod(v->get_ref<const std::string&>().c_str(), nullptr));
    return 0;
}

double NSUserDefaults::doubleForKey(const std::string& key) const {
    auto v = scalarForKey(key);
    if (!v) return 0;
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    if (v->is_number()) return v->get<double>();
    if (v->is_string()) return std::strtod(v->get_ref<const std::string&>().c_str(), nullptr);
    return 0;
}

bool NSUserDefaults::boolForKey(const std::string& key) const {
    auto v = scalarForKey(key);
    if (!v) return false;
    if (v->is_boolean()) return v->get<bool>();
    // Any nonzero number is YES, so 0.5 gives true.
    if (v->is_number()) return v->get<double>() != 0;
    if (v->is_string()) return textBool(v->get_ref<const std::string&>());
    return false;
}

std::optional<std::vector<uint8_t>> NSUserDefaults::dataForKey(const std::string& key) const {
    auto v = scalarForKey(key);
    if (!v || !v->is_binary()) return std::nullopt;
    return std::vector<uint8_t>(v->get_binary().begin(), v->get_binary().end());
}

// Null or discarded values delete the key. Any other value is stored as a copy, and the file is
// rewritten at once.
void NSUserDefaults::setObject(const json& value, const std::string& key) {
    if (value.is_null() || value.is_discarded()) {
        removeObjectForKey(key);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    values_[key] = value;
    changedLocked();
}

// Every typed setter goes through setObject, so each call rewrites the file.
void NSUserDefaults::setString(const std::string& value, const std::string& key) { setObject(json(value), key); }
void NSUserDefaults::setInteger(int64_t value, const std::string& key) { setObject(json(value), key); }
void NSUserDefaults::setDouble(double value, const std::string& key) { setObject(json(value), key); }
void NSUserDefaults::setBool(bool value, const std::string& key) { setObject(json(value), key); }
void NSUserDefaults::setData(const std::vector<uint8_t>& value, const std::string& key) {
    setObject(json::binary(value), key);
}

void NSUserDefaults::removeObjectForKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Removing an absent key writes nothing.
    if (values_.erase(key) == 0) return;
    changedLocked();
}

// With nothing pending it returns true without touching the disk.
bool NSUserDefaults::synchronize() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !dirty_ || writeLocked();
}

// The dirty flag is set before the write, so a failed write leaves it set for a later retry.
void NSUserDefaults::changedLocked() {
    dirty_ = true;
    writeLocked();
}

bool NSUserDefaults::writeLocked() {
    // A NaN or infinite double has no JSON form; dump() writes it as null.
    auto text = toFileForm(values_).dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    if (!writeFileAtomically(file_, text)) return false;
    dirty_ = false;
    return true;
}
