// The agent in the desktop's notification area (built only with the widgets).

#include "app/AgentApplication.h"
#include "app/AgentStart.h"
#include "app/Montagem.h"
#include "common/ProgramLog.h"
#include "common/Pump.h"
#include "common/Version.h"
#include "transfer/RemoteServer.h"
#include "ui/DownloadWindow.h"
#include "ui/RestoreWindow.h"
#include "ui/RunWindowUi.h"
#include "ui/SettingsWindow.h"
#include "ui/TrayUi.h"
#include "ui/UpdaterScreensUi.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QSystemTrayIcon>

namespace backupov {

namespace {

// The tray agent's application object: while the restore window exists, the operator sees
// an error that reaches the global handler there instead of the program log.
using AgentGuiApplication = AgentApplicationDe<QApplication>;

// A desktop session starts its panel and its autostart programs together: the tray host
// may appear a moment after the agent. Checked every quarter second, events running.
bool esperaAreaNotificacao(int prazoMs) {
    QDeadlineTimer prazo(prazoMs);
    while (!QSystemTrayIcon::isSystemTrayAvailable()) {
        if (prazo.hasExpired()) {
            return false;
        }
        pausePumping(std::chrono::milliseconds(250));
    }
    return true;
}

// The agent with the tray face: the process's parts, the backup run's window, the download
// window and the tray menu's commands.
class AgenteBandeja {
public:
    AgenteBandeja(const AgentSettings& settings, const QStringList& argumentos, TrayUi& bandeja)
        : bandeja_(bandeja), telas_(bandeja),
          m_(settings, argumentos, TFrm_Principal::Modo::Agente,
             {.avisos = &bandeja, .bandeja = &bandeja, .andamento = &andamento_, .telas = &telas_}),
          janelaDownload_(m_.download.progresso()), comandos_(contextoComandos()) {
        telas_.setAtualizador(ContextoAtualizador{&m_.cliente, &m_.download, &m_.settings});
        janelas::ligaBandeja(andamento_, bandeja_, m_.principal.Estado().AndamentoOculto);
        bandeja_.aoClicar = [this](const ItemMenuBandeja& item) { comandos_.clique(item); };
        bandeja_.aoMudarAndamento = [this](bool visivel) {
            m_.principal.PopupMenu().setMostrarAndamentoVisivel(visivel);
        };
        bandeja_.dicaBandeja(TFrm_Principal::dicaAguardando());
    }

    int executa() { return iniciaERoda(m_, QStringLiteral("bandeja")); }

private:
    // The menu's commands: the controller's own, and the backups, the resend and the
    // windows wired here. The menu's password and busy rules are ComandosBandeja's.
    ContextoComandosBandeja contextoComandos() {
        ContextoComandosBandeja c = m_.principal.contextoBandeja();
        c.ItemSelecionado = [this](int tag) {
            ContextoGeral g = m_.contextoGeral();
            ItemSelecionado(g, tag);
        };
        c.IniciarBackupGeral = [this] {
            ContextoGeral g = m_.contextoGeral();
            IniciarBackupGeral(g);
        };
        c.reenvia = [this](const QString& arquivo) {
            QString motivo;
            if (m_.reenvia(arquivo, true, &motivo) == ResultadoReenvio::ArquivoInvalido) {
                m_.avisos.mensagem(QStringLiteral("Reenviar backup"), motivo, Avisos::Icone::Aviso);
            }
        };
        c.mostraAndamento = [this] { andamento_.mostra(); };
        c.abreConfiguracoes = [this] { abreConfiguracoes(); };
        c.abreRestauracao = [this] { abreRestauracao(); };
        return c;
    }

    // The settings window, modal; the rebuild of the menu afterwards is ComandosBandeja's.
    void abreConfiguracoes() {
        ContextoConfiguracoes cc{.conexao = m_.principal.Conexao(),
                                 .lista = m_.principal.CDS_SISTEMAS(),
                                 .menu = m_.principal.PopupMenu(),
                                 .icones = m_.principal.ImageListSistemas(),
                                 .dadosIni = m_.settings.programPath(QStringLiteral("dados.ini"))};
        cc.reabreRegistroPrincipal = [this] {
            m_.principal.Qry_Principal().close();
            m_.principal.Qry_Principal().open(m_.principal.Conexao());
        };
        cc.testaFtp = [this](int tipo) {
            return TestaConexaoFtp(
                tipo, [this] { m_.recarregaConfigFtp(); }, m_.principal.TransferenciaFtp(),
                m_.settings.programPath(QStringLiteral("known_hosts")));
        };
        cc.testaMySql = [this] { return testaMySql(); };
        cc.monitorTrabalhando = [this] { return m_.Monitorbkp.working(); };
        TFrm_Configuracoes janela(std::move(cc));
        janela.exec();
    }

    // The settings window's central-database test. The central connection is opened per
    // use: the test disconnects it and connects it again, and the use closes it at its end.
    bool testaMySql() {
        UsoCentral uso(m_.principal.ConexaoMySql());
        if (!uso) {
            return false;
        }
        uso.conexao().close();
        uso.conexao().open(uso.params());
        return true;
    }

    // A fresh window each time, gone when it closes.
    void abreRestauracao() {
        janelas::TFrm_Restoure janela(m_.settings.portaPadrao, m_.settings.senhaRestauracao);
        janela.exec();
    }

    TrayUi& bandeja_;
    // The backup run's window shows the runs' progress: "&Esconder" leaves the run going
    // without it until "Mostrar Andamento" brings it back; the next runs start hidden while
    // that holds. Made before the process's parts, which use it, and gone after them.
    janelas::AndamentoEmJanela andamento_;
    // The updater's screens: message boxes (the tray's) and the wizard's window.
    janelas::TelasAtualizadorEmJanela telas_;
    Montagem m_;
    // The downloads from the application server (updates, the updater's files) show the
    // download window while they run.
    janelas::JanelaDownload janelaDownload_;
    ComandosBandeja comandos_;
};

} // namespace

int executaAgenteBandeja(const AgentSettings& settings, const QStringList& argumentos, int& argc,
                         char** argv) {
    // An X display that cannot be reached must not end the program: Qt then falls back to
    // its offscreen platform, which has no notification area, and the agent runs headless.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
                                       ? QByteArray("xcb;offscreen")
                                       : QByteArray("wayland;xcb;offscreen"));
    }
    AgentGuiApplication app(argc, argv, &janelas::TFrm_Restoure::MostraErroGlobal);
    QCoreApplication::setApplicationName(QStringLiteral("Backup-OV"));
    QCoreApplication::setApplicationVersion(VersaoPrograma());
    QApplication::setQuitOnLastWindowClosed(false);
    // The program folder (and the log in it) exists from here on.
    GaranteDadosIni(settings);
    const QString plataforma = QGuiApplication::platformName();
    if (plataforma == QLatin1String("offscreen") || plataforma == QLatin1String("minimal") ||
        !esperaAreaNotificacao(EsperaAreaNotificacaoMs)) {
        GravaLog(QStringLiteral("Backup-OV"),
                 QStringLiteral("Agente sem bandeja: a área de trabalho (plataforma %1) não tem "
                                "área de notificação.")
                     .arg(plataforma));
        return executaAgente(settings, argumentos);
    }
    GravaLog(QStringLiteral("Backup-OV"),
             QStringLiteral("Agente na bandeja: área de notificação disponível (plataforma %1).")
                 .arg(plataforma));
    fechaArquivosAntigos(settings);
    TrayUi bandeja;
    AgenteBandeja agente(settings, argumentos, bandeja);
    return agente.executa();
}

} // namespace backupov
