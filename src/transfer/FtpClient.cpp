#include "transfer/FtpClient.h"

#include "platform/SocketState.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QUrl>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <curl/curl.h>
#include <exception>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>

namespace backupov {

namespace {

void iniciaCurl() {
    static std::once_flag uma;
    std::call_once(uma, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Libcurl reuses the session's connection only while it is younger than this; the
// server's own idle limit is what ends an unused session.
constexpr long IdadeMaximaConexao = 24L * 60 * 60;
// A listing longer than this is refused (keeps a faulty server from exhausting memory).
constexpr qsizetype TamanhoMaximoListagem = 64 * 1024 * 1024;
// Longest reply text kept for a message.
constexpr qsizetype TamanhoMaximoResposta = 512;

struct LiberaLista {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What a libcurl failure means, in the operator's words.
QString motivo(CURLcode codigo) {
    switch (codigo) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return QStringLiteral("servidor não encontrado (o nome não foi resolvido)");
    case CURLE_COULDNT_CONNECT:
        return QStringLiteral("conexão recusada ou servidor inalcançável");
    case CURLE_OPERATION_TIMEDOUT:
        return QStringLiteral("tempo esgotado esperando o servidor");
    case CURLE_LOGIN_DENIED:
        return QStringLiteral("login recusado (usuário ou senha incorretos)");
    case CURLE_REMOTE_ACCESS_DENIED:
        return QStringLiteral("o servidor recusou o acesso à pasta");
    case CURLE_QUOTE_ERROR:
        return QStringLiteral("o servidor recusou o comando");
    case CURLE_UPLOAD_FAILED:
        return QStringLiteral("o servidor recusou o envio");
    case CURLE_PARTIAL_FILE:
        return QStringLiteral("transferência incompleta");
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
        return QStringLiteral("a conexão foi interrompida");
    case CURLE_REMOTE_FILE_NOT_FOUND:
        return QStringLiteral("arquivo ou pasta não encontrado no servidor");
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_FTP_WEIRD_PASV_REPLY:
    case CURLE_FTP_WEIRD_227_FORMAT:
        return QStringLiteral("resposta inesperada do servidor");
    case CURLE_FTP_CANT_GET_HOST:
    case CURLE_FTP_COULDNT_RETR_FILE:
        return QStringLiteral("falha na conexão de dados");
    case CURLE_FTP_PORT_FAILED:
    case CURLE_FTP_ACCEPT_FAILED:
    case CURLE_FTP_ACCEPT_TIMEOUT:
        return QStringLiteral("o servidor não abriu a conexão de dados (modo ativo)");
    case CURLE_URL_MALFORMAT:
        return QStringLiteral("endereço ou nome inválido");
    default:
        return QString::fromUtf8(curl_easy_strerror(codigo));
    }
}

// "/a/b" + "c" -> "/a/b/c"; an absolute `pasta` replaces the folder; "." and ".." are
// resolved on the text.
QString juntaPasta(const QString& atual, const QString& pasta) {
    QStringList partes;
    if (!pasta.startsWith(QLatin1Char('/'))) {
        partes = atual.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    }
    for (const QString& parte : pasta.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (parte == QLatin1String(".")) {
            continue;
        }
        if (parte == QLatin1String("..")) {
            if (!partes.isEmpty()) {
                partes.removeLast();
            }
            continue;
        }
        partes.append(parte);
    }
    return QLatin1Char('/') + partes.join(QLatin1Char('/'));
}

// The URL path of an absolute folder, ending in "/": the leading "%2F" makes libcurl
// start at the server's root, and with one CWD per request it enters the whole folder
// at once. Each name is escaped byte by byte, so nothing in it is read as URL syntax
// (";type=", "?", "#", "%").
QByteArray caminhoUrl(const QString& pasta) {
    QByteArray caminho = "/%2F";
    for (const QString& parte : pasta.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        caminho += QUrl::toPercentEncoding(parte);
        caminho += '/';
    }
    return caminho;
}

// Names travel inside command lines: CR, LF and NUL would end or split the command.
void validaNome(const QString& nome, const QString& acao) {
    if (nome.isEmpty()) {
        throw ErroFtp(acao + QStringLiteral(": nome vazio"));
    }
    if (nome.contains(QLatin1Char('\r')) || nome.contains(QLatin1Char('\n')) ||
        nome.contains(QChar(0))) {
        throw ErroFtp(acao + QStringLiteral(": o nome contém quebra de linha ou caractere nulo"));
    }
}

QString entreAspas(const QString& nome) {
    return QLatin1Char('"') + nome + QLatin1Char('"');
}

} // namespace

// ---- The libcurl side of a session --------------------------------------------------------

struct SessaoFtp {
    CURL* curl = nullptr;
    QByteArray endereco; // "ftp://host:port"
    bool logado = false;

    SessaoFtp() = default;
    SessaoFtp(const SessaoFtp&) = delete;
    SessaoFtp& operator=(const SessaoFtp&) = delete;
    ~SessaoFtp() {
        if (curl != nullptr) {
            curl_easy_cleanup(curl); // sends QUIT when the connection is still open
        }
    }
};

namespace {

// One request on the session and what happens while it runs.
struct Pedido {
    QString acao; // what is being done: the start of every message
    QByteArray url;
    bool semCorpo = false;           // no transfer: only the CWD and the commands
    bool listar = false;             // NLST into `recebido`
    qint64 receber = -1;             // RETR into `recebido`, at most this many bytes
    qint64 deOnde = 0;               // RETR: REST first, from this byte on
    QList<QByteArray> comandos;      // sent after the CWD
    bool cwdRecusadoEhFalso = false; // a refused CWD answers false instead of raising
    QFile* envio = nullptr;          // STOR of `tamanho` bytes of this file from its position
    qint64 tamanho = 0;
    qint64 inicio = 0; // APPE when > 0: the remote file's bytes so far; progress counts from it

    // Filled in while the request runs.
    QByteArray recebido;
    bool listagemExcedeu = false;
    qint64 lidos = 0;
    qint64 informado = -1;
    QString erroLocal;
    std::exception_ptr excecao;
    CURLcode resultado = CURLE_OK;
    qint64 tamanhoRemoto = -1;  // SIZE's answer, -1 when none
    QByteArray pastaEntrada;    // PWD after login
    QByteArray respostaParcial; // first lines of a multi-line reply
    QByteArray ultimaRecusa;    // last reply 4xx/5xx, for the message
    int codigoRecusa = 0;
    const std::atomic<bool>* cancelado = nullptr;
    const ClienteFtp::Progresso* progresso = nullptr;
};

// Libcurl hands every reply line of the control connection to the header callback.
size_t recebeResposta(char* dados, size_t tamanho, size_t n, void* usuario) {
    auto* p = static_cast<Pedido*>(usuario);
    const size_t total = tamanho * n;
    QByteArray linha(dados, static_cast<qsizetype>(total));
    while (linha.endsWith('\n') || linha.endsWith('\r')) {
        linha.chop(1);
    }
    // A reply is "ddd text" (its last or only line), after lines "ddd-text" and free
    // lines; libcurl also passes lines of its own ("Content-Length: ..." after SIZE).
    const auto digito = [&](qsizetype i) {
        return std::isdigit(static_cast<unsigned char>(linha.at(i))) != 0;
    };
    const bool numerica = linha.size() >= 3 && digito(0) && digito(1) && digito(2);
    const bool ultima = numerica && (linha.size() == 3 || linha.at(3) == ' ');
    if (!ultima) {
        const bool dentroDeResposta = numerica || !p->respostaParcial.isEmpty();
        if (dentroDeResposta && p->respostaParcial.size() < TamanhoMaximoResposta) {
            p->respostaParcial += linha.left(TamanhoMaximoResposta) + ' ';
        }
        return total;
    }
    const int codigo = linha.left(3).toInt();
    if (codigo >= 400) {
        p->ultimaRecusa = (p->respostaParcial + linha).left(TamanhoMaximoResposta).trimmed();
        p->codigoRecusa = codigo;
    }
    p->respostaParcial.clear();
    return total;
}

size_t recebeDados(char* dados, size_t tamanho, size_t n, void* usuario) {
    auto* p = static_cast<Pedido*>(usuario);
    const size_t total = tamanho * n;
    if (p->receber >= 0) {
        if (p->recebido.size() + static_cast<qsizetype>(total) > p->receber) {
            p->listagemExcedeu = true;
            return 0;
        }
        p->recebido.append(dados, static_cast<qsizetype>(total));
        return total;
    }
    if (!p->listar) {
        return total; // nothing else is received; libcurl's own lines are dropped
    }
    if (p->recebido.size() + static_cast<qsizetype>(total) > TamanhoMaximoListagem) {
        p->listagemExcedeu = true;
        return 0; // libcurl stops with CURLE_WRITE_ERROR
    }
    p->recebido.append(dados, static_cast<qsizetype>(total));
    return total;
}

size_t leArquivo(char* destino, size_t tamanho, size_t n, void* usuario) {
    auto* p = static_cast<Pedido*>(usuario);
    if (p->cancelado->load()) {
        return CURL_READFUNC_ABORT;
    }
    const qint64 resta = p->tamanho - p->lidos;
    if (resta <= 0) {
        return 0;
    }
    const qint64 pedir = std::min<qint64>(resta, static_cast<qint64>(tamanho * n));
    const qint64 lidos = p->envio->read(destino, pedir);
    if (lidos < 0) {
        p->erroLocal = QStringLiteral("erro ao ler o arquivo local: ") + p->envio->errorString();
        return CURL_READFUNC_ABORT;
    }
    if (lidos == 0) {
        // The file got shorter since it was opened: never let the server take the
        // shorter copy as the whole file.
        p->erroLocal = QStringLiteral("o arquivo local terminou antes do tamanho esperado");
        return CURL_READFUNC_ABORT;
    }
    p->lidos += lidos;
    return static_cast<size_t>(lidos);
}

int acompanha(void* usuario, curl_off_t, curl_off_t, curl_off_t, curl_off_t enviados) {
    auto* p = static_cast<Pedido*>(usuario);
    if (p->cancelado->load()) {
        return 1;
    }
    if (p->envio == nullptr || p->progresso == nullptr || !*p->progresso ||
        enviados == p->informado) {
        return 0;
    }
    p->informado = enviados;
    try {
        (*p->progresso)(p->inicio + static_cast<qint64>(enviados), p->inicio + p->tamanho);
    } catch (...) {
        p->excecao = std::current_exception();
        return 1;
    }
    return p->cancelado->load() ? 1 : 0;
}

template <class T> void opcao(CURL* c, CURLoption o, T valor, const QString& acao) {
    if (curl_easy_setopt(c, o, valor) != CURLE_OK) {
        throw ErroFtp(acao +
                      QStringLiteral(": opção do libcurl recusada (%1)").arg(static_cast<int>(o)));
    }
}

struct Configuracao {
    QByteArray usuario;
    QByteArray senha;
    bool passivo = true;
    long conexaoMs = 15000;
    long paradoS = 30;
    long respostaS = 30;
    qint64 limiteEnvio = 0;
};

// Runs one request on the session. true when it went through; false only for a CWD the
// server refused when the request asks for that; ErroFtp for everything else.
bool executa(SessaoFtp& s, Pedido& p, const Configuracao& cfg) {
    CURL* c = s.curl;
    curl_easy_reset(c); // options only: the connection stays in the session's cache
    char erro[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, LiberaLista> comandos;
    // Leaves no pointer to this call's buffers and callbacks' data in the handle.
    struct Esquece {
        CURL* c;
        ~Esquece() { curl_easy_reset(c); }
    } esquece{c};
    for (const QByteArray& comando : p.comandos) {
        curl_slist* nova = curl_slist_append(comandos.get(), comando.constData());
        if (nova == nullptr) {
            throw ErroFtp(p.acao + QStringLiteral(": sem memória"));
        }
        comandos.release();
        comandos.reset(nova);
    }

    const QString& a = p.acao;
    opcao(c, CURLOPT_URL, p.url.constData(), a);
    opcao(c, CURLOPT_PROTOCOLS_STR, "ftp", a);
    opcao(c, CURLOPT_USERNAME, cfg.usuario.constData(), a);
    opcao(c, CURLOPT_PASSWORD, cfg.senha.constData(), a);
    opcao(c, CURLOPT_PROXY, "", a); // none, not even one from the environment
    opcao(c, CURLOPT_NOSIGNAL, 1L, a);
    opcao(c, CURLOPT_ERRORBUFFER, erro, a);
    opcao(c, CURLOPT_CONNECTTIMEOUT_MS, cfg.conexaoMs, a);
    opcao(c, CURLOPT_ACCEPTTIMEOUT_MS, cfg.conexaoMs, a);
    opcao(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, cfg.respostaS, a);
    opcao(c, CURLOPT_LOW_SPEED_LIMIT, 1L, a);
    opcao(c, CURLOPT_LOW_SPEED_TIME, cfg.paradoS, a);
    opcao(c, CURLOPT_TCP_KEEPALIVE, 1L, a);
    opcao(c, CURLOPT_TCP_KEEPIDLE, 60L, a);
    opcao(c, CURLOPT_TCP_KEEPINTVL, 30L, a);
    opcao(c, CURLOPT_MAXAGE_CONN, IdadeMaximaConexao, a);
    opcao(c, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD), a);
    opcao(c, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR_NONE), a);
    opcao(c, CURLOPT_FTP_USE_EPSV, 1L, a);
    opcao(c, CURLOPT_FTP_USE_EPRT, 1L, a);
    opcao(c, CURLOPT_FTPPORT, cfg.passivo ? static_cast<const char*>(nullptr) : "-", a);
    opcao(c, CURLOPT_HEADERFUNCTION, &recebeResposta, a);
    opcao(c, CURLOPT_HEADERDATA, static_cast<void*>(&p), a);
    opcao(c, CURLOPT_WRITEFUNCTION, &recebeDados, a);
    opcao(c, CURLOPT_WRITEDATA, static_cast<void*>(&p), a);
    opcao(c, CURLOPT_NOPROGRESS, 0L, a);
    opcao(c, CURLOPT_XFERINFOFUNCTION, &acompanha, a);
    opcao(c, CURLOPT_XFERINFODATA, static_cast<void*>(&p), a);
    if (comandos) {
        opcao(c, CURLOPT_POSTQUOTE, comandos.get(), a);
    }
    if (p.semCorpo) {
        opcao(c, CURLOPT_NOBODY, 1L, a);
    }
    if (p.listar) {
        opcao(c, CURLOPT_DIRLISTONLY, 1L, a);
    }
    if (p.receber >= 0 && p.deOnde > 0) {
        opcao(c, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(p.deOnde), a);
    }
    if (p.envio != nullptr) {
        opcao(c, CURLOPT_UPLOAD, 1L, a);
        // STOR replaces the remote file; APPE writes after its bytes (a resumed put).
        opcao(c, CURLOPT_APPEND, p.inicio > 0 ? 1L : 0L, a);
        opcao(c, CURLOPT_READFUNCTION, &leArquivo, a);
        opcao(c, CURLOPT_READDATA, static_cast<void*>(&p), a);
        opcao(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(p.tamanho), a);
        if (cfg.limiteEnvio > 0) {
            opcao(c, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(cfg.limiteEnvio), a);
        }
    }

    const CURLcode codigo = curl_easy_perform(c);
    p.resultado = codigo;
    curl_off_t tamanho = -1;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &tamanho) == CURLE_OK) {
        p.tamanhoRemoto = static_cast<qint64>(tamanho);
    }
    char* entrada = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_FTP_ENTRY_PATH, &entrada) == CURLE_OK && entrada != nullptr) {
        p.pastaEntrada = entrada;
    }
    if (codigo == CURLE_OK && !p.listagemExcedeu) {
        return true;
    }
    if (p.excecao) {
        std::rethrow_exception(p.excecao);
    }
    if (p.cancelado->load()) {
        throw ErroFtp(a + QStringLiteral(": cancelado"));
    }
    if (!p.erroLocal.isEmpty()) {
        throw ErroFtp(a + QStringLiteral(": ") + p.erroLocal);
    }
    if (p.listagemExcedeu) {
        throw ErroFtp(a + QStringLiteral(": a resposta passa de %1 bytes")
                              .arg(p.receber >= 0 ? p.receber : TamanhoMaximoListagem));
    }
    if (codigo == CURLE_REMOTE_ACCESS_DENIED && p.cwdRecusadoEhFalso && p.codigoRecusa >= 400) {
        return false;
    }
    QString texto = a + QStringLiteral(": ") + motivo(codigo);
    if (!p.ultimaRecusa.isEmpty()) {
        texto += QStringLiteral(". Resposta do servidor: ") + QString::fromUtf8(p.ultimaRecusa);
    }
    if (erro[0] != '\0') {
        texto +=
            QStringLiteral(" (libcurl: ") + QString::fromUtf8(erro).trimmed() + QLatin1Char(')');
    }
    throw ErroFtp(texto, p.codigoRecusa, codigo == CURLE_OPERATION_TIMEDOUT);
}

} // namespace

