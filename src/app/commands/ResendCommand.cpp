// `backup-ov resend FILE`: "Renviar Backup" after the start-up of a one-off command.

#include "app/Montagem.h"
#include "app/commands/Commands.h"
#include "backup/BackupAll.h"

#include <QTextStream>

namespace backupov {

namespace {

// The resend of an archive, with the release password read from the terminal (or the first
// line of standard input). 0 when it arrived.
int executaReenvio(const AgentSettings& settings, const QString& arquivo) {
    const std::unique_ptr<Montagem> m =
        iniciaComando(settings, QStringLiteral("o reenvio não foi iniciado"),
                      [](Montagem& nova) { nova.semJanela.setSenhaDoTerminal(true); });
    if (!m) {
        return 1;
    }
    QTextStream saida(stderr);
    QString motivo;
    switch (m->reenvia(arquivo, false, &motivo)) {
    case ResultadoReenvio::Enviado:
        // Its report row, when only this process's memory holds it, is tried for a while.
        if (!m->guardaRelatoriosAntesDeSair().empty()) {
            saida << "backup-ov: arquivo reenviado, mas o registro do envio se perdeu: nem o "
                     "banco central nem a caixa de saída puderam guardá-lo: "
                  << arquivo << '\n';
            return 1;
        }
        saida << "backup-ov: arquivo reenviado: " << arquivo << '\n';
        return 0;
    case ResultadoReenvio::FalhaEnvio:
        saida << "backup-ov: o envio falhou (veja o log do programa)\n";
        return 1;
    case ResultadoReenvio::SenhaRecusada:
        saida << "backup-ov: senha de liberação recusada\n";
        return 1;
    case ResultadoReenvio::ArquivoInvalido:
        saida << "backup-ov: reenvio recusado: " << motivo << '\n';
        return 2;
    case ResultadoReenvio::Ocupado:
        saida << "backup-ov: há um backup em andamento\n";
        return 1;
    }
    return 1;
}

} // namespace

int resendCommand(Args a) {
    if (a.rest.size() != 1) {
        throw UsageError(QStringLiteral("resend precisa de um ARQUIVO"));
    }
    return executaReenvio(loadSettings(a), a.rest.first());
}

} // namespace backupov
