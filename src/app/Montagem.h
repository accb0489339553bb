#pragma once

// The assembly of the process: everything the agent is made of (settings, operator
// interface, application-server client and its downloads, single-instance lock, autostart,
// release password, folder monitor, main controller, mirror), put together the same way
// for the agent and for a one-off command, with the hooks that tie the parts together.
// Also the process entry's steps before it (dados.ini, the files an older version left
// open) and the opening that every command starting like the agent shares.

#include "appserver/AppServerClient.h"
#include "appserver/DownloadArquivo.h"
#include "backup/BackupAll.h"
#include "backup/BackupRun.h"
#include "backup/UploadQueue.h"
#include "backup/UploadReport.h"
#include "common/Settings.h"
#include "mirror/DirMonitor.h"
#include "platform/Autostart.h"
#include "platform/SingleInstanceLock.h"
#include "shell/MainController.h"
#include "shell/ReleasePassword.h"
#include "transfer/UploadDriver.h"
#include "ui/HeadlessUi.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace backupov {

class EspelhoArquivos;

// Process entry, step 1: dados.ini exists in the program folder (created empty, 0600, in a
// 0700 folder, when missing). Empty text when it does; else why it could not be made.
QString GaranteDadosIni(const AgentSettings& settings);

// What the agent keeps in its program folder, closed to other users once at the start: an
// older version made these with the umask's mode. One program-log line per file changed.
void fechaArquivosAntigos(const AgentSettings& settings);

// The application-server client as the start-up sequence sees it.
class ServidorCliente : public ServidorAplicacao {
public:
    explicit ServidorCliente(TfrmGetFile& cliente) : cliente_(cliente) {}
    bool Inicializar(db::FbConnection& conexao) override { return cliente_.Inicializar(conexao); }
    bool LogarUsuario(const QString& usuario) override { return cliente_.LogarUsuario(usuario); }
    QString CaminhoRepositorio() override { return cliente_.CaminhoRepositorio(); }

private:
    TfrmGetFile& cliente_;
};

// The single-instance lock file as the controller sees it: in the program folder, so every
// process of that folder finds it whatever its environment (XDG_RUNTIME_DIR, account).
class TravaArquivo : public TravaInstancia {
public:
    explicit TravaArquivo(const QString& pastaPrograma)
        : trava_(pastaPrograma, QString::fromLatin1(TFrm_Principal::NomeTrava)) {}
    // A lock file that cannot be used is told in the program log; the start is then
    // refused as when another copy runs.
    bool adquire() override;
    void libera() override { trava_.release(); }

private:
    platform::SingleInstanceLock trava_;
};

// The front end the agent shows itself through, role by role; a role left null is the
// headless front end's.
struct FaceAgente {
    Avisos* avisos = nullptr;
    FaceBandeja* bandeja = nullptr;
    AndamentoExecucao* andamento = nullptr;
    TelasAtualizador* telas = nullptr;
};

// Everything the agent's process is made of, wired together.
struct Montagem {
    Montagem(const AgentSettings& s, const QStringList& argumentos, TFrm_Principal::Modo modo,
             FaceAgente face = {});
    ~Montagem();
    Montagem(const Montagem&) = delete;
    Montagem& operator=(const Montagem&) = delete;

    // The start-up sequence under the global handler. True when the process goes on.
    bool inicia();

    // One backup run of a system's record.
    ResultadoBackup executa(const RegistroSistema& r);
    // The run over the systems list (the daily run, "Iniciar Backup Geral", a menu item).
    ContextoGeral contextoGeral();
    // The resend of an archive (the release password is asked first, unless the tray
    // command already had it right); why a file was refused in `motivo`.
    ResultadoReenvio reenvia(const QString& arquivo, bool senhaConferida = false,
                             QString* motivo = nullptr);
    // The transfer settings (start-up, and before every upload and mirror transfer).
    void recarregaConfigFtp();
    // Before a one-off command ends: the report rows held only in this process's memory
    // (the outbox file could not keep them) are tried for up to TempoGuardaRelatorios
    // (GuardaRelatoriosDaMemoria). Returns those still in memory, which the end loses.
    std::vector<RegistroEnvio> guardaRelatoriosAntesDeSair();
    // How long a one-off command keeps trying to keep its report rows, and how often.
    static constexpr std::chrono::seconds TempoGuardaRelatorios{30};
    static constexpr std::chrono::seconds IntervaloGuardaRelatorios{5};

    AgentSettings settings;
    HeadlessUi semJanela;
    Avisos& avisos;
    FaceBandeja& bandeja;
    AndamentoExecucao& andamento;
    TelasAtualizador& telas;
    QString cacheRepositorio;
    TfrmGetFile cliente;
    DownloadArquivo download;
    ServidorCliente servidor;
    TravaArquivo trava;
    platform::Autostart autostart;
    UCalc_Tekal tekal;
    TMonitorDir Monitorbkp;
    TFrm_Principal principal;
    std::unique_ptr<EspelhoArquivos> espelho;

private:
    // The controller's hooks, each a member below or a call of a part.
    TFrm_Principal::Ganchos ganchos();
    void iniciarComSistema(bool ligado);
    void backupGeral();
    void iniciaMonitor(const QString& pasta);
    void paraMonitor();
    void drenaFila();
    // One step of the re-upload queue (ReenviaDaFila), and the upload of one entry through
    // the run's upload path with its report row.
    void reenviaFila();
    bool reenviaEntrada(const EntradaFilaEnvio& entrada, QString& erro, bool& reportado,
                        const std::function<void(const QString&)>& log);
    // Before handing over to the updater, the session table is emptied.
    void limpaAcessos();
    // Every attachment of the process to the configuration database closed (before the
    // headless updater puts it back from its safety copy).
    void fechaConexoesBanco();

    // A backup run of one database, wired to the controller and the other subsystems.
    ContextoBackup contextoBackup();
    QDateTime referenciaEntidade(UsoCentral& central,
                                 const std::function<void(const QString&)>& log);
    // The report's context: the use of the central connection (with its outbox), the
    // configuration's texts.
    ContextoEnvio contextoEnvio(UsoCentral& central, int codigoSistema,
                                const std::function<void(const QString&)>& log);
    TFrm_Progress::Contexto contextoJanela(const std::function<void(const QString&)>& log);
    // The upload and its report (the progress window's upload driver).
    bool enviaBackup(UsoCentral& central, Tdatabaseinfo& info, int codigoSistema,
                     const QString& arquivo, const QString& destino, const QString& status,
                     const std::function<void(const QString&)>& log);
};

// The opening every command that starts like the agent shares: dados.ini, the files an
// older version left open, the process assembled as a one-off command (`prepara` may set
// it up further) and its start-up. Empty when the start-up ended; `falha` (what did not
// happen) then goes to standard error as "backup-ov: <falha> (veja o log do programa)".
std::unique_ptr<Montagem> iniciaComando(const AgentSettings& settings, const QString& falha,
                                        const std::function<void(Montagem&)>& prepara = {});

} // namespace backupov