// ---- ClienteFtp ---------------------------------------------------------------------------

ClienteFtp::ClienteFtp() = default;

ClienteFtp::~ClienteFtp() {
    Disconnect();
}

QString ClienteFtp::servidor() const {
    return host_ + QLatin1Char(':') + QString::number(port_);
}

// The settings of every request, the password included (it stays inside this file).
struct AcessoClienteFtp {
    static Configuracao configuracao(const ClienteFtp& f) {
        Configuracao cfg;
        cfg.usuario = f.usuario_.toUtf8();
        cfg.senha = f.senha_.toUtf8();
        cfg.passivo = f.passivo_;
        cfg.conexaoMs = static_cast<long>(std::max<qint64>(f.tempoConexao_.count(), 1));
        cfg.paradoS = static_cast<long>(std::max<qint64>(f.tempoParado_.count(), 1));
        cfg.respostaS = static_cast<long>(std::max<qint64>(f.tempoResposta_.count(), 1));
        cfg.limiteEnvio = f.limiteEnvio_;
        return cfg;
    }
};

void ClienteFtp::Connect() {
    Disconnect();
    const QString acao = QStringLiteral("Não foi possível conectar ao servidor FTP ") + servidor();
    if (host_.trimmed().isEmpty()) {
        throw ErroFtp(QStringLiteral("Não foi possível conectar ao servidor FTP: servidor não "
                                     "informado"));
    }
    if (port_ < 1 || port_ > 65535) {
        throw ErroFtp(acao + QStringLiteral(": porta inválida"));
    }
    iniciaCurl();
    auto sessao = std::make_unique<SessaoFtp>();
    sessao->curl = curl_easy_init();
    if (sessao->curl == nullptr) {
        throw ErroFtp(acao + QStringLiteral(": o libcurl não iniciou"));
    }
    const QString host = host_.trimmed();
    const bool ipv6 = host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('['));
    sessao->endereco = "ftp://" + (ipv6 ? QByteArray("[") + host.toUtf8() + "]" : host.toUtf8()) +
                       ':' + QByteArray::number(port_);

    Pedido p;
    p.acao = acao;
    p.url = sessao->endereco + '/'; // login and PWD, no CWD, no transfer
    p.semCorpo = true;
    p.cancelado = &cancelado_;
    cancelado_.store(false);
    executa(*sessao, p, AcessoClienteFtp::configuracao(*this));

    QString pasta = QStringLiteral("/");
    if (p.pastaEntrada.startsWith('/')) {
        pasta = juntaPasta(QStringLiteral("/"), QString::fromUtf8(p.pastaEntrada));
    }
    sessao->logado = true;
    sessao_ = std::move(sessao);
    pastaAtual_ = pasta;
}

