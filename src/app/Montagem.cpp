/*
 * Builds and wires the agent's parts: the settings, the operator face (each missing face falls
 * back to the headless semJanela), the application-server client and its downloads, the
 * single-instance lock, autostart, the password library, the controller TFrm_Principal and the
 * folder mirror. It also holds the process entry's file steps and the opening of one-off commands.
 * The controller and the backup, upload and resend code call back into Montagem through Ganchos
 * and Contexto structs, whose lambdas capture this, so those calls are valid only while this
 * Montagem lives. The expected order is construction, an optional preparation hook, and then
 * inicia() before any backup, resend or event loop.
 */
#include "app/Montagem.h"

#include "app/AgentApplication.h"
#include "backup/BackupStatus.h"
#include "backup/CentralDatabase.h"
#include "common/ProgramLog.h"
#include "common/StopRequest.h"
#include "common/Version.h"
#include "mirror/FolderMirror.h"
#include "platform/FileModes.h"
#include "platform/HostIdentity.h"
#include "platform/PublicAddress.h"
#include "updater/UpdateGuard.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QTextStream>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace backupov {

namespace {

// The operator's notices without the balloons: a re-upload of the queue runs unattended,
// again and again while the server is away; each failure is in the program log.
class AvisosSemBalao : public Avisos {
public:
    // Forwards messages, confirmations and password prompts to the wrapped notices unchanged; only
    // the balloons are filtered out.
    explicit AvisosSemBalao(Avisos& avisos) : avisos_(avisos) {}
    // Balloons are dropped, so a queue re-upload that keeps failing does not pop up a notice on
    // every retry.
    void balao(const QString&, const QString&, int, Balao) override {}
    void mensagem(const QString& titulo, const QString& texto, Icone icone) override {
        avisos_.mensagem(titulo, texto, icone);
    }
    bool confirma(const QString& titulo, const QString& texto) override {
        return avisos_.confirma(titulo, texto);
    }
    std::optional<QString> pedeSenha(const QString& titulo, const QString& pergunta) override {
        return avisos_.pedeSenha(titulo, pergunta);
    }

private:
    Avisos& avisos_;
};

// Handed to the client as a function, so the computer name and the serials are read when the
// client asks for them, not when Montagem is built.
IdentidadeHost identidadeHost() {
    const platform::HostIdentity host{platform::HostIdentity::Sources{}};
    return IdentidadeHost{platform::HostIdentity::computerName(), host.diskSerial(),
                          host.volumeSerial()};
}

} // namespace

// ---- The process entry's steps ------------------------------------------------------------

// What is created here is the agent's alone (folders 0700, the file 0600), whatever the
// umask.
QString GaranteDadosIni(const AgentSettings& settings) {
    // An existing dados.ini returns empty at once; its mode is left to fechaArquivosAntigos.
    const QString dados = settings.programPath(QStringLiteral("dados.ini"));
    if (QFileInfo::exists(dados)) {
        return {};
    }
    QString erro;
    // The whole program folder path is created with the private folder mode; a failure here stops
    // before any file is attempted.
    if (!platform::createFolders(settings.pastaPrograma, platform::ModoPastaPrivada, &erro)) {
        return QStringLiteral("Não foi possível criar %1: %2").arg(dados, erro);
    }
    // No O_TRUNC: a dados.ini that appears between the existence check and this open keeps its
    // content. Only its existence matters, so the descriptor is closed right away.
    const int fd = platform::openWithMode(dados, O_WRONLY | O_CREAT, platform::ModoArquivoPrivado);
    // The returned text quotes strerror(errno) from the failed open. A caller that ignores the
    // return value simply continues without the file.
    if (fd < 0) {
        return QStringLiteral("Não foi possível criar %1: %2")
            .arg(dados, QString::fromLocal8Bit(std::strerror(errno)));
    }
    ::close(fd);
    return {};
}

// Limited to the agent's own files in the program folder. The NomeLogExecucao name built with "*"
// covers the run logs.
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
    // Logs only the files whose mode changed, each with its old and new mode as four octal digits;
    // for example a file at 0644 is logged "modo 0644 para 0600" if it was tightened to 0600.
    for (const platform::ModoFechado& m : platform::tightenModes(settings.pastaPrograma, nomes)) {
        GravaLog(QStringLiteral("Backup-OV"),
                 QStringLiteral("Acesso de outros usuários retirado de %1 (modo %2 para %3).")
                     .arg(m.caminho)
                     .arg(m.antes, 4, 8, QLatin1Char('0'))
                     .arg(m.depois, 4, 8, QLatin1Char('0')));
    }
}

