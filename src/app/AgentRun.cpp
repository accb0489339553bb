#include "app/AgentRun.h"

#include "appserver/AppServerClient.h"
#include "appserver/DownloadArquivo.h"
#include "backup/BackupAll.h"
#include "backup/BackupRun.h"
#include "backup/BackupStatus.h"
#include "backup/CentralDatabase.h"
#include "backup/UploadReport.h"
#include "common/ProgramLog.h"
#include "common/Version.h"
#include "mirror/DirMonitor.h"
#include "mirror/FolderMirror.h"
#include "platform/Autostart.h"
#include "platform/FileModes.h"
#include "platform/HostIdentity.h"
#include "platform/PublicAddress.h"
#include "platform/SingleInstanceLock.h"
#include "platform/TerminationSignals.h"
#include "shell/MainController.h"
#include "shell/ReleasePassword.h"
#include "transfer/RemoteServer.h"
#include "transfer/UploadDriver.h"
#include "ui/HeadlessUi.h"
#include "ui/HeadlessUpdaterDisplay.h"
#include "updater/ScriptExecutor.h"
#ifdef BACKUPOV_WITH_TRAY
#include "ui/DownloadWindow.h"
#include "ui/RestoreWindow.h"
#include "ui/RunWindowUi.h"
#include "ui/SettingsWindow.h"
#include "ui/TrayUi.h"

