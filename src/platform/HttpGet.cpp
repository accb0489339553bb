#include "platform/HttpGet.h"

#include <QList>
#include <QStringDecoder>
#include <curl/curl.h>
#include <memory>
#include <mutex>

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
};

size_t recebe(char* dados, size_t tamanho, size_t n, void* usuario) {
    auto* corpo = static_cast<Corpo*>(usuario);
    const size_t total = tamanho * n;
    if (corpo->bytes.size() + static_cast<qint64>(total) > TamanhoMaximoResposta) {
        corpo->excedeu = true;
        return 0; // makes libcurl stop with CURLE_WRITE_ERROR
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

std::optional<QString> corpoGet(const QString& url, const OpcoesGet& opcoes) {
    if (url.isEmpty()) {
        return std::nullopt;
    }
    iniciaCurl();
    const std::unique_ptr<CURL, LiberaCurl> curl(curl_easy_init());
    if (!curl) {
        return std::nullopt;
    }
    CURL* c = curl.get();
    const QByteArray urlBytes = url.toUtf8();
    const QByteArray usuarioBytes = opcoes.usuario.toUtf8();
    const QByteArray senhaBytes = opcoes.senha.toUtf8();
    const QByteArray proxyBytes = opcoes.proxy.toUtf8();
    const TemposLimite& tempos = opcoes.tempos;
    Corpo corpo;

    bool ok = curl_easy_setopt(c, CURLOPT_URL, urlBytes.constData()) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    if (opcoes.autenticar) {
        // Basic only: libcurl then sends the credentials with the first request.
        ok = ok &&
             curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC)) == CURLE_OK;
        ok = ok && curl_easy_setopt(c, CURLOPT_USERNAME, usuarioBytes.constData()) == CURLE_OK;
        ok = ok && curl_easy_setopt(c, CURLOPT_PASSWORD, senhaBytes.constData()) == CURLE_OK;
    }
    // An empty text means no proxy at all, also none from the environment.
    ok = ok && curl_easy_setopt(c, CURLOPT_PROXY, proxyBytes.constData()) == CURLE_OK;
    if (!proxyBytes.isEmpty()) {
        ok = ok &&
             curl_easy_setopt(c, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP)) == CURLE_OK;
        if (opcoes.proxyPorta != 0) {
            ok = ok && curl_easy_setopt(c, CURLOPT_PROXYPORT,
                                        static_cast<long>(opcoes.proxyPorta)) == CURLE_OK;
        }
    }
    ok = ok && curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK;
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
    ok = ok && curl_easy_setopt(c, CURLOPT_WRITEDATA, &corpo) == CURLE_OK;
    if (!ok || curl_easy_perform(c) != CURLE_OK || corpo.excedeu) {
        return std::nullopt;
    }
    long status = 0;
    if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status < 200 ||
        status > 299) {
        return std::nullopt;
    }
    char* tipo = nullptr;
    QByteArray contentType;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &tipo) == CURLE_OK && tipo != nullptr) {
        contentType = tipo;
    }
    return DecodificaCorpo(corpo.bytes, contentType);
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

} // namespace backupov
