#pragma once

#include "db/DbError.h"
#include "db/SqlResult.h"

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <functional>
#include <memory>

namespace Firebird {
class IMaster;
}

namespace backupov::db {

class FirebirdError : public DbError {
public:
    using DbError::DbError;
};

// A Firebird client library: the system's libfbclient, or one loaded from a given file
// (dlopen of that file, then its fb_get_master_interface). Kept alive by every
// connection made through it.
class FbClientLibrary {
public:
    // The client library the program is linked with.
    static std::shared_ptr<FbClientLibrary> system();
    // Loads the file; throws FirebirdError naming the file when it cannot be loaded or
    // lacks fb_get_master_interface.
    static std::shared_ptr<FbClientLibrary> load(const QString& file);
    // load(file) when the file exists and loads, else system().
    static std::shared_ptr<FbClientLibrary> loadOrSystem(const QString& file);

    ~FbClientLibrary();
    FbClientLibrary(const FbClientLibrary&) = delete;
    FbClientLibrary& operator=(const FbClientLibrary&) = delete;

    Firebird::IMaster* master() const { return master_; }
    // The file it was loaded from; empty for the system library.
    const QString& fileName() const { return fileName_; }

private:
    FbClientLibrary(void* handle, Firebird::IMaster* master, QString fileName);
    void* handle_ = nullptr;
    Firebird::IMaster* master_ = nullptr;
    QString fileName_;
};

struct FbConnectParams {
    QString location; // DatabaseLocation text
    QString user;
    QString password;
    QString role;
    QString charset = QStringLiteral("UTF8");
};

// One attachment to a Firebird database, SQL dialect 3. Statements run "auto-commit
// style": each in its own read-committed transaction that waits on locks, committed
// when the statement succeeded and rolled back when it failed. Between
// startTransaction() and commit()/rollback() statements run in that one transaction
// instead. Parameters are bound ("?" placeholders), never pasted into the text.
// Not thread-safe: one thread at a time.
class FbConnection {
public:
    explicit FbConnection(std::shared_ptr<FbClientLibrary> library = FbClientLibrary::system());
    ~FbConnection();
    FbConnection(const FbConnection&) = delete;
    FbConnection& operator=(const FbConnection&) = delete;

    void setParams(const FbConnectParams& params) { params_ = params; }
    const FbConnectParams& params() const { return params_; }

    // Throws FirebirdError (message names the location) on failure.
    void open();
    void close() noexcept;
    // False also once a statement found the attachment lost (the server restarted, the
    // network cut it). A connection lost that way, and not closed since, is opened again
    // by its next statement (or startTransaction). The statement that met the loss runs
    // again on the new attachment when nothing of it had been done yet and it ran in a
    // transaction of its own; otherwise it fails (it may have taken effect, or its
    // explicit transaction is gone).
    bool isOpen() const;

    // Runs a statement that returns no rows (DML or DDL). Returns the affected row count
    // where the server reports one (0 for DDL).
    qint64 execute(const QString& sql, const QVariantList& params = {});
    // Runs a query and fetches all its rows.
    SqlResult query(const QString& sql, const QVariantList& params = {});

    void startTransaction();
    void commit();
    void rollback() noexcept;
    bool inTransaction() const;

    // Creates a new database at params.location (dialect 3, given page size, UTF8 default
    // character set) and leaves this connection open on it.
    void createDatabase(int pageSize = 8192);

    struct Impl;

private:
    void abre(const QString& contexto);

    std::shared_ptr<FbClientLibrary> library_;
    FbConnectParams params_;
    std::unique_ptr<Impl> impl_;
};

struct FbBackupOptions {
    bool ignoreChecksums = false;     // isc_spb_bkp_ignore_checksums
    bool ignoreLimbo = false;         // isc_spb_bkp_ignore_limbo
    bool noGarbageCollection = false; // isc_spb_bkp_no_garbage_collect
    bool nonTransportable = false;    // isc_spb_bkp_non_transportable
    bool verbose = false;             // isc_spb_verbose
};

struct FbRestoreOptions {
    bool replace = false; // isc_spb_res_replace
    bool create = false;  // isc_spb_res_create
    bool verbose = false; // isc_spb_verbose
    // The agent's stop ends the wait for the service (the server goes on alone). Off for a
    // restore that puts a database back, which must not be left half-way by the agent.
    bool interrompivel = true;
};

// Waits until the Firebird server on this machine has closed the database file `path`
// (it holds an exclusive lock on the file while the database is open), for at most
// `esperaMs`. True once it is closed or when there is no such file here. The server lets
// go of a database some moments after its last attachment ends, and an attachment that
// arrives in that moment can fail or reach the closing instance: call this before
// attaching again to a database of our own that we have just left. Never on a database
// others use: while the test lasts, their attachments would be refused.
bool esperaServidorSoltarBanco(const QString& path, int esperaMs);

// The Firebird services API (service manager) on one server.
class FbServices {
public:
    using LineHandler = std::function<void(const QString& line)>;

    explicit FbServices(std::shared_ptr<FbClientLibrary> library = FbClientLibrary::system());
    ~FbServices();
    FbServices(const FbServices&) = delete;
    FbServices& operator=(const FbServices&) = delete;

    // server: "host/port", "host", or empty for the local service manager.
    void attach(const QString& server, const QString& user, const QString& password);
    void detach() noexcept;
    bool isAttached() const;

    // Backs up `database` (a path on the server) into `backupFile` (a path on the server).
    // Each output line reaches onLine while the service runs (verbose output when asked
    // for). Throws FirebirdError with the server's message when the service fails.
    void backup(const QString& database, const QString& backupFile, const FbBackupOptions& options,
                const LineHandler& onLine = {});
    // A restore succeeds only when gbak reached the end of the backup file and the
    // restored database then opens (waiting a few seconds for the server to let go of it).
    void restore(const QString& backupFile, const QString& database,
                 const FbRestoreOptions& options, const LineHandler& onLine = {});

    struct Impl;

private:
    void confirmaQueAbre(const QString& database, const QString& what);

    std::shared_ptr<FbClientLibrary> library_;
    std::unique_ptr<Impl> impl_;
};

} // namespace backupov::db
