#pragma once

// The fetching side of a block-wise download: the "GetFile" requests of one file, block 1,
// 2, 3 and so on, over connections kept open (platform's SequenciaGet), with the next
// request in flight while a block arrives and is decoded and written: as soon as the head
// of block n's reply shows a block within the count (a reply long enough to hold a value),
// block n+1 is asked for, so the server prepares n+1 while n's body travels and n is
// decoded and written. Blocks are written strictly in their order; at most two replies
// are in memory, whatever the file's size.
//
// The requests are those the download would make one by one, no more: the block after an
// empty value (the end, or any failure) and the block after one past the announced count
// (which the download refuses) are never asked for; a request made ahead of a block that
// then fails to decode or write, or whose body breaks off after its head, is abandoned.

#include "appserver/AppServerClient.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <functional>

namespace backupov {

// How the blocks of a download ended.
struct ResultadoBusca {
    enum class Fim {
        Fim,         // an empty value: the end of the file, or a request that failed
        AlemDaConta, // a block past the announced count
        NaoHex,      // a block that is not hex digits
        ErroEscrita, // writing a block failed
    };
    Fim fim = Fim::Fim;
    int recebidos = 0; // blocks written
    int bloco = 0;     // the block it ended on
    QString erro;      // ErroEscrita: the reason
};

// Fetches, decodes and writes the blocks of a file on the calling thread (a worker).
// Block 1 carries the stamp `carimboBloco1` (the synchronised clock), the later ones the
// local clock when they are asked for. `blocos`: the count the server announced.
// `aoPedir(n)` is called just before block n is asked for; `escreve(bytes)` writes the
// next block's bytes (empty text, or the reason it failed).
ResultadoBusca BuscaBlocos(const PedidosGetFile& pedidos, const QDateTime& carimboBloco1,
                           int blocos, const std::function<void(int)>& aoPedir,
                           const std::function<QString(const QByteArray&)>& escreve);

} // namespace backupov
