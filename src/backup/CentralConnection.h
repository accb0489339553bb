#pragma once

// A connection to the maker's central MySQL database, with one user at a time.
//
// The agent's blocking work runs in pumped waits (runPumping): while a statement waits on
// a worker, the main thread goes on with its events, and a timer's tick may come in the
// middle of a report, a request poll or an outbox retry. A connection (and the outbox
// file that goes with it) must then never be handed to that tick: two workers would use
// one connection, and the outbox's file lock, taken a second time on this very thread,
// would never come free. So the connection has one owner, ConexaoCentral, which gives it
// out only through a UsoCentral, and a use is taken without waiting: the one that holds
// it may be further down this thread's stack, waiting for the worker. Whoever finds it in
// use does not do that work now (a tick skips it until its next time).

#include "common/RunState.h"
#include "db/MySqlConnection.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <vector>

namespace backupov {

class ConexaoCentral {
public:
    // `caixaSaida`: the outbox file of the report rows not yet written (empty: none goes
    // with this connection).
    explicit ConexaoCentral(db::MySqlParams params = {}, QString caixaSaida = {});
    ConexaoCentral(const ConexaoCentral&) = delete;
    ConexaoCentral& operator=(const ConexaoCentral&) = delete;

    // True while a use holds the connection.
    bool emUso() const { return emUso_.ligada(); }
    const db::MySqlParams& params() const { return params_; }
    const QString& caixaSaida() const { return caixaSaida_; }

    // Work that needs the connection or the outbox while a use holds them (a report
    // written inside that use's wait): it runs on this thread as soon as that use ends,
    // in the order given; at once when no use holds them. It takes its own use. An error
    // it throws is written to the program log.
    void quandoLivre(std::function<void()> trabalho);

    // Outbox lines the outbox file could not keep (a full disk, a write error): they wait
    // here, in the file's own line form, until a report or a retry of this process writes
    // them to the database or the file takes them. Lost when the process ends. Reached only
    // by the holder of a use, or by work given to quandoLivre.
    std::vector<QByteArray>& naoGuardadas() { return naoGuardadas_; }

private:
    friend class UsoCentral;
    void executaPendentes();

    db::MySqlConnection conexao_;
    db::MySqlParams params_;
    QString caixaSaida_;
    Flag emUso_;
    std::vector<std::function<void()>> pendentes_;
    std::vector<QByteArray> naoGuardadas_;
};

// The use of a central connection and its outbox for a scope. Taken only when no other
// use holds them; test it before anything else. At its end the connection is closed
// (no connection stays open between operations), it is free again, and the work left for
// that moment runs.
class UsoCentral {
public:
    explicit UsoCentral(ConexaoCentral& central);
    ~UsoCentral();
    UsoCentral(const UsoCentral&) = delete;
    UsoCentral& operator=(const UsoCentral&) = delete;

    bool obtido() const { return uso_.obtida(); }
    explicit operator bool() const { return obtido(); }

    // The connection; only for a use that was obtained (std::logic_error otherwise).
    db::MySqlConnection& conexao();
    const db::MySqlParams& params() const { return central_.params(); }
    const QString& caixaSaida() const { return central_.caixaSaida(); }
    ConexaoCentral& central() const { return central_; }

private:
    ConexaoCentral& central_;
    FlagLigada uso_;
};

} // namespace backupov
