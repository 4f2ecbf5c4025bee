/*
 * Wraps SQLite access to the log-file table. A process-wide registry keyed by database path hands
 * every manager for the same file one shared Connection, and the last manager to go away erases
 * the entry and closes the handle. Each public operation takes the recursive operationLock_, so
 * operations can call one another; runQuery and isExistColumnInTable then do the SQLite work
 * synchronously on sqlite3Queue_. Query results are staged locally and published to resultsArray_
 * and columnNamesArray_ under resultsMutex_. The record methods build parameterised statements
 * keyed by the sdkLog column.
 */
#include "QZLog/QZDBManager.h"

#include "Platform/CoreFoundation/Immortal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>

#include "Platform/Foundation/NSPathUtilities.h"
#include "TRVBasicModuleFramework/TRVLogger.h"

namespace {

constexpr const char* kTableName = "sdklogTB";

// Open connections by database path; a connection closes when its last manager goes away.
struct ConnectionRegistry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<QZDBManager::Connection>> open;
};

std::shared_ptr<ConnectionRegistry> connectionRegistry() {
    static Immortal<std::shared_ptr<ConnectionRegistry>> registry(std::make_shared<ConnectionRegistry>());
    return *registry;
}

// SQLITE_CONFIG_SERIALIZED only takes effect before SQLite is initialized, so the configuration
// comes first and runs once per process.
void configureSQLiteOnce() {
    static dispatch_once_t once;
    dispatch_once(once, [] {
        sqlite3_config(SQLITE_CONFIG_SERIALIZED);
        sqlite3_initialize();
    });
}

}  // namespace

struct QZDBManager::Connection {
    sqlite3* db = nullptr;
    std::shared_ptr<ConnectionRegistry> registry;  // outlives every connection
    ~Connection() {
        if (db) sqlite3_close(db);
    }
};

