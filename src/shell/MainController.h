#pragma once

#include "backup/CentralConnection.h"
#include "common/Notices.h"
#include "common/RunState.h"
#include "common/Settings.h"
#include "common/TrayFace.h"
#include "config/ConfigStore.h"
#include "db/FirebirdClient.h"
#include "shell/ApplicationServer.h"
#include "shell/TrayMenu.h"
#include "transfer/TransferSettings.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>
#include <stdexcept>

namespace backupov {

class Agendador;

// The single-instance lock ("#BackupIniciado#"), held for the life of the process.
class TravaInstancia {
public:
    virtual ~TravaInstancia() = default;
    // Takes the lock; false when another process already holds it.
    virtual bool adquire() = 0;
    virtual void libera() = 0;
};

// The main controller. It owns the connections, the configuration record, the systems
// list, the timers and the monitor for the whole life of the process, and runs the
// start-up sequence and the closing paths. It is a QObject, not a window: the operator
// is reached only through the notices (Avisos) and the tray's face (FaceBandeja).
class TFrm_Principal : public QObject {
    Q_OBJECT
public:
    static constexpr const char* UsuarioAgente = "OrvaneBackup";
    static constexpr const char* NomeTrava = "#BackupIniciado#";
    static constexpr const char* TextoEmExecucao = "O programa já está em execução.";

    // Pieces that other parts of the agent provide, by role. Those a mode needs must be
    // given: the constructor refuses a set that leaves one of them empty, naming it
    // (GanchoAusente). The optional ones say what happens without them.
    struct Ganchos {
        // ---- Needed in both modes --------------------------------------------------------
        // At start-up: computes today's release password; false when the library is missing
        // (the caller has told the operator). Without the library the agent does not run.
        std::function<bool()> sondaSenhaLiberacao;
        // At start-up: the transfer settings from the central database.
        std::function<void()> GetConfigFTP;

        // ---- Needed by the agent (Modo::Agente); a command never calls them -------------
        // Asks the operator for the release password when the agent is closed; true when
        // it is right.
        std::function<bool()> PedeSenha;
        // At the end of the start-up: gives the folder mirror's monitor its folder and
        // enables it; the close disables it.
        std::function<void(const QString& pasta)> iniciaMonitor;
        std::function<void()> paraMonitor;
        // Switches the monitor off without waiting for its pass to end (the system's
        // stop, which may come from inside that pass). Optional.
        std::function<void()> desligaMonitor;
        // Registration to start with the desktop (INICIAWINDOWS), whenever the record is
        // opened. Optional for a command: left empty, a command leaves it as it is.
        std::function<void(bool)> iniciarComSistema;
        // The timers' work (see Agendador):
        // the run over all systems, at the daily backup time;
        std::function<void()> BackupGeral;
        // the pending-queue drain of the folder mirror (heartbeat tick, after the ping);
        std::function<void()> drenaFila;
        // one system's backup run (Inicial_Bkp of the record's database) for a remote
        // request;
        std::function<void(const RegistroSistema&)> backupSistema;
        // the application server's EchoString, the check that ends the midnight restart of
        // its service.
        std::function<QString(QString)> EchoString;

        // ---- Optional ------------------------------------------------------------------
        // One step of the re-upload queue (ReenviaDaFila), every second while the agent is
        // idle: no backup run, no other upload, no start-up or update check under way.
        // Empty: the agent sends nothing again by itself.
        std::function<void()> reenviaFila;
        // The computer's name (ComputadorLocal). Empty: the host name.
        std::function<QString()> nomeComputador;
        // The update check ten minutes before the daily backup time. Empty: the
        // controller's own VerificarAtualizacoes.
        std::function<void()> verificaAtualizacoes;
        // At start-up, before the handshake opens the configuration database: an update of
        // it that a process left cut (SIGKILL, a power cut) is undone; the handshake then
        // tries it again. Empty: nothing is looked for.
        std::function<void()> recuperaAtualizacao;
    };

    // A needed hook left empty: the controller is not built.
    class GanchoAusente : public std::invalid_argument {
    public:
        explicit GanchoAusente(const char* nome);
        // The hook's name as Ganchos spells it.
        const char* nome() const { return nome_; }

    private:
        const char* nome_;
    };

    // How the process runs: the agent itself, or a one-off command (a backup from the
    // command line) that takes the single-instance lock before anything else, records no
    // session, skips the 30-minute rule, starts no timer and no folder monitor.
    enum class Modo { Agente, Comando };

    // Throws GanchoAusente when `ganchos` leaves empty a hook `modo` needs.
    TFrm_Principal(const AgentSettings& settings, Avisos& avisos, FaceBandeja& bandeja,
                   ServidorAplicacao& servidor, TravaInstancia& trava, Ganchos ganchos,
                   QStringList argumentos, QObject* parent = nullptr, Modo modo = Modo::Agente);
    ~TFrm_Principal() override;

    // The start-up sequence. Returns false when the agent must end now (start refused,
    // another instance, configuration database unreachable, release-password library
    // missing); true when it reached the tray state. An error of a step stops the
    // sequence there and reaches the caller (the global error handler), the agent
    // staying with what the earlier steps set up.
    bool Inicia();