bool ClienteFtp::Connected() const {
    if (!sessao_ || !sessao_->logado) {
        return false;
    }
    curl_socket_t s = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(sessao_->curl, CURLINFO_ACTIVESOCKET, &s) != CURLE_OK ||
        s == CURL_SOCKET_BAD) {
        return false; // libcurl closed it after a failure
    }
    // Still open unless the server has closed its end.
    return platform::SocketAberto(static_cast<int>(s));
}

void ClienteFtp::Disconnect() {
    sessao_.reset(); // QUIT when the connection is open
    pastaAtual_ = QStringLiteral("/");
}

SessaoFtp& ClienteFtp::sessao() const {
    if (!Connected()) {
        throw ErroFtp(QStringLiteral("Não conectado ao servidor FTP ") + servidor());
    }
    return *sessao_;
}

bool ClienteFtp::ChangeDir(const QString& pasta) {
    const QString acao = QStringLiteral("Falha ao entrar na pasta ") + entreAspas(pasta) +
                         QStringLiteral(" do servidor FTP");
    SessaoFtp& s = sessao();
    if (pasta.isEmpty()) {
        return true;
    }
    validaNome(pasta, acao);
    const QString destino = juntaPasta(pastaAtual_, pasta);
    Pedido p;
    p.acao = acao;
    p.url = s.endereco + caminhoUrl(destino);
    p.semCorpo = true;
    p.cwdRecusadoEhFalso = true;
    p.cancelado = &cancelado_;
    cancelado_.store(false);
    if (!executa(s, p, AcessoClienteFtp::configuracao(*this))) {
        return false;
    }
    pastaAtual_ = destino;
    return true;
}

