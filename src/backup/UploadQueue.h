#pragma once

// The re-upload queue, "fila_envio.json" in the program folder: each verified archive a run
// left in its backup folder because it did not reach the backup server (a failed upload, or
// the daily run's upload held for the upload window), with what its upload needs to go to
// the same remote folder as the first attempt. The running agent sends them again by itself
// (ReenviaDaFila), newest first, on the back-off of [Transferencia] ReenvioEsperas, only
// inside the upload window; one-off commands add to the same file.
//
// The file is the agent's alone (0600, whatever the umask), written whole through a
// temporary file and a rename; every change is made under a lock on a file beside it
// ("fila_envio.json.lock") on what the file holds at that moment, so a command and the
// agent never lose each other's entries. A file that is not a queue (corrupt, cut short)
// is set aside under another name with a program-log line, and the queue starts empty.

#include "common/RunState.h"

#include <QDateTime>
#include <QJsonArray>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <vector>

namespace backupov {

struct AgentSettings;
struct JanelaEnvio;

// One archive waiting for its upload.
struct EntradaFilaEnvio {
    QString arquivo;            // the archive in the backup folder (absolute path)
    int codigoSistema = 0;      // the system's code (its report row)
    QString sistema;            // the system's name: its level of the remote folder, run log
    QString entidade;           // ENTIDADEFTP at the run
    QString destino;            // the remote file name
    QDateTime dataReferencia;   // the run's reference date: the remote year/month folder
    QDateTime quando;           // the run's moment (the one in the archive's name)
    qint64 tamanho = -1;        // the archive's size when it was made
    QString versaoBanco;        // the report row's values the run had: the database version,
    QString host;               // its server,
    QString hostExterno;        // the site's public address
    bool manterLocal = false;   // BACKUP_LOCAL at the run: the archive stays after it arrives
    QDateTime enfileirado;      // when it entered the queue
    int tentativas = 0;         // failed attempts so far (the run's own counts)
    QString ultimoErro;         // why the last one failed
    QDateTime proximaTentativa; // not before this
};

// The queue file in the program folder, and its lock beside it.
QString CaminhoFilaEnvio(const AgentSettings& settings);

// The entries of the file `arquivo`, read without the lock and without changing anything
// (what `status` shows). Empty when there is no file; when it is not a queue, empty with the
// reason in `erro`.
std::vector<EntradaFilaEnvio> LeFilaEnvio(const QString& arquivo, QString* erro = nullptr);

// Changes the queue under its lock: `muda` gets the entries the file holds now (none for a
// file set aside) and returns true when it changed them; they are then written. False when
// the file could not be written (the program log says why).
bool AlteraFilaEnvio(const QString& arquivo,
                     const std::function<bool(std::vector<EntradaFilaEnvio>&)>& muda);

// Adds an archive to the queue (an entry of the same archive is replaced). False when the
// queue could not be written.
bool EnfileiraEnvio(const QString& fila, const EntradaFilaEnvio& entrada);

// Takes an archive out of the queue (it arrived by another way, the resend); nothing when
// it is not there.
void RetiraDaFila(const QString& fila, const QString& arquivo);

// The entry to try at `agora`: the newest run's among those whose next attempt has come;
// none outside `janela`.
std::optional<std::size_t> ProximaDaFila(const std::vector<EntradaFilaEnvio>& fila,
                                         const QDateTime& agora, const JanelaEnvio& janela);

// The entries as `status --json` lists them ("upload_queue").
QJsonArray FilaEnvioJson(const std::vector<EntradaFilaEnvio>& fila);

// What one step of the agent's re-upload needs.
struct ContextoFilaEnvio {
    const AgentSettings& settings;
    // ReenvioEmAndamento for the step's length; DataReferencia is the entry's while it
    // is sent (and what it was again afterwards).
    EstadoExecucao& estado;
    // Sends the entry's archive through the run's upload path and, when it arrived, writes
    // the run's report row for it (`reportado`: written now, not left in the outbox). The
    // upload's error in `erro`; the upload's run-log lines through `log`. True when it
    // arrived.
    std::function<bool(const EntradaFilaEnvio& entrada, QString& erro, bool& reportado,
                       const std::function<void(const QString&)>& log)>
        envia{};
    // The random spread of the waits; a generator of its own when empty.
    std::mt19937* sorte = nullptr;
};

enum class PassoFila { Nada, Chegou, Falhou };

// One step of the agent's re-upload (its timer, while nothing else runs): entries whose
// archive is gone leave the queue (a program-log line each); then the entry ProximaDaFila
// gives is sent. An arrival leaves the queue with a program-log line and a line in the
// system's run log, the state file marks it uploaded (MarcaChegada), and an archive the run
// would not have kept (BACKUP_LOCAL = 0) is removed as the run removes a sent one. A failure
// counts one attempt, with its error and the next attempt after the back-off
// (EsperaAntesDaTentativa), and one program-log line. A step cut by the agent's stop counts
// nothing.
PassoFila ReenviaDaFila(ContextoFilaEnvio& c);

// The next attempt after `tentativas` failed ones, from `agora`.
QDateTime ProximaTentativa(const AgentSettings& settings, int tentativas, const QDateTime& agora,
                           std::mt19937* sorte = nullptr);

} // namespace backupov
