// `backup-ov restore`: the restore window's engine without a window.

#include "app/commands/Commands.h"
#include "backup/RestauraBanco.h"

namespace backupov {

int restoreCommand(Args a) {
    PedidoRestauracao pedido;
    // Presence is read before takeOption consumes the option. The server is replaced by
    // ServidorPadrao, built from the default port, only when --servidor was not on the line at
    // all.
    const bool comServidor = a.rest.contains(QStringLiteral("--servidor"));
    pedido.servidor = takeOption(a.rest, QStringLiteral("--servidor"));
    pedido.origem = takeOption(a.rest, QStringLiteral("--origem"));
    pedido.destino = takeOption(a.rest, QStringLiteral("--destino"));
    if (!a.rest.isEmpty()) {
        throw UsageError(QStringLiteral("restore: argumento desconhecido: %1").arg(a.rest.first()));
    }
    const AgentSettings s = loadSettings(a);
    if (!comServidor) {
        pedido.servidor = RestauraBanco::ServidorPadrao(s.portaPadrao);
    }
    // The window's checks and texts; a refused field is a usage error.
    if (const auto recusa = RestauraBanco::Verifica(pedido)) {
        // A refused field exits with 2, the same code as a usage error, without starting the
        // restore.
        err() << RestauraBanco::TituloAtencao << ' ' << recusa->mensagem << '\n';
        return 2;
    }
    RestauraBanco restauracao;
    RestauraBanco::Saida saida;
    saida.adicionaLinha = [](const QString& linha) {
        // Each line is flushed as it arrives, so the restore's progress shows while it runs.
        out() << linha << '\n';
        out().flush();
    };
    // Success exits with 0. Failure exits with 1 and prints the restore's own error text after the
    // failure message.
    if (restauracao.Restaura(pedido, s.senhaRestauracao, saida)) {
        err() << RestauraBanco::TextoSucesso << '\n';
        return 0;
    }
    err() << RestauraBanco::TituloErro << ' ' << RestauraBanco::TextoFalha << '\n'
          << restauracao.erro() << '\n';
    return 1;
}

} // namespace backupov
