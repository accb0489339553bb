/*
 * Fetches one file's blocks through SequenciaGet with three callbacks: one builds block n's
 * request, one decides from the reply's size whether block n+1 may be asked for ahead, and one
 * decodes and writes block n; all record the outcome in one shared ResultadoBusca.
 */
#include "appserver/BlockFetcher.h"

#include "appserver/DownloadArquivo.h"
#include "appserver/Protocol.h"
#include "platform/HttpGet.h"

#include <utility>

namespace backupov {

namespace {

// The shortest reply whose value is not empty: {"result":["X"]}.
constexpr qint64 MenorRespostaComValor = 16;

} // namespace

ResultadoBusca BuscaBlocos(const PedidosGetFile& pedidos, const QDateTime& carimboBloco1,
                           int blocos, const std::function<void(int)>& aoPedir,
                           const std::function<QString(const QByteArray&)>& escreve) {
    ResultadoBusca r;
    SequenciaGet sequencia;
    sequencia.executa(
        [&](int n) {
            aoPedir(n);
            // Block 1 alone carries the caller's synchronised stamp; later blocks take the local
            // clock when they are asked for.
            const QDateTime carimbo = n == 1 ? carimboBloco1 : QDateTime::currentDateTime();
            return SequenciaGet::Pedido{pedidos.url(n), pedidos.autenticacao(carimbo)};
        },
        [&](int n, qint64 tamanho) {
            // A reply that holds a block within the count makes the next one wanted.
            return n <= blocos && tamanho >= MenorRespostaComValor;
        },
        [&](int n, std::optional<RespostaBruta> resposta) {
            r.bloco = n;
            QByteArray hex =
                resposta ? ValorStringBruto(std::move(resposta->corpo), resposta->contentType)
                         : QByteArray();
            // Frees what is left of the reply before the block is decoded and written.
            resposta.reset();
            if (hex.isEmpty()) {
                r.fim = ResultadoBusca::Fim::Fim;
                return false;
            }
            // The empty check comes first, so an empty reply past the count ends as Fim, not
            // AlemDaConta.
            if (n > blocos) {
                r.fim = ResultadoBusca::Fim::AlemDaConta;
                return false;
            }
            if (!DownloadArquivo::DecodificaBlocoNoLugar(hex)) {
                r.fim = ResultadoBusca::Fim::NaoHex;
                return false;
            }
            // Any text returned here is the reason the write failed.
            r.erro = escreve(hex);
            if (!r.erro.isEmpty()) {
                r.fim = ResultadoBusca::Fim::ErroEscrita;
                return false;
            }
            ++r.recebidos;
            return true;
        });
    return r;
}

} // namespace backupov