    // ConectaBanco: (re)opens the configuration database and the configuration record.
    void ConectaBanco();

    // Closing: in-house workstations (and the headless agent's termination signals)
    // close in order without questions; elsewhere the operator confirms and gives the
    // release password. Returns true when the agent ends.
    bool Fecha();
    // The in-house path: session end recorded, monitor stopped, connection closed.
    void FechaEmOrdem();

    // The system's stop (SIGTERM, SIGINT), at any moment: no new work starts (the timers
    // stop, the monitor's pass ends); work under way (the start-up, a backup run, an
    // update) sees the stop at its next step and ends, and the agent then closes in order
    // (FechaEmOrdem). Once only.
    void PedeParada();
    // True while the start-up, a backup run, an update check, the mirror's queue drain or
    // a re-upload of the queue is under way.
    bool ocupado() const;

    // The update check ("Verificar Atualizações", and the schedule ten minutes before the
    // backup time): nothing while a backup runs; else the application server's handshake
    // again on the configuration connection (it may run the database updater); when that
    // gives false, the application ends.
    void VerificarAtualizacoes();

    // The tray menu, built at start-up from the systems list.
    MenuBandeja& PopupMenu() { return menu_; }
    // MontaMenu: the menu rebuilt from the systems list (after the settings window).
    void MontaMenu();
    // The tray commands' context with what the controller itself does: the connection,
    // the release password, MontaMenu, the update check, the service restart and the
    // close. The backups, the resend and the windows are the front end's to add.
    ContextoComandosBandeja contextoBandeja();

    // True once something asked the application to end.
    bool encerrando() const { return encerrando_; }

    bool EstacaoInterna() const { return estacaoInterna_; }
    db::FbConnection& Conexao() { return conexao_; }
    db::FbConnection& ConexaoFB() { return conexaoFB_; }
    // The central database: ConexaoMySql for the backup runs, their reports with the
    // outbox, the request poll and the outbox retry; ConexaoMySqlFtp for the transfer
    // settings. Each is used through a UsoCentral, one user at a time.
    ConexaoCentral& ConexaoMySql() { return conexaoMySql_; }
    ConexaoCentral& ConexaoMySqlFtp() { return conexaoMySqlFtp_; }
    RegistroConfiguracao& Qry_Principal() { return qryPrincipal_; }
    ListaSistemas& CDS_SISTEMAS() { return cdsSistemas_; }
    const ListaIconesSistema& ImageListSistemas() const { return icones_; }
    QString& Fpath_server() { return fpathServer_; }
    // The transfer-server settings of both groups, as the last GetConfigFTP read them.
    ConfigFtp& TransferenciaFtp() { return configFtp_; }
    const AgentSettings& settings() const { return settings_; }

    QTimer& TimerAgendamento() { return timerAgendamento_; }
    QTimer& TimerSolicitacoes() { return timerSolicitacoes_; }
    QTimer& TimerPing() { return timerPing_; }
    QTimer& TimerConexao() { return timerConexao_; }

    // The process-wide guard flags (BackupEmAndamento, BackupAgendadoEmAndamento,
    // BackupGeralEmAndamento, AndamentoOculto, FalhaEnvio).
    EstadoExecucao& Estado() { return estado_; }

    // Tray hints.
    static QString dicaAguardando();
    static QString dicaConectado();

Q_SIGNALS:
    // The application is to end (QCoreApplication::exit follows in the front end).
    void encerrar();

private:
    // The agent's timers: their work, each timeout wired to its tick.
    void criaAgendador();
    void encerraAplicacao();
    bool iniciaComando();
    void registraFimSessao();
    bool regraTrintaMinutos();
    void carregaMenu();
    QString primeiroArgumento() const;

    AgentSettings settings_;
    Avisos& avisos_;
    FaceBandeja& bandeja_;
    ServidorAplicacao& servidor_;
    TravaInstancia& trava_;
    Ganchos ganchos_;
    QStringList argumentos_;

    db::FbConnection conexao_;
    db::FbConnection conexaoFB_;
    ConexaoCentral conexaoMySql_;
    ConexaoCentral conexaoMySqlFtp_;
    RegistroConfiguracao qryPrincipal_;
    ListaSistemas cdsSistemas_;
    ListaIconesSistema icones_;
    MenuBandeja menu_;
    QString fpathServer_;
    ConfigFtp configFtp_;
    EstadoExecucao estado_;

    QTimer timerAgendamento_;  // the daily schedule, 1 s
    QTimer timerSolicitacoes_; // remote requests, 120 s
    QTimer timerPing_;         // heartbeat and queue, 120 s
    QTimer timerConexao_;      // connection watchdog, 300 s
    // The timers' work; only the agent has one.
    std::unique_ptr<Agendador> agendador_;
    // The re-upload queue's step, 1 s (the agent only).
    QTimer timerReenvio_;
    void tentaReenvio();

    Modo modo_ = Modo::Agente;
    bool estacaoInterna_ = false;
    bool encerrando_ = false;
    bool sessaoAberta_ = false;
    int etapasEmCurso_ = 0; // the start-up and update checks under way
    bool paradaEmCurso_ = false;
    QTimer esperaParada_; // looks again, while work under way ends after a stop
};

} // namespace backupov
