#include "platform/HttpGet.h"

#include <QList>
#include <QStringDecoder>
#include <array>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <utility>

namespace backupov {

namespace {

void iniciaCurl() {
    static std::once_flag uma;
    std::call_once(uma, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct LiberaCurl {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Corpo {
    QByteArray bytes;
    bool excedeu = false;
    // The transfer, to reserve the body's declared length (SequenciaGet); may be null.
    CURL* curl = nullptr;
};

size_t recebe(char* dados, size_t tamanho, size_t n, void* usuario) {
    auto* corpo = static_cast<Corpo*>(usuario);
    const size_t total = tamanho * n;
    if (corpo->bytes.size() + static_cast<qint64>(total) > TamanhoMaximoResposta) {
        corpo->excedeu = true;
        return 0; // makes libcurl stop with CURLE_WRITE_ERROR
    }
    curl_off_t esperado = -1;
    if (corpo->bytes.isEmpty() && corpo->curl != nullptr &&
        curl_easy_getinfo(corpo->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &esperado) == CURLE_OK &&
        esperado > 0 && esperado <= TamanhoMaximoResposta) {
        corpo->bytes.reserve(static_cast<qsizetype>(esperado));
    }
    corpo->bytes.append(dados, static_cast<qsizetype>(total));
    return total;
}

// The charset parameter of a Content-Type value, without quotes; empty when absent.
QByteArray charset(const QByteArray& contentType) {
    const QList<QByteArray> partes = contentType.split(';');
    for (qsizetype i = 1; i < partes.size(); ++i) {
        const QByteArray parte = partes[i].trimmed();
        const qsizetype igual = parte.indexOf('=');
        if (igual < 0 || parte.left(igual).trimmed().toLower() != "charset") {
            continue;
        }
        QByteArray valor = parte.mid(igual + 1).trimmed();
        if (valor.size() >= 2 && valor.startsWith('"') && valor.endsWith('"')) {
            valor = valor.mid(1, valor.size() - 2);
        }
        return valor.trimmed();
    }
    return {};
}

} // namespace

QString DecodificaCorpo(const QByteArray& corpo, const QByteArray& contentType) {
    const QByteArray nome = charset(contentType);
    if (!nome.isEmpty()) {
        QStringDecoder decodificador(nome.constData());
        if (decodificador.isValid()) {
            return decodificador.decode(corpo);
        }
    }
    return QString::fromUtf8(corpo);
}

namespace {

// Sets the options of one GET on the handle `c` (new, or reused with its open connection
// when `reutiliza`), the body going to `corpo`.
bool configuraGet(CURL* c, const QString& url, const OpcoesGet& opcoes, bool reutiliza,
                  Corpo* corpo) {
    // libcurl keeps its own copies of the texts.
    const QByteArray urlBytes = url.toUtf8();
    const QByteArray usuarioBytes = opcoes.usuario.toUtf8();
    const QByteArray senhaBytes = opcoes.senha.toUtf8();
    const QByteArray proxyBytes = opcoes.proxy.toUtf8();
    const TemposLimite& tempos = opcoes.tempos;

    bool ok = curl_easy_setopt(c, CURLOPT_URL, urlBytes.constData()) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    if (opcoes.autenticar) {
        // Basic only: libcurl then sends the credentials with the first request.
        ok = ok &&
             curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC)) == CURLE_OK;
        ok = ok && curl_easy_setopt(c, CURLOPT_USERNAME, usuarioBytes.constData()) == CURLE_OK;
        ok = ok && curl_easy_setopt(c, CURLOPT_PASSWORD, senhaBytes.constData()) == CURLE_OK;
    } else {
        // A reused handle keeps no credentials of an earlier request.
        ok = ok && curl_easy_setopt(c, CURLOPT_USERNAME, nullptr) == CURLE_OK;
        ok = ok && curl_easy_setopt(c, CURLOPT_PASSWORD, nullptr) == CURLE_OK;
    }
    // An empty text means no proxy at all, also none from the environment.
    ok = ok && curl_easy_setopt(c, CURLOPT_PROXY, proxyBytes.constData()) == CURLE_OK;
    if (!proxyBytes.isEmpty()) {
        ok = ok &&
             curl_easy_setopt(c, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP)) == CURLE_OK;
        ok = ok && curl_easy_setopt(c, CURLOPT_PROXYPORT, static_cast<long>(opcoes.proxyPorta)) ==
                       CURLE_OK;
    }
    ok = ok && curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_FORBID_REUSE, reutiliza ? 0L : 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                                static_cast<long>(tempos.conexao.count())) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                                static_cast<long>(tempos.semDados.count())) == CURLE_OK;
    ok = ok &&
         curl_easy_setopt(
             c, CURLOPT_TIMEOUT_MS,
             static_cast<long>(
                 std::chrono::duration_cast<std::chrono::milliseconds>(tempos.total).count())) ==
             CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &recebe) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_WRITEDATA, corpo) == CURLE_OK;
    return ok;
}