void ClienteFtp::MakeDir(const QString& nome) {
    const QString acao = QStringLiteral("Falha ao criar a pasta ") + entreAspas(nome) +
                         QStringLiteral(" no servidor FTP");
    validaNome(nome, acao);
    SessaoFtp& s = sessao();
    Pedido p;
    p.acao = acao;
    p.url = s.endereco + caminhoUrl(pastaAtual_);
    p.semCorpo = true;
    p.comandos = {"MKD " + nome.toUtf8()};
    p.cancelado = &cancelado_;
    cancelado_.store(false);
    executa(s, p, AcessoClienteFtp::configuracao(*this));
}

void ClienteFtp::Put(const QString& arquivoLocal, const QString& nomeRemoto, qint64 inicio) {
    const QString acao = QStringLiteral("Falha ao enviar ") + entreAspas(nomeRemoto) +
                         QStringLiteral(" ao servidor FTP");
    validaNome(nomeRemoto, acao);
    SessaoFtp& s = sessao();
    QFile arquivo(arquivoLocal);
    if (!arquivo.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        throw ErroFtp(acao + QStringLiteral(": não foi possível abrir o arquivo local ") +
                      entreAspas(arquivoLocal) + QStringLiteral(": ") + arquivo.errorString());
    }
    const qint64 total = arquivo.size();
    if (inicio < 0 || inicio > total || !arquivo.seek(inicio)) {
        throw ErroFtp(acao + QStringLiteral(": posição %1 fora do arquivo local de %2 bytes")
                                 .arg(inicio)
                                 .arg(total));
    }
    Pedido p;
    p.acao = acao;
    p.url = s.endereco + caminhoUrl(pastaAtual_) + QUrl::toPercentEncoding(nomeRemoto);
    p.envio = &arquivo;
    p.inicio = inicio;
    p.tamanho = total - inicio;
    p.progresso = &progresso_;
    p.cancelado = &cancelado_;
    cancelado_.store(false);
    if (progresso_) {
        p.informado = 0;
        progresso_(inicio, total);
    }
    executa(s, p, AcessoClienteFtp::configuracao(*this));
    if (progresso_ && p.informado != p.tamanho) {
        progresso_(total, total);
    }
}

