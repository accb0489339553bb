#pragma once

// The agent's own record of its backups, "estado_backups.json" in the program folder: the
// systems selected for backup, and for each system its last run (when, how it ended, the
// archive, whether it was uploaded and reported) and the verified archives it keeps in its
// backup folder. The backup run writes it at its end; `backup-ov status` reads it, so a
// monitor learns how the backups stand without parsing logs. It is written whole through a
// temporary file and a rename (a reader never sees half a file), mode 0600, and padded with
// blanks to leave room: on a program folder too full for the temporary file, it is
// rewritten in place when the new text fits in the room the file has.

#include "backup/BackupRun.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace backupov {

struct AgentSettings;
struct EntradaFilaEnvio;
class ListaSistemas;

// How a run ended, as the state file and `status` name it.
namespace resultado {
inline constexpr const char* Verificado = "verified";              // good and, if on, uploaded
inline constexpr const char* Corrompido = "corrupt";               // the raw copy went instead
inline constexpr const char* Inacessivel = "unreachable";          // the database did not answer
inline constexpr const char* FalhaEnvio = "upload_failed";         // verified, did not arrive
inline constexpr const char* RelatorioPendente = "report_pending"; // arrived, row in the outbox
inline constexpr const char* RelatorioPerdido = "report_lost";     // arrived, row kept nowhere
inline constexpr const char* Falhou = "failed"; // no verified backup for another reason
} // namespace resultado

// A verified archive a run kept in the backup folder (BACKUP_LOCAL = 1).
struct ArquivoMantido {
    QString arquivo;
    QDateTime quando; // the run's moment (the one in its name)
    bool enviado = false;
};

struct EstadoSistema {
    int codigo = 0;
    QString sistema;
    QDateTime ultimaExecucao; // the last run's end
    QString resultado;        // one of resultado::
    QString arquivo;          // the last run's archive (may be gone since)
    qint64 tamanho = -1;      // its size when the run ended; -1 when none was made
    bool envioLigado = false; // the run handed the archive to the upload (ENVIARVIAFTP = 1)
    bool enviado = false;
    bool reportado = false;
    // The last run that left a verified archive which, when the upload was on, arrived.
    QDateTime ultimoVerificado;
    QString arquivoVerificado;
    std::vector<ArquivoMantido> mantidos; // oldest first
};

struct EstadoBackups {
    static constexpr const char* NomeArquivo = "estado_backups.json";

    // The systems selected for backup when the list was last loaded (code, name).
    std::vector<std::pair<int, QString>> selecionados;
    std::map<int, EstadoSistema> sistemas;

    // The file in the program folder.
    static QString caminho(const AgentSettings& settings);
    // Reads the file. Empty with an empty `erro` when there is none; empty with the reason
    // in `erro` when it cannot be read or is not a state file.
    static std::optional<EstadoBackups> carrega(const QString& arquivo, QString* erro);
    // Writes the file whole (temporary file and rename, 0600). False with the reason.
    bool grava(const QString& arquivo, QString* erro) const;
};

// The state's outcome of a run.
QString ResultadoDaExecucao(const ResultadoBackup& r);

// Records the systems the list selects for backup (visible records with backup 1). A file
// that cannot be read or written is told in the program log; nothing else changes.
void RegistraSelecionados(const AgentSettings& settings, const ListaSistemas& lista);

// A resent archive arrived: a kept archive of that path counts as uploaded from now on.
void MarcaEnviado(const AgentSettings& settings, const QString& arquivo);

// A queued archive of system `codigo` arrived (the agent sent it again): a kept archive of
// that path counts as uploaded, and when it is the system's last run's archive, that run's
// outcome becomes as if it had arrived then (verified, or report_pending when its row waits
// in the outbox), its verified moment that run's end.
void MarcaChegada(const AgentSettings& settings, int codigo, const QString& arquivo,
                  bool reportado);

// The report row of the last run of system `codigo`, whose archive is `arquivo`, was lost
// (a one-off command ended with it kept nowhere): a report_pending outcome becomes
// report_lost.
void MarcaRelatorioPerdido(const AgentSettings& settings, int codigo, const QString& arquivo);

// The end of one system's run: records its outcome and, with ManterBackupsLocais = N > 0
// and a new verified archive kept (BACKUP_LOCAL = 1), removes the system's verified
// archives beyond the newest N: only archives this agent verified and recorded, and, when
// the upload is on, only those that arrived. Whatever the file lists, only the system's own
// archive names (its description, a date and time, ".FBK.zip") directly in the folder of
// this run's archive are ever removed, as plain files (a link is not followed); other
// entries leave the list untouched. One run-log line per removal through `log`.
// The state file is then written. A state file that cannot be read starts afresh (the
// program log says so); the run's outcome is not changed by it.
void RegistraExecucao(const AgentSettings& settings, int codigo, const QString& sistema,
                      const ResultadoBackup& r, const QDateTime& quando, bool backupLocal,
                      const QDateTime& fim, const std::function<void(const QString&)>& log);

// `backup-ov status`: how the backups stand by the state, for a monitor (Zabbix, Nagios, a
// systemd timer).
struct StatusBackups {
    // Every selected system has a verified archive (uploaded, when the upload was on)
    // younger than the limit: the command ends 0, else 1.
    bool ok = false;
    // Why there is nothing to judge (no state file, no system selected); empty otherwise.
    QString falha;
    // The --json document: ok, max_age_hours, checked_at and one object per system (or
    // error and an empty list when there is nothing to judge).
    QJsonObject json;
    // The text form: one line per system ("OK    " or "FALHA "), and a closing line when
    // one is not ok; each line ends with a line break. Empty when there is nothing to judge.
    QString texto;
};

// A warning beside the verdict, which it does not change (the configuration database's
// update that did not complete, for one): a line "AVISO " + text in the text form, an
// entry of the list "warnings" in the --json document.
void AcrescentaAviso(StatusBackups& status, const QString& aviso);

// The re-upload queue beside the verdict: listed ("upload_queue" in the --json document,
// a line "FILA  " per archive in the text form), and the verdict not ok when a queued
// archive's run is older than `limiteHoras` (a verified archive that has not arrived for
// that long), even when a newer one did arrive. `erroFila`: why the queue could not be
// read (a warning).
void AcrescentaFila(StatusBackups& status, const std::vector<EntradaFilaEnvio>& fila,
                    const QString& erroFila, int limiteHoras, const QDateTime& agora);

// The verdict on `estado` at `agora`, with a limit of `limiteHoras`. The systems are the
// selected ones; a state whose list was never loaded gives the systems that ran. Without a
// state, `semEstado` is why.
StatusBackups AvaliaBackups(const std::optional<EstadoBackups>& estado, const QString& semEstado,
                            int limiteHoras, const QDateTime& agora);

// The verdict on the state file `arquivo`, read now: the reason when it cannot be read, or
// that no backup was recorded when it does not exist.
StatusBackups AvaliaArquivoDeEstado(const QString& arquivo, int limiteHoras,
                                    const QDateTime& agora);

} // namespace backupov
