/*
 * Tests a JSON-backed user defaults store. Values of every kind written by one instance are read
 * back by a fresh instance on the same file, and typed getters convert between kinds. The standard
 * instance follows the documents folder and shares its file with a separate process through the
 * defaults tool. Other tests cover private file modes, atomic rewrites under concurrent readers
 * and writers, and unwritable or corrupt files. TearDown clears the folder override and the cached
 * standard instance, so each test starts fresh.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <thread>

#include "Platform/Foundation/NSPathUtilities.h"
#include "Platform/Foundation/NSUserDefaults.h"
#include "TempDir.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, which a
// non-throwing parse reports as discarded.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the defaults tool with the given arguments; answers its output, or "<failed>".
std::string runTool(const std::vector<std::string>& args) {
    // The tool's path is built in. Each argument is wrapped in single quotes so that the shell
    // keeps spaces, as in "from child", as one argument.
    std::string cmd = TRV_DEFAULTS_TOOL;
    for (const auto& a : args) cmd += " '" + a + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return "<failed>";
    std::string out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = ::pclose(p);
    // A non-zero exit or an abnormal end is turned into "<failed>", so callers compare against a
    // single string.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "<failed>";
}

// Answers the permission and special bits (mask 07777), or 0 when stat fails; 0 matches neither
// 0700 nor 0600.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class UserDefaultsTest : public ::testing::Test {
protected:
    void TearDown() override {
        NSSetDocumentsDirectory({});
        NSUserDefaults::resetStandardUserDefaults();
    }
    TempDir dir;
};

TEST_F(UserDefaultsTest, ValuesOfEveryKindRoundTripThroughTheFileAndAbsenceIsDistinct) {
    auto file = dir.path() / "d.json";
    {
        // This writer goes out of scope before the reader below opens the same file.
        NSUserDefaults d(file);
        d.setString("text ✓", "s");
        // -9000000000 does not fit in 32 bits, so this checks that integers keep 64 bits.
        d.setInteger(-9000000000, "i");
        d.setDouble(2.5, "d");
        d.setBool(false, "b");
        d.setString("", "empty");
        // The bytes include 0x00 and 0xff, which are not valid text on their own, so data must
        // come back byte for byte.
        d.setData({0, 1, 2, 0xff, 0x1f, 0x8b}, "data");
        d.setObject(json{{"nested", {1, 2, 3}}, {"bytes", json::binary({9, 8})}}, "obj");
        d.setString("gone", "removed");
        // A removed key must read as absent, not as the "gone" it held.
        d.removeObjectForKey("removed");
    }
    NSUserDefaults r(file);
    EXPECT_EQ(r.stringForKey("s"), "text ✓");
    EXPECT_EQ(r.integerForKey("i"), -9000000000);
    EXPECT_DOUBLE_EQ(r.doubleForKey("d"), 2.5);
    // Stored false, 0 and "" are present; an unknown key is absent.
    ASSERT_TRUE(r.objectForKey("b"));
    EXPECT_EQ(*r.objectForKey("b"), json(false));
    EXPECT_EQ(r.stringForKey("empty"), "");
    EXPECT_FALSE(r.objectForKey("never"));
    EXPECT_FALSE(r.objectForKey("removed"));
    EXPECT_EQ(r.dataForKey("data"), (std::vector<uint8_t>{0, 1, 2, 0xff, 0x1f, 0x8b}));
    auto obj = r.objectForKey("obj");
    ASSERT_TRUE(obj);
    EXPECT_EQ((*obj)["nested"], json({1, 2, 3}));
    EXPECT_TRUE((*obj)["bytes"].is_binary());
    // A string value is not handed back as data.
    EXPECT_FALSE(r.dataForKey("s"));
}

TEST_F(UserDefaultsTest, TypedGettersConvertLikeThePlatform) {
    NSUserDefaults d(dir.path() / "d.json");
    d.setInteger(42, "int");
    d.setDouble(3.75, "dbl");
    d.setBool(true, "yes");
    d.setString("  17abc", "numText");
    d.setString("YES", "yesText");
    d.setString("0", "zeroText");
    d.setObject(json::array({1}), "array");
    d.setDouble(1e300, "huge");

    EXPECT_EQ(d.stringForKey("int"), "42");
    EXPECT_EQ(d.stringForKey("dbl"), "3.75");
    // A stored true reads as the string "1".
    EXPECT_EQ(d.stringForKey("yes"), "1");
    EXPECT_EQ(d.stringForKey("array"), std::nullopt);
    // A double converts to an integer by dropping the fraction: 3.75 gives 3.
    EXPECT_EQ(d.integerForKey("dbl"), 3);
    // Leading spaces are skipped and reading stops at the first non-digit, so "  17abc" gives 17.
    EXPECT_EQ(d.integerForKey("numText"), 17);
    EXPECT_EQ(d.integerForKey("yes"), 1);
    // A value of a kind with no conversion, such as an array, reads as 0.
    EXPECT_EQ(d.integerForKey("array"), 0);
    // 1e300 is clamped to INT64_MAX rather than wrapped.
    EXPECT_EQ(d.integerForKey("huge"), INT64_MAX);
    // The text "YES" reads as true, a non-zero integer reads as true, "0" reads as false and a
    // missing key reads as false.
    EXPECT_TRUE(d.boolForKey("yesText"));
    EXPECT_TRUE(d.boolForKey("int"));
    EXPECT_FALSE(d.boolForKey("zeroText"));
    EXPECT_FALSE(d.boolForKey("missing"));
    EXPECT_DOUBLE_EQ(d.doubleForKey("numText"), 17);
}

TEST_F(UserDefaultsTest, AnotherProcessReadsWhatThisOneWroteAndTheOtherWayRound) {
    NSSetDocumentsDirectory(dir.path());
    auto defaults = NSUserDefaults::standardUserDefaults();
    defaults->setString("from parent", "parentKey");
    // synchronize must succeed here, because the child process reads the file and not this
    // process's memory.
    ASSERT_TRUE(defaults->synchronize());

    EXPECT_EQ(runTool({dir.path().string(), "get", "parentKey"}), "from parent");
    EXPECT_EQ(runTool({dir.path().string(), "get", "nothing"}), "<absent>");
    // A successful set prints nothing, so an empty string means the tool exited with 0.
    ASSERT_EQ(runTool({dir.path().string(), "set", "childKey", "from child"}), "");

    // The reset drops the cached instance, so the next one is a new object that reloads the file
    // and sees both keys.
    NSUserDefaults::resetStandardUserDefaults();
    auto reread = NSUserDefaults::standardUserDefaults();
    EXPECT_NE(reread, defaults);
    EXPECT_EQ(reread->stringForKey("childKey"), "from child");
    EXPECT_EQ(reread->stringForKey("parentKey"), "from parent");
}

TEST_F(UserDefaultsTest, FileIsPrivateAndLeavesNoTemporaryFiles) {
    auto folder = dir.path() / "new" / "app";
    // Neither level of this folder exists yet; once the standard defaults exist, it must be there
    // with mode 0700.
    NSSetDocumentsDirectory(folder);
    auto defaults = NSUserDefaults::standardUserDefaults();
    EXPECT_EQ(defaults->file(), folder / "UserDefaults.json");
    EXPECT_EQ(modeOf(folder), 0700u);
    // Five separate writes: a temporary file left by any of them would show up in the listing
    // below.
    for (int i = 0; i < 5; ++i) defaults->setInteger(i, std::string("k").append(std::to_string(i)));
    EXPECT_EQ(modeOf(defaults->file()), 0600u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"UserDefaults.json"});
    // The last set reached the file without an explicit synchronize.
    EXPECT_EQ(json::parse(readFile(defaults->file()))["k4"], 4);
}

TEST_F(UserDefaultsTest, ReadersNeverSeeAPartlyWrittenFile) {
    auto file = dir.path() / "d.json";
    NSUserDefaults d(file);
    d.setString("start", "big");
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        // Keeps reading until the writes end and at least 20 reads have happened, so the count is
        // never checked on an empty sample.
        while (!done.load() || reads.load() < 20) {
            auto doc = json::parse(readFile(file), nullptr, false);
            // A parse failure or a document without the key counts as a torn read.
            if (doc.is_discarded() || !doc.contains("big")) ++torn;
            ++reads;
        }
    });
    // Each write replaces a 64 KiB value, cycling through the letters a to z, so a non-atomic
    // rewrite would very likely be caught half done.
    for (int i = 0; i < 100; ++i) d.setString(std::string(64 * 1024, char('a' + i % 26)), "big");
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
}

TEST_F(UserDefaultsTest, ConcurrentWritersLoseNothing) {
    auto file = dir.path() / "d.json";
    {
        NSUserDefaults d(file);
        std::vector<std::thread> threads;
        // Four threads each write 25 keys named "t-i" and read a neighbour's keys, mixing reads
        // with writes on one instance.
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&d, t] {
                for (int i = 0; i < 25; ++i) {
                    d.setInteger(i, std::to_string(t) + "-" + std::to_string(i));
                    (void)d.integerForKey(std::to_string((t + 1) % 4) + "-" + std::to_string(i));
                }
            });
        for (auto& th : threads) th.join();
    }
    // A fresh instance reads the file after the writer is gone, so all 100 keys must have reached
    // disk.
    NSUserDefaults r(file);
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 25; ++i) EXPECT_EQ(r.integerForKey(std::to_string(t) + "-" + std::to_string(i)), i);
}

TEST_F(UserDefaultsTest, UnwritableFileIsReportedBySynchronizeAndCorruptFileStartsEmpty) {
    // A plain file where the folder should be: no one, not even root, can write below it.
    std::ofstream(dir.path() / "blocker") << "x";
    // The parent path is a regular file, so the store's folder cannot be created.
    NSUserDefaults blocked(dir.path() / "blocker" / "d.json");
    blocked.setString("kept in memory", "k");
    // synchronize reports the failure, but the value stays readable from memory.
    EXPECT_FALSE(blocked.synchronize());
    EXPECT_EQ(blocked.stringForKey("k"), "kept in memory");

    auto file = dir.path() / "corrupt.json";
    // Cut-off JSON: the store starts empty rather than failing, and a later save replaces the
    // file.
    std::ofstream(file) << "{\"k\": tru";
    NSUserDefaults corrupt(file);
    EXPECT_FALSE(corrupt.objectForKey("k"));
    corrupt.setString("v", "k");
    EXPECT_TRUE(corrupt.synchronize());
    EXPECT_EQ(NSUserDefaults(file).stringForKey("k"), "v");
}

TEST_F(UserDefaultsTest, BytesHandedOverAreReadAsTheFileWouldBeAndTheFileIsLeftAlone) {
    NSUserDefaults written(dir.path() / "written.json");
    written.setData({0x00, 0xff}, "d");
    written.setObject(nlohmann::json{{"n", 2}}, "o");
    ASSERT_TRUE(written.synchronize());
    std::ifstream in(dir.path() / "written.json", std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    const auto elsewhere = dir.path() / "elsewhere.json";
    std::ofstream(elsewhere) << "{\"d\": 1}";
    // Given bytes, the store parses them instead of the file at that path, so the file's own "d":
    // 1 is ignored.
    NSUserDefaults given(elsewhere, bytes);
    EXPECT_EQ(given.dataForKey("d"), (std::vector<uint8_t>{0x00, 0xff}));
    EXPECT_EQ(given.objectForKey("o"), (nlohmann::json{{"n", 2}}));
    const std::string cut = "{\"d\": tru";
    // Corrupt bytes give an empty store, just as a corrupt file does.
    EXPECT_FALSE(NSUserDefaults(elsewhere, std::span(reinterpret_cast<const uint8_t*>(cut.data()), cut.size()))
                     .objectForKey("d"));
}

TEST_F(UserDefaultsTest, DocumentsFolderDefaultsToXdgDataHomeAndStandardDefaultsFollowIt) {
    // The variable's old value is copied, because setenv may invalidate the pointer getenv
    // returned.
    const char* old = std::getenv("XDG_DATA_HOME");
    std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
    NSSetDocumentsDirectory({});
    auto docs = NSDocumentsDirectory();
    // With no override, the documents folder is XDG_DATA_HOME plus a fixed folder name, and it is
    // created when first asked for.
    EXPECT_EQ(docs, dir.path() / "xdg" / "TRVLiveStreaming");
    EXPECT_TRUE(fs::is_directory(docs));
    EXPECT_EQ(NSUserDefaults::standardUserDefaults()->file(), docs / "UserDefaults.json");

    // Changing the folder retargets the standard defaults without an explicit reset.
    NSSetDocumentsDirectory(dir.path() / "other");
    EXPECT_EQ(NSUserDefaults::standardUserDefaults()->file(), dir.path() / "other" / "UserDefaults.json");
    if (old)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