#include <QApplication>
#include <QSystemTrayIcon>
#endif

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QTextStream>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace backupov {

namespace {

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

class TravaArquivo : public TravaInstancia {
public:
    explicit TravaArquivo(const QString& pasta)
        : trava_(pasta, QString::fromLatin1(TFrm_Principal::NomeTrava)) {}
    bool adquire() override { return trava_.acquire(); }
    void libera() override { trava_.release(); }

private:
    platform::SingleInstanceLock trava_;
};

// The run-time folder of the lock: one only this account can write (see
// SingleInstanceLock::runtimeFolder), else the program folder.
QString pastaExecucao(const AgentSettings& settings) {
    QString motivo;
    const QString pasta = platform::SingleInstanceLock::runtimeFolder(
        qEnvironmentVariable("XDG_RUNTIME_DIR"),
        platform::SingleInstanceLock::defaultPrivateFolder(), settings.pastaPrograma, &motivo);
    if (!motivo.isEmpty()) {
        GravaLog(QStringLiteral("Backup-OV"), motivo);
    }
    return pasta;
}

IdentidadeHost identidadeHost() {
    const platform::HostIdentity host{platform::HostIdentity::Sources{}};
    return IdentidadeHost{platform::HostIdentity::computerName(), host.diskSerial(),
                          host.volumeSerial()};
}

} // namespace

namespace {

// Everything the agent's process is made of, put together the same way for the agent and
// for a one-off command.
struct Montagem {
    // `face`: the operator interface the agent shows itself through; none: the headless one.
    Montagem(const AgentSettings& s, const QStringList& argumentos, TFrm_Principal::Modo modo,
             OperatorUi* face = nullptr)
        : settings(s), ui(face != nullptr ? *face : semJanela),
          cliente(settings, ui, identidadeHost, cacheRepositorio), download(cliente, settings, ui),
          servidor(cliente), trava(pastaExecucao(settings)),
          autostart(QCoreApplication::applicationFilePath()),
          tekal(settings.bibliotecaSenha, ui, [] {}),
          principal(settings, ui, servidor, trava, ganchos(), argumentos, nullptr, modo) {
        // Start-up step 2: path.ini (created with its defaults when missing) gives the server.
        const QString util = PastaUtilitarios(settings.programFiles);
        if (!QFileInfo::exists(util + QStringLiteral("path.ini"))) {
            SaveINIDefault(util, settings.pastaPrograma);
        }
        cliente.setServidor(lerPathIni(util));
        // The database updater wizard runs with the client, its downloads and the settings.
        semJanela.setAtualizador(ContextoAtualizador{&cliente, &download, &settings});
        // The self-update the handshake runs when automatic updating is on.
        cliente.atualizaExecutavel = [this] { return download.AtualizaExecutavel(); };
        // Before handing over to the updater, the session table is emptied.
        // The handshake runs it before it opens the connection itself, so it opens it here.
        download.setLimpaAcessos([this] {
            if (!principal.Conexao().isOpen()) {
                principal.Conexao().open();
            }
            principal.Conexao().execute(QStringLiteral("delete from ACESSOS"));
        });
        espelho = std::make_unique<EspelhoArquivos>(
            ContextoEspelho{.settings = settings,
                            .ui = ui,
                            .conexao = principal.Conexao(),
                            .registro = principal.Qry_Principal(),
                            .config = principal.TransferenciaFtp(),
                            .GetConfigFTP = [this] { recarregaConfigFtp(); },
                            .estado = principal.Estado(),
                            .Monitorbkp = Monitorbkp});
        espelho->conectaMonitor();
        QObject::connect(&cliente, &TfrmGetFile::pedeEncerramento, &principal,
                         [this] { principal.FechaEmOrdem(); });
    }

    TFrm_Principal::Ganchos ganchos() {
        TFrm_Principal::Ganchos g;
        // The program's end when the library is missing: the start-up step reports false.
        g.sondaSenhaLiberacao = [this] { return tekal.sonda(); };
        g.PedeSenha = [this] { return tekal.PedeSenha(); };
        g.iniciarComSistema = [this](bool ligado) {
            if (!autostart.setEnabled(ligado)) {
                GravaLog(QStringLiteral("Iniciar com o sistema"), autostart.errorString());
            }
        };
        g.nomeComputador = [] { return platform::HostIdentity::computerName(); };
        g.GetConfigFTP = [this] { recarregaConfigFtp(); };
        // The timers' work.
        g.BackupGeral = [this] {
            ContextoGeral c = contextoGeral();
            BackupGeral(c);
        };
        g.backupSistema = [this](const RegistroSistema& r) { executa(r); };
        g.EchoString = [this](const QString& texto) { return cliente.EchoString(texto); };
        // The folder mirror: the repository's "ARQUIVOS" from start-up to shutdown, its
        // queue drained by the heartbeat.
        g.iniciaMonitor = [this](const QString& pasta) {
            try {
                Monitorbkp.setDirLog(settings.pastaPrograma);
                Monitorbkp.setDiretorio(pasta);
                Monitorbkp.setEnabled(true);
            } catch (const std::exception& e) {
                GravaLog(QStringLiteral("Monitor de pasta"), QString::fromUtf8(e.what()));
            }
        };
        g.paraMonitor = [this] {
            Monitorbkp.setEnabled(false);
            // A pass under way ends at its next step; its threads are gone before the
            // connections close.
            QDeadlineTimer prazo(30000);
            while (Monitorbkp.working() && !prazo.hasExpired()) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            }
        };
        g.drenaFila = [this] {
            if (espelho) {
                espelho->DrenaArquivosPendentes();
            }
        };
        return g;
    }

    // The transfer settings (start-up, and before every upload and mirror transfer). A
    // reload that comes inside the wait of another one (a mirror transfer in the middle of
    // the upload's reload) leaves the connection to it and goes on with the settings read
    // before.
    void recarregaConfigFtp() {
        UsoCentral uso(principal.ConexaoMySqlFtp());
        if (!uso) {
            return;
        }
        principal.TransferenciaFtp() = GetConfigFTPGuardada(
            uso.conexao(), uso.params(),
            settings.programPath(QStringLiteral("config_transferencia.json")),
            [](const QString& aviso) {
                GravaLog(QStringLiteral("Configurações de transferência"), aviso);
            });
    }

    // The start-up sequence under the global handler. True when the process goes on.
    bool inicia() {
        bool emExecucao = false;
        try {
            emExecucao = principal.Inicia();
        } catch (const AbortoSilencioso&) {
            emExecucao = !principal.encerrando();
        } catch (const std::exception& e) {
            // The global handler: the agent stays with what the earlier steps set up.
            GravaLog(QString::fromLatin1(TituloErro), QString::fromStdString(e.what()));
            emExecucao = !principal.encerrando();
        }
        return emExecucao && !principal.encerrando();
    }

    // A backup run of one database, wired to the controller and the other subsystems.
    ContextoBackup contextoBackup() {
        ContextoBackup c{.settings = settings,
                         .ui = ui,
                         .conexao = principal.Conexao(),
                         .registro = principal.Qry_Principal(),
                         .central = principal.ConexaoMySql(),
                         .estado = principal.Estado(),
                         .DataReferencia = principal.DataReferencia,
                         .dicaConectado = TFrm_Principal::dicaConectado()};
        c.ConectaBanco = [this] { principal.ConectaBanco(); };
        c.CaminhoRepositorio = [this] { return servidor.CaminhoRepositorio(); };
        c.referenciaEntidade = [this](UsoCentral& central,
                                      const std::function<void(const QString&)>& log) {
            ContextoEntidade e{.central = central,
                               .local = principal.Conexao(),
                               .registro = principal.Qry_Principal(),
                               .log = log,
                               .agora = {}};
            return AtualizaEntidade(e);
        };
        c.enviaBackup = [this](UsoCentral& central, Tdatabaseinfo& info, int codigoSistema,
                               const QString& arquivo, const QString& destino,
                               const QString& status,
                               const std::function<void(const QString&)>& log) {
            return enviaBackup(central, info, codigoSistema, arquivo, destino, status, log);
        };
        c.ipExterno = [this](const QString& proxy, int porta) {
            return IpExterno(settings.enderecoIp, proxy, porta);
        };
        return c;
    }

    // The report's context: the use of the central connection (with its outbox), the
    // configuration's texts.
    ContextoEnvio contextoEnvio(UsoCentral& central, int codigoSistema,
                                const std::function<void(const QString&)>& log) {
        RegistroConfiguracao& r = principal.Qry_Principal();
        ContextoEnvio e{.central = central, .estado = principal.Estado()};
        e.DataReferencia = principal.DataReferencia;
        e.tipoEnvio = r.integer(QStringLiteral("TIPO_ENVIO_FTP"));
        e.entidade = r.text(QStringLiteral("ENTIDADEFTP"));
        e.horaBackup =
            r.field(QStringLiteral("HORABKP")).toTime().toString(QStringLiteral("HH:mm:ss"));
        e.baseFtp = principal.TransferenciaFtp().banco.caminho;
        e.baseSftp = principal.TransferenciaFtp().banco.caminho;
        e.versaoAgente = VersaoPrograma();
        e.codigoSistema = codigoSistema;
        e.codigoEntidade = [this] { return cliente.GetCodigoEntidadeServidor(); };
        e.log = log;
        return e;
    }

    TFrm_Progress::Contexto contextoJanela(const std::function<void(const QString&)>& log) {
        return {.settings = settings,
                .ui = ui,
                .config = principal.TransferenciaFtp(),
                .GetConfigFTP = [this] { recarregaConfigFtp(); },
                .estado = principal.Estado(),
                .DataReferencia = principal.DataReferencia,
                .memo = log};
    }

    // The upload and its report (the progress window's upload driver).
    bool enviaBackup(UsoCentral& central, Tdatabaseinfo& info, int codigoSistema,
                     const QString& arquivo, const QString& destino, const QString& status,
                     const std::function<void(const QString&)>& log) {
        TFrm_Progress janela(contextoJanela(log));
        ContextoEnvio e = contextoEnvio(central, codigoSistema, log);
        e.FtpUpload = [&janela](const QString& s, const QString& ent, const QString& d,
                                const QString& a,
                                int tipo) { return janela.FtpUpload(s, ent, d, a, tipo); };
        return EnviaEReporta(e, info, arquivo, destino, status);
    }

    // One backup run of a system's record.
    ResultadoBackup executa(const RegistroSistema& r) {
        BackupBanco backup(contextoBackup());
        return backup.Inicial_Bkp(DescricaoRegistro(r.PATH), r.DESCRICAO, r.PATH, r.CODIGO);
    }

    ContextoGeral contextoGeral() {
        ContextoGeral c{.ui = ui,
                        .sistemas = principal.CDS_SISTEMAS(),
                        .conexao = principal.Conexao(),
                        .estado = principal.Estado()};
        c.ConectaBanco = [this] { principal.ConectaBanco(); };
        c.executa = [this](const RegistroSistema& r) { return executa(r); };
        return c;
    }

    // The resend of an archive (the release password is asked first, unless the tray
    // command already had it right).
    ResultadoReenvio reenvia(const QString& arquivo, bool senhaConferida = false) {
        const auto log = [this](const QString& l) { ui.andamentoLinha(l); };
        TFrm_Progress janela(contextoJanela(log));
        // The central connection is the resend's from here to its end.
        UsoCentral central(principal.ConexaoMySql());
        ContextoEnvio envio = contextoEnvio(central, 0, log);
        ContextoReenvio c{
            .ui = ui, .sistemas = principal.CDS_SISTEMAS(), .estado = principal.Estado()};
        c.PedeSenha = [this, senhaConferida] { return senhaConferida || tekal.PedeSenha(); };
        c.referencia = [this, &central] {
            db::MySqlConnection& mysql = central.conexao();
            mysql.close();
            mysql.open(central.params());
            QDateTime agora;
            try {
                agora = mysql.query(QStringLiteral("select now()")).value(0, 0).toDateTime();
            } catch (const std::exception&) {
            }
            mysql.close();
            principal.DataReferencia = agora.isValid() && agora.date().year() > 1899
                                           ? agora
                                           : QDateTime(QDate::currentDate(), QTime(0, 0));
            return principal.DataReferencia;
        };
        c.FtpUpload = [&janela](const QString& s, const QString& ent, const QString& d,
                                const QString& a,
                                int tipo) { return janela.FtpUpload(s, ent, d, a, tipo); };
        c.log = log;
        c.envio = &envio;
        c.ipExterno = [this] { return IpExterno(settings.enderecoIp, QString(), 0); };
        c.abreJanela = [this] { ui.andamentoAbre(); };
        c.fechaJanela = [this] { ui.andamentoFecha(); };
        const ResultadoReenvio r = RenviarBackup(c, arquivo);
        if (r == ResultadoReenvio::Enviado) {
            // A kept archive that now is on the server may be pruned like the others.
            MarcaEnviado(settings, arquivo);
        }
        return r;
    }

    AgentSettings settings;
    HeadlessUi semJanela;
    OperatorUi& ui;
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
};

// What the agent keeps in its program folder, closed to other users once at the start: an
// older version made these with the umask's mode. One program-log line per file changed.
void fechaArquivosAntigos(const AgentSettings& settings) {
    const QStringList nomes = {
        QStringLiteral("dados.ini"),
        QString::fromLatin1(ProgramLog::FileName),
        QStringLiteral("config_transferencia.json"),
        QStringLiteral("known_hosts"),
        QString::fromLatin1(NomeCaixaSaida),
        QString::fromLatin1(ArquivoEstado::NomeArquivo),
        QString::fromLatin1(ArquivoEstado::NomeTemporario),
        NomeLogExecucao(QStringLiteral("*")),
    };
    for (const platform::ModoFechado& m : platform::tightenModes(settings.pastaPrograma, nomes)) {
        GravaLog(QStringLiteral("Backup-OV"),
                 QStringLiteral("Acesso de outros usuários retirado de %1 (modo %2 para %3).")
                     .arg(m.caminho)
                     .arg(m.antes, 4, 8, QLatin1Char('0'))
                     .arg(m.depois, 4, 8, QLatin1Char('0')));
    }
}

// Process entry, step 1: dados.ini exists in the program folder. What is created here is
// the agent's alone (folders 0700, the file 0600), whatever the umask.
} // namespace

