#pragma once
// Access to the local log-file database "QZDB.db" (table sdklogTB) in the documents folder.
// Statements run one at a time on the manager's serial queue; every value of a record is bound
// as a statement parameter, never written into the statement text. One SQLite connection per
// database file is shared by every manager of the process and closed with the last of them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "QZLog/LogFileInfo.h"

struct sqlite3;

class QZDBManager {
public:
    using SQLValue = std::variant<std::string, int64_t>;
    using Row = std::vector<std::string>;

    // initDataBase: opens (or shares) the connection to NSDocumentsDirectory()/QZDB.db.
    QZDBManager();
    ~QZDBManager();
    QZDBManager(const QZDBManager&) = delete;
    QZDBManager& operator=(const QZDBManager&) = delete;

    // Creates sdklogTB when missing and adds the sourceUrl column to a table that lacks it.
    bool createTable();
    bool deleteTable();
    bool isExistColumnInTable(const std::string& tableName, const std::string& columnName);

    // Rows of a query, each column as text (NULL as empty); empty on failure.
    std::vector<Row> loadDataFromDB(const std::string& query, const std::vector<SQLValue>& bindings = {});
    // Runs a statement that returns no rows.
    bool executeQuery(const std::string& query, const std::vector<SQLValue>& bindings = {});
    bool runQuery(const std::string& query, bool isQueryExecutable, const std::vector<SQLValue>& bindings = {});

    bool insertModel(const LogFileInfo& model);
    bool updateModel(const LogFileInfo& model);
    bool updateOrInsertModel(const LogFileInfo& model);
    bool deleteModel(const LogFileInfo& model);
    bool deleteAllModels();
    // Every row, oldest first.
    std::vector<LogFileInfo> allModels();

    const std::string& dbPath() const { return dbPath_; }
    std::vector<std::string> columnNamesArray() const;
    std::vector<Row> resultsArray() const;
    const dispatch_queue_t& sqlite3Queue() const { return sqlite3Queue_; }

    struct Connection;

private:
    bool hasConnection() const;

    std::string dbPath_;
    dispatch_queue_t sqlite3Queue_;
    std::shared_ptr<Connection> connection_;

    mutable std::recursive_mutex operationLock_;  // held for each public operation
    std::mutex statementMutex_;                   // held while preparing and stepping writes
    mutable std::mutex resultsMutex_;
    std::vector<std::string> columnNamesArray_;
    std::vector<Row> resultsArray_;
};