// Whether a finished transfer on `c` brought a whole 2xx reply.
bool completaComSucesso(CURL* c, CURLcode resultado, const Corpo& corpo) {
    if (resultado != CURLE_OK || corpo.excedeu) {
        return false;
    }
    long status = 0;
    return curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status >= 200 &&
           status <= 299;
}

// The reply of a finished transfer on `c`: the raw body of a 2xx reply.
std::optional<RespostaBruta> resposta(CURL* c, CURLcode resultado, Corpo& corpo) {
    if (!completaComSucesso(c, resultado, corpo)) {
        return std::nullopt;
    }
    char* tipo = nullptr;
    RespostaBruta r;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &tipo) == CURLE_OK && tipo != nullptr) {
        r.contentType = tipo;
    }
    r.corpo = std::move(corpo.bytes);
    return r;
}

// One GET on the handle `c`.
std::optional<RespostaBruta> executaGet(CURL* c, const QString& url, const OpcoesGet& opcoes,
                                        bool reutiliza) {
    Corpo corpo;
    if (!configuraGet(c, url, opcoes, reutiliza, &corpo)) {
        return std::nullopt;
    }
    const CURLcode resultado = curl_easy_perform(c);
    return resposta(c, resultado, corpo);
}

} // namespace

std::optional<QString> corpoGet(const QString& url, const OpcoesGet& opcoes) {
    if (url.isEmpty()) {
        return std::nullopt;
    }
    iniciaCurl();
    const std::unique_ptr<CURL, LiberaCurl> curl(curl_easy_init());
    if (!curl) {
        return std::nullopt;
    }
    const std::optional<RespostaBruta> r = executaGet(curl.get(), url, opcoes, false);
    if (!r) {
        return std::nullopt;
    }
    return DecodificaCorpo(r->corpo, r->contentType);
}

QString requisicaoGet(const QString& url, const QString& usuario, const QString& senha,
                      const TemposLimite& tempos) {
    OpcoesGet opcoes;
    opcoes.autenticar = true;
    opcoes.usuario = usuario;
    opcoes.senha = senha;
    opcoes.tempos = tempos; // the application server is in the local network: no proxy
    return corpoGet(url, opcoes).value_or(QString());
}

// ---- SequenciaGet ---------------------------------------------------------------------------

namespace {

// The receive buffer of a sequence's transfers: a block reply of the usual size (twice a
// 64 KiB block in hex digits, and the JSON around them) is read in one or two calls
// instead of libcurl's default 16 KiB pieces.
constexpr long BufferSequencia = 128L * 1024;

} // namespace

struct SequenciaGet::Transferencia {
    CURL* curl = nullptr;
    int n = 0; // the request it carries; 0: free
    Corpo corpo;
    bool concluida = false;
    CURLcode resultado = CURLE_OK;
    // The head of the final reply is in: its status, and the body's declared length (-1
    // when the head declares none).
    bool cabeca = false;
    long status = 0;
    qint64 tamanhoDeclarado = -1;
    // Whether the request after this one is wanted has been decided.
    bool julgada = false;
};

