// The log database against a real SQLite file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <dirent.h>
#include <unistd.h>

#include <future>
#include <set>
#include <thread>

#include "QZLog/QZDBManager.h"
#include "tests/QZServices/QZServicesTestSupport.h"

using namespace std::chrono_literals;

namespace {

class QZDBManagerTest : public ::testing::Test {
protected:
    trvtest::TempDocuments documents;

    std::string dbFile() const { return (documents.path() / "QZDB.db").string(); }

    // Runs SQL on a connection of the test's own, as an older version or another tool would.
    void rawExec(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(dbFile().c_str(), &db), SQLITE_OK);
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }

    // Open descriptors of this process on the database file.
    int openDescriptorsOnDatabase() const {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            auto target = std::filesystem::read_symlink(entry.path(), ec);
            if (!ec && target == std::filesystem::path(dbFile())) ++count;
        }
        return count;
    }
};

LogFileInfo record(const std::string& name, const std::string& url = "rtmp://h/live/s", int64_t status = 0) {
    return LogFileInfo{"{create_time:2024-01-01 00:00:00}", url, name, status, "2024-01-01 00:00:00"};
}

}  // namespace

TEST_F(QZDBManagerTest, FreshDatabaseGetsTheTableWithItsFiveColumnsInOrder) {
    QZDBManager manager;
    EXPECT_EQ(manager.dbPath(), dbFile());
    ASSERT_TRUE(manager.createTable());
    EXPECT_TRUE(std::filesystem::exists(dbFile()));
    // It lists the user's log files: the user's only.
    EXPECT_EQ(std::filesystem::status(dbFile()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto rows = manager.loadDataFromDB("PRAGMA table_info(sdklogTB)");
    std::vector<std::string> columns;
    for (const auto& row : rows) columns.push_back(row.at(1));
    EXPECT_EQ(columns, (std::vector<std::string>{"sdkInfo", "sourceUrl", "sdkLog", "status", "createTime"}));
    EXPECT_TRUE(manager.allModels().empty());
    EXPECT_TRUE(manager.isExistColumnInTable("sdklogTB", "sdkLog"));
    EXPECT_FALSE(manager.isExistColumnInTable("sdklogTB", "nothing"));
}

TEST_F(QZDBManagerTest, MigrationAddsSourceUrlAndKeepsOldRows) {
    rawExec("CREATE TABLE sdklogTB (sdkInfo TEXT, sdkLog TEXT, status INTEGER, createTime TEXT);"
            "INSERT INTO sdklogTB VALUES ('info1', 'log_ios_push_a.log', 0, '2024-01-01 10:00:00');"
            "INSERT INTO sdklogTB VALUES ('info2', 'log_ios_push_b.log', 1, '2024-01-02 10:00:00');");
    QZDBManager manager;
    ASSERT_TRUE(manager.createTable());
    EXPECT_TRUE(manager.isExistColumnInTable("sdklogTB", "sourceUrl"));
    auto models = manager.allModels();
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0].sdkLog, "log_ios_push_a.log");
    EXPECT_EQ(models[0].sdkInfo, "info1");
    EXPECT_EQ(models[0].sourceUrl, "");
    EXPECT_EQ(models[1].status, 1);
    EXPECT_EQ(models[1].createTime, "2024-01-02 10:00:00");
    // A second start finds the column and changes nothing.
    ASSERT_TRUE(manager.createTable());
    EXPECT_EQ(manager.allModels().size(), 2u);
}