QString GaranteDadosIni(const AgentSettings& settings) {
    const QString dados = settings.programPath(QStringLiteral("dados.ini"));
    if (QFileInfo::exists(dados)) {
        return {};
    }
    QString erro;
    if (!platform::createFolders(settings.pastaPrograma, platform::ModoPastaPrivada, &erro)) {
        return QStringLiteral("Não foi possível criar %1: %2").arg(dados, erro);
    }
    const int fd = platform::openWithMode(dados, O_WRONLY | O_CREAT, platform::ModoArquivoPrivado);
    if (fd < 0) {
        return QStringLiteral("Não foi possível criar %1: %2")
            .arg(dados, QString::fromLocal8Bit(std::strerror(errno)));
    }
    ::close(fd);
    return {};
}

namespace {

// What both faces do once they are wired: the start-up, then the event loop until the agent
// ends. SIGTERM and SIGINT (a session's end, systemd, a kill) close in order without
// questions, like an in-house workstation; they are installed after the start-up, because
// the Firebird client library sets its own handlers for these signals at its first
// attachment, and they would shut the connections down before the session end is recorded.
int iniciaERoda(Montagem& m, const QString& face) {
    QObject::connect(
        &m.principal, &TFrm_Principal::encerrar, QCoreApplication::instance(),
        [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    if (!m.inicia()) {
        return 1;
    }
    platform::TerminationSignals sinais;
    QObject::connect(&sinais, &platform::TerminationSignals::received, &m.principal, [&](int) {
        GravaLog(QStringLiteral("Backup-OV"), QStringLiteral("Encerrando por sinal do sistema."));
        m.principal.FechaEmOrdem();
    });
    GravaLog(QStringLiteral("Backup-OV"), QStringLiteral("Agente em execução (%1).").arg(face));
    return QCoreApplication::exec();
}

} // namespace

int executaAgente(const AgentSettings& settings, const QStringList& argumentos) {
    GaranteDadosIni(settings);
    fechaArquivosAntigos(settings);
    Montagem m(settings, argumentos, TFrm_Principal::Modo::Agente);
    return iniciaERoda(m, QStringLiteral("sem bandeja"));
}

#ifdef BACKUPOV_WITH_TRAY

namespace {

// The application object of the tray agent: the same global handler as AgentApplication.
class AgentGuiApplication : public QApplication {
public:
    AgentGuiApplication(int& argc, char** argv) : QApplication(argc, argv) {}
    bool notify(QObject* receiver, QEvent* event) override {
        // While the restore window exists, the operator sees what went wrong instead.
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& e) {
            trata(QString::fromStdString(e.what()));
        } catch (...) {
            trata(QStringLiteral("erro desconhecido"));
        }
        return false;
    }

private:
    static void trata(const QString& texto) {
        if (!janelas::TFrm_Restoure::MostraErroGlobal(texto)) {
            GravaLog(QString::fromLatin1(TituloErro), texto);
        }
    }
};

// A desktop session starts its panel and its autostart programs together: the tray host
// may appear a moment after the agent. Checked every quarter second, events running.
bool esperaAreaNotificacao(int prazoMs) {
    QDeadlineTimer prazo(prazoMs);
    while (!QSystemTrayIcon::isSystemTrayAvailable()) {
        if (prazo.hasExpired()) {
            return false;
        }
        QEventLoop espera;
        QTimer::singleShot(250, &espera, &QEventLoop::quit);
        espera.exec();
    }
    return true;
}

int rodaAgenteBandeja(const AgentSettings& settings, const QStringList& argumentos,
                      TrayUi& bandeja) {
    Montagem m(settings, argumentos, TFrm_Principal::Modo::Agente, &bandeja);
    bandeja.setAtualizador(ContextoAtualizador{&m.cliente, &m.download, &m.settings});

    // The backup run's window: "&Esconder" leaves the run going without it until
    // "Mostrar Andamento" brings it back; the next runs start hidden while that holds.
    janelas::AndamentoEmJanela andamento;
    janelas::ligaBandeja(andamento, bandeja, m.principal.Estado().AndamentoOculto);
    // The downloads from the application server (updates, the updater's files) show the
    // download window while they run.
    janelas::JanelaDownload janelaDownload(m.download.progresso());

    // The menu's commands: the controller's own, and the backups and the resend wired here.
    ContextoComandosBandeja c = m.principal.contextoBandeja();
    c.ItemSelecionado = [&m](int tag) {
        ContextoGeral g = m.contextoGeral();
        ItemSelecionado(g, tag);
    };
    c.IniciarBackupGeral = [&m] {
        ContextoGeral g = m.contextoGeral();
        IniciarBackupGeral(g);
    };
    c.reenvia = [&m](const QString& arquivo) { m.reenvia(arquivo, true); };
    c.mostraAndamento = [&andamento] { andamento.mostra(); };
    // The settings window, modal; the menu's password and busy rules and the rebuild of
    // the menu afterwards are ComandosBandeja's.
    c.abreConfiguracoes = [&m] {
        ContextoConfiguracoes cc{.conexao = m.principal.Conexao(),
                                 .lista = m.principal.CDS_SISTEMAS(),
                                 .menu = m.principal.PopupMenu(),
                                 .icones = m.principal.ImageListSistemas(),
                                 .dadosIni = m.settings.programPath(QStringLiteral("dados.ini"))};
        cc.reabreRegistroPrincipal = [&m] {
            m.principal.Qry_Principal().close();
            m.principal.Qry_Principal().open(m.principal.Conexao());
        };
        cc.testaFtp = [&m](int tipo) {
            return TestaConexaoFtp(
                tipo, [&m] { m.recarregaConfigFtp(); }, m.principal.TransferenciaFtp(),
                m.settings.programPath(QStringLiteral("known_hosts")));
        };
        // The central connection is opened per use: the test disconnects it and connects
        // it again, and the use closes it at its end.
        cc.testaMySql = [&m] {
            UsoCentral uso(m.principal.ConexaoMySql());
            if (!uso) {
                return false;
            }
            uso.conexao().close();
            uso.conexao().open(uso.params());
            return true;
        };
        cc.monitorTrabalhando = [&m] { return m.Monitorbkp.working(); };
        TFrm_Configuracoes janela(std::move(cc));
        janela.exec();
    };
    // A fresh window each time, gone when it closes.
    c.abreRestauracao = [&settings] {
        janelas::TFrm_Restoure janela(settings.portaPadrao, settings.senhaRestauracao);
        janela.exec();
    };
    ComandosBandeja comandos(std::move(c));
    bandeja.aoClicar = [&comandos](const ItemMenuBandeja& item) { comandos.clique(item); };
    bandeja.aoMudarAndamento = [&m](bool visivel) {
        m.principal.PopupMenu().setMostrarAndamentoVisivel(visivel);
    };
    bandeja.dicaBandeja(TFrm_Principal::dicaAguardando());
    return iniciaERoda(m, QStringLiteral("bandeja"));
}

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
    AgentGuiApplication app(argc, argv);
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
    return rodaAgenteBandeja(settings, argumentos, bandeja);
}

#endif

int executaBackupSistema(const AgentSettings& settings, int codigo) {
    GaranteDadosIni(settings);
    fechaArquivosAntigos(settings);
    Montagem m(settings, {}, TFrm_Principal::Modo::Comando);
    if (!m.inicia()) {
        QTextStream(stderr) << "backup-ov: o backup não foi iniciado (veja o log do programa)\n";
        return 1;
    }
    std::optional<RegistroSistema> registro;
    for (const RegistroSistema& r : m.principal.CDS_SISTEMAS().visible()) {
        if (r.CODIGO == codigo) {
            registro = r;
            break;
        }
    }
    if (!registro) {
        QTextStream(stderr) << "backup-ov: nenhum sistema selecionado para backup tem o código "
                            << codigo << '\n';
        return 2;
    }
    const ResultadoBackup r = m.executa(*registro);
    QTextStream saida(stderr);
    if (!r.alcancado) {
        saida << "backup-ov: o banco não respondeu; nenhum backup foi feito\n";
        return 1;
    }
    if (r.verificado() && !SucessoBackup(r)) {
        saida << "backup-ov: o backup foi verificado, mas " << MotivoFalha(r) << ": " << r.arquivo
              << '\n';
        return 1;
    }
    if (!r.verificado()) {
        saida << "backup-ov: o backup não foi verificado";
        if (r.corrompido) {
            saida << " (a restauração de teste falhou; a cópia do banco foi compactada)";
        } else if (!r.falha.isEmpty()) {
            saida << " (" << r.falha << "; veja o log)";
        }
        saida << '\n';
        return 1;
    }
    saida << "backup-ov: backup verificado e compactado: " << r.arquivo << '\n';
    return 0;
}

int executaBackupGeral(const AgentSettings& settings) {
    GaranteDadosIni(settings);
    fechaArquivosAntigos(settings);
    Montagem m(settings, {}, TFrm_Principal::Modo::Comando);
    if (!m.inicia()) {
        QTextStream(stderr) << "backup-ov: o backup não foi iniciado (veja o log do programa)\n";
        return 1;
    }
    ContextoGeral c = m.contextoGeral();
    const std::vector<ResultadoSistema> resultados = IniciarBackupGeral(c, true);
    QTextStream saida(stderr);
    int falhas = 0;
    for (const auto& [registro, r] : resultados) {
        if (SucessoBackup(r)) {
            saida << "backup-ov: " << registro.CODIGO << " " << registro.DESCRICAO << ": "
                  << r.arquivo << '\n';
        } else {
            ++falhas;
            saida << "backup-ov: " << registro.CODIGO << " " << registro.DESCRICAO << ": "
                  << MotivoFalha(r) << '\n';
        }
    }
    if (resultados.empty()) {
        saida << "backup-ov: nenhum sistema selecionado para backup\n";
        return 1;
    }
    return falhas == 0 ? 0 : 1;
}

int executaReenvio(const AgentSettings& settings, const QString& arquivo) {
    GaranteDadosIni(settings);
    fechaArquivosAntigos(settings);
    Montagem m(settings, {}, TFrm_Principal::Modo::Comando);
    m.semJanela.setSenhaDoTerminal(true);
    if (!m.inicia()) {
        QTextStream(stderr) << "backup-ov: o reenvio não foi iniciado (veja o log do programa)\n";
        return 1;
    }
    QTextStream saida(stderr);
    switch (m.reenvia(arquivo)) {
    case ResultadoReenvio::Enviado:
        saida << "backup-ov: arquivo reenviado: " << arquivo << '\n';
        return 0;
    case ResultadoReenvio::FalhaEnvio:
        saida << "backup-ov: o envio falhou (veja o log do programa)\n";
        return 1;
    case ResultadoReenvio::SenhaRecusada:
        saida << "backup-ov: senha de liberação recusada\n";
        return 1;
    case ResultadoReenvio::ArquivoInvalido:
        saida << "backup-ov: não é um arquivo .zip existente: " << arquivo << '\n';
        return 2;
    case ResultadoReenvio::Ocupado:
        saida << "backup-ov: há um backup em andamento\n";
        return 1;
    }
    return 1;
}

namespace {

// Lines of a text file as the list runner counts them, read in blocks.
int contaLinhas(const QString& caminho) {
    QFile f(caminho);
    if (!f.open(QIODevice::ReadOnly)) {
        return 0;
    }
    int linhas = 0;
    char ultimo = '\n';
    QByteArray bloco;
    while (!(bloco = f.read(1 << 16)).isEmpty()) {
        linhas += static_cast<int>(bloco.count('\n'));
        ultimo = bloco.back();
    }
    return ultimo == '\n' ? linhas : linhas + 1;
}

int rodaScript(const AgentSettings& settings, db::FbConnection& conexao, const QString& arquivo) {
    EstadoAtualizador estado;
    estado.Banco = &conexao;
    estado.QtosArquivosLista = 1;
    estado.ArquivoListaExecutado = 1;
    estado.NumLinhas = contaLinhas(arquivo) - 1;
    estado.Tempo_Inicial = QTime::currentTime();
    ExibicaoSemJanela exibicao;
    ExecutorScript executor(estado, exibicao,
                            ExecutorScript::caminhoPadraoErroScript(settings.pastaPrograma));
    const int linhas = executor.ExecutaScript(arquivo);
    QTextStream saida(stderr);
    if (executor.terminadorInvalido()) {
        saida << "backup-ov: o script parou na linha " << linhas << ": SET TERM sem terminador\n";
        return 1;
    }
    if (executor.houveFalhas()) {
        saida << "backup-ov: comandos do script falharam (último erro: " << executor.ultimoErro()
              << ")\nbackup-ov: script de erros: " << executor.caminhoErroScript() << '\n';
        return 1;
    }
    if (executor.comandoIncompleto()) {
        saida << "backup-ov: o script terminou dentro de um comando (sem terminador); ele não "
                 "foi executado\n";
        return 1;
    }
    saida << "backup-ov: script executado: " << linhas << " linhas\n";
    return 0;
}

} // namespace

int executaScriptAvulso(const AgentSettings& settings, const QString& arquivo,
                        const QString& local) {
    if (!local.isEmpty()) {
        createFolders(settings.pastaPrograma, ModoPastaPrivada);
        db::FbConnection conexao;
        db::FbConnectParams params;
        params.location = local;
        params.user = settings.bancoUsuario;
        params.password = settings.bancoSenha;
        conexao.setParams(params);
        conexao.open();
        return rodaScript(settings, conexao, arquivo);
    }
    GaranteDadosIni(settings);
    fechaArquivosAntigos(settings);
    Montagem m(settings, {}, TFrm_Principal::Modo::Comando);
    if (!m.inicia()) {
        QTextStream(stderr) << "backup-ov: o script não foi executado: o agente não iniciou "
                               "(veja o log do programa)\n";
        return 1;
    }
    return rodaScript(settings, m.principal.Conexao(), arquivo);
}

int executaAtualizacaoBanco(const AgentSettings& settings) {
    GaranteDadosIni(settings);
    fechaArquivosAntigos(settings);
    Montagem m(settings, {}, TFrm_Principal::Modo::Comando);
    QTextStream saida(stderr);
    if (!m.inicia()) {
        saida << "backup-ov: a atualização não foi iniciada (veja o log do programa)\n";
        return 1;
    }
    if (!m.cliente.AtualizacaoAutomatica()) {
        saida << "backup-ov: a atualização automática está congelada no Servidor de Aplicação\n";
        return 1;
    }
    db::FbConnection& conexao = m.principal.Conexao();
    if (m.semJanela.assistentesExecutados() == 0) {
        // The same path as the handshake's: who is updating, then the wizard (registration,
        // the list, the mark cleared) and the report of the new version.
        const QString outra = m.cliente.VerificaAtualizacaoBD();
        if (!outra.isEmpty()) {
            m.ui.telaAtualizandoEmOutraMaquina(TfrmGetFile::HexToStr(outra));
            return 1;
        }
        // The list's own outcome flag is false after a list whose last row had nothing
        // left to run; what counts here is the version the database reached.
        if (!m.cliente.ExecutaAtualizadorBD(conexao)) {
            saida << "backup-ov: a lista de scripts não concluiu a atualização (veja o log do "
                     "programa)\n";
        }
    }
    if (!conexao.isOpen()) {
        conexao.open();
    }
    if (m.cliente.BancoDesatualizado(conexao)) {
        saida << "backup-ov: o banco de configuração continua desatualizado (versão "
              << m.cliente.VersaoBD() << ")\n";
        return 1;
    }
    saida << "backup-ov: banco de configuração atualizado (versão " << m.cliente.VersaoBD()
          << ")\n";
    return 0;
}

} // namespace backupov
