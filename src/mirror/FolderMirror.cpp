#include "mirror/FolderMirror.h"

#include "common/Clock.h"
#include "common/ProgramLog.h"
#include "common/Pump.h"
#include "common/Settings.h"
#include "mirror/DirMonitor.h"
#include "transfer/RemoteFolders.h"
#include "transfer/RemoteServer.h"
#include "transfer/UploadDriver.h"

#include <QFileInfo>
#include <algorithm>
#include <mutex>

namespace backupov {

namespace {

const QString TituloLog = QStringLiteral("Espelho de arquivos");
const QString Removido = QStringLiteral("(removido)");

// The queue statements of this module run one at a time, also when one waits in a pumped
// call and another starts from an event handler meanwhile (a monitor pass inside a drain):
// the connection serves one thread at a time.
std::mutex gFila;

template <class F> auto naFila(F&& f) {
    return runPumping([&] {
        const std::lock_guard<std::mutex> trava(gFila);
        return f();
    });
}

QString textoErro(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

// Whether a session made from `a` serves the settings `b`: the same server, account, key
// and base folder.
bool mesmoServidor(const GrupoFtp& a, const GrupoFtp& b) {
    return a.conexaoPassiva == b.conexaoPassiva && a.host == b.host && a.usuario == b.usuario &&
           a.senha == b.senha && a.porta == b.porta && a.caminho == b.caminho &&
           a.hostSsh == b.hostSsh && a.usuarioSsh == b.usuarioSsh && a.portaSsh == b.portaSsh &&
           a.chavePrivada == b.chavePrivada;
}

} // namespace

// ---- Codes and paths ------------------------------------------------------------------

QString LetraAcao(int codigo) {
    switch (codigo) {
    case 0:
        return QStringLiteral("I");
    case 1:
        return QStringLiteral("D");
    case 2:
        return QStringLiteral("A");
    case 3:
        return QStringLiteral("D");
    default:
        return QString();
    }
}

int CodigoAcao(const QString& letra) {
    if (letra == QLatin1String("I")) {
        return 0;
    }
    if (letra == QLatin1String("D")) {
        return 1;
    }
    if (letra == QLatin1String("A")) {
        return 2;
    }
    if (letra == QLatin1String("R")) {
        return 3;
    }
    return -1;
}

std::optional<CaminhoRemoto> CaminhoNoEspelho(const QString& pastaMonitorada,
                                              const QString& arquivo) {
    if (pastaMonitorada.isEmpty()) {
        return std::nullopt;
    }
    const QString raiz = IncluiBarra(pastaMonitorada);
    if (!arquivo.startsWith(raiz)) {
        return std::nullopt;
    }
    QStringList niveis = arquivo.mid(raiz.size()).split(QLatin1Char('/'));
    for (const QString& n : niveis) {
        if (!NivelRemotoValido(n)) {
            return std::nullopt;
        }
    }
    CaminhoRemoto r;
    r.nome = niveis.takeLast();
    r.pastas = niveis;
    return r;
}

bool EntidadeValida(const QString& entidade) {
    return NivelRemotoValido(entidade);
}

// ---- Transfers under way --------------------------------------------------------------

// A transfer under way, so that switching the monitor off can stop it.
struct EspelhoArquivos::Transferencia {
    EspelhoArquivos& dono;
    ServidorRemoto& servidor;
    int tipo; // 0 FTP, else SFTP
    bool cancelada = false;

    Transferencia(EspelhoArquivos& d, ServidorRemoto& s, int t) : dono(d), servidor(s), tipo(t) {
        dono.ativas_.push_back(this);
    }
    ~Transferencia() { std::erase(dono.ativas_, this); }
    Transferencia(const Transferencia&) = delete;
    Transferencia& operator=(const Transferencia&) = delete;