// ---- The assembly -------------------------------------------------------------------------

bool TravaArquivo::adquire() {
    // Returns false in two cases: another instance already holds the lock, which is silent, or the
    // lock could not be used at all, which is logged below.
    if (trava_.acquire()) {
        return true;
    }
    if (!trava_.alreadyExisted()) {
        GravaLog(QStringLiteral("Backup-OV"), QStringLiteral("A trava de instância única não pôde "
                                                             "ser usada: ") +
                                                  trava_.errorString());
    }
    return false;
}

// Each face left null in `face` is replaced by the headless semJanela, so every reference member
// is always bound. ganchos() runs during the initialisation of principal; it only builds lambdas,
// which are called later.
Montagem::Montagem(const AgentSettings& s, const QStringList& argumentos, TFrm_Principal::Modo modo,
                   FaceAgente face)
    : settings(s), avisos(face.avisos != nullptr ? *face.avisos : semJanela),
      bandeja(face.bandeja != nullptr ? *face.bandeja : semJanela),
      andamento(face.andamento != nullptr ? *face.andamento : semJanela),
      telas(face.telas != nullptr ? *face.telas : semJanela),
      cliente(settings, avisos, telas, identidadeHost, cacheRepositorio),
      download(cliente, settings, avisos), servidor(cliente), trava(settings.pastaPrograma),
      autostart(QCoreApplication::applicationFilePath()),
      tekal(settings.bibliotecaSenha, avisos, [] {}),
      principal(settings, avisos, bandeja, servidor, trava, ganchos(), argumentos, nullptr, modo) {
    // Start-up step 2: path.ini (created with its defaults when missing) gives the server.
    const QString util = PastaUtilitarios(settings.programFiles);
    // path.ini is written with its defaults only when it is missing, so the read below always has
    // a file to read.
    if (!QFileInfo::exists(util + QStringLiteral("path.ini"))) {
        SaveINIDefault(util, settings.pastaPrograma);
    }
    cliente.setServidor(lerPathIni(util));
    // The database updater wizard runs with the client, its downloads and the settings;
    // headless, it closes the controller's connections before it puts the database back.
    semJanela.setAtualizador(
        ContextoAtualizador{&cliente, &download, &settings, [this] { fechaConexoesBanco(); }});
    // The self-update the handshake runs when automatic updating is on.
    cliente.atualizaExecutavel = [this] { return download.AtualizaExecutavel(); };
    // The client's download step calls this to empty ACESSOS, the session table cleared by RESET.
    download.setLimpaAcessos([this] { limpaAcessos(); });
    // Built after principal, because it takes references to the controller's connection,
    // configuration record, transfer settings and run state.
    espelho = std::make_unique<EspelhoArquivos>(
        ContextoEspelho{.settings = settings,
                        .avisos = avisos,
                        .conexao = principal.Conexao(),
                        .registro = principal.Qry_Principal(),
                        .config = principal.TransferenciaFtp(),
                        .GetConfigFTP = [this] { recarregaConfigFtp(); },
                        .estado = principal.Estado(),
                        .Monitorbkp = Monitorbkp});
    // Connects the mirror to the Monitorbkp folder monitor; the monitor itself is started later by
    // the iniciaMonitor hook.
    espelho->conectaMonitor();
    // A close requested by the client ends the controller in order, the same as its other orderly
    // closes.
    QObject::connect(&cliente, &TfrmGetFile::pedeEncerramento, &principal,
                     [this] { principal.FechaEmOrdem(); });
}

Montagem::~Montagem() = default;