TEST_F(QZDBManagerTest, ValuesAreBoundSoHostileTextRoundTrips) {
    QZDBManager manager;
    ASSERT_TRUE(manager.createTable());
    const std::vector<std::string> names = {
        "log_ios_push_\"quoted\".log",
        "log_ios_push_it's.log",
        "x'); DROP TABLE sdklogTB; --",
        "a;b;c",
        "名字 with ünïcode",
    };
    for (const auto& name : names) ASSERT_TRUE(manager.insertModel(record(name, "rtmp://h/live/s?k='1';--\"")));
    auto models = manager.allModels();
    ASSERT_EQ(models.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(models[i].sdkLog, names[i]);
        EXPECT_EQ(models[i].sourceUrl, "rtmp://h/live/s?k='1';--\"");
    }
    // Updates and deletes address exactly the row with that name.
    LogFileInfo changed = record(names[2], "rtmp://other", 1);
    changed.createTime = "2025-02-02 02:02:02";
    ASSERT_TRUE(manager.updateOrInsertModel(changed));
    ASSERT_TRUE(manager.updateOrInsertModel(changed));
    models = manager.allModels();
    ASSERT_EQ(models.size(), names.size());
    EXPECT_EQ(models[2].sourceUrl, "rtmp://other");
    EXPECT_EQ(models[2].status, 1);
    EXPECT_EQ(models[2].createTime, "2025-02-02 02:02:02");
    EXPECT_EQ(models[1].status, 0);
    ASSERT_TRUE(manager.deleteModel(record(names[0])));
    models = manager.allModels();
    ASSERT_EQ(models.size(), names.size() - 1);
    EXPECT_EQ(models[0].sdkLog, names[1]);
    ASSERT_TRUE(manager.deleteAllModels());
    EXPECT_TRUE(manager.allModels().empty());
}

TEST_F(QZDBManagerTest, UpdateOrInsertKeepsOneRowPerName) {
    QZDBManager manager;
    ASSERT_TRUE(manager.createTable());
    ASSERT_TRUE(manager.updateOrInsertModel(record("log_ios_push_1.log", "first")));
    ASSERT_TRUE(manager.updateOrInsertModel(record("log_ios_push_1.log", "second")));
    auto models = manager.allModels();
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0].sourceUrl, "second");
}

TEST_F(QZDBManagerTest, NullColumnsReadAsEmptyTextAndBadStatementsLeaveTheConnectionUsable) {
    QZDBManager manager;
    ASSERT_TRUE(manager.createTable());
    ASSERT_TRUE(manager.executeQuery("INSERT INTO sdklogTB (sdkLog, status) VALUES (?, ?)", {std::string("n"), int64_t{0}}));
    auto models = manager.allModels();
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0].sdkInfo, "");
    EXPECT_EQ(models[0].sourceUrl, "");
    EXPECT_EQ(models[0].createTime, "");

    EXPECT_FALSE(manager.executeQuery("INSERT INTO nowhere VALUES (1)"));
    EXPECT_FALSE(manager.executeQuery("this is not sql"));
    EXPECT_TRUE(manager.loadDataFromDB("SELEC nothing").empty());
    EXPECT_FALSE(manager.executeQuery(""));
    EXPECT_EQ(manager.allModels().size(), 1u);
    EXPECT_EQ(manager.columnNamesArray().size(), 5u);
}

TEST_F(QZDBManagerTest, ManagersShareOneConnectionThatClosesWithTheLast) {
    {
        QZDBManager first;
        ASSERT_TRUE(first.createTable());
        int withOne = openDescriptorsOnDatabase();
        EXPECT_GE(withOne, 1);
        {
            QZDBManager second;
            EXPECT_EQ(openDescriptorsOnDatabase(), withOne);
            ASSERT_TRUE(second.insertModel(record("log_ios_push_x.log")));
            EXPECT_EQ(first.allModels().size(), 1u);
        }
        EXPECT_EQ(openDescriptorsOnDatabase(), withOne);
        EXPECT_EQ(first.allModels().size(), 1u);
    }
    EXPECT_EQ(openDescriptorsOnDatabase(), 0);
}

TEST_F(QZDBManagerTest, TwoManagersOnTwoThreadsNeverDeadlock) {
    QZDBManager setup;
    ASSERT_TRUE(setup.createTable());
    auto work = [](int id) {
        QZDBManager manager;
        for (int i = 0; i < 100; ++i) {
            std::string name = "log_ios_push_" + std::to_string(id) + "_" + std::to_string(i % 7) + ".log";
            manager.updateOrInsertModel(record(name));
            manager.allModels();
            if (i % 3 == 0) manager.deleteModel(record(name));
        }
    };
    auto a = std::async(std::launch::async, work, 1);
    auto b = std::async(std::launch::async, work, 2);
    ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
    // Every name is on at most one row.
    auto models = setup.allModels();
    std::set<std::string> seen;
    for (const auto& m : models) EXPECT_TRUE(seen.insert(m.sdkLog).second) << m.sdkLog;
}
