#pragma once

// The backup work started from the schedule and the tray menu: the run over all selected
// systems, the per-system item, and the resend of an archive that already exists.

#include "backup/BackupRun.h"
#include "backup/UploadReport.h"
#include "common/Notices.h"
#include "common/RunState.h"
#include "config/ConfigStore.h"

#include <QDateTime>
#include <QString>
#include <functional>
#include <utility>
#include <vector>

namespace backupov {

// The description of a record: the file name of its PATH with every occurrence of that
// path's extension removed, then trimmed (D:\DB\CONTAB.FDB gives CONTAB).
QString DescricaoRegistro(const QString& path);

// What the commands reach of the agent.
struct ContextoGeral {
    Avisos& avisos; // the question and the balloons
    ListaSistemas& sistemas;
    db::FbConnection& conexao;
    // Nothing starts while BackupEmAndamento is set; the run over all systems sets
    // BackupGeralEmAndamento while it runs; the commands clear AndamentoOculto; the
    // upload-failure balloon reads FalhaEnvio.
    EstadoExecucao& estado;
    std::function<void()> ConectaBanco{};
    // One backup run (Inicial_Bkp) for the record.
    std::function<ResultadoBackup(const RegistroSistema&)> executa{};
};

// One system's outcome in a run over several.
using ResultadoSistema = std::pair<RegistroSistema, ResultadoBackup>;

// A run's outcome counts as success when the archive was verified and, when it was
// handed to the upload, arrived and was reported.
bool SucessoBackup(const ResultadoBackup& r);
// Why a run failed, in a few words ("banco inacessível", "restauração falhou", ...).
QString MotivoFalha(const ResultadoBackup& r);

// BackupGeral: every visible record whose backup is 1, in list order; nothing when a
// backup runs. The outcomes, in order.
std::vector<ResultadoSistema> BackupGeral(ContextoGeral& c);

// "Iniciar Backup Geral": the confirmation, the busy balloon, the run and its balloon
// (success only when every run succeeded; otherwise a warning naming the systems that
// failed and why). `confirmado` skips the question (command line).
std::vector<ResultadoSistema> IniciarBackupGeral(ContextoGeral& c, bool confirmado = false);

// ItemSelecionado: the first visible record with the code `tag`; the busy balloon when a
// backup runs; the outcome's balloon; the upload-failure balloon when FalhaEnvio is set.
// Empty when nothing ran.
std::optional<ResultadoSistema> ItemSelecionado(ContextoGeral& c, int tag);

// The resend ("Renviar Backup").
struct ContextoReenvio {
    Avisos& avisos; // the busy balloon
    ListaSistemas& sistemas;
    // Nothing is resent while BackupEmAndamento is set.
    const EstadoExecucao& estado;
    // Asks the release password; true when it is right.
    std::function<bool()> PedeSenha{};
    // "select now()" on the central database: the reference date (raises when the central
    // database cannot be reached). The resend keeps it as the run state's DataReferencia,
    // which names the remote folder of the upload and of its report.
    std::function<QDateTime()> referencia{};
    // FtpUpload of the progress window; the run log lines.
    std::function<bool(const QString&, const QString&, const QString&, const QString&, int)>
        FtpUpload{};
    std::function<void(const QString&)> log{};
    // The report (its connection, outbox, run state, entity code, settings texts).
    ContextoEnvio* envio = nullptr;
    std::function<QString()> ipExterno{};
    std::function<void()> abreJanela{};
    std::function<void()> fechaJanela{};
};

// The remote name of a resent archive: every ".FBK" becomes "_FBK", then every ".FDB"
// "_FDB".
QString NomeRemotoReenvio(const QString& nomeArquivo);
// The system of an archive: the DESCRICAO of the first record (filter off) whose PATH has
// the archive's file-name key; the archive's key when none has. `codigo` gets that
// record's code (0 when none).
QString SistemaDoArquivo(ListaSistemas& sistemas, const QString& arquivo, int* codigo = nullptr);

enum class ResultadoReenvio { Enviado, FalhaEnvio, SenhaRecusada, ArquivoInvalido, Ocupado };

// Renviar Backup for `arquivo` (the file the operator chose). Only an archive of the agent's
// own is sent (ConfereArquivoReenvio, ResendArchive.h): any other file is ArquivoInvalido,
// its reason in the program log and in `motivo` (when given), before the password is
// asked; nothing is sent nor reported. What is sent is the file as it was checked.
ResultadoReenvio RenviarBackup(ContextoReenvio& c, const QString& arquivo,
                               QString* motivo = nullptr);

} // namespace backupov
