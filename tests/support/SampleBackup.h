#pragma once

// A small database on the Firebird test server with a known content, and its backup
// file: what the restore tests restore and compare against.

#include "db/DatabaseLocation.h"
#include "db/FirebirdClient.h"
#include "support/TestEnv.h"

#include <QFile>
#include <QString>

namespace backupov::test {

// The test server as a service-manager name: host "/" port.
inline QString firebirdServer() {
    return db::DatabaseLocation::parse(firebirdLocation(QStringLiteral("/x"))).serverString();
}

// `path` on `servidor` ("host/port"), or on the test server when it is empty.
inline QString localAmostra(const QString& path, const QString& servidor) {
    return servidor.isEmpty() ? firebirdLocation(path) : servidor + QLatin1Char(':') + path;
}

// Creates `path` on the server with table LINHAS holding `linhas` rows.
inline void criaBancoAmostra(const QString& path, int linhas, const QString& servidor = {}) {
    db::FbConnection c(db::FbClientLibrary::system());
    c.setParams(firebirdParams(localAmostra(path, servidor)));
    c.createDatabase();
    c.execute(QStringLiteral("CREATE TABLE LINHAS (ID INTEGER NOT NULL PRIMARY KEY, "
                             "NOME VARCHAR(40))"));
    c.execute(QStringLiteral("EXECUTE BLOCK (N INTEGER = ?) AS DECLARE I INTEGER = 0; BEGIN "
                             "WHILE (I < N) DO BEGIN "
                             "INSERT INTO LINHAS VALUES (:I, 'linha ' || :I || ' ação'); "
                             "I = I + 1; END END"),
              {linhas});
    c.close();
    // The tests hand the database to the server's services at once.
    db::esperaServidorSoltarBanco(path, 10000);
}

// Rows of LINHAS and the sum of their IDs, as "count/sum"; "erro: " and the reason when
// the database cannot be read.
inline QString conteudoAmostra(const QString& path, const QString& servidor = {}) {
    try {
        db::FbConnection c(db::FbClientLibrary::system());
        c.setParams(firebirdParams(localAmostra(path, servidor)));
        c.open();
        const auto r = c.query(QStringLiteral("SELECT COUNT(*) AS N, SUM(ID) AS S FROM LINHAS"));
        const QString texto = r.value(0, QStringLiteral("N")).toString() + QLatin1Char('/') +
                              r.value(0, QStringLiteral("S")).toString();
        c.close();
        // A restore may replace the database next.
        db::esperaServidorSoltarBanco(path, 10000);
        return texto;
    } catch (const std::exception& e) {
        // The reason shows in the failed comparison.
        return QStringLiteral("erro: ") + QString::fromUtf8(e.what());
    }
}

// A database of `linhas` rows at dir/origem.fdb and its backup dir/origem.fbk (returned).
inline QString criaBackupAmostra(const QString& dir, int linhas, const QString& servidor = {}) {
    const QString banco = dir + QStringLiteral("/origem.fdb");
    criaBancoAmostra(banco, linhas, servidor);
    const QString backup = dir + QStringLiteral("/origem.fbk");
    db::FbServices s;
    s.attach(servidor.isEmpty() ? firebirdServer() : servidor, firebirdUser(), firebirdPassword());
    s.backup(banco, backup, {});
    return backup;
}

// A copy of a backup file whose last 40% is overwritten with garbage (same size). A
// backup merely cut short is no good here: the server restores what it finds before the
// cut and reports success.
inline QString backupDanificado(const QString& backup) {
    const QString danificado = backup + QStringLiteral(".danificado.fbk");
    QFile f(backup);
    f.open(QIODevice::ReadOnly);
    QByteArray dados = f.readAll();
    const qsizetype inicio = dados.size() * 6 / 10;
    dados.replace(inicio, dados.size() - inicio, QByteArray(dados.size() - inicio, '\xee'));
    writeFile(danificado, dados);
    return danificado;
}

} // namespace backupov::test