QZDBManager::QZDBManager()
    : dbPath_((std::filesystem::path(NSDocumentsDirectory()) / "QZDB.db").string()),
      sqlite3Queue_(dispatch_queue_create("com.zembrix.sqlite3Queue")) {
    auto registry = connectionRegistry();
    std::lock_guard lock(registry->mutex);
    // operator[] inserts an empty weak pointer for a new path; lock() then yields null and a fresh
    // connection is opened. Because this check runs under the registry mutex, two managers cannot
    // both open the same file.
    if (auto existing = registry->open[dbPath_].lock()) {
        connection_ = existing;
        return;
    }
    configureSQLiteOnce();
    QZLogInfo("isThreadSafe %d", sqlite3_threadsafe());
    auto connection = std::make_shared<Connection>();
    connection->registry = registry;
    // A new database is the user's only (SQLite gives its journals the database's mode).
    if (const int fd = ::open(dbPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) {
        ::close(fd);
    }
    int rc = sqlite3_open_v2(dbPath_.c_str(), &connection->db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        QZLogError("[QZDBManager]: create or open DB failed");
        // connection_ stays null, so hasConnection() is false and every operation returns false or
        // empty. The empty registry entry lets the next manager try opening again.
        return;  // the connection object closes what the failed open left
    }
    // The registry holds only a weak pointer, so the managers' shared pointers alone decide the
    // connection's lifetime.
    registry->open[dbPath_] = connection;
    connection_ = std::move(connection);
}

QZDBManager::~QZDBManager() {
    std::shared_ptr<Connection> connection = std::move(connection_);
    if (!connection) return;
    auto registry = connection->registry;
    std::lock_guard lock(registry->mutex);
    // This runs under the same registry mutex the constructor locks, so no new manager can take a
    // share between the count check and the erase.
    bool last = connection.use_count() == 1;
    connection.reset();
    if (last) registry->open.erase(dbPath_);
}

bool QZDBManager::hasConnection() const { return connection_ && connection_->db; }

std::vector<std::string> QZDBManager::columnNamesArray() const {
    std::lock_guard lock(resultsMutex_);
    return columnNamesArray_;
}

std::vector<QZDBManager::Row> QZDBManager::resultsArray() const {
    std::lock_guard lock(resultsMutex_);
    return resultsArray_;
}

bool QZDBManager::runQuery(const std::string& query, bool isQueryExecutable, const std::vector<SQLValue>& bindings) {
    std::lock_guard operation(operationLock_);
    // An empty query or a missing connection fails without clearing the previous results.
    if (query.empty() || !hasConnection()) return false;
    {
        std::lock_guard lock(resultsMutex_);
        resultsArray_.clear();
        columnNamesArray_.clear();
    }
    bool ok = false;
    sqlite3* db = connection_->db;
    dispatch_sync(sqlite3Queue_, [&] {
        sqlite3_stmt* statement = nullptr;
        try {
            {
                std::lock_guard lock(statementMutex_);
                // Length -1 reads up to the terminating NUL. Only the first statement of the text
                // is compiled and any tail is ignored.
                if (sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
                    QZLogError("[QZDBManager]: %s", sqlite3_errmsg(db));
                    // Finalizing a null statement does nothing, so this also holds when
                    // preparation left no statement.
                    sqlite3_finalize(statement);
                    return;
                }
            }
            // SQLite parameters are numbered from 1, and the bindings fill the ? placeholders in
            // order.
            int index = 1;
            for (const auto& value : bindings) {
                if (const auto* text = std::get_if<std::string>(&value)) {
                    // SQLITE_TRANSIENT makes SQLite copy the text, so the binding's string need
                    // not outlive the call.
                    sqlite3_bind_text(statement, index, text->c_str(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
                } else {
                    sqlite3_bind_int64(statement, index, std::get<int64_t>(value));
                }
                ++index;
            }
            // For a read, ok becomes true whenever preparation succeeded, whatever the last
            // sqlite3_step returned; rows collected up to that point are kept.
            if (!isQueryExecutable) {
                std::vector<Row> rows;
                std::vector<std::string> names;
                while (sqlite3_step(statement) == SQLITE_ROW) {
                    int columns = sqlite3_column_count(statement);
                    Row row;
                    row.reserve(static_cast<size_t>(columns));
                    for (int i = 0; i < columns; ++i) {
                        const unsigned char* text = sqlite3_column_text(statement, i);
                        int bytes = sqlite3_column_bytes(statement, i);
                        // SQL NULL yields a null text pointer and becomes an empty string. Integer
                        // columns such as status come back as decimal text.
                        row.emplace_back(text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(bytes))
                                              : std::string());
                        // Names are collected only while the first row is read, so a query that
                        // returns no rows leaves the name list empty.
                        if (names.size() < static_cast<size_t>(columns)) {
                            const char* name = sqlite3_column_name(statement, i);
                            names.emplace_back(name ? name : "");
                        }
                    }
                    // Rows with zero columns are dropped.
                    if (!row.empty()) rows.push_back(std::move(row));
                }
                // Results are published only once, at the end, so readers never see a partly
                // filled set.
                std::lock_guard lock(resultsMutex_);
                resultsArray_ = std::move(rows);
                columnNamesArray_ = std::move(names);
                ok = true;
            } else {
                std::lock_guard lock(statementMutex_);
                if (sqlite3_step(statement) == SQLITE_DONE) {
                    ok = true;
                } else {
                    QZLogError("[QZDBManager]: %s", sqlite3_errmsg(db));
                }
            }
        } catch (const std::exception& e) {
            QZLogError("[QZDBManager exception]: %s", e.what());
            ok = false;
        }
        // This single finalize covers every path after a successful prepare, including a thrown
        // exception.
        sqlite3_finalize(statement);
    });
    return ok;
}

std::vector<QZDBManager::Row> QZDBManager::loadDataFromDB(const std::string& query,
                                                          const std::vector<SQLValue>& bindings) {
    std::lock_guard operation(operationLock_);
    runQuery(query, false, bindings);
    return resultsArray();
}

bool QZDBManager::executeQuery(const std::string& query, const std::vector<SQLValue>& bindings) {
    std::lock_guard operation(operationLock_);
    return runQuery(query, true, bindings);
}

bool QZDBManager::isExistColumnInTable(const std::string& tableName, const std::string& columnName) {
    std::lock_guard operation(operationLock_);
    if (tableName.empty() || columnName.empty() || !hasConnection()) return false;
    bool found = false;
    sqlite3* db = connection_->db;
    dispatch_sync(sqlite3Queue_, [&] {
        sqlite3_stmt* statement = nullptr;
        // The pragma takes no parameters: quote the name as an SQL string literal.
        std::string quoted = "'";
        // Each single quote is doubled: the name a'b becomes 'a''b'.
        for (char c : tableName) {
            quoted += c;
            if (c == '\'') quoted += '\'';
        }
        quoted += "'";
        std::string query = "PRAGMA table_info(" + quoted + ")";
        {
            std::lock_guard lock(statementMutex_);
            if (sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
                QZLogError("Error: failed to prepare statement.");
                sqlite3_finalize(statement);
                return;
            }
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            // Column 1 of table_info holds the column name. The comparison is exact and
            // case-sensitive.
            const unsigned char* name = sqlite3_column_text(statement, 1);
            if (name && columnName == reinterpret_cast<const char*>(name)) {
                found = true;
                break;
            }
        }
        sqlite3_finalize(statement);
    });
    return found;
}

bool QZDBManager::createTable() {
    std::lock_guard operation(operationLock_);
    if (!hasConnection()) return false;
    if (!executeQuery("CREATE TABLE IF NOT EXISTS sdklogTB (sdkInfo TEXT, sourceUrl TEXT, sdkLog TEXT, "
                      "status INTEGER, createTime TEXT)")) {
        QZLogError("[QZDBManager]: create table failed");
        return false;
    }
    // A table that already existed without sourceUrl gets the column added. A failed ALTER is only
    // logged, and createTable still returns true.
    if (!isExistColumnInTable(kTableName, "sourceUrl")) {
        if (!executeQuery("ALTER TABLE sdklogTB ADD COLUMN sourceUrl TEXT")) {
            QZLogError("[QZDBManager]: ALTER sourceUrl failed");
        }
    }
    return true;
}

bool QZDBManager::deleteTable() {
    std::lock_guard operation(operationLock_);
    if (!executeQuery("DROP TABLE IF EXISTS sdklogTB")) {
        QZLogError("[QZDBManager]: delete table failed");
        return false;
    }
    return true;
}

bool QZDBManager::insertModel(const LogFileInfo& model) {
    std::lock_guard operation(operationLock_);
    // status binds as an integer and the other four fields as text, in placeholder order.
    return executeQuery("INSERT INTO sdklogTB (sdkInfo, sourceUrl, sdkLog, status, createTime) VALUES (?, ?, ?, ?, ?)",
                        {model.sdkInfo, model.sourceUrl, model.sdkLog, model.status, model.createTime});
}

bool QZDBManager::updateModel(const LogFileInfo& model) {
    std::lock_guard operation(operationLock_);
    // sdkLog is the key: it is bound last for the WHERE clause and is never changed by an update.
    return executeQuery("UPDATE sdklogTB SET sdkInfo = ?, sourceUrl = ?, status = ?, createTime = ? WHERE sdkLog = ?",
                        {model.sdkInfo, model.sourceUrl, model.status, model.createTime, model.sdkLog});
}

bool QZDBManager::updateOrInsertModel(const LogFileInfo& model) {
    std::lock_guard operation(operationLock_);
    // operationLock_ is held across the lookup and the write, so no other thread using this
    // manager can add the same name in between.
    auto rows = loadDataFromDB("SELECT sdkLog FROM sdklogTB WHERE sdkLog = ?", {model.sdkLog});
    return rows.empty() ? insertModel(model) : updateModel(model);
}

bool QZDBManager::deleteModel(const LogFileInfo& model) {
    std::lock_guard operation(operationLock_);
    return executeQuery("DELETE FROM sdklogTB WHERE sdkLog = ?", {model.sdkLog});
}

bool QZDBManager::deleteAllModels() {
    std::lock_guard operation(operationLock_);
    return executeQuery("DELETE FROM sdklogTB");
}

std::vector<LogFileInfo> QZDBManager::allModels() {
    std::lock_guard operation(operationLock_);
    // A new row's rowid is larger than every rowid present, so rowid order is the order in which
    // the current rows were inserted.
    auto rows = loadDataFromDB("SELECT * FROM sdklogTB ORDER BY rowid ASC");
    auto names = columnNamesArray();
    std::vector<LogFileInfo> models;
    models.reserve(rows.size());
    for (const auto& row : rows) {
        LogFileInfo info;
        // Columns are matched by name rather than position; with SELECT *, a sourceUrl column
        // added by ALTER comes last.
        for (size_t i = 0; i < row.size() && i < names.size(); ++i) {
            const std::string& name = names[i];
            if (name == "sdkInfo") info.sdkInfo = row[i];
            else if (name == "sourceUrl") info.sourceUrl = row[i];
            else if (name == "sdkLog") info.sdkLog = row[i];
            else if (name == "status") info.status = std::strtoll(row[i].c_str(), nullptr, 10);
            else if (name == "createTime") info.createTime = row[i];
        }
        models.push_back(std::move(info));
    }
    return models;
}
