#pragma once

// One HTTP GET on libcurl with bounded waits: the application server's calls (TfrmGetFile::getUrl)
// and the public-address page.

#include <QByteArray>
#include <QString>
#include <chrono>
#include <optional>

namespace backupov {

// Time-outs of one request. The application server sits in the customer's network and
// answers in well under a second, so these only have to keep a dead or stuck server
// from holding the agent:
// - conexao: the TCP connect (a host that does not answer SYN, a filtered port): 5 s.
// - semDados: the transfer is abandoned when it moves less than 1 byte per second for
//   this long, which also covers a server that accepts the connection and never answers:
//   15 s.
// - total: the whole request, from start to the last byte of the body: 30 s. A file
//   block of several megabytes still arrives well within it on a local network.
// A request that runs into any of them fails like every other failure: empty text.
struct TemposLimite {
    std::chrono::milliseconds conexao{5000};
    std::chrono::seconds semDados{15};
    std::chrono::seconds total{30};
};

// Largest reply body accepted; a longer one is a failure (keeps a faulty server from
// exhausting memory).
inline constexpr qint64 TamanhoMaximoResposta = 256LL * 1024 * 1024;

// The body decoded by the charset the reply declares in its Content-Type: UTF-8 when it
// declares none or one that is not known, ISO-8859-1 (and every other charset the
// platform's converters know) as declared.
QString DecodificaCorpo(const QByteArray& corpo, const QByteArray& contentType);

// How one GET is made.
struct OpcoesGet {
    // HTTP basic authentication, sent with the first request (no challenge awaited).
    bool autenticar = false;
    QString usuario;
    QString senha;
    // An HTTP proxy; empty: none at all, not even one from the environment. The port
    // applies only with a proxy (0: the proxy's default).
    QString proxy;
    int proxyPorta = 0;
    // A total of 0 puts no bound on the whole request.
    TemposLimite tempos;
};

// One GET: no redirects, no cookies, a new connection each time. The body of a 2xx
// reply, decoded; no value on any failure (bad URL, unreachable or refused server,
// time-out, other status, read error, body over the limit). Blocks: call it through
// runPumping. Logs nothing.
std::optional<QString> corpoGet(const QString& url, const OpcoesGet& opcoes);

// One GET of `url` with HTTP basic authentication sent with the first request (no
// challenge awaited), no proxy, no redirects, no cookies, a new connection each time.
// Returns the body of a 2xx reply, decoded; every failure (bad URL, unreachable or
// refused server, time-out, other status, read error, body over the limit) gives empty
// text. Blocks: call it through runPumping. Logs nothing: the URL and the credentials
// carry the login token and the request password.
QString requisicaoGet(const QString& url, const QString& usuario, const QString& senha,
                      const TemposLimite& tempos = {});

} // namespace backupov