    void cancela() {
        cancelada = true;
        servidor.cancela();
    }
};

// ---- The shared session ---------------------------------------------------------------

// The session the transfers share, and where it stands.
struct EspelhoArquivos::Sessao {
    std::unique_ptr<ServidorRemoto> servidor;
    int tipo = 0;
    GrupoFtp grupo; // the settings it was made from
    // The folder it stands in, below the base folder: the entity and the folders below it;
    // nothing when unknown (a walk that stopped half-way, a folder calls not made yet).
    std::optional<QStringList> pasta;
};

EspelhoArquivos::EspelhoArquivos(ContextoEspelho contexto, QObject* parent)
    : QObject(parent), c_(std::move(contexto)) {
    // Switching the monitor off ends the mirror's transfers at once, and its session.
    connect(&c_.Monitorbkp, &TMonitorDir::enabledChanged, this, [this](bool ligado) {
        if (!ligado) {
            cancelaTransferencias();
            fechaSessao();
        }
    });
    ociosa_.setSingleShot(true);
    connect(&ociosa_, &QTimer::timeout, this, [this] { fechaSessao(); });
}

EspelhoArquivos::~EspelhoArquivos() {
    if (sessao_) {
        sessao_->servidor->desconecta();
    }
}

bool EspelhoArquivos::sessaoAberta() const {
    return sessao_ != nullptr;
}

void EspelhoArquivos::fechaSessao() {
    ociosa_.stop();
    if (!sessao_ || sessaoEmUso_) {
        return; // a transfer under way restarts the idle time at its end
    }
    const std::unique_ptr<Sessao> fim = std::move(sessao_);
    runPumping([&] { fim->servidor->desconecta(); });
}

// A transfer's hold of the session: its idle time stops while the hold lasts and starts
// again at its end, when the session is still open.
struct EspelhoArquivos::UsoSessao {
    EspelhoArquivos& dono;
    FlagLigada uso;

    explicit UsoSessao(EspelhoArquivos& d) : dono(d), uso(d.sessaoEmUso_) { dono.ociosa_.stop(); }
    ~UsoSessao() { libera(); }
    UsoSessao(const UsoSessao&) = delete;
    UsoSessao& operator=(const UsoSessao&) = delete;