// Every hook captures only `this`, so the controller can keep them for as long as this Montagem
// exists.
TFrm_Principal::Ganchos Montagem::ganchos() {
    TFrm_Principal::Ganchos g;
    // The program's end when the library is missing: the start-up step reports false.
    g.sondaSenhaLiberacao = [this] { return tekal.sonda(); };
    g.PedeSenha = [this] { return tekal.PedeSenha(); };
    g.iniciarComSistema = [this](bool ligado) { iniciarComSistema(ligado); };
    g.nomeComputador = [] { return platform::HostIdentity::computerName(); };
    g.GetConfigFTP = [this] { recarregaConfigFtp(); };
    // The timers' work.
    g.BackupGeral = [this] { backupGeral(); };
    g.backupSistema = [this](const RegistroSistema& r) { executa(r); };
    g.EchoString = [this](const QString& texto) { return cliente.EchoString(texto); };
    // The folder mirror: the repository's "ARQUIVOS" from start-up to shutdown, its queue
    // drained by the heartbeat.
    g.iniciaMonitor = [this](const QString& pasta) { iniciaMonitor(pasta); };
    g.paraMonitor = [this] { paraMonitor(); };
    // Unlike paraMonitor, this only switches the monitor off and does not wait for a pass that is
    // under way.
    g.desligaMonitor = [this] { Monitorbkp.setEnabled(false); };
    g.drenaFila = [this] { drenaFila(); };
    g.reenviaFila = [this] { reenviaFila(); };
    // A cut update of the configuration database undone at the start.
    g.recuperaAtualizacao = [this] {
        RecuperaAtualizacaoInterrompida(
            settings, [this] { fechaConexoesBanco(); }, &cliente);
    };
    return g;
}

void Montagem::iniciarComSistema(bool ligado) {
    // A failure is only written to the program log; the operator is not asked or told.
    if (!autostart.setEnabled(ligado)) {
        GravaLog(QStringLiteral("Iniciar com o sistema"), autostart.errorString());
    }
}

void Montagem::backupGeral() {
    ContextoGeral c = contextoGeral();
    BackupGeral(c);
}

// setDirLog, setDiretorio and setEnabled run in that order. An exception from any of them is
// logged, and the agent goes on without the monitor.
void Montagem::iniciaMonitor(const QString& pasta) {
    try {
        Monitorbkp.setDirLog(settings.pastaPrograma);
        Monitorbkp.setDiretorio(pasta);
        Monitorbkp.setEnabled(true);
    } catch (const std::exception& e) {
        GravaLog(QStringLiteral("Monitor de pasta"), QString::fromUtf8(e.what()));
    }
}