QByteArray ClienteFtp::Read(const QString& nome, qint64 inicio, qint64 maximo) {
    const QString acao =
        QStringLiteral("Falha ao ler ") + entreAspas(nome) + QStringLiteral(" do servidor FTP");
    validaNome(nome, acao);
    SessaoFtp& s = sessao();
    Pedido p;
    p.acao = acao;
    p.url = s.endereco + caminhoUrl(pastaAtual_) + QUrl::toPercentEncoding(nome);
    p.receber = std::max<qint64>(0, maximo);
    p.deOnde = std::max<qint64>(0, inicio);
    p.cancelado = &cancelado_;
    cancelado_.store(false);
    executa(s, p, AcessoClienteFtp::configuracao(*this));
    return p.recebido;
}

QStringList ClienteFtp::List() {
    const QString acao = QStringLiteral("Falha ao listar a pasta ") + entreAspas(pastaAtual_) +
                         QStringLiteral(" do servidor FTP");
    SessaoFtp& s = sessao();
    Pedido p;
    p.acao = acao;
    p.url = s.endereco + caminhoUrl(pastaAtual_);
    p.listar = true;
    p.cancelado = &cancelado_;
    cancelado_.store(false);
    executa(s, p, AcessoClienteFtp::configuracao(*this));
    QStringList nomes;
    for (QByteArray linha : p.recebido.split('\n')) {
        while (linha.endsWith('\r')) {
            linha.chop(1);
        }
        if (linha.isEmpty() || linha == "." || linha == "..") {
            continue;
        }
        nomes.append(QString::fromUtf8(linha));
    }
    return nomes;
}