namespace {

// Marks the head of a final (not 1xx) reply as in when the blank line that ends it
// arrives, with its status and the body's declared length as libcurl has read them.
size_t recebeCabecalho(char* dados, size_t tamanho, size_t n, void* usuario) {
    auto* x = static_cast<SequenciaGet::Transferencia*>(usuario);
    const size_t total = tamanho * n;
    if (QByteArrayView(dados, static_cast<qsizetype>(total)).trimmed().isEmpty()) {
        long status = 0;
        curl_off_t declarado = -1;
        if (curl_easy_getinfo(x->curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
            status >= 200 &&
            curl_easy_getinfo(x->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declarado) ==
                CURLE_OK) {
            x->cabeca = true;
            x->status = status;
            x->tamanhoDeclarado = declarado;
        }
    }
    return total;
}

// One run of a sequence (SequenciaGet::executa): two slots, the next request to go out and
// the next reply to hand over. A reply stays in its slot until it has been used, so at
// most two replies are in memory and at most two requests under way.
class Sequencia {
public:
    using Transferencia = SequenciaGet::Transferencia;

    Sequencia(CURLM* m, const SequenciaGet::FazPedido& faz, const SequenciaGet::Adiante& adiante,
              const SequenciaGet::Usa& usa)
        : m_(m), faz_(faz), adiante_(adiante), usa_(usa) {
        for (Transferencia& x : t_) {
            x.curl = curl_easy_init();
        }
    }
    // A request made ahead that is no longer wanted is abandoned (its connection closed).
    ~Sequencia() {
        for (Transferencia& x : t_) {
            if (x.n != 0 && !x.concluida) {
                curl_multi_remove_handle(m_, x.curl);
            }
            if (x.curl != nullptr) {
                curl_easy_cleanup(x.curl);
            }
        }
    }
    Sequencia(const Sequencia&) = delete;
    Sequencia& operator=(const Sequencia&) = delete;

    // From request 1 until `usa` stops it.
    void executa() {
        inicia(t_[0]);
        bool segue = true;
        while (segue) {
            if (!avanca()) {
                break;
            }
            julga();
            segue = entrega();
            if (segue && !pronta()) {
                espera();
            }
        }
    }

private:
    Transferencia* livre() {
        for (Transferencia& x : t_) {
            if (x.n == 0) {
                return &x;
            }
        }
        return nullptr;
    }

    // Request `proximo_` goes out on the slot `x`.
    void inicia(Transferencia& x) {
        const SequenciaGet::Pedido p = faz_(proximo_);
        x.n = proximo_++;
        x.corpo = Corpo{};
        x.corpo.curl = x.curl;
        x.concluida = false;
        x.resultado = CURLE_OK;
        x.cabeca = false;
        x.status = 0;
        x.tamanhoDeclarado = -1;
        x.julgada = false;
        bool ok = x.curl != nullptr && !p.url.isEmpty() &&
                  configuraGet(x.curl, p.url, p.opcoes, true, &x.corpo);
        ok = ok && curl_easy_setopt(x.curl, CURLOPT_BUFFERSIZE, BufferSequencia) == CURLE_OK;
        ok = ok && curl_easy_setopt(x.curl, CURLOPT_HEADERFUNCTION, &recebeCabecalho) == CURLE_OK;
        ok = ok && curl_easy_setopt(x.curl, CURLOPT_HEADERDATA, &x) == CURLE_OK;
        ok = ok && curl_easy_setopt(x.curl, CURLOPT_PRIVATE, &x) == CURLE_OK;
        ok = ok && curl_multi_add_handle(m_, x.curl) == CURLM_OK;
        if (!ok) {
            // Fails like a request that went out and failed.
            x.concluida = true;
            x.resultado = CURLE_FAILED_INIT;
        }
    }

    // Drives the transfers and marks those that ended.
    bool avanca() {
        int rodando = 0;
        if (curl_multi_perform(m_, &rodando) != CURLM_OK) {
            return false;
        }
        int restantes = 0;
        while (CURLMsg* msg = curl_multi_info_read(m_, &restantes)) {
            if (msg->msg != CURLMSG_DONE) {
                continue;
            }
            Transferencia* x = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &x);
            const CURLcode resultado = msg->data.result;
            curl_multi_remove_handle(m_, msg->easy_handle);
            if (x != nullptr) {
                x->concluida = true;
                x->resultado = resultado;
            }
        }
        return true;
    }

    // Whether the request after the latest one is wanted, decided as early as the latest
    // reply allows: on its head when that declares the body's length (the server has
    // then made the whole reply), else once it has arrived. A failed request wants none.
    void julga() {
        for (Transferencia& x : t_) {
            if (x.n == 0 || x.n != proximo_ - 1 || x.julgada) {
                continue;
            }
            const bool sucesso = x.status >= 200 && x.status <= 299;
            if (x.cabeca && sucesso && x.tamanhoDeclarado >= 0 && !x.concluida) {
                x.julgada = true;
                quer_ = adiante_(x.n, x.tamanhoDeclarado);
            } else if (x.concluida) {
                x.julgada = true;
                quer_ = completaComSucesso(x.curl, x.resultado, x.corpo) &&
                        adiante_(x.n, x.corpo.bytes.size());
            }
        }
        if (quer_) {
            if (Transferencia* x = livre()) {
                quer_ = false;
                inicia(*x);
                // Sends it now, so the server works on it while the replies before it
                // arrive and are used.
                avanca();
            }
        }
    }

    // The replies in their order: the next one, when it has arrived, is handed over (the
    // next request goes out before it is used). False once `usa` stops the sequence.
    bool entrega() {
        for (Transferencia& x : t_) {
            if (x.n != entregar_ || !x.concluida) {
                continue;
            }
            julga();
            std::optional<RespostaBruta> r = resposta(x.curl, x.resultado, x.corpo);
            x.corpo = Corpo{};
            const int n = entregar_++;
            const bool segue = usa_(n, std::move(r));
            x.n = 0;
            if (segue && proximo_ == entregar_) {
                // Not wanted ahead (or not yet known), but wanted now.
                quer_ = false;
                inicia(x);
            } else if (segue) {
                julga();
            }
            return segue;
        }
        return true;
    }

    // The next reply to hand over has arrived.
    bool pronta() const {
        for (const Transferencia& x : t_) {
            if (x.n == entregar_ && x.concluida) {
                return true;
            }
        }
        return false;
    }

    // Waits for the sockets, or no longer than libcurl's own next deadline (a request just
    // added is started by the next perform, not by a socket event).
    void espera() {
        long prazo = -1;
        curl_multi_timeout(m_, &prazo);
        if (prazo != 0) {
            curl_multi_poll(m_, nullptr, 0,
                            prazo < 0 || prazo > 1000 ? 1000 : static_cast<int>(prazo), nullptr);
        }
    }

    CURLM* m_;
    const SequenciaGet::FazPedido& faz_;
    const SequenciaGet::Adiante& adiante_;
    const SequenciaGet::Usa& usa_;
    std::array<Transferencia, 2> t_;
    int proximo_ = 1;   // the next request to go out
    int entregar_ = 1;  // the next reply to hand over
    bool quer_ = false; // request `proximo_` is wanted and waits for a free slot
};

} // namespace

SequenciaGet::SequenciaGet() {
    iniciaCurl();
    multi_ = curl_multi_init();
}

SequenciaGet::~SequenciaGet() {
    if (multi_ != nullptr) {
        curl_multi_cleanup(static_cast<CURLM*>(multi_));
    }
}

void SequenciaGet::executa(const FazPedido& faz, const Adiante& adiante, const Usa& usa) {
    auto* m = static_cast<CURLM*>(multi_);
    if (m == nullptr) {
        usa(1, std::nullopt);
        return;
    }
    Sequencia(m, faz, adiante, usa).executa();
}

} // namespace backupov