void Montagem::paraMonitor() {
    Monitorbkp.setEnabled(false);
    // A pass under way ends at its next step; its threads are gone before the connections
    // close.
    QDeadlineTimer prazo(30000);
    // Pumps events in 50 ms slices for at most 30 s (30000 ms). After that it returns even if the
    // monitor still reports work.
    while (Monitorbkp.working() && !prazo.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
}

void Montagem::drenaFila() {
    // The mirror may not exist, so draining is skipped rather than dereferencing a null pointer.
    if (espelho) {
        espelho->DrenaArquivosPendentes();
    }
}

void Montagem::reenviaFila() {
    // ReenviaDaFila calls `envia` once per queue entry; each call returns whether that upload
    // arrived.
    ContextoFilaEnvio c{.settings = settings, .estado = principal.Estado()};
    c.envia = [this](const EntradaFilaEnvio& e, QString& erro, bool& reportado,
                     const std::function<void(const QString&)>& log) {
        return reenviaEntrada(e, erro, reportado, log);
    };
    ReenviaDaFila(c);
}

// Returns whether the upload arrived. `reportado` tells separately whether the report row was
// written, and `erro` is set only when the upload failed.
bool Montagem::reenviaEntrada(const EntradaFilaEnvio& e, QString& erro, bool& reportado,
                              const std::function<void(const QString&)>& log) {
    // No balloons and no progress window: the window object is used only for its upload and its
    // log lines.
    AvisosSemBalao quieto(avisos);
    AndamentoExecucao semJanelaDeAndamento;
    TFrm_Progress::Contexto contexto = contextoJanela(log);
    TFrm_Progress janela({.settings = settings,
                          .avisos = quieto,
                          .andamento = semJanelaDeAndamento,
                          .config = contexto.config,
                          .GetConfigFTP = contexto.GetConfigFTP,
                          .estado = contexto.estado,
                          .memo = log});
    EstadoExecucao& estado = principal.Estado();
    // As the run's upload: the other work waits (the upload clears it on its way out).
    estado.BackupEmAndamento.liga();
    // TIPO_ENVIO_FTP is read from the configuration record at the moment of upload; below, a
    // nonzero value picks the SFTP base path and zero picks the FTP base.
    const int tipo = principal.Qry_Principal().integer(QStringLiteral("TIPO_ENVIO_FTP"));
    const bool chegou = janela.FtpUpload(e.sistema, e.entidade, e.destino, e.arquivo, tipo);
    const FlagLigada relatorio(estado.BackupEmAndamento);
    // On failure the window's error text is returned and no report row is attempted, so
    // `reportado` is left untouched.
    if (!chegou) {
        erro = janela.erro();
        return false;
    }
    // The run's report row for that upload.
    UsoCentral central(principal.ConexaoMySql());
    ContextoEnvio envio = contextoEnvio(central, e.codigoSistema, log);
    envio.entidade = e.entidade;
    envio.tipoEnvio = tipo;
    Tdatabaseinfo info(QString(), e.sistema, QString(), settings);
    info.StatusSendFTP = QStringLiteral("0");
    // An entry without a database version is reported as "0".
    info.VersaoDataBase = e.versaoBanco.isEmpty() ? QStringLiteral("0") : e.versaoBanco;
    info.host = e.host;
    info.hostExterno = e.hostExterno;
    info.PathFTP = PastaRemotaBackup(tipo != 0 ? envio.baseSftp : envio.baseFtp,
                                     estado.DataReferencia(), e.sistema, e.entidade);
    // The row is built from the queue entry's own system, entity, hosts, archive and destination,
    // with StatusSendFTP fixed to "0".
    reportado = GravaRelatorio(envio, ValoresRelatorio(envio, info, e.arquivo, e.destino),
                               QStringLiteral("Tentativa de conxão "));
    return true;
}

// The handshake runs it before it opens the connection itself, so it opens it here.
void Montagem::limpaAcessos() {
    // Opens the controller's connection only if it is closed; an open connection is reused as it
    // is.
    if (!principal.Conexao().isOpen()) {
        principal.Conexao().open();
    }
    // Deletes every row of ACESSOS, without any filter.
    principal.Conexao().execute(QStringLiteral("delete from ACESSOS"));
}

// Closes both of the controller's database connections; the updater calls this before it restores
// the configuration database.
void Montagem::fechaConexoesBanco() {
    principal.Conexao().close();
    principal.ConexaoFB().close();
}

// A reload that comes inside the wait of another one (a mirror transfer in the middle of
// the upload's reload) leaves the connection to it and goes on with the settings read
// before.
void Montagem::recarregaConfigFtp() {
    UsoCentral uso(principal.ConexaoMySqlFtp());
    // When the central connection cannot be had, the earlier TransferenciaFtp stays in effect
    // unchanged.
    if (!uso) {
        return;
    }
    // Replaces the controller's transfer settings. The config_transferencia.json path in the
    // program folder is passed along, and each warning becomes a program-log line.
    principal.TransferenciaFtp() =
        GetConfigFTPGuardada(uso.conexao(), uso.params(),
                             settings.programPath(QStringLiteral("config_transferencia.json")),
                             [](const QString& aviso) {
                                 GravaLog(QStringLiteral("Configurações de transferência"), aviso);
                             });
}

// Returns the report rows that neither the central database nor the outbox could keep; iniciaERoda
// logs each one.
std::vector<RegistroEnvio> Montagem::guardaRelatoriosAntesDeSair() {
    return GuardaRelatoriosDaMemoria(principal.ConexaoMySql(), TempoGuardaRelatorios,
                                     IntervaloGuardaRelatorios);
}

// True only when the controller's start finished and no close is under way. Each caught case below
// is re-checked against encerrando().
bool Montagem::inicia() {
    bool emExecucao = false;
    try {
        emExecucao = principal.Inicia();
    } catch (const ParadaSolicitada&) {
        emExecucao = false; // the system's stop: no error to tell
    } catch (const AbortoSilencioso&) {
        // A silent abort stops the start here without an error shown; the agent keeps running on
        // what the earlier steps set up, unless a close has begun.
        emExecucao = !principal.encerrando();
    } catch (const std::exception&) {
        // The global handler: the agent stays with what the earlier steps set up.
        TrataErroGlobal(std::current_exception());
        emExecucao = !principal.encerrando();
    }
    // A close requested during a successful start still makes this false.
    return emExecucao && !principal.encerrando();
}

// ---- A backup run, its upload and report --------------------------------------------------

ContextoBackup Montagem::contextoBackup() {
    // The struct holds references to the controller's connections, record and state, so it must
    // not outlive this Montagem.
    ContextoBackup c{.settings = settings,
                     .avisos = avisos,
                     .bandeja = bandeja,
                     .andamento = andamento,
                     .conexao = principal.Conexao(),
                     .registro = principal.Qry_Principal(),
                     .central = principal.ConexaoMySql(),
                     .estado = principal.Estado(),
                     .dicaConectado = TFrm_Principal::dicaConectado()};
    c.ConectaBanco = [this] { principal.ConectaBanco(); };
    // The repository path is asked of the server when the backup needs it, not when the context is
    // built.
    c.CaminhoRepositorio = [this] { return servidor.CaminhoRepositorio(); };
    c.referenciaEntidade = [this](UsoCentral& central,
                                  const std::function<void(const QString&)>& log) {
        return referenciaEntidade(central, log);
    };
    c.enviaBackup = [this](UsoCentral& central, Tdatabaseinfo& info, int codigoSistema,
                           const QString& arquivo, const QString& destino, const QString& status,
                           const std::function<void(const QString&)>& log) {
        return enviaBackup(central, info, codigoSistema, arquivo, destino, status, log);
    };
    // The proxy and port come from the caller; the base address always comes from
    // settings.enderecoIp.
    c.ipExterno = [this](const QString& proxy, int porta) {
        return IpExterno(settings.enderecoIp, proxy, porta);
    };
    return c;
}

QDateTime Montagem::referenciaEntidade(UsoCentral& central,
                                       const std::function<void(const QString&)>& log) {
    ContextoEntidade e{.central = central,
                       .local = principal.Conexao(),
                       .registro = principal.Qry_Principal(),
                       .log = log};
    return AtualizaEntidade(e);
}

ContextoEnvio Montagem::contextoEnvio(UsoCentral& central, int codigoSistema,
                                      const std::function<void(const QString&)>& log) {
    // Fields are read from the current configuration record on each call, so a reload of the
    // record takes effect on the next upload.
    RegistroConfiguracao& r = principal.Qry_Principal();
    ContextoEnvio e{.central = central, .estado = principal.Estado()};
    e.tipoEnvio = r.integer(QStringLiteral("TIPO_ENVIO_FTP"));
    e.entidade = r.text(QStringLiteral("ENTIDADEFTP"));
    // HORABKP is formatted as HH:mm:ss, for example 02:30:00.
    e.horaBackup = r.field(QStringLiteral("HORABKP")).toTime().toString(QStringLiteral("HH:mm:ss"));
    e.baseFtp = principal.TransferenciaFtp().banco.caminho;
    e.baseSftp = principal.TransferenciaFtp().banco.caminho;
    e.versaoAgente = VersaoPrograma();
    e.codigoSistema = codigoSistema;
    // The entity code is asked of the client only when the upload reaches that point.
    e.codigoEntidade = [this] { return cliente.GetCodigoEntidadeServidor(); };
    e.log = log;
    return e;
}

TFrm_Progress::Contexto Montagem::contextoJanela(const std::function<void(const QString&)>& log) {
    return {.settings = settings,
            .avisos = avisos,
            .andamento = andamento,
            .config = principal.TransferenciaFtp(),
            .GetConfigFTP = [this] { recarregaConfigFtp(); },
            .estado = principal.Estado(),
            .memo = log};
}

bool Montagem::enviaBackup(UsoCentral& central, Tdatabaseinfo& info, int codigoSistema,
                           const QString& arquivo, const QString& destino, const QString& status,
                           const std::function<void(const QString&)>& log) {
    // The window exists only for this call; the FtpUpload lambda below holds a reference to it and
    // is used only inside EnviaEReporta.
    TFrm_Progress janela(contextoJanela(log));
    ContextoEnvio e = contextoEnvio(central, codigoSistema, log);
    e.FtpUpload = [&janela](const QString& s, const QString& ent, const QString& d,
                            const QString& a,
                            int tipo) { return janela.FtpUpload(s, ent, d, a, tipo); };
    const bool chegou = EnviaEReporta(e, info, arquivo, destino, status);
    // On success erroEnvio is cleared, so a text left from an earlier attempt does not remain in
    // info.
    info.erroEnvio = chegou ? QString() : janela.erro();
    return chegou;
}

ResultadoBackup Montagem::executa(const RegistroSistema& r) {
    BackupBanco backup(contextoBackup());
    // One backup run of the given system record; the general backup goes through the same path for
    // each system.
    return backup.Inicial_Bkp(DescricaoRegistro(r.PATH), r.DESCRICAO, r.PATH, r.CODIGO);
}

ContextoGeral Montagem::contextoGeral() {
    ContextoGeral c{.avisos = avisos,
                    .sistemas = principal.CDS_SISTEMAS(),
                    .conexao = principal.Conexao(),
                    .estado = principal.Estado()};
    c.ConectaBanco = [this] { principal.ConectaBanco(); };
    // Every system of the general backup is run by executa, so a single run and the general run
    // behave the same.
    c.executa = [this](const RegistroSistema& r) { return executa(r); };
    return c;
}

// ---- The resend ---------------------------------------------------------------------------

ResultadoReenvio Montagem::reenvia(const QString& arquivo, bool senhaConferida, QString* motivo) {
    // The queue's re-upload does not start beside it (a queue step under way holds
    // BackupEmAndamento, and the resend refuses).
    const FlagLigada reenvio(principal.Estado().ReenvioEmAndamento, FlagLigada::seLivre);
    // The resend's log lines go to the progress face rather than to a run log.
    const auto log = [this](const QString& l) { andamento.andamentoLinha(l); };
    TFrm_Progress janela(contextoJanela(log));
    // The central connection is the resend's from here to its end.
    UsoCentral central(principal.ConexaoMySql());
    // Built with system code 0: the resend's system is not known at this point.
    ContextoEnvio envio = contextoEnvio(central, 0, log);
    ContextoReenvio c{
        .avisos = avisos, .sistemas = principal.CDS_SISTEMAS(), .estado = principal.Estado()};
    // When the caller has already checked the password, the library prompt is skipped.
    c.PedeSenha = [this, senhaConferida] { return senhaConferida || tekal.PedeSenha(); };
    c.referencia = [this, &central] { return DataReferenciaReenvio(central); };
    c.FtpUpload = [&janela](const QString& s, const QString& ent, const QString& d,
                            const QString& a,
                            int tipo) { return janela.FtpUpload(s, ent, d, a, tipo); };
    c.log = log;
    c.envio = &envio;
    // No proxy and port 0 are passed, only settings.enderecoIp.
    c.ipExterno = [this] { return IpExterno(settings.enderecoIp, QString(), 0); };
    c.abreJanela = [this] { andamento.andamentoAbre(); };
    c.fechaJanela = [this] { andamento.andamentoFecha(); };
    const ResultadoReenvio r = RenviarBackup(c, arquivo, motivo);
    // Only an Enviado result marks the archive and removes it from the queue; any other result
    // leaves both as they were.
    if (r == ResultadoReenvio::Enviado) {
        // A kept archive that now is on the server may be pruned like the others; a queued
        // one is not sent again.
        MarcaEnviado(settings, arquivo);
        RetiraDaFila(CaminhoFilaEnvio(settings), arquivo);
    }
    return r;
}

// ---- The opening of a command -------------------------------------------------------------

std::unique_ptr<Montagem> iniciaComando(const AgentSettings& settings, const QString& falha,
                                        const std::function<void(Montagem&)>& prepara) {
    // Same file steps as the agent's own start, run before the assembly exists.
    GaranteDadosIni(settings);
    fechaArquivosAntigos(settings);
    // No positional arguments, so RESET never reaches a command's start-up.
    auto m = std::make_unique<Montagem>(settings, QStringList(), TFrm_Principal::Modo::Comando);
    // The hook runs between construction and the start, for settings the command needs the start
    // to see.
    if (prepara) {
        prepara(*m);
    }
    if (!m->inicia()) {
        // The reason is written to the program log by the start itself; this line only points to
        // it. The caller receives nullptr.
        QTextStream(stderr) << "backup-ov: " << falha << " (veja o log do programa)\n";
        return nullptr;
    }
    return m;
}

} // namespace backupov
