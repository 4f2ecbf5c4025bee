/*
 * Checks that QZStore keeps values in the standard user defaults under the MD5 hex digest of the
 * caller's key, writes them to the defaults file before returning, and ignores empty keys. Also
 * checks that QZDataSetting's upload log tag persists across processes, using a separate tool
 * binary run through popen on the same folder.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "Fixture.h"
#include "QZCommon/DataStore/QZDataSetting.h"
#include "QZCommon/DataStore/QZStore.h"

namespace {

// Wraps each argument in single quotes for the shell, so arguments must not contain a single
// quote. Answers the tool's whole output, or "<failed>" when popen fails or the tool exits
// non-zero.
std::string runTool(const std::vector<std::string>& args) {
    std::string cmd = TRV_STORE_TOOL;
    for (const auto& a : args) cmd += " '" + a + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return "<failed>";
    std::string out;
    char buf[128];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = ::pclose(p);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "<failed>";
}

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

using StoreTest = DefaultsFixture;

TEST_F(StoreTest, ValuesLiveUnderTheKeyDigestAndReachTheDiskAtOnce) {
    QZStore::qz_setObject("secret value", "abc");
    EXPECT_EQ(QZStore::qz_objectForKey("abc"), nlohmann::json("secret value"));
    // The stored key is the digest StringUtilTest lists for "abc". The raw key is absent from the
    // defaults.
    EXPECT_EQ(defaults()->stringForKey("9098b617171e5464c43a69093fed6963"), "secret value");
    EXPECT_FALSE(defaults()->objectForKey("abc"));
    // Written before qz_setObject returned.
    auto onDisk = nlohmann::json::parse(readFile(defaults()->file()));
    EXPECT_EQ(onDisk["9098b617171e5464c43a69093fed6963"], "secret value");
    EXPECT_FALSE(onDisk.contains("abc"));

    // An empty key reads nothing and stores nothing.
    QZStore::qz_setObject("x", "");
    EXPECT_FALSE(QZStore::qz_objectForKey(""));
    // The empty key added nothing: the file still holds only the one entry.
    EXPECT_EQ(nlohmann::json::parse(readFile(defaults()->file())).size(), 1u);
    EXPECT_FALSE(QZStore::qz_objectForKey("absent"));
}

TEST_F(StoreTest, UploadLogTagIsZeroUntilSetAndSurvivesANewProcess) {
    const std::string folder = dir.path().string();
    EXPECT_EQ(QZDataSetting::uploadLogTag(), 0);
    EXPECT_EQ(runTool({folder, "get"}), "0");

    QZDataSetting::setUploadLogTag(1);
    EXPECT_EQ(QZDataSetting::uploadLogTag(), 1);
    // The tag lives under the digest StringUtilTest lists for "UploadLog".
    EXPECT_EQ(defaults()->integerForKey("d6df2f170f0d5656c9119897523ec625"), 1);
    EXPECT_EQ(runTool({folder, "get"}), "1");

    // The tool writes -3 from its own process. Resetting the standard defaults makes this process
    // read the file again instead of reusing what it already loaded.
    ASSERT_EQ(runTool({folder, "set", "-3"}), "");
    NSUserDefaults::resetStandardUserDefaults();
    EXPECT_EQ(QZDataSetting::uploadLogTag(), -3);
}

}  // namespace
