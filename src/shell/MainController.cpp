#include "shell/MainController.h"

#include "backup/BackupStatus.h"
#include "backup/CentralDatabase.h"
#include "backup/UploadReport.h"
#include "common/Clock.h"
#include "common/ProgramLog.h"
#include "common/SilentAbort.h"
#include "common/StopRequest.h"
#include "common/Version.h"
#include "platform/FileModes.h"
#include "shell/Agendador.h"
#include "shell/ServiceRestart.h"

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSysInfo>
#include <QTextStream>

namespace backupov {

namespace {

const char* const SqlUltimaSessao =
    "SELECT first 1 A.DATAINICIO, A.DATAFIM, A.DATAPING FROM ACESSOS A order by  A.ID desc ";
const char* const SqlNovaSessao = "INSERT INTO ACESSOS (ID, DATAINICIO,DATAPING) VALUES (NULL, "
                                  "CURRENT_TIMESTAMP,CURRENT_TIMESTAMP)";
const char* const SqlFimSessao =
    "UPDATE ACESSOS A SET A.DATAFIM = CURRENT_TIMESTAMP WHERE A.ID = (SELECT MAX(ID) FROM ACESSOS)";

// A timer's tick under the global handler: its error is logged, never shown, and the
// silent abort is swallowed.
template <class F> void sobManipuladorGlobal(F&& tick) {
    try {
        tick();
    } catch (const AbortoSilencioso&) {
    } catch (const std::exception& e) {
        GravaLog(QString::fromLatin1(TituloErro), QString::fromStdString(e.what()));
    } catch (...) {
        GravaLog(QString::fromLatin1(TituloErro), QStringLiteral("Erro desconhecido"));
    }
}

// The first hook `modo` needs that `g` leaves empty; nullptr when none is.
const char* ganchoAusente(const TFrm_Principal::Ganchos& g, TFrm_Principal::Modo modo) {
    const std::pair<bool, const char*> todos[] = {
        {static_cast<bool>(g.sondaSenhaLiberacao), "sondaSenhaLiberacao"},
        {static_cast<bool>(g.GetConfigFTP), "GetConfigFTP"},
    };
    const std::pair<bool, const char*> agente[] = {
        {static_cast<bool>(g.PedeSenha), "PedeSenha"},
        {static_cast<bool>(g.iniciaMonitor), "iniciaMonitor"},
        {static_cast<bool>(g.paraMonitor), "paraMonitor"},
        {static_cast<bool>(g.iniciarComSistema), "iniciarComSistema"},
        {static_cast<bool>(g.BackupGeral), "BackupGeral"},
        {static_cast<bool>(g.drenaFila), "drenaFila"},
        {static_cast<bool>(g.backupSistema), "backupSistema"},
        {static_cast<bool>(g.EchoString), "EchoString"},
    };
    for (const auto& [presente, nome] : todos) {
        if (!presente) {
            return nome;
        }
    }
    if (modo == TFrm_Principal::Modo::Agente) {
        for (const auto& [presente, nome] : agente) {
            if (!presente) {
                return nome;
            }
        }
    }
    return nullptr;
}

} // namespace

TFrm_Principal::GanchoAusente::GanchoAusente(const char* nome)
    : std::invalid_argument(std::string("TFrm_Principal: o gancho obrigatório ") + nome +
                            " está vazio"),
      nome_(nome) {}

TFrm_Principal::TFrm_Principal(const AgentSettings& settings, Avisos& avisos, FaceBandeja& bandeja,
                               ServidorAplicacao& servidor, TravaInstancia& trava, Ganchos ganchos,
                               QStringList argumentos, QObject* parent, Modo modo)
    : QObject(parent), settings_(settings), avisos_(avisos), bandeja_(bandeja), servidor_(servidor),
      trava_(trava), ganchos_(std::move(ganchos)), argumentos_(std::move(argumentos)),
      conexaoMySql_(ParametrosCentral(settings_),
                    settings_.programPath(QString::fromLatin1(NomeCaixaSaida))),
      conexaoMySqlFtp_(ParametrosCentral(settings_)), menu_(bandeja), modo_(modo) {
    if (const char* ausente = ganchoAusente(ganchos_, modo_)) {
        throw GanchoAusente(ausente);
    }
    if (!ganchos_.nomeComputador) {
        ganchos_.nomeComputador = [] { return QSysInfo::machineHostName(); };
    }
    timerAgendamento_.setInterval(1000);
    timerSolicitacoes_.setInterval(120 * 1000);
    timerPing_.setInterval(120 * 1000);
    timerConexao_.setInterval(300 * 1000);

    // The configuration database's account; its location comes from the handshake.
    db::FbConnectParams p;
    p.user = settings_.bancoUsuario;
    p.password = settings_.bancoSenha;
    conexao_.setParams(p);
    conexaoFB_.setParams(p);

    if (modo_ == Modo::Agente) {
        criaAgendador();
        timerReenvio_.setInterval(1000);
        connect(&timerReenvio_, &QTimer::timeout, this, &TFrm_Principal::tentaReenvio,
                Qt::QueuedConnection);
    }

    EfeitosRegistroConfiguracao efeitos;
    auto liga = [this](QTimer& timer, bool on) {
        if (on && modo_ == Modo::Agente) {
            timer.start();
        } else {
            timer.stop();
        }
    };
    efeitos.timerAgendamento = [this, liga](bool on) {
        // Switched on again: the times of day passed while it was off do not fire.
        if (on && !timerAgendamento_.isActive() && agendador_) {
            agendador_->esqueceTickAnterior();
        }
        liga(timerAgendamento_, on);
    };
    efeitos.timerSolicitacoes = [this, liga](bool on) { liga(timerSolicitacoes_, on); };
    efeitos.iniciarComSistema = [this](bool on) {
        // Always there for the agent; a command may leave the registration alone.
        if (ganchos_.iniciarComSistema) {
            ganchos_.iniciarComSistema(on);
        }
    };
    qryPrincipal_.setEfeitos(std::move(efeitos));
}

TFrm_Principal::~TFrm_Principal() = default;

void TFrm_Principal::criaAgendador() {
    agendador_ = std::make_unique<Agendador>(ContextoAgendador{
        .estado = estado_,
        .conexao = conexao_,
        .campo = [this](const QString& coluna) { return qryPrincipal_.field(coluna); },
        .reiniciaServico =
            [this] {
                ReiniciarServicoClienteServidor(ServicoClienteServidor::de(settings_),
                                                ganchos_.EchoString);
            },
        .verificaAtualizacoes = ganchos_.verificaAtualizacoes
                                    ? ganchos_.verificaAtualizacoes
                                    : std::function<void()>([this] { VerificarAtualizacoes(); }),
        .BackupGeral = ganchos_.BackupGeral,
        // Both skip their work while the central connection is in use (a backup run, its
        // report, or the other one of them further down this thread).
        .VerificaSolicitacao =
            [this] {
                VerificaSolicitacao(conexaoMySql_,
                                    qryPrincipal_.text(QStringLiteral("ENTIDADEFTP")), cdsSistemas_,
                                    ganchos_.backupSistema);
            },
        // The mirror's queue drain counts as work under way: a stop waits for its end.
        .drenaFila = ganchos_.drenaFila ? std::function<void()>([this] {
            if (paradaPedida()) {
                return;
            }
            ++etapasEmCurso_;
            const auto fim = qScopeGuard([this] { --etapasEmCurso_; });
            ganchos_.drenaFila();
        })
                                        : std::function<void()>(),
        .retryRelatorios = [this] { ReenviaRelatoriosPendentes(conexaoMySql_); },
        .ConectaBanco = [this] { ConectaBanco(); },
        .conectado = [this] { return conexao_.isOpen() && conexaoFB_.isOpen(); },
        .habilitaPing =
            [this](bool on) {
                if (on) {
                    timerPing_.start();
                } else {
                    timerPing_.stop();
                }
            },
    });
    // Queued: Qt does not deliver a timer's event again while a handler of its previous one
    // is still running, and a tick's work lets events through (the daily run lasts hours).
    // Run from the queue, a tick leaves its timer free, so the schedule timer still ticks
    // inside the daily run (the midnight restart) as every other timer does.
    const auto liga = [this](QTimer& timer, void (Agendador::*tick)()) {
        connect(
            &timer, &QTimer::timeout, this,
            [this, tick] { sobManipuladorGlobal([this, tick] { (agendador_.get()->*tick)(); }); },
            Qt::QueuedConnection);
    };
    liga(timerAgendamento_, &Agendador::TickAgendamento);
    liga(timerSolicitacoes_, &Agendador::TickSolicitacoes);
    liga(timerPing_, &Agendador::TickPing);
    liga(timerConexao_, &Agendador::TickConexao);
}

QString TFrm_Principal::dicaAguardando() {
    return QStringLiteral("OV-Backup Automático Versão.: ") + VersaoPrograma() +
           QStringLiteral(" Aguardando Conexão... ");
}

QString TFrm_Principal::dicaConectado() {
    return QStringLiteral("OV-Backup Automático Versão.: ") + VersaoPrograma() +
           QStringLiteral(" Conexão Ativa! ");
}

QString TFrm_Principal::primeiroArgumento() const {
    return argumentos_.isEmpty() ? QString() : argumentos_.first();
}

void TFrm_Principal::VerificarAtualizacoes() {
    if (estado_.BackupEmAndamento || paradaPedida()) {
        return;
    }
    ++etapasEmCurso_;
    const auto fim = qScopeGuard([this] { --etapasEmCurso_; });
    if (!servidor_.Inicializar(conexao_)) {
        encerraAplicacao();
    }
}

void TFrm_Principal::encerraAplicacao() {
    if (!encerrando_) {
        encerrando_ = true;
        Q_EMIT encerrar();
    }
}

bool TFrm_Principal::Inicia() {
    ++etapasEmCurso_;
    const auto fim = qScopeGuard([this] { --etapasEmCurso_; });
    // A command refuses to run beside an agent (or another command) before it talks to
    // anyone.
    if (modo_ == Modo::Comando && !trava_.adquire()) {
        const QString texto = QString::fromUtf8(TextoEmExecucao);
        avisos_.mensagem(QStringLiteral("Backup-OV"), texto, Avisos::Icone::Nenhum);
        encerraAplicacao();
        return false;
    }

    // An update of the configuration database cut half-way is undone before anything uses
    // the database (a command here holds the lock; the agent's marker lock keeps a live
    // update of another process out of reach).
    if (ganchos_.recuperaAtualizacao) {
        ganchos_.recuperaAtualizacao();
    }

    // In-house workstation.
    estacaoInterna_ = settings_.estacoesInternas.contains(ganchos_.nomeComputador().trimmed());

    // path.ini and the application server's address are read by the client object when it
    // is created (before this sequence).

    // The handshake: the client puts the configuration database's location into the
    // connection's parameters.
    if (!servidor_.Inicializar(conexao_)) {
        encerraAplicacao();
        return false;
    }
    if (encerrando_ || paradaPedida()) {
        return false;
    }

    // The agent's login to the application server, then the configuration database.
    servidor_.LogarUsuario(QString::fromLatin1(UsuarioAgente));
    ConectaBanco();
    if (encerrando_ || paradaPedida()) {
        return false;
    }

    if (modo_ == Modo::Comando) {
        return iniciaComando();
    }

    // A start with RESET forgets the sessions recorded before.
    if (primeiroArgumento() == QLatin1String("RESET")) {
        conexao_.execute(QStringLiteral("delete from ACESSOS"));
    }

    // The thirty-minute rule: another instance pinged within the last half hour and never
    // recorded its end.
    if (regraTrintaMinutos()) {
        // Said where a technician looks (a crash leaves such a session behind).
        const QString texto = QStringLiteral(
            "Início recusado: a última sessão do agente deu sinal há menos de 30 minutos e não "
            "registrou seu fim. Se nenhum outro agente está em execução, inicie com RESET.");
        GravaLog(QStringLiteral("Backup-OV"), texto);
        QTextStream(stderr) << "backup-ov: " << texto << '\n';
        encerraAplicacao();
        return false;
    }

    // The single-instance lock.
    // With "RESET" the test is skipped. What was taken stays held, as the named mutex
    // whose ownership a RESET start gives up still exists while that start runs.
    const bool adquiriu = trava_.adquire();
    if (primeiroArgumento().toUpper() == QLatin1String("RESET")) {
        // no test
    } else if (!adquiriu) {
        const QString texto = QString::fromUtf8(TextoEmExecucao);
        avisos_.mensagem(QStringLiteral("Backup-OV"), texto, Avisos::Icone::Nenhum);
        encerraAplicacao();
        throw std::runtime_error(texto.toStdString());
    }

    // The session row.
    conexao_.execute(QString::fromLatin1(SqlNovaSessao));
    sessaoAberta_ = true;
    if (paradaPedida()) {
        return false;
    }

    // The systems list and the tray menu's system items.
    CarregaSistemas(conexao_, IniServidor(settings_.programFiles),
                    settings_.programPath(QStringLiteral("dados.ini")), icones_, cdsSistemas_);
    RegistraSelecionados(settings_, cdsSistemas_);
    carregaMenu();

    // Without the release-password library the agent does not run.
    if (!ganchos_.sondaSenhaLiberacao()) {
        encerraAplicacao();
        return false;
    }

    // The configuration database closed until it is needed (the central connections are
    // closed whenever no use holds them), the connection watchdog on, no backup under way.
    conexao_.close();
    timerConexao_.start();
    // The heartbeat runs from here on (not during the handshake, when a ping would land
    // on the previous session's row); its first tick comes 120 s later.
    timerPing_.start();
    timerReenvio_.start();
    estado_.BackupEmAndamento.desliga();
    estado_.BackupAgendadoEmAndamento.desliga();

    // The start-up tray hint (waiting for the connection); the progress not hidden.
    bandeja_.dicaBandeja(dicaAguardando());
    estado_.AndamentoOculto.desliga();

    // The configuration database reopened when it is closed.
    if (!conexao_.isOpen()) {
        ConectaBanco();
        if (encerrando_) {
            return false;
        }
    }

    // The transfer settings from the central database.
    if (paradaPedida()) {
        return false;
    }
    ganchos_.GetConfigFTP();

    // The monitored folder: the repository folder's "ARQUIVOS".
    QString pasta = servidor_.CaminhoRepositorio();
    if (!pasta.endsWith(QLatin1Char('/')) && !pasta.endsWith(QLatin1Char('\\'))) {
        pasta += QLatin1Char('/');
    }
    pasta += QStringLiteral("ARQUIVOS");
    // Made the agent's alone, whatever the umask: it holds customer files. The repository
    // above it may hold what other programs use (the databases): missing levels are made
    // open to read and closed to writing by others.
    if (!QFileInfo::exists(pasta) &&
        !(platform::createFolders(QFileInfo(pasta).path(), 0755) &&
          platform::createFolders(pasta, platform::ModoPastaPrivada))) {
        throw std::runtime_error(
            QStringLiteral("Não foi possível criar a pasta %1").arg(pasta).toStdString());
    }
    if (paradaPedida()) {
        return false;
    }
    ganchos_.iniciaMonitor(pasta);
    return true;
}

bool TFrm_Principal::iniciaComando() {
    // The agent's start-up from the systems list to the transfer settings, without its
    // session, its timers and its folder monitor.
    CarregaSistemas(conexao_, IniServidor(settings_.programFiles),
                    settings_.programPath(QStringLiteral("dados.ini")), icones_, cdsSistemas_);
    RegistraSelecionados(settings_, cdsSistemas_);
    if (!ganchos_.sondaSenhaLiberacao()) {
        encerraAplicacao();
        return false;
    }
    estado_.BackupEmAndamento.desliga();
    estado_.BackupAgendadoEmAndamento.desliga();
    estado_.AndamentoOculto.desliga();
    ganchos_.GetConfigFTP();
    return true;
}

bool TFrm_Principal::regraTrintaMinutos() {
    const db::SqlResult ultima = conexao_.query(QString::fromLatin1(SqlUltimaSessao));
    if (ultima.isEmpty()) {
        return false;
    }
    const QVariant ping = ultima.value(0, QStringLiteral("DATAPING"));
    const QVariant fim = ultima.value(0, QStringLiteral("DATAFIM"));
    if (ping.isNull() || !ping.toDateTime().isValid()) {
        return false;
    }
    // Whole minutes between the last heartbeat and now, either way round.
    const qint64 minutos = std::abs(ping.toDateTime().secsTo(Relogio::agora())) / 60;
    const QString fimTexto = fim.isNull() ? QString() : fim.toString().trimmed();
    return minutos < 30 && fimTexto.isEmpty();
}

void TFrm_Principal::carregaMenu() {
    std::vector<ItemMenuSistema> itens;
    for (const RegistroSistema& r : cdsSistemas_.visible()) {
        ItemMenuSistema item;
        item.caption = r.DESCRICAO;
        item.tag = r.CODIGO;
        if (r.ICONE) {
            item.picture = icones_.picture(*r.ICONE);
        }
        itens.push_back(std::move(item));
    }
    bandeja_.itensSistemas(itens);
    menu_.MenuInicial(cdsSistemas_.visible(), icones_);
}

void TFrm_Principal::MontaMenu() {
    menu_.MontaMenu(cdsSistemas_.visible(), icones_);
    RegistraSelecionados(settings_, cdsSistemas_);
}

ContextoComandosBandeja TFrm_Principal::contextoBandeja() {
    ContextoComandosBandeja c{.avisos = avisos_, .estado = estado_};
    c.EstacaoInterna = [this] { return estacaoInterna_; };
    c.conectado = [this] { return conexao_.isOpen(); };
    c.ConectaBanco = [this] { ConectaBanco(); };
    c.PedeSenha = [this] { return ganchos_.PedeSenha && ganchos_.PedeSenha(); };
    c.MontaMenu = [this] { MontaMenu(); };
    c.VerificarAtualizacoes = [this] { VerificarAtualizacoes(); };
    c.ReiniciarServico = [this] {
        ReiniciarServicoClienteServidor(ServicoClienteServidor::de(settings_), ganchos_.EchoString);
    };
    c.Fecha = [this] { Fecha(); };
    return c;
}

void TFrm_Principal::ConectaBanco() {
    conexao_.close();
    conexaoFB_.close();
    db::FbConnectParams fb = conexaoFB_.params();
    fb.location = conexao_.params().location;
    conexaoFB_.setParams(fb);
    try {
        conexao_.open();
        qryPrincipal_.close();
        qryPrincipal_.open(conexao_);
        bandeja_.dicaBandeja(dicaConectado());
    } catch (const std::exception& e) {
        GravaLog(QString::fromLatin1(TituloErro), QString::fromStdString(e.what()));
        avisos_.mensagem(
            QStringLiteral("ATENÇÃO!"),
            QStringLiteral(
                "  Não foi possível conectar com o banco de dados.\r\n"
                "Verifique o caminho do banco no arquivo \"ini\" que irá abrir em seguida, \r\n"
                "depois tente abrir o sistema novamente, se o problema persistir,\r\n"
                "entre em contato com o Suporte Técnico!!"),
            Avisos::Icone::Erro);
        conexao_.close();
        encerraAplicacao();
    }
    // In both cases the second connection is opened with its own transaction; when the
    // database is unreachable this error goes on to the global handler.
    conexaoFB_.open();
    conexaoFB_.startTransaction();
}

bool TFrm_Principal::Fecha() {
    if (estacaoInterna_) {
        FechaEmOrdem();
        return true;
    }
    if (!avisos_.confirma(QStringLiteral("Confirmação!"),
                          QStringLiteral("Deseja realmente sair do Backup Automático?"))) {
        return false;
    }
    if (!ganchos_.PedeSenha || !ganchos_.PedeSenha()) {
        avisos_.mensagem(QStringLiteral("Atenção!"), QStringLiteral("Senha Inválida!!"),
                         Avisos::Icone::Aviso);
        return false;
    }
    registraFimSessao();
    servidor_.encerra();
    encerraAplicacao();
    return true;
}

bool TFrm_Principal::ocupado() const {
    return etapasEmCurso_ > 0 || estado_.BackupEmAndamento;
}

// The re-upload runs alone, and counts as work under way: a stop waits for its end (its
// transfer is cancelled at once).
void TFrm_Principal::tentaReenvio() {
    if (!ganchos_.reenviaFila || paradaPedida() || encerrando_ || ocupado() ||
        estado_.ReenvioEmAndamento || estado_.BackupGeralEmAndamento ||
        estado_.BackupAgendadoEmAndamento) {
        return;
    }
    ++etapasEmCurso_;
    const auto fim = qScopeGuard([this] { --etapasEmCurso_; });
    sobManipuladorGlobal([this] { ganchos_.reenviaFila(); });
}

void TFrm_Principal::PedeParada() {
    if (paradaEmCurso_ || encerrando_) {
        return;
    }
    paradaEmCurso_ = true;
    GravaLog(QStringLiteral("Backup-OV"), QStringLiteral("Encerrando por sinal do sistema."));
    for (QTimer* t :
         {&timerAgendamento_, &timerSolicitacoes_, &timerPing_, &timerConexao_, &timerReenvio_}) {
        t->stop();
    }
    // The monitor's pass (and the mirror's transfers with it) ends at its next step.
    if (ganchos_.desligaMonitor) {
        ganchos_.desligaMonitor();
    }
    if (!ocupado()) {
        FechaEmOrdem();
        return;
    }
    GravaLog(QStringLiteral("Backup-OV"),
             QStringLiteral("Aguardando o fim da etapa em andamento para encerrar."));
    esperaParada_.setInterval(100);
    connect(&esperaParada_, &QTimer::timeout, this, [this] {
        if (!ocupado()) {
            esperaParada_.stop();
            FechaEmOrdem();
        }
    });
    esperaParada_.start();
}

void TFrm_Principal::FechaEmOrdem() {
    registraFimSessao();
    // A command has no monitor (and may have no hook for it).
    if (ganchos_.paraMonitor) {
        ganchos_.paraMonitor();
    }
    conexao_.close();
    servidor_.encerra();
    encerraAplicacao();
}

void TFrm_Principal::registraFimSessao() {
    if (!sessaoAberta_) {
        return;
    }
    try {
        if (!conexao_.isOpen()) {
            conexao_.open();
        }
        conexao_.execute(QString::fromLatin1(SqlFimSessao));
        sessaoAberta_ = false;
    } catch (const std::exception& e) {
        // The end is still reached; the next start then sees an unclosed session.
        GravaLog(QString::fromLatin1(TituloErro), QString::fromStdString(e.what()));
    }
}

} // namespace backupov
