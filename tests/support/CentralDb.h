#pragma once

// A fresh copy of the maker's central database on the MariaDB test server: a database of
// its own name ("backup_" + 16 hex digits, so tests may run in parallel) holding the
// tables of tools/central-db/schema.sql. It is dropped again when the object goes away.

#include "db/MySqlConnection.h"
#include "db/SqlScript.h"
#include "support/TestEnv.h"

#include <QFile>
#include <QString>
#include <QUuid>
#include <stdexcept>
#include <utility>

namespace backupov::test {

// The MariaDB test server's connection settings, for the harness's own database.
inline db::MySqlParams mariaDbParams() {
    const QString s = QStringLiteral("MariaDB");
    db::MySqlParams p;
    p.host = setting(s, QStringLiteral("Host"));
    p.port = intSetting(s, QStringLiteral("Porta"));
    p.user = setting(s, QStringLiteral("Usuario"));
    p.password = setting(s, QStringLiteral("Senha"));
    p.database = setting(s, QStringLiteral("Banco"));
    p.connectTimeoutSeconds = 10;
    return p;
}

inline QString centralDbSchemaPath() {
    return QStringLiteral(BACKUPOV_SOURCE_DIR "/tools/central-db/schema.sql");
}

// The statements of the schema script; throws when it cannot be read.
inline QStringList centralDbSchemaStatements() {
    QFile file(centralDbSchemaPath());
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read " + centralDbSchemaPath().toStdString());
    }
    return db::splitSqlScript(QString::fromUtf8(file.readAll()));
}

class CentralDb {
public:
    // Creates the database and runs the schema script in it; throws (db::MySqlError or
    // std::runtime_error) on failure, leaving no database behind.
    CentralDb() : CentralDb(mariaDbParams()) {}
    // The same on another MariaDB server (a test's own PrivateServer): `login` logs in to
    // it, with its own database as the current one.
    explicit CentralDb(db::MySqlParams login)
        : params_(std::move(login)), serverDatabase_(params_.database) {
        name_ = QStringLiteral("backup_") + QUuid::createUuid().toString(QUuid::Id128).left(16);
        db::MySqlConnection server;
        server.open(params_);
        server.execute(QStringLiteral("CREATE DATABASE ") + name_ +
                       QStringLiteral(" CHARACTER SET utf8mb4"));
        params_.database = name_;
        try {
            const QStringList statements = centralDbSchemaStatements();
            db::MySqlConnection central;
            central.open(params_);
            for (const QString& statement : statements) {
                central.execute(statement);
            }
        } catch (...) {
            server.execute(QStringLiteral("DROP DATABASE IF EXISTS ") + name_);
            throw;
        }
    }

    ~CentralDb() {
        try {
            db::MySqlParams p = params_;
            p.database = serverDatabase_;
            db::MySqlConnection server;
            server.open(p);
            server.execute(QStringLiteral("DROP DATABASE IF EXISTS ") + name_);
        } catch (...) {
            // A database left behind is harmless; the server's data is scratch.
        }
    }

    CentralDb(const CentralDb&) = delete;
    CentralDb& operator=(const CentralDb&) = delete;

    const QString& name() const { return name_; }
    // Connection settings with this database as the current one.
    const db::MySqlParams& params() const { return params_; }

    // An open connection to this database.
    void connect(db::MySqlConnection& connection) const { connection.open(params_); }

private:
    db::MySqlParams params_;
    QString serverDatabase_;
    QString name_;
};

} // namespace backupov::test
