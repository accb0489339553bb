#pragma once

#include "db/DbError.h"
#include "db/SqlResult.h"

#include <QString>
#include <QVariantList>
#include <memory>

namespace backupov::db {

class MySqlError : public DbError {
public:
    // `code`: the server's or the client library's error number; 0 when there is none.
    explicit MySqlError(const QString& message, unsigned code = 0)
        : DbError(message), code_(code) {}
    unsigned code() const { return code_; }
    // True when the server refused a statement for the values it carried (too long for
    // the column, out of range, not a valid date, a null where none may be, a duplicate
    // key): the same values will be refused again, however good the connection is. False
    // for a connection, login, permission or schema failure.
    bool refusedTheValues() const;

private:
    unsigned code_ = 0;
};

struct MySqlParams {
    QString host;
    int port = 3306;
    QString database;
    QString user;
    QString password;
    int connectTimeoutSeconds = 60;
};

// One MySQL/MariaDB connection through MariaDB Connector/C. Statements are prepared and
// their parameters bound ("?" placeholders). Results are fully fetched; columns by name
// regardless of case. Text travels as UTF-8 (utf8mb4).
class MySqlConnection {
public:
    MySqlConnection();
    ~MySqlConnection();
    MySqlConnection(const MySqlConnection&) = delete;
    MySqlConnection& operator=(const MySqlConnection&) = delete;

    // Throws MySqlError (naming host and port, never the password) on failure.
    void open(const MySqlParams& params);
    void close() noexcept;
    bool isOpen() const;

    // Statement without a result set; returns the affected row count.
    quint64 execute(const QString& sql, const QVariantList& params = {});
    SqlResult query(const QString& sql, const QVariantList& params = {});
    quint64 lastInsertId() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace backupov::db