void ClienteFtp::Delete(const QString& nome) {
    const QString acao =
        QStringLiteral("Falha ao apagar ") + entreAspas(nome) + QStringLiteral(" no servidor FTP");
    validaNome(nome, acao);
    SessaoFtp& s = sessao();
    Pedido p;
    p.acao = acao;
    p.url = s.endereco + caminhoUrl(pastaAtual_);
    p.semCorpo = true;
    p.comandos = {"DELE " + nome.toUtf8()};
    p.cancelado = &cancelado_;
    cancelado_.store(false);
    executa(s, p, AcessoClienteFtp::configuracao(*this));
}

void ClienteFtp::Rename(const QString& de, const QString& para) {
    const QString acao = QStringLiteral("Falha ao renomear ") + entreAspas(de) +
                         QStringLiteral(" para ") + entreAspas(para) +
                         QStringLiteral(" no servidor FTP");
    validaNome(de, acao);
    validaNome(para, acao);
    SessaoFtp& s = sessao();
    Pedido p;
    p.acao = acao;
    p.url = s.endereco + caminhoUrl(pastaAtual_);
    p.semCorpo = true;
    p.comandos = {"RNFR " + de.toUtf8(), "RNTO " + para.toUtf8()};
    p.cancelado = &cancelado_;
    cancelado_.store(false);
    executa(s, p, AcessoClienteFtp::configuracao(*this));
}

qint64 ClienteFtp::Size(const QString& nome) {
    const QString acao = QStringLiteral("Falha ao obter o tamanho de ") + entreAspas(nome) +
                         QStringLiteral(" no servidor FTP");
    validaNome(nome, acao);
    SessaoFtp& s = sessao();
    Pedido p;
    p.acao = acao;
    p.url = s.endereco + caminhoUrl(pastaAtual_) + QUrl::toPercentEncoding(nome);
    p.semCorpo = true; // TYPE I, SIZE, REST 0: no transfer
    p.cancelado = &cancelado_;
    cancelado_.store(false);
    try {
        executa(s, p, AcessoClienteFtp::configuracao(*this));
    } catch (const ErroFtp&) {
        if (p.resultado == CURLE_REMOTE_FILE_NOT_FOUND) {
            return -1; // SIZE refused: no such file
        }
        throw;
    }
    return p.tamanhoRemoto;
}

} // namespace backupov