    void libera() {
        if (!uso) {
            return;
        }
        uso.libera();
        if (dono.sessao_) {
            dono.ociosa_.start(std::max(1, dono.c_.settings.espelhoSessaoOciosaS) * 1000);
        }
    }
};

EspelhoArquivos::Sessao* EspelhoArquivos::sessao(int tipo, ResultadoConexao& conexao) {
    const GrupoFtp& grupo = c_.config.arquivos;
    if (sessao_ && (sessao_->tipo != tipo || !mesmoServidor(sessao_->grupo, grupo))) {
        // Made from other settings: the next change goes where they now say.
        const std::unique_ptr<Sessao> velha = std::move(sessao_);
        runPumping([&] { velha->servidor->desconecta(); });
    }
    if (sessao_ && !sessao_->servidor->conectado()) {
        sessao_.reset(); // closed by the server while idle: opened again below
    }
    if (!sessao_) {
        auto nova = std::make_unique<Sessao>();
        nova->servidor = criaServidor(tipo);
        nova->tipo = tipo;
        nova->grupo = grupo;
        conexao = runPumping([&] { return nova->servidor->conecta(); });
        if (!conexao.conectado()) {
            return nullptr;
        }
        sessao_ = std::move(nova);
    }
    conexao = ResultadoConexao{EstadoConexao::Conectado, QString(), false};
    return sessao_.get();
}

bool EspelhoArquivos::janelaAberta() const {
    return c_.settings.janelaEnvio.contem(Relogio::agora().time());
}

void EspelhoArquivos::conectaMonitor() {
    c_.Monitorbkp.OnInsertArquivo = [this](TMonitorDir* s, const QString& a, bool& v) {
        MonitorbkpInsertArquivo(s, a, v);
    };
    c_.Monitorbkp.OnEditArquivo = [this](TMonitorDir* s, const QString& a, bool& v) {
        MonitorbkpEditArquivo(s, a, v);
    };
    c_.Monitorbkp.OnDeleteArquivo = [this](TMonitorDir* s, const QString& a, bool& v) {
        MonitorbkpDeleteArquivo(s, a, v);
    };
}

void EspelhoArquivos::cancelaTransferencias() {
    for (Transferencia* t : ativas_) {
        t->cancela();
    }
}

void EspelhoArquivos::IdFTPAtualizaWork() {
    if (c_.Monitorbkp.Enabled()) {
        return;
    }
    for (Transferencia* t : ativas_) {
        if (t->tipo == 0) {
            t->cancela();
        }
    }
}

void EspelhoArquivos::iphSFTP1Transfer() {
    if (c_.Monitorbkp.Enabled()) {
        return;
    }
    for (Transferencia* t : ativas_) {
        if (t->tipo != 0) {
            t->cancela();
        }
    }
}

// ---- Settings -------------------------------------------------------------------------

int EspelhoArquivos::tipoEnvio() const {
    return c_.registro.integer(QStringLiteral("TIPO_ENVIO_FTP"));
}

QString EspelhoArquivos::entidade() const {
    return c_.registro.text(QStringLiteral("ENTIDADEFTP"));
}

void EspelhoArquivos::recarregaConfiguracao() {
    if (!c_.GetConfigFTP) {
        return;
    }
    try {
        c_.GetConfigFTP();
    } catch (const std::exception& e) {
        // The central database being away must not stop the mirror: the settings read last
        // time still name the server (and a change that cannot reach it is queued).
        GravaLog(TituloLog, QStringLiteral("Configurações de transferência não recarregadas, "
                                           "ficam as anteriores: %1")
                                .arg(textoErro(e)));
    }
}

std::unique_ptr<ServidorRemoto> EspelhoArquivos::criaServidor(int tipo) {
    std::unique_ptr<ServidorRemoto> servidor = CriaServidorRemoto(
        tipo, PerfilArquivos, c_.config, c_.settings.programPath(QStringLiteral("known_hosts")));
    servidor->setLimiteEnvio(qint64{c_.settings.limiteEnvioKiBs} * 1024);
    // Reported on the transfer's worker: the check runs on the main thread.
    servidor->setProgresso(
        [this, tipo](qint64, qint64) {
            if (tipo == 0) {
                IdFTPAtualizaWork();
            } else {
                iphSFTP1Transfer();
            }
        },
        this);
    return servidor;
}

// ---- The queue table ------------------------------------------------------------------

void EspelhoArquivos::enfileira(const QString& arquivo, const QString& letra) {
    filaVazia_ = false;
    try {
        naFila([&] {
            // Once per change: not when the newest row of the file holds the same action.
            const db::SqlResult ultima = c_.conexao.query(
                QStringLiteral("SELECT ACAO FROM ARQUIVOS WHERE ARQUIVOSPENDENTE = ? "
                               "ORDER BY ID DESC ROWS 1"),
                {arquivo});
            if (!ultima.isEmpty() && ultima.value(0, 0).toString() == letra) {
                return;
            }
            c_.conexao.execute(QStringLiteral("INSERT INTO ARQUIVOS (ID, ARQUIVOSPENDENTE, ACAO) "
                                              "VALUES (NULL, ?, ?)"),
                               {arquivo, letra});
        });
    } catch (const std::exception& e) {
        GravaLog(TituloLog,
                 QStringLiteral("Não foi possível pôr %1 na fila: %2").arg(arquivo, textoErro(e)));
    }
}

void EspelhoArquivos::apagaSuperadas(const QString& arquivo) {
    if (filaVazia_) {
        return; // nothing queued since the queue was last seen empty: a statement saved
    }
    filaVazia_ = naFila([&] {
        c_.conexao.execute(QStringLiteral("DELETE FROM ARQUIVOS WHERE ARQUIVOSPENDENTE = ?"),
                           {arquivo});
        return c_.conexao.query(QStringLiteral("SELECT FIRST 1 ID FROM ARQUIVOS")).isEmpty();
    });
}

void EspelhoArquivos::apagaLinha(qint64 id) {
    naFila([&] { c_.conexao.execute(QStringLiteral("DELETE FROM ARQUIVOS WHERE ID = ?"), {id}); });
}

void EspelhoArquivos::apagaLinhasIguais(const QString& arquivo, const QString& letra) {
    naFila([&] {
        c_.conexao.execute(
            QStringLiteral("DELETE FROM ARQUIVOS WHERE ARQUIVOSPENDENTE = ? AND ACAO = ?"),
            {arquivo, letra});
    });
}

QStringList EspelhoArquivos::filaAtual() {
    const db::SqlResult r = naFila([&] {
        return c_.conexao.query(
            QStringLiteral("SELECT ACAO, ARQUIVOSPENDENTE FROM ARQUIVOS ORDER BY ID"));
    });
    QStringList linhas;
    for (int i = 0; i < r.rowCount(); ++i) {
        linhas << r.value(i, 0).toString() + QLatin1Char('|') + r.value(i, 1).toString();
    }
    return linhas;
}

// ---- Handlers -------------------------------------------------------------------------

void EspelhoArquivos::MonitorbkpInsertArquivo(TMonitorDir*, const QString& Arquivo, bool& Valid) {
    Valid = false;
    if (c_.estado.BackupEmAndamento) {
        enfileira(Arquivo, LetraAcao(0));
        return;
    }
    if (!janelaAberta()) {
        // Outside the upload window the queue holds the change (the drain sends it once
        // the window opens): handled.
        enfileira(Arquivo, LetraAcao(0));
        Valid = true;
        return;
    }
    Valid = EnviaPendente(Arquivo, 0, tipoEnvio());
}

void EspelhoArquivos::MonitorbkpEditArquivo(TMonitorDir*, const QString& Arquivo, bool& Valid) {
    Valid = false;
    if (c_.estado.BackupEmAndamento) {
        enfileira(Arquivo, LetraAcao(0));
        return;
    }
    if (!janelaAberta()) {
        enfileira(Arquivo, LetraAcao(0)); // the send replaces the copy on the server
        Valid = true;
        return;
    }
    const int tipo = tipoEnvio();
    // When the server cannot be asked, the send below decides (and queues the change):
    // a server that is away never ends the monitor's pass.
    if (existeNoServidor(Arquivo, tipo).value_or(false)) {
        EnviaPendente(Arquivo, 3, tipo);
    }
    Valid = EnviaPendente(Arquivo, 0, tipo);
}

void EspelhoArquivos::MonitorbkpDeleteArquivo(TMonitorDir*, const QString& Arquivo, bool& Valid) {
    Valid = false;
    if (c_.estado.BackupEmAndamento) {
        enfileira(Arquivo, LetraAcao(1));
        return;
    }
    if (!janelaAberta()) {
        enfileira(Arquivo, LetraAcao(1));
        Valid = true;
        return;
    }
    Valid = EnviaPendente(Arquivo, 1, tipoEnvio());
}

// ---- One change -----------------------------------------------------------------------

bool EspelhoArquivos::EnviaPendente(const QString& arquivo, int codigo, int tipo) {
    switch (envia(arquivo, codigo, tipo, true)) {
    case DesfechoEnvio::Feito:
    case DesfechoEnvio::Inalcancavel:
        return true;
    case DesfechoEnvio::Recusado:
        return false;
    case DesfechoEnvio::Invalido:
        // The file never reached the server: a send is not done (the monitor raises it
        // again at its next pass, which costs no connection), and a removal has nothing
        // to remove there.
        return codigo != 0;
    }
    return false;
}

bool EspelhoArquivos::EnviaPendenteFtp(const QString& arquivo, int codigo) {
    return EnviaPendente(arquivo, codigo, 0);
}

bool EspelhoArquivos::EnviaPendenteSFTP(const QString& arquivo, int codigo) {
    return EnviaPendente(arquivo, codigo, 1);
}

DesfechoEnvio EspelhoArquivos::envia(const QString& arquivo, int codigo, int tipo,
                                     bool enfileiraFalha) {
    // Safe form: the remote path comes only from the levels below the monitored folder.
    const std::optional<CaminhoRemoto> rel = CaminhoNoEspelho(c_.Monitorbkp.Diretorio(), arquivo);
    if (!rel) {
        // Logged once per path: the monitor raises a send that was not done at every pass.
        if (!recusadosAvisados_.contains(arquivo)) {
            recusadosAvisados_.insert(arquivo);
            const QString pasta = c_.Monitorbkp.Diretorio();
            if (pasta.isEmpty() || !arquivo.startsWith(IncluiBarra(pasta))) {
                GravaLog(TituloLog,
                         QStringLiteral("%1 não está na pasta monitorada %2: não é enviado")
                             .arg(arquivo, pasta));
            } else {
                GravaLog(TituloLog,
                         QStringLiteral("%1: o servidor não aceita este nome (parte vazia ou só "
                                        "de espaços, \".\", \"..\", com \"\\\" ou caractere "
                                        "de controle): não é enviado")
                             .arg(NivelLegivel(arquivo)));
            }
        }
        return DesfechoEnvio::Invalido;
    }
    const QString ent = entidade();
    if (!EntidadeValida(ent)) {
        // A configuration to mend, not a fault of the change: it waits in the queue.
        GravaLog(TituloLog, QStringLiteral("Entidade '%1' não serve de pasta no servidor: %2 "
                                           "fica na fila")
                                .arg(NivelLegivel(ent), arquivo));
        if (enfileiraFalha) {
            enfileira(arquivo, LetraAcao(codigo));
        }
        return DesfechoEnvio::Inalcancavel;
    }
    const DesfechoEnvio d = enviaAoServidor(arquivo, codigo, *rel, ent, tipo, enfileiraFalha);
    if (d == DesfechoEnvio::Feito && enfileiraFalha && codigo != 3) {
        // The server now holds the file as it is here (or holds it as removed): what was
        // queued for this file before is no longer needed. Replaying an older removal
        // would mark the file just sent as removed.
        apagaSuperadas(arquivo);
    }
    return d;
}

namespace {

// Puts the session in the folder `pastas` below the entity's folder `ent`: nothing when it
// stands there already, the rest of the walk when it stands in a folder above, else the
// walk from the base folder (missing folders made when `cria`). false when a folder is
// missing (without `cria`) or the base folder is (`semBase` then set). Runs on the
// transfer's worker; raises as the session's calls.
template <class S>
bool posiciona(S& s, const QString& ent, const QStringList& pastas, bool cria, bool& semBase) {
    QStringList alvo = pastas;
    alvo.prepend(ent);
    if (s.pasta && *s.pasta == alvo) {
        return true;
    }
    ServidorRemoto& servidor = *s.servidor;
    const std::optional<QStringList> antes = std::move(s.pasta);
    s.pasta.reset(); // until the walk has ended
    QStringList resto;
    if (antes && antes->size() < alvo.size() && alvo.mid(0, antes->size()) == *antes) {
        resto = alvo.mid(antes->size());
    } else {
        // A walk that fails would leave the file in the wrong folder: it fails the transfer.
        if (!servidor.entraBase()) {
            throw ErroServidorRemoto(
                QStringLiteral("Não foi possível entrar na pasta %1").arg(s.grupo.caminho));
        }
        // An SFTP base that cannot be entered leaves the session in its start folder,
        // where nothing of the mirror belongs.
        if (!servidor.baseNaoEncontrada().isEmpty()) {
            semBase = true;
            return false;
        }
        if (cria) {
            servidor.entraOuCriaPasta(ent);
        } else if (!servidor.entraPasta(ent, false)) {
            return false;
        }
        resto = pastas;
    }
    const QString caminho = resto.join(QLatin1Char('/'));
    if (!servidor.entraPasta(caminho, cria)) {
        if (cria) {
            throw ErroServidorRemoto(QStringLiteral("Não foi possível entrar na pasta %1")
                                         .arg(servidor.nomeDaPasta(caminho)));
        }
        return false;
    }
    s.pasta = std::move(alvo);
    return true;
}

} // namespace

DesfechoEnvio EspelhoArquivos::enviaAoServidor(const QString& arquivo, int codigo,
                                               const CaminhoRemoto& rel, const QString& ent,
                                               int tipo, bool enfileiraFalha) {
    recarregaConfiguracao();
    const QString base = c_.config.arquivos.caminho;
    if (enfileiraFalha && !baseAusente_.isEmpty() && baseAusente_ == base) {
        // Known missing: the change waits without a connection of its own.
        enfileira(arquivo, LetraAcao(codigo));
        return DesfechoEnvio::Inalcancavel;
    }
    if (sessaoEmUso_) {
        // Raised from an event of another transfer's wait: the session is that one's.
        if (enfileiraFalha) {
            enfileira(arquivo, LetraAcao(codigo));
        }
        return DesfechoEnvio::Inalcancavel;
    }
    UsoSessao uso(*this);

    DesfechoEnvio d = DesfechoEnvio::Feito;
    bool semBase = false;
    // A session found dead on the way is opened again once, and the change tried again.
    for (int tentativa = 1;; ++tentativa) {
        ResultadoConexao conexao;
        Sessao* s = sessao(tipo, conexao);
        if (s == nullptr) {
            if (!conexao.jaInformada) {
                c_.avisos.balao(QStringLiteral("Error!!"),
                                QStringLiteral("Não conectou : ") + conexao.erro, 0,
                                Avisos::Balao::Erro);
                GravaLog(QStringLiteral("Error!! Não conectou :"), conexao.erro);
            }
            if (enfileiraFalha) {
                enfileira(arquivo, LetraAcao(codigo));
            }
            return DesfechoEnvio::Inalcancavel;
        }
        Transferencia transferencia(*this, *s->servidor, tipo);
        try {
            runPumping([&] {
                if (!posiciona(*s, ent, rel.pastas, true, semBase)) {
                    return;
                }
                switch (codigo) {
                case 0:
                    s->servidor->envia(arquivo, rel.nome);
                    break;
                case 3:
                    s->servidor->apaga(rel.nome);
                    break;
                default:
                    s->servidor->renomeia(rel.nome, rel.nome + Removido);
                    break;
                }
            });
            // A put cancelled by switching the monitor off is not a done transfer, whatever
            // the client answered.
            if (transferencia.cancelada) {
                throw ErroServidorRemoto(
                    QStringLiteral("Transferência interrompida: monitor desligado"));
            }
            break;
        } catch (const std::exception& e) {
            // Where the session stands after a failure is not known: the next change
            // walks from the base (or opens a new session when this one is gone).
            s->pasta.reset();
            const bool morreu = !transferencia.cancelada && !s->servidor->conectado();
            if (morreu || transferencia.cancelada) {
                const std::unique_ptr<Sessao> velha = std::move(sessao_);
                runPumping([&] { velha->servidor->desconecta(); });
            }
            if (morreu && tentativa == 1 && c_.Monitorbkp.Enabled()) {
                continue;
            }
            AvisaErroUpload(c_.avisos, textoErro(e));
            d = DesfechoEnvio::Recusado;
            break;
        }
    }

    if (semBase) {
        // Nothing of the mirror belongs where the session stands: closed.
        uso.libera();
        fechaSessao();
        avisaBaseAusente(base);
        if (enfileiraFalha) {
            enfileira(arquivo, LetraAcao(codigo));
        }
        return DesfechoEnvio::Inalcancavel;
    }
    baseAusente_.clear();
    if (d == DesfechoEnvio::Recusado) {
        uso.libera();
        if (codigo == 1 && existeNoServidor(arquivo, tipo) == std::optional<bool>(false)) {
            return DesfechoEnvio::Feito; // nothing to mark removed
        }
        if (enfileiraFalha) {
            enfileira(arquivo, LetraAcao(codigo));
        }
    }
    return d;
}

void EspelhoArquivos::avisaBaseAusente(const QString& base) {
    if (baseAusente_ == base) {
        return;
    }
    baseAusente_ = base;
    const QString texto =
        QStringLiteral("A pasta base '%1' do espelho não existe no servidor (ou a conta de "
                       "acesso não pode abri-la): nada é enviado, as alterações ficam na fila "
                       "até que ela exista")
            .arg(base);
    c_.avisos.balao(QStringLiteral("Error!!"), texto, 0, Avisos::Balao::Erro);
    GravaLog(TituloLog, texto);
}

// ---- Existence on the server ----------------------------------------------------------

std::optional<bool> EspelhoArquivos::existeNoServidor(const QString& arquivo, int tipo,
                                                      bool propagaErros) {
    const std::optional<CaminhoRemoto> rel = CaminhoNoEspelho(c_.Monitorbkp.Diretorio(), arquivo);
    const QString ent = entidade();
    if (!rel) {
        return false;
    }
    if (!EntidadeValida(ent)) {
        return std::nullopt;
    }
    if (!propagaErros && !baseAusente_.isEmpty() && baseAusente_ == c_.config.arquivos.caminho) {
        return std::nullopt; // the base folder is known missing: nothing to ask
    }
    if (sessaoEmUso_) {
        // Asked from an event of another transfer's wait: the session is that one's.
        if (propagaErros) {
            throw ErroServidorRemoto(QStringLiteral("Sessão do espelho em uso"));
        }
        return std::nullopt;
    }
    UsoSessao uso(*this);
    ResultadoConexao conexao;
    Sessao* s = sessao(tipo, conexao);
    if (s == nullptr) {
        if (propagaErros) {
            throw ErroServidorRemoto(conexao.erro);
        }
        return std::nullopt;
    }
    bool existe = false;
    try {
        runPumping([&] {
            bool semBase = false;
            // A folder that is not there holds no file: the answer is false, never the
            // listing of the last folder entered. Without the base folder the answer is
            // unknown, not "no".
            const bool naPasta = posiciona(*s, ent, rel->pastas, false, semBase);
            if (semBase) {
                throw ErroServidorRemoto(QStringLiteral("A pasta base %1 não existe no servidor")
                                             .arg(s->servidor->baseNaoEncontrada()));
            }
            existe = naPasta && s->servidor->existe(rel->nome);
        });
    } catch (const std::exception&) {
        const std::unique_ptr<Sessao> velha = std::move(sessao_);
        runPumping([&] { velha->servidor->desconecta(); });
        if (propagaErros) {
            throw;
        }
        return std::nullopt;
    }
    return existe;
}

bool EspelhoArquivos::ExisteNoFtp(const QString& arquivo) {
    return existeNoServidor(arquivo, 0, true).value_or(false);
}

bool EspelhoArquivos::ExisteNoSFTP(const QString& arquivo) {
    return existeNoServidor(arquivo, 1).value_or(false);
}

// ---- The drain ------------------------------------------------------------------------

ResumoDrenagem EspelhoArquivos::DrenaArquivosPendentes() {
    ResumoDrenagem resumo;
    // Outside the upload window the rows wait; a transfer under way further down this
    // thread holds the session until the next tick.
    if (!c_.Monitorbkp.Enabled() || !janelaAberta() || sessaoEmUso_) {
        return resumo;
    }
    // One drain at a time: a heartbeat inside a drain's pumped wait finds it running.
    const FlagLigada drenando(drenando_, FlagLigada::seLivre);
    if (!drenando) {
        return resumo;
    }

    try {
        const db::SqlResult fila = naFila([&] {
            return c_.conexao.query(
                QStringLiteral("SELECT ID, ARQUIVOSPENDENTE, ACAO FROM ARQUIVOS ORDER BY ID"));
        });
        // What the table holds now, whoever wrote it (a configuration database put back
        // from a copy): seen again at every tick.
        filaVazia_ = fila.rowCount() == 0;
        for (int i = 0; i < fila.rowCount(); ++i) {
            const qint64 id = fila.value(i, QStringLiteral("ID")).toLongLong();
            const QString arquivo = fila.value(i, QStringLiteral("ARQUIVOSPENDENTE")).toString();
            const QString letra = fila.value(i, QStringLiteral("ACAO")).toString();
            if (!c_.Monitorbkp.Enabled()) {
                resumo.mantidos += fila.rowCount() - i;
                resumo.interrompida = true;
                break;
            }
            // A row handled meanwhile (a monitor pass that ran during a transfer of this
            // drain, whose send made it unneeded) is not replayed.
            const bool existe = naFila([&] {
                return !c_.conexao
                            .query(QStringLiteral("SELECT ID FROM ARQUIVOS WHERE ID = ?"), {id})
                            .isEmpty();
            });
            if (!existe) {
                continue;
            }
            const int codigo = CodigoAcao(letra);
            if (codigo < 0) {
                // No transfer stands for this letter: the row could never leave the queue.
                GravaLog(TituloLog, QStringLiteral("Ação '%1' desconhecida na fila para %2: "
                                                   "linha apagada")
                                        .arg(letra, arquivo));
                apagaLinha(id);
                ++resumo.descartados;
                continue;
            }
            const int tipo = tipoEnvio();
            switch (envia(arquivo, codigo, tipo, false)) {
            case DesfechoEnvio::Feito:
                apagaLinha(id);
                ++resumo.enviados;
                break;
            case DesfechoEnvio::Invalido:
                GravaLog(TituloLog, QStringLiteral("Linha da fila apagada: %1").arg(arquivo));
                apagaLinha(id);
                ++resumo.descartados;
                break;
            case DesfechoEnvio::Inalcancavel:
                // The server is away: the row stays, and so do the others until the next
                // tick (one connection time-out per drain, not one per row).
                resumo.mantidos += fila.rowCount() - i;
                resumo.interrompida = true;
                return resumo;
            case DesfechoEnvio::Recusado:
                if ((codigo == 0 || codigo == 2) && !QFileInfo::exists(arquivo)) {
                    // The local file is gone: this action can never be carried out.
                    apagaLinhasIguais(arquivo, letra);
                    ++resumo.descartados;
                } else if (codigo == 1 &&
                           existeNoServidor(arquivo, tipo) == std::optional<bool>(false)) {
                    apagaLinhasIguais(arquivo, letra);
                    ++resumo.descartados;
                } else {
                    ++resumo.mantidos;
                }
                break;
            }
        }
    } catch (const std::exception& e) {
        GravaLog(TituloLog,
                 QStringLiteral("Erro ao enviar os arquivos pendentes: %1").arg(textoErro(e)));
        resumo.interrompida = true;
    }
    return resumo;
}

} // namespace backupov
