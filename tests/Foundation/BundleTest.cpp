/*
 * Checks the main bundle's string lookup. A key with no entry answers itself, or a given fallback.
 * A loaded JSON table translates keys only for the default table. Strings added under a named
 * table stay in that table. TearDown removes every added string, so each test starts from an empty
 * bundle.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Platform/Foundation/NSBundle.h"
#include "TempDir.h"

namespace {

class BundleTest : public ::testing::Test {
protected:
    void TearDown() override { NSBundle::mainBundle()->removeAllStrings(); }
    TempDir dir;
};

TEST_F(BundleTest, KeyAnswersItselfUnlessATableTranslatesIt) {
    const std::string key = "直播推流出错，请重新推流";
    EXPECT_EQ(NSLocalizedString(key), key);
    EXPECT_EQ(NSBundle::mainBundle()->localizedStringForKey(key, "fallback"), "fallback");

    auto file = dir.path() / "en.json";
    // The table holds one text entry and one number entry, so it shows that only text values
    // become translations.
    std::ofstream(file) << R"({")" << key << R"(": "Push failed, please push again", "n": 5})";
    // A null result means the load succeeded.
    ASSERT_EQ(NSBundle::mainBundle()->loadStringsTable(file), nullptr);
    EXPECT_EQ(NSLocalizedString(key), "Push failed, please push again");
    EXPECT_EQ(NSLocalizedString("n"), "n");  // non-text entries are skipped
    // A named table does not see entries loaded without a table name; with an empty fallback the
    // key comes back as itself.
    EXPECT_EQ(NSBundle::mainBundle()->localizedStringForKey(key, "", "Other"), key);

    NSBundle::mainBundle()->addStrings({{"a", "b"}}, "Other");
    EXPECT_EQ(NSBundle::mainBundle()->localizedStringForKey("a", "", "Other"), "b");
    EXPECT_EQ(NSLocalizedString("a"), "a");
}

TEST_F(BundleTest, LoadingAMissingOrMalformedTableIsAnError) {
    auto missing = NSBundle::mainBundle()->loadStringsTable(dir.path() / "missing.json");
    ASSERT_NE(missing, nullptr);
    EXPECT_FALSE(missing->localizedDescription().empty());
    auto file = dir.path() / "bad.json";
    std::ofstream(file) << "[1, 2]";
    // A JSON array is not an object of strings, so it is refused and none of its values become
    // keys.
    EXPECT_NE(NSBundle::mainBundle()->loadStringsTable(file), nullptr);
    EXPECT_EQ(NSLocalizedString("1"), "1");
}

}  // namespace
