#pragma once

// The operator's restore of a Firebird backup file into a database file through the
// server's service manager: the engine behind the restore window and the `restore`
// command. It checks the three fields, then restores with "replace" and "create" and the
// verbose output, handing each line to the caller as the server sends it. The work runs
// on the caller's thread; `processaMensagens` lets a window handle its pending events
// between lines so it stays responsive.
//
// The administrator password is the caller's (from the agent settings); it goes to the
// service manager only and is never written to the output.

#include "db/FirebirdClient.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace backupov {

struct PedidoRestauracao {
    QString servidor; // host "/" port
    QString origem;   // the backup file, a path on the server
    QString destino;  // the database file to create or replace, a path on the server
};

class RestauraBanco {
public:
    // The field a refused request points at.
    enum class Campo { Servidor, Origem, Destino };
    struct Recusa {
        Campo campo;
        QString mensagem;
    };

    struct Saida {
        std::function<void(const QString& linha)> adicionaLinha{};
        std::function<void()> processaMensagens{};
    };

    static const QString UsuarioAdministrador; // SYSDBA
    static const QString TituloAtencao;        // title of a refused request's message
    static const QString TituloErro;           // title of the failure message
    static const QString TextoFalha;           // the failure message
    static const QString TituloSucesso;
    static const QString TextoSucesso;

    // The first field that is empty once trimmed, in the order server, origin,
    // destination; nothing when the request may go on. On this machine's server (a
    // loopback address) the files are looked at too: the origin must be a regular file
    // (a FIFO would hold the server for ever), and the destination a database to replace
    // (CabecalhoFirebird; not a link, whatever it leads to) or a name where nothing is yet.
    // A remote server's files are out of the agent's sight.
    static std::optional<Recusa> Verifica(const PedidoRestauracao& pedido);

    // The bytes CabecalhoFirebird looks at.
    static constexpr qsizetype TamanhoCabecalho = 20;
    // Whether `inicio`, the start of a file, is the header page of a Firebird database:
    // the page type 1, a page size from 1 KiB to 32 KiB, the on-disk structure's version
    // of a Firebird server (the flag 0x8000 and major version 10 or later).
    static bool CabecalhoFirebird(const QByteArray& inicio);

    // The window's default server text: the IPv4 loopback address and the given port.
    static QString ServidorPadrao(int porta);

    explicit RestauraBanco(std::shared_ptr<db::FbClientLibrary> biblioteca = {});

    // Runs the restore of a checked request. True when the server restored it; false
    // with erro() holding the server's message otherwise. The output gets, in order:
    // the preparation line, the start banner, the server's lines, the end banner (also
    // after a failure) and, on success, the success line.
    bool Restaura(const PedidoRestauracao& pedido, const QString& senha, const Saida& saida);

    const QString& erro() const { return erro_; }

private:
    std::shared_ptr<db::FbClientLibrary> biblioteca_;
    QString erro_;
};

} // namespace backupov
