#pragma once

// One database of one system as a backup run sees it: where it is, how to log in, what
// the backup files are called.

#include <QDateTime>
#include <QString>

namespace backupov {

struct AgentSettings;

// The system whose database is on the Firebird 3 server (external backup tool, its own
// client library and password).
inline const QString SistemaFirebird3 = QStringLiteral("PELMO30");

class Tdatabaseinfo {
public:
    // Built from the database location (aBANCO), the system name (aSISTEMA) and the
    // description (aBANCO_NOME, the database file name without extension).
    //
    // A location that names its server ("host/port:path" or "host:path"; on this platform
    // a location names its server when the text before its first ":" is not a single drive
    // letter) is split into server, port and path; the port is kept whole, and a location
    // without one takes the local server's port ([Firebird] PortaPadrao). Any other
    // location is a path on the local server: server 127.0.0.1 on that port.
    Tdatabaseinfo(const QString& local, const QString& sistema, const QString& descricao,
                  const AgentSettings& settings);

    QString fullPath;            // the location exactly as passed in
    QString path;                // database file path on the server
    QString server;              // server host
    QString port;                // server port, as text
    QString host;                // server + "/" + port
    QString simplePath;          // folder of path, with a trailing separator
    QString nameDataBase;        // file name of path, with extension
    QString DescriptionDataBase; // name of the backup files
    QString nameSystem;          // the system name (later changed by the name table)
    QString user;                // always SYSDBA
    QString password;
    int versaoFB = 2; // Firebird generation: 2 or 3
    QString VersaoDataBase = QStringLiteral("0");
    QString StatusSendFTP;
    QString PathFTP;
    QString hostExterno;
    // The upload's envio_autom row was written (not left in the outbox).
    bool relatorioGravado = false;
    // Why the upload failed, as the upload told it; empty when it arrived.
    QString erroEnvio;

    // host + ":" + path: the connection string of the database on its server.
    QString conexao() const { return host + QLatin1Char(':') + path; }
};

// The name table applied before the backup tool runs: "RIZUZADE" and "SISPELMO" (both
// after trimming) become "Contabilidade" and "Pelmo", "NURID v2.0" (exactly) becomes
// "Nurid"; any other name stays as it is.
QString TabelaNomesSistema(const QString& nome);
// The name table of a corrupt backup: "RIZUZADE" and "SisPelmo" (after trimming).
QString TabelaNomesSistemaCorrompido(const QString& nome);

// The base name of the backup files: description + "_" + D + "_" + M + "_" + Y + "__" +
// H + "_" + Mi + "_" + S, all in decimal without leading zeros (CONTAB_5_3_2020__9_7_3).
QString NomeBaseBackup(const QString& descricao, const QDateTime& quando);
// The raw copy's name: the database file name (with extension) and the same date parts.
QString NomeCopiaBanco(const QString& nameDataBase, const QDateTime& quando);
// The restore's error log a corrupt backup's archive holds beside the raw copy.
inline const QString NomeLogRestauracao = QStringLiteral("LOG_Erro_Restoure.txt");

// The name an archive is packed under, beside it: "." + the archive's file name +
// ".compactando". The archive takes its own name only when it is whole (a backup's, once
// its test restore proved it), so nothing sits under an archive's name before that.
QString NomeTemporarioPacote(const QString& arquivoZip);

// The name of a run's lock in its backup folder (platform::SingleInstanceLock, file
// "." + base name + ".lock"): held from the moment the run has its names to its end, so a
// run that holds it is alive and one whose lock is there but free was killed.
QString NomeTravaExecucao(const QString& baseName);

} // namespace backupov
