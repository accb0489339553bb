#pragma once

// One HTTP GET on libcurl with bounded waits: the application server's calls (TfrmGetFile::getUrl)
// and the public-address page; and a run of numbered GETs one request ahead over
// connections kept open (the blocks of a download).

#include <QByteArray>
#include <QString>
#include <chrono>
#include <functional>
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

// A 2xx reply's body as it arrived, with its Content-Type value (empty when none).
struct RespostaBruta {
    QByteArray corpo;
    QByteArray contentType;
};

// A run of numbered GETs 1, 2, 3... to one server with the next request in flight while a
// reply arrives and is used: as soon as the latest reply n shows that request n+1 is wanted
// (on its head when that declares the body's length, since the server has then made the
// whole reply; else once it has arrived), request n+1 goes out, and reply n is handed over
// (decoded and written by the caller) while the server prepares the next one. Replies are
// handed over strictly in their order. Two slots: a reply holds its slot until it has been
// used, so at most two replies are in memory and two requests under way (each on its own
// connection while both are, one connection otherwise). Connections are kept open from
// request to request; the options of corpoGet apply to each, and each reads the server's
// reply in pieces of up to 128 KiB.
//
// Runs on the calling thread (a worker) until `usa` stops it; logs nothing.
class SequenciaGet {
public:
    struct Pedido {
        QString url;
        OpcoesGet opcoes;
    };
    // The request n, asked for just before it goes out.
    using FazPedido = std::function<Pedido(int n)>;
    // Reply n is a 2xx reply whose body has (or, from its head, will have) `tamanho`
    // bytes: true when request n+1 is wanted whatever the body holds, so it may go out
    // before reply n is used. Asked once per request, and only for its latest one; a
    // request that fails before its head wants none. A reply that breaks off after a head
    // that declared its length has had its next request made already (it is abandoned).
    using Adiante = std::function<bool(int n, qint64 tamanho)>;
    // Reply n, in order. True: go on with n+1 (asked for now if it was not yet).
    using Usa = std::function<bool(int n, std::optional<RespostaBruta> resposta)>;

    SequenciaGet();
    ~SequenciaGet();
    SequenciaGet(const SequenciaGet&) = delete;
    SequenciaGet& operator=(const SequenciaGet&) = delete;

    // Runs the sequence from request 1 until `usa` returns false. A request ahead that is
    // no longer wanted is abandoned.
    void executa(const FazPedido& faz, const Adiante& adiante, const Usa& usa);

    // One request under way (internal).
    struct Transferencia;

private:
    void* multi_ = nullptr; // CURLM*
};

} // namespace backupov
